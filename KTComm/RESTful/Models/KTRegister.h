// The request body of sign-in, sign-up, social sign-in and account update.
#pragma once

#include "KTComm/RESTful/Models/KTDevice.h"
#include "KTComm/RESTful/Models/KTJSONModel.h"

class KTRegister : public KTJSONModel {
  KT_PROPERTY(KTText, username, Username)
  KT_PROPERTY(KTText, email, Email)
  KT_PROPERTY(KTText, password, Password)
  KT_PROPERTY(KTText, currentPassword, CurrentPassword)
  KT_PROPERTY(KTText, displayName, DisplayName)
  KT_PROPERTY(KTText, biography, Biography)
  KT_PROPERTY(KTText, avatarBase64, AvatarBase64)
  KT_PROPERTY(KTText, authType, AuthType)
  KT_PROPERTY(KTText, authToken, AuthToken)
  KT_PROPERTY(KTText, authExtra, AuthExtra)
  KT_PROPERTY(KTText, apnDeviceToken, ApnDeviceToken)
  KT_PROPERTY(std::shared_ptr<KTDevice>, device, Device)

 public:
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
  // "avatar_base64" for avatarBase64 (the global rule would give avatar_base_64).
  static const std::map<std::string, std::string>& keyMapper();
  const std::map<std::string, std::string>& ownKeyMapper() const override { return keyMapper(); }

  // A new register of the receiving class carrying the current device only.
  template <class Self = KTRegister>
  static std::shared_ptr<Self> registerWithCurrentDevice() {
    auto reg = std::make_shared<Self>();
    reg->setDevice(KTDevice::currentDevice());
    return reg;
  }
};
