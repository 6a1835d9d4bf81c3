// A broadcast.
#pragma once

#include "KTComm/RESTful/Models/KTApp.h"
#include "KTComm/RESTful/Models/KTDevice.h"
#include "KTComm/RESTful/Models/KTJSONModel.h"
#include "KTComm/RESTful/Models/KTThumbnail.h"

// A forward declaration is enough for the shared_ptr field "user". It also keeps this header from
// including KTAccount.h, which itself includes this header.
class KTAccount;

// A broadcast record read from the service's replies; mergeFromDictionary refuses it when "id" is
// missing, null or not readable as text. Every other field is optional and is left unset when it
// cannot be read.
class KTCast : public KTJSONModel {
  KT_PROPERTY(KTText, id, Id)
  KT_PROPERTY(KTText, title, Title)
  KT_PROPERTY(int32_t, videoWidth, VideoWidth)
  KT_PROPERTY(int32_t, videoHeight, VideoHeight)
  KT_PROPERTY(int32_t, stage, Stage)
  KT_PROPERTY(bool, isLikedBy, IsLikedBy)
  KT_PROPERTY(bool, isHatedBy, IsHatedBy)
  KT_PROPERTY(int64_t, numLikers, NumLikers)
  KT_PROPERTY(int64_t, numHaters, NumHaters)
  KT_PROPERTY(int64_t, numViews, NumViews)
  KT_PROPERTY(double, videoDuration, VideoDuration)
  KT_PROPERTY(KTText, videoUrl, VideoUrl)
  KT_PROPERTY(KTText, webUrl, WebUrl)
  KT_PROPERTY(KTText, token, Token)
  KT_PROPERTY(std::shared_ptr<KTAccount>, user, User)
  KT_PROPERTY(std::shared_ptr<KTDevice>, device, Device)
  KT_PROPERTY(std::shared_ptr<KTThumbnail>, snapshot, Snapshot)
  KT_PROPERTY(KTList<KTApp>, apps, Apps)
  KT_PROPERTY(std::optional<KTDate>, createdAt, CreatedAt)
  KT_PROPERTY(std::optional<KTDate>, updatedAt, UpdatedAt)

 public:
  // The table that toDictionary and mergeFromDictionary walk, in order.
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
  // "id" is required.
  static bool propertyIsOptional(const std::string& name) { return name != "id"; }
  // toDictionary writes an empty "id" as null rather than leaving it out, because "id" is the only
  // required field.
  bool isOptionalField(const std::string& name) const override { return propertyIsOptional(name); }
};
