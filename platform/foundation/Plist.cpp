/*
 * Reads property-list files through libplist and converts their node tree to JSON. readPlist loads
 * the whole file into memory. For binary lists it first scans the raw bytes with
 * damageInBinaryPlist and refuses files whose dictionary keys hold a NUL. The returned PlistPtr
 * owns the tree and frees it with plist_free. plistToJson walks that tree recursively with toJson,
 * and the walk stops at kMaxDepth.
 */
#include "platform/foundation/Plist.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <plist/plist.h>

#include "platform/foundation/Log.h"

namespace kv::foundation {

namespace {

constexpr int kMaxDepth = 64;
// libplist counts dates from 2001-01-01; JSON gets them from 1970-01-01.
constexpr double kSecondsFrom1970To2001 = 978307200;

nlohmann::json toJson(plist_t node, const PlistDataToJson& data, int depth) {
  if (!node || depth > kMaxDepth) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      nlohmann::json o = nlohmann::json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        // The iterator yields a null value at the end. The key allocated on each step is freed
        // here in both the ending and the continuing case.
        plist_dict_next_item(node, it, &key, &val);
        if (!val) {
          free(key);
          break;
        }
        o[key ? key : ""] = toJson(val, data, depth + 1);
        free(key);
      }
      free(it);
      return o;
    }
    case PLIST_ARRAY: {
      nlohmann::json a = nlohmann::json::array();
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) a.push_back(toJson(plist_array_get_item(node, i), data, depth + 1));
      return a;
    }
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      // Copying by length keeps embedded NUL characters in the string.
      return std::string(p ? p : "", p ? len : 0);
    }
    case PLIST_BOOLEAN: return plist_bool_val_is_true(node) != 0;
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // Negative integers come back as their two's complement.
      return static_cast<int64_t>(v);
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return v;
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      const std::string_view bytes(p ? p : "", p ? len : 0);
      if (data) return data(bytes);
      return nlohmann::json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // For example, sec = 0 and usec = 500000 give 978307200.5: the 2001 epoch in 1970-based
      // seconds, plus half a second.
      return kSecondsFrom1970To2001 + sec + usec / 1e6;
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      return v;
    }
    default: return nullptr;
  }
}

uint64_t readBigEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  // The bytes 0x01 0x02 with n = 2 give 258. Callers keep n at most 8, so the result fits in 64
  // bits.
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// libplist stops the process on an assertion when a dictionary key of a
// binary list holds a NUL character (its UTF-16 text turned into a C
// string), so such keys are looked for before libplist reads the file.
// Walks the object table once, without recursion. "" when nothing is wrong,
// else what is.
std::string damageInBinaryPlist(const std::string& bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  // The 8-byte header plus the 32-byte trailer is the smallest size accepted.
  if (size < 8 + 32) return "it is truncated";
  const unsigned char* trailer = data + size - 32;
  // The trailer is read as follows: byte 6 is the width of an offset-table entry, byte 7 the width
  // of an object reference, bytes 8..15 the object count, and bytes 24..31 where the offset table
  // starts.
  const size_t offsetSize = trailer[6], refSize = trailer[7];
  const uint64_t objects = readBigEndian(trailer + 8, 8);
  const uint64_t tableOffset = readBigEndian(trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return "its trailer is damaged";
  const size_t end = size - 32;
  // Every offset entry must fit between the table start and the trailer; with 10 bytes there and
  // 2-byte entries, at most 5 objects pass.
  if (tableOffset < 8 || tableOffset >= end || objects == 0 || objects > (end - tableOffset) / offsetSize)
    return "its object table is damaged";
  auto offsetOf = [&](uint64_t index) { return readBigEndian(data + tableOffset + index * offsetSize, offsetSize); };
  // An object's element count: in the marker's low bits, or an integer after it.
  auto countAt = [&](uint64_t pos, uint64_t& count, uint64_t& first) {
    const unsigned low = data[pos] & 0x0f;
    first = pos + 1;
    if (low != 0x0f) {
      count = low;
      return true;
    }
    if (first >= tableOffset || (data[first] & 0xf0) != 0x10) return false;
    // The low bits of the integer's marker are a power of two, so 0x11 means a 2-byte count;
    // widths over 8 bytes are refused.
    const size_t width = size_t{1} << (data[first] & 0x0f);
    if (width > 8 || first + 1 + width > tableOffset) return false;
    count = readBigEndian(data + first + 1, width);
    first += 1 + width;
    return true;
  };
  for (uint64_t i = 0; i < objects; ++i) {
    const uint64_t pos = offsetOf(i);
    if (pos < 8 || pos >= tableOffset) return "an object lies outside the file";
    if ((data[pos] & 0xf0) != 0xd0) continue;  // only dictionaries have keys
    uint64_t count = 0, first = 0;
    // A dictionary lists count key references followed by count value references, hence the
    // division by 2; only the keys are checked below.
    if (!countAt(pos, count, first) || count > (tableOffset - first) / refSize / 2) return "a dictionary is damaged";
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t ref = readBigEndian(data + first + k * refSize, refSize);
      if (ref >= objects) return "a dictionary key is missing";
      const uint64_t keyPos = offsetOf(ref);
      if (keyPos < 8 || keyPos >= tableOffset) return "a dictionary key lies outside the file";
      const unsigned type = data[keyPos] & 0xf0;
      if (type != 0x50 && type != 0x60) return "a dictionary key is no text";
      uint64_t length = 0, text = 0;
      if (!countAt(keyPos, length, text)) return "a dictionary key is damaged";
      // Keys of type 0x60 are read in 2-byte big-endian units, so a NUL there is a zero unit; 0x50
      // keys are read byte by byte.
      const uint64_t unit = type == 0x60 ? 2 : 1;
      if (length > (tableOffset - text) / unit) return "a dictionary key runs past its end";
      for (uint64_t c = 0; c < length; ++c)
        if (readBigEndian(data + text + c * unit, unit) == 0) return "a dictionary key holds a NUL character";
    }
  }
  return {};
}

}  // namespace

void PlistFree::operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }

PlistPtr readPlist(const std::string& path, size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  // libplist takes a 32-bit length, so larger files are refused, along with empty ones and those
  // over maxBytes.
  if (bytes.empty() || bytes.size() > maxBytes || bytes.size() > UINT32_MAX) return nullptr;
  if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
    if (std::string damage = damageInBinaryPlist(bytes); !damage.empty()) {
      KV_LOG_WARN("The property list %s is damaged (%s); it is not read", path.c_str(), damage.c_str());
      return nullptr;
    }
  }
  plist_t root = nullptr;
  // A failed parse leaves root null, so the returned pointer is null as well.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) KV_LOG_WARN("The property list %s cannot be read; it is not used", path.c_str());
  return PlistPtr(root);
}

nlohmann::json plistToJson(void* node, const PlistDataToJson& data) {
  return toJson(static_cast<plist_t>(node), data, 0);
}

}  // namespace kv::foundation
