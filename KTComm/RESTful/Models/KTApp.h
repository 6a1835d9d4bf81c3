// An application, such as the one in front during a broadcast.
#pragma once

#include "KTComm/RESTful/Models/KTJSONModel.h"
#include "KTComm/RESTful/Models/KTThumbnail.h"

class KTApp : public KTJSONModel {
  KT_PROPERTY(KTText, id, Id)
  KT_PROPERTY(KTText, label, Label)
  KT_PROPERTY(KTText, packageName, PackageName)
  KT_PROPERTY(KTText, platform, Platform)
  KT_PROPERTY(KTText, storeUrl, StoreUrl)
  KT_PROPERTY(float, timestamp, Timestamp)  // seconds since the broadcast started
  KT_PROPERTY(std::shared_ptr<KTThumbnail>, icon, Icon)
  KT_PROPERTY(std::shared_ptr<KTThumbnail>, poster, Poster)
  KT_PROPERTY(std::optional<KTDate>, createdAt, CreatedAt)
  KT_PROPERTY(std::optional<KTDate>, updatedAt, UpdatedAt)

 public:
  // A new record of the receiving class with label, package name and time stamp.
  template <class Self = KTApp>
  static std::shared_ptr<Self> appWithLabel(KTText label, KTText name, float timestamp) {
    auto app = std::make_shared<Self>();
    app->setLabel(std::move(label));
    app->setPackageName(std::move(name));
    app->setTimestamp(timestamp);
    return app;
  }
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
};
