// Every record of the service.
#pragma once

#include "KTComm/RESTful/Models/KTAccount.h"
#include "KTComm/RESTful/Models/KTApp.h"
#include "KTComm/RESTful/Models/KTCast.h"
#include "KTComm/RESTful/Models/KTCastRealtime.h"
#include "KTComm/RESTful/Models/KTDevice.h"
#include "KTComm/RESTful/Models/KTJSONModel.h"
#include "KTComm/RESTful/Models/KTOrientation.h"
#include "KTComm/RESTful/Models/KTPreference.h"
#include "KTComm/RESTful/Models/KTRegister.h"
#include "KTComm/RESTful/Models/KTServer.h"
#include "KTComm/RESTful/Models/KTThumbnail.h"
