// The facts of one media item, and the rule that turns an item identifier
// into its key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "VMediaKit/Core/VMediaTypes.h"

extern const char* const VMediaInfoKeyURL;          // VURL
extern const char* const VMediaInfoKeyName;         // text
extern const char* const VMediaInfoKeyTitle;        // text
extern const char* const VMediaInfoKeyDuration;     // seconds (double)
extern const char* const VMediaInfoKeySize;         // bytes (uint64)
extern const char* const VMediaInfoKeyVideoWidth;   // double
extern const char* const VMediaInfoKeyVideoHeight;  // double

class VAssetInfo {
 public:
  using Value = std::variant<VURL, std::string, double, uint64_t>;

  static std::shared_ptr<VAssetInfo> assetInfo();
  // A URL's path (its absolute text when it has none), a persistent id's
  // decimal text; nothing for anything else.
  static std::optional<std::string> keyForID(const VAssetID& id);

  // An absent value or an empty key adds nothing.
  void setObject(const std::optional<Value>& value, const std::string& key);
  const Value* objectForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  // A double, or an unsigned number read as one.
  std::optional<double> numberForKey(const std::string& key) const;
  std::optional<uint64_t> unsignedForKey(const std::string& key) const;
  std::optional<VURL> urlForKey(const std::string& key) const;

  size_t count() const { return values_.size(); }
  const std::map<std::string, Value>& values() const { return values_; }
  bool operator==(const VAssetInfo& other) const { return values_ == other.values_; }

 private:
  std::map<std::string, Value> values_;
};
using VAssetInfoRef = std::shared_ptr<VAssetInfo>;
