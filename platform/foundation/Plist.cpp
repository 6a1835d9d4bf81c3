#include "platform/foundation/Plist.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <plist/plist.h>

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

}  // namespace

void PlistFree::operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }

PlistPtr readPlist(const std::string& path, size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  if (bytes.empty() || bytes.size() > maxBytes || bytes.size() > UINT32_MAX) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return PlistPtr(root);
}

nlohmann::json plistToJson(void* node, const PlistDataToJson& data) {
  return toJson(static_cast<plist_t>(node), data, 0);
}

}  // namespace kv::foundation
