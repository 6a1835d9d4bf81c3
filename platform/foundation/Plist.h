// Property lists (XML or binary, through libplist) read from files and seen
// as JSON, for the kits and the Qt layer alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kv::foundation {

// A libplist node (plist_t) and the tree below it, freed with plist_free.
struct PlistFree {
  void operator()(void* node) const;
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The tree of a property-list file; null when the file is missing, empty,
// larger than maxBytes or no property list.
PlistPtr readPlist(const std::string& path, size_t maxBytes = UINT32_MAX);

// Makes the JSON value of one data item from its bytes.
using PlistDataToJson = std::function<nlohmann::json(std::string_view bytes)>;

// A node as JSON: dictionaries become objects, arrays arrays; strings,
// booleans and reals themselves; integers signed 64-bit numbers (negative
// ones as written); dates their seconds since 1970 as a real; UIDs their
// number; data JSON binary, or what `data` makes of the bytes. A null node,
// and anything nested deeper than 64 levels, is null: the conversion
// recurses, and a file can nest far deeper than a stack reaches.
nlohmann::json plistToJson(void* node, const PlistDataToJson& data = nullptr);

}  // namespace kv::foundation
