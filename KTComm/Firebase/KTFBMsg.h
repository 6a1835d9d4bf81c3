// One chat message as the realtime database stores it. "text" and
// "user_name" are required; created_at is the database's time in
// milliseconds since 1970, read as text, and is written as the database's
// server-timestamp placeholder.
#pragma once

#include "KTComm/RESTful/Models/KTJSONModel.h"

class KTFBMsg : public KTJSONModel {
  KT_PROPERTY(KTText, text, Text)
  KT_PROPERTY(KTText, platform, Platform)
  KT_PROPERTY(KTText, userId, UserId)
  KT_PROPERTY(KTText, userName, UserName)
  KT_PROPERTY(KTText, userAvatarUrl, UserAvatarUrl)
  KT_PROPERTY(KTText, userWebUrl, UserWebUrl)
  KT_PROPERTY(KTText, createdAt, CreatedAt)

 public:
  // The placeholder the database replaces by its own time.
  static nlohmann::json serverTimestamp() { return {{".sv", "timestamp"}}; }
  // createdAt holding this text is written as the placeholder.
  static std::string serverTimestampText() { return serverTimestamp().dump(); }

  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
  static bool propertyIsOptional(const std::string& name) { return name != "text" && name != "userName"; }
  bool isOptionalField(const std::string& name) const override { return propertyIsOptional(name); }

  // The creation time: createdAt's leading integer as milliseconds since
  // 1970; now when that is below 1 (missing, 0, not a number).
  KTDate createdAtDate() const;
};
