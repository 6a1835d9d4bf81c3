// The live cast report: what is in front and how the device is held.
#pragma once

#include "KTComm/RESTful/Models/KTApp.h"
#include "KTComm/RESTful/Models/KTJSONModel.h"
#include "KTComm/RESTful/Models/KTOrientation.h"

class KTCastRealtime : public KTJSONModel {
  KT_PROPERTY(KTText, title, Title)
  KT_PROPERTY(std::shared_ptr<KTApp>, app, App)
  KT_PROPERTY(std::shared_ptr<KTOrientation>, orientation, Orientation)

 public:
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
};
