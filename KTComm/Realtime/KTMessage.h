// Records of the realtime socket's events, for callers that map an event's
// payload; every field is optional.
#pragma once

#include "KTComm/RESTful/Models/KTJSONModel.h"

class KTMsgUser : public KTJSONModel {
  KT_PROPERTY(KTText, name, Name)
  KT_PROPERTY(KTText, link, Link)
  KT_PROPERTY(KTText, avatar, Avatar)

 public:
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
};

// No record here overrides isOptionalField, so a missing key never fails it. num is text, so a
// JSON number under "num" does not fit and leaves it unset.
class KTMsgArg : public KTJSONModel {
  KT_PROPERTY(KTText, type, Type)
  KT_PROPERTY(KTText, room, Room)
  KT_PROPERTY(KTText, text, Text)
  KT_PROPERTY(KTText, num, Num)
  KT_PROPERTY(std::shared_ptr<KTMsgUser>, user, User)
  KT_PROPERTY(std::optional<KTDate>, createdAt, CreatedAt)

 public:
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
};

// An "args" value that is not an array leaves args unset. An arg that fails to map is dropped from
// the list, and the rest are kept.
class KTMessage : public KTJSONModel {
  KT_PROPERTY(KTText, name, Name)
  KT_PROPERTY(KTList<KTMsgArg>, args, Args)

 public:
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
};
