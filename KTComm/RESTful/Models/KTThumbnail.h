// An image in three sizes.
#pragma once

#include "KTComm/RESTful/Models/KTJSONModel.h"

class KTThumbnail : public KTJSONModel {
  KT_PROPERTY(KTText, largeUrl, LargeUrl)
  KT_PROPERTY(KTText, mediumUrl, MediumUrl)
  KT_PROPERTY(KTText, smallUrl, SmallUrl)

 public:
  // Builds a thumbnail from three URLs in the order large, medium, small; any of them may be empty
  // and is then left out when written.
  static std::shared_ptr<KTThumbnail> initWithLargeURL(KTText large, KTText medium, KTText small);
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
};
