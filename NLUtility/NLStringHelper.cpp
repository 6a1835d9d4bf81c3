/*
 * Helpers over strings, bytes and JSON. Trimming walks inward from both ends, asking blankLengthAt
 * how many bytes of blank sit at the current edge, so a multi-byte UTF-8 space is removed whole.
 * isNotBlank builds on that trim, and the address tests are plain prefix checks.
 */
#include "NLUtility/NLStringHelper.h"

#include <cstring>

#include "NLUtility/MD5Hex.h"
#include "NLUtility/NLUtility.h"

namespace {
// rfind starting at position 0 can only match at the start. The check is case-sensitive, so an
// upper-case scheme does not match.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// White space and line breaks, ASCII and the common Unicode ones.
size_t blankLengthAt(const std::string& s, size_t i, bool backwards) {
  static const char* const kMulti[] = {"\xc2\x85",     "\xc2\xa0",     "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe3\x80\x80",
                                       "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
                                       "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
                                       "\xe2\x80\x8a", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe1\x9a\x80"};
  // Backwards looks at the byte before i. The trim loops keep b < e and e > b, so i is inside the
  // string forwards and above zero backwards.
  unsigned char c = static_cast<unsigned char>(backwards ? s[i - 1] : s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  for (const char* m : kMulti) {
    size_t n = strlen(m);
    // The i >= n guard stops a backward compare from reaching before the start of the string. Each
    // sequence is tried in table order, and the first full match gives its byte length.
    if (backwards ? (i >= n && s.compare(i - n, n, m) == 0) : s.compare(i, n, m) == 0) return n;
  }
  return 0;
}
}  // namespace

std::string NLStringHelper::rescueString(const std::optional<std::string>& text, const std::string& fallback) {
  return text && !text->empty() ? *text : fallback;
}

std::string NLStringHelper::trimmingBlankChats(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e) {
    size_t n = blankLengthAt(text, b, false);
    if (!n) break;
    b += n;
  }
  // A string made only of blanks is consumed by the first loop, leaving e == b, so this loop does
  // not run and the result is empty.
  while (e > b) {
    size_t n = blankLengthAt(text, e, true);
    if (!n) break;
    e -= n;
  }
  return text.substr(b, e - b);
}

bool NLStringHelper::isNotBlank(const std::optional<std::string>& text) {
  return text && !trimmingBlankChats(*text).empty();
}

std::string NLStringHelper::md5(const std::string& text) { return NLUtility::MD5StringWithKey(text); }

bool NLStringHelper::isCameraRollURL(const std::string& t) { return startsWith(t, "assets-library://"); }
bool NLStringHelper::isIPodLibraryURL(const std::string& t) { return startsWith(t, "ipod-library://"); }
bool NLStringHelper::isLocalhostURL(const std::string& t) {
  return startsWith(t, "/") || startsWith(t, "file://localhost/");
}

std::string NLDataHelper::toHexString(const std::vector<uint8_t>& data) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // High nibble first, so byte 0xA5 yields "A5".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string NLDataHelper::md5(const std::vector<uint8_t>& data) {
  return kv::nlutility::md5Hex(data.data(), data.size());
}

std::string NLDictionaryHelper::toJSONString(const nlohmann::json& dictionary) {
  return dictionary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
