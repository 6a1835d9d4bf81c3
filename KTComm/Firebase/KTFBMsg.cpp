/*
 * Maps the chat message's fields to JSON names and turns its stored creation text into a time. The
 * field table is shared by every message and built on first use. Its createdAt entry writes the
 * server-timestamp placeholder object in place of the text that stands for it. createdAtDate
 * parses the leading integer itself and falls back to the current time.
 */
#include "KTComm/Firebase/KTFBMsg.h"

#include <cctype>
#include <cstdint>

using ktfield::of;
using ktfield::url;

const KTFieldTable& KTFBMsg::fields() {
  static const KTFieldTable table = [] {
    KTField createdAt = of("createdAt", &KTFBMsg::createdAt_);
    // Wraps the plain writer, captured by value. A createdAt equal to serverTimestampText() goes
    // out as the placeholder object, not as a string; any other value is written as before.
    createdAt.write = [plain = createdAt.write](const KTJSONModel& o) {
      const auto& m = static_cast<const KTFBMsg&>(o);
      if (m.createdAt_ == serverTimestampText()) return serverTimestamp();
      return plain(o);
    };
    return KTFieldTable{
        of("text", &KTFBMsg::text_),
        of("platform", &KTFBMsg::platform_),
        of("userId", &KTFBMsg::userId_),
        of("userName", &KTFBMsg::userName_),
        url("userAvatarUrl", &KTFBMsg::userAvatarUrl_),
        url("userWebUrl", &KTFBMsg::userWebUrl_),
        createdAt,
    };
  }();
  return table;
}

KTDate KTFBMsg::createdAtDate() const {
  // The leading integer, as the platform's integer reading of text takes it:
  // blanks, a sign, then digits; saturated rather than overflowing.
  int64_t ms = 0;
  if (createdAt_) {
    const std::string& s = *createdAt_;
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Later times do not fit the clock.
    constexpr int64_t kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(KTDate::duration::max()).count();
    // Each digit is added and the sum checked at once, so the sum is capped at kMaxMs and parsing
    // stops there.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      ms = ms * 10 + (s[i] - '0');
      if (ms > kMaxMs) {
        ms = kMaxMs;
        break;
      }
    }
    if (negative) ms = -ms;
  }
  // Zero, negative and unreadable text all land here: "abc" gives 0 and " -1500" gives -1500, so
  // both return now.
  if (ms < 1) return std::chrono::system_clock::now();
  return KTDate(std::chrono::duration_cast<KTDate::duration>(std::chrono::milliseconds(ms)));
}
