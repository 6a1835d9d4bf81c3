// The description of this machine that goes to the service: inside the
// sign-in and sign-up bodies and as parameters of the live output URL.
#pragma once

#include "KTComm/RESTful/Models/KTJSONModel.h"

// What the description is built from.
struct KTDeviceFacts {
  std::string machine;      // hardware name, such as "x86_64"
  std::string modelName;    // the model lookup's answer, "Unknown" when it has none
  std::string systemModel;  // the system's own model text, used when the lookup has none
  std::string manufacturer;
  std::string systemName;     // "Linux"
  std::string systemVersion;  // the kernel release
  std::string locale;         // the first preferred language
  double displayWidth = 0;    // pixels
  double displayHeight = 0;

  // This machine, now.
  static KTDeviceFacts current();
};

class KTDevice : public KTJSONModel {
  KT_PROPERTY(KTText, id, Id)
  KT_PROPERTY(KTText, fingerprint, Fingerprint)
  KT_PROPERTY(KTText, manufacturer, Manufacturer)
  KT_PROPERTY(KTText, model, Model)
  KT_PROPERTY(KTText, platform, Platform)
  KT_PROPERTY(KTText, platformLocale, PlatformLocale)
  KT_PROPERTY(KTText, platformRelease, PlatformRelease)
  KT_PROPERTY(KTText, displayWidth, DisplayWidth)
  KT_PROPERTY(KTText, displayHeight, DisplayHeight)
  KT_PROPERTY(KTText, cpuAbi, CpuAbi)

 public:
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }

  // The process's description of this machine, built on the first call.
  static std::shared_ptr<KTDevice> currentDevice();
  // A description built from the given facts.
  static std::shared_ptr<KTDevice> deviceWithFacts(const KTDeviceFacts& facts);
  // "key=value" pairs of the record joined by "&", keys and values
  // percent-escaped so that no value can add a parameter to the URL.
  std::string toURLParameterString() const;
};
