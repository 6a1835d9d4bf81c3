// One orientation sample of a broadcast.
#pragma once

#include "KTComm/RESTful/Models/KTJSONModel.h"

class KTOrientation : public KTJSONModel {
  KT_PROPERTY(float, rotation, Rotation)    // the sampled orientation, 1 to 4
  KT_PROPERTY(float, timestamp, Timestamp)  // seconds since the broadcast started

 public:
  template <class Self = KTOrientation>
  static std::shared_ptr<Self> orientationWithRotation(float rotation, float timestamp) {
    auto o = std::make_shared<Self>();
    o->setRotation(rotation);
    o->setTimestamp(timestamp);
    return o;
  }
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
};
