/*
 * Builds the field tables of the realtime event records. A message's args map as a list of
 * KTMsgArg, where items that do not map are skipped, and each arg's user maps as a nested
 * KTMsgUser.
 */
#include "KTComm/Realtime/KTMessage.h"

using ktfield::of;
using ktfield::url;

const KTFieldTable& KTMsgUser::fields() {
  static const KTFieldTable table{
      of("name", &KTMsgUser::name_),
      url("link", &KTMsgUser::link_),
      url("avatar", &KTMsgUser::avatar_),
  };
  return table;
}

const KTFieldTable& KTMsgArg::fields() {
  static const KTFieldTable table{
      of("type", &KTMsgArg::type_), of("room", &KTMsgArg::room_), of("text", &KTMsgArg::text_),
      of("num", &KTMsgArg::num_),   of("user", &KTMsgArg::user_), of("createdAt", &KTMsgArg::createdAt_),
  };
  return table;
}

const KTFieldTable& KTMessage::fields() {
  static const KTFieldTable table{
      of("name", &KTMessage::name_),
      of("args", &KTMessage::args_),
  };
  return table;
}
