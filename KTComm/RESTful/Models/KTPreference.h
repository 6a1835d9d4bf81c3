// The account's encoding preferences as the service keeps them; nothing here
// acts on them.
#pragma once

#include "KTComm/RESTful/Models/KTJSONModel.h"

class KTPreference : public KTJSONModel {
  KT_PROPERTY(int32_t, audioSource, AudioSource)
  KT_PROPERTY(int32_t, videoEncodingEngine, VideoEncodingEngine)
  KT_PROPERTY(int32_t, videoResolution, VideoResolution)
  KT_PROPERTY(int32_t, videoSourceEngine, VideoSourceEngine)
  KT_PROPERTY(int32_t, videoSwapUv, VideoSwapUv)

 public:
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
};
