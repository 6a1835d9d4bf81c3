// The settings-plist edits of NLUtility, through libplist.
#include <plist/plist.h>

#include "NLUtility/NLUtility.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Plist.h"
#include "platform/foundation/UserDefaults.h"

namespace {

constexpr const char* kSpecifiers = "PreferenceSpecifiers";

using Plist = kv::foundation::PlistPtr;
using kv::foundation::readPlist;

// Returns a newly allocated node that the caller owns. A JSON null yields no node, and members or
// elements that convert to nothing are skipped instead of failing the tree, so {"a": null, "b": 1}
// becomes a one-entry dict.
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
    // The signed value is cast to uint64 with its bits kept, so -1 is stored as
    // 18446744073709551615.
    case nlohmann::json::value_t::number_integer: return plist_new_uint(static_cast<uint64_t>(j.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned: return plist_new_uint(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return plist_new_real(j.get<double>());
    case nlohmann::json::value_t::binary: {
      auto& b = j.get_binary();
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    default: return nullptr;  // property lists have no null
  }
}

// Writes the node as an XML plist, atomically.
bool writeXml(plist_t root, const std::string& destination) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(root, &xml, &len);
  if (!xml) return false;
  // The library's buffer is copied and freed before the write, so no path out of this function
  // holds on to it.
  std::string bytes(xml, len);
  plist_to_xml_free(xml);
  std::string error;
  // The file gets mode 0644. A failure is logged with the reason the write helper reported.
  if (!kv::foundation::writeFileAtomically(destination, bytes, 0644, &error)) {
    KV_LOG_ERROR("Cannot write the settings file: %s", error.c_str());
    return false;
  }
  return true;
}

// Logs the dictionary (a debug line: it is the whole list), then writes it.
bool logAndWrite(plist_t root, const std::string& destination) {
  // The replace handler keeps invalid UTF-8 in a string from throwing while the debug line is
  // built.
  KV_LOG_DEBUG(
      "%s", kv::foundation::plistToJson(root).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return writeXml(root, destination);
}

Plist readSettings(const std::string& source) {
  Plist root = readPlist(source);
  // Rejects a missing or unparsable file and a root that is not a dictionary (for example an array
  // plist) with an error line. Callers can therefore set keys on the root without further checks.
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    KV_LOG_ERROR("Cannot read the settings file %s", source.c_str());
    return nullptr;
  }
  return root;
}

}  // namespace

// Unlike readSettings, this accepts any root type and logs nothing. An unreadable file simply
// gives nullopt.
std::optional<nlohmann::json> NLUtility::readPlistFile(const std::string& file) {
  Plist root = readPlist(file);
  if (!root) return std::nullopt;
  return kv::foundation::plistToJson(root.get());
}

bool NLUtility::addItems(const nlohmann::json& items, const std::string& sourceFile,
                         const std::string& destinationFile) {
  Plist root = readSettings(sourceFile);
  if (!root) return false;
  // New items come first, then copies of the old specifiers: items [A] over old [B, C] gives [A,
  // B, C]. A non-array items value adds nothing, but the file is still rewritten.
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
      // Only dictionary entries with a string Title can match. Anything else is kept, including
      // entries without a Title or with a numeric one.
      plist_t title = plist_get_node_type(item) == PLIST_DICT ? plist_dict_get_item(item, "Title") : nullptr;
      bool drop = false;
      if (title && plist_get_node_type(title) == PLIST_STRING) {
        uint64_t len = 0;
        const char* p = plist_get_string_ptr(title, &len);
        // Built from the returned length, so a title with embedded zero bytes is compared whole.
        std::string t(p ? p : "", p ? len : 0);
        // The match is exact and case-sensitive. Repeated titles in the list do no harm, and every
        // entry with a matching title is dropped.
        for (auto& x : titles) drop = drop || x == t;
      }
      if (!drop) plist_array_append_item(list, plist_copy(item));
    }
  }
  plist_dict_set_item(root.get(), kSpecifiers, list);
  return logAndWrite(root.get(), destinationFile);
}

bool NLUtility::writePlistFile(const nlohmann::json& value, const std::string& file) {
  // Plist takes ownership of the converted tree. A JSON null root converts to nothing, so the
  // function returns false without touching the file.
  Plist root(fromJson(value));
  return root && writeXml(root.get(), file);
}
