// The settings-plist edits of NLUtility, through libplist.
#include <fstream>
#include <memory>
#include <sstream>

#include <plist/plist.h>

#include "NLUtility/NLSystemLog.h"
#include "NLUtility/NLUtility.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"

namespace {

constexpr const char* kSpecifiers = "PreferenceSpecifiers";

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

Plist readPlist(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return Plist(root);
}

plist_t fromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      plist_t d = plist_new_dict();
      for (auto& [k, v] : j.items())
        if (plist_t item = fromJson(v)) plist_dict_set_item(d, k.c_str(), item);
      return d;
    }
    case nlohmann::json::value_t::array: {
      plist_t a = plist_new_array();
      for (auto& v : j)
        if (plist_t item = fromJson(v)) plist_array_append_item(a, item);
      return a;
    }
    case nlohmann::json::value_t::string: return plist_new_string(j.get_ref<const std::string&>().c_str());
    case nlohmann::json::value_t::boolean: return plist_new_bool(j.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
      return plist_new_uint(static_cast<uint64_t>(j.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned: return plist_new_uint(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return plist_new_real(j.get<double>());
    case nlohmann::json::value_t::binary: {
      auto& b = j.get_binary();
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    default: return nullptr;  // property lists have no null
  }
}

nlohmann::json toJson(plist_t node) {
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
        o[key ? key : ""] = toJson(val);
        free(key);
      }
      free(it);
      return o;
    }
    case PLIST_ARRAY: {
      nlohmann::json a = nlohmann::json::array();
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      for (;;) {
        plist_t val = nullptr;
        plist_array_next_item(node, it, &val);
        if (!val) break;
        a.push_back(toJson(val));
      }
      free(it);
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
      return nlohmann::json::binary(std::vector<uint8_t>(p, p + len));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return sec + usec / 1e6;
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      return v;
    }
    default: return nullptr;
  }
}

// Writes the node as an XML plist, atomically.
bool writeXml(plist_t root, const std::string& destination) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(root, &xml, &len);
  if (!xml) return false;
  std::string bytes(xml, len);
  plist_to_xml_free(xml);
  std::string error;
  if (!kv::foundation::writeFileAtomically(destination, bytes, 0644, &error)) {
    KV_LOG_ERROR("Cannot write the settings file: %s", error.c_str());
    return false;
  }
  return true;
}

// Logs the dictionary, then writes it.
bool logAndWrite(plist_t root, const std::string& destination) {
  NLSystemLog(toJson(root).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return writeXml(root, destination);
}

Plist readSettings(const std::string& source) {
  Plist root = readPlist(source);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    KV_LOG_ERROR("Cannot read the settings file %s", source.c_str());
    return nullptr;
  }
  return root;
}

}  // namespace

std::optional<nlohmann::json> NLUtility::readPlistFile(const std::string& file) {
  Plist root = readPlist(file);
  if (!root) return std::nullopt;
  return toJson(root.get());
}

bool NLUtility::addItems(const nlohmann::json& items, const std::string& sourceFile,
                         const std::string& destinationFile) {
  Plist root = readSettings(sourceFile);
  if (!root) return false;
  plist_t list = plist_new_array();
  if (items.is_array()) {
    for (auto& item : items)
      if (plist_t p = fromJson(item)) plist_array_append_item(list, p);
  }
  plist_t old = plist_dict_get_item(root.get(), kSpecifiers);
  if (old && plist_get_node_type(old) == PLIST_ARRAY) {
    for (uint32_t i = 0, n = plist_array_get_size(old); i < n; ++i)
      plist_array_append_item(list, plist_copy(plist_array_get_item(old, i)));
  }
  plist_dict_set_item(root.get(), kSpecifiers, list);
  return logAndWrite(root.get(), destinationFile);
}

bool NLUtility::deleteItemsWithTitles(const std::vector<std::string>& titles, const std::string& sourceFile,
                                      const std::string& destinationFile) {
  Plist root = readSettings(sourceFile);
  if (!root) return false;
  plist_t list = plist_new_array();
  plist_t old = plist_dict_get_item(root.get(), kSpecifiers);
  if (old && plist_get_node_type(old) == PLIST_ARRAY) {
    for (uint32_t i = 0, n = plist_array_get_size(old); i < n; ++i) {
      plist_t item = plist_array_get_item(old, i);
      plist_t title = plist_get_node_type(item) == PLIST_DICT ? plist_dict_get_item(item, "Title") : nullptr;
      bool drop = false;
      if (title && plist_get_node_type(title) == PLIST_STRING) {
        uint64_t len = 0;
        const char* p = plist_get_string_ptr(title, &len);
        std::string t(p ? p : "", p ? len : 0);
        for (auto& x : titles) drop = drop || x == t;
      }
      if (!drop) plist_array_append_item(list, plist_copy(item));
    }
  }
  plist_dict_set_item(root.get(), kSpecifiers, list);
  return logAndWrite(root.get(), destinationFile);
}

bool NLUtility::writePlistFile(const nlohmann::json& value, const std::string& file) {
  Plist root(fromJson(value));
  return root && writeXml(root.get(), file);
}
