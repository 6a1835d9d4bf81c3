/*
 * Defines the item fact keys and a small map from text keys to a URL, text, double or unsigned
 * value. setObject stores, objectForKey finds, and the typed getters answer only when the stored
 * alternative fits, converting between double and unsigned where they can. keyForID derives the
 * text key of an item identifier.
 */
#include "VMediaKit/Core/VAssetInfo.h"

const char* const VMediaInfoKeyURL = "VMediaInfoKeyURL";
const char* const VMediaInfoKeyName = "VMediaInfoKeyName";
const char* const VMediaInfoKeyTitle = "VMediaInfoKeyTitle";
const char* const VMediaInfoKeyDuration = "VMediaInfoKeyDuration";
const char* const VMediaInfoKeySize = "VMediaInfoKeySize";
const char* const VMediaInfoKeyVideoWidth = "VMediaInfoKeyVideoWidth";
const char* const VMediaInfoKeyVideoHeight = "VMediaInfoKeyVideoHeight";

std::shared_ptr<VAssetInfo> VAssetInfo::assetInfo() { return std::make_shared<VAssetInfo>(); }

std::optional<std::string> VAssetInfo::keyForID(const VAssetID& id) {
  // A URL whose path is empty is keyed by its whole absolute text instead.
  if (auto* url = std::get_if<VURL>(&id)) return url->path().empty() ? url->absoluteString() : url->path();
  // A persistent id of 42 gives the key "42".
  if (auto* pid = std::get_if<VPersistentID>(&id)) return std::to_string(pid->value);
  return std::nullopt;
}

void VAssetInfo::setObject(const std::optional<Value>& value, const std::string& key) {
  if (!value || key.empty()) return;
  // A key that is already present has its value replaced.
  values_[key] = *value;
}

const VAssetInfo::Value* VAssetInfo::objectForKey(const std::string& key) const {
  auto it = values_.find(key);
  // The pointer refers into the map, not to a copy.
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> VAssetInfo::stringForKey(const std::string& key) const {
  if (auto* v = objectForKey(key))
    if (auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

std::optional<double> VAssetInfo::numberForKey(const std::string& key) const {
  if (auto* v = objectForKey(key)) {
    if (auto* d = std::get_if<double>(v)) return *d;
    // Unsigned values above 2^53 lose precision when read as a double.
    if (auto* u = std::get_if<uint64_t>(v)) return double(*u);
  }
  return std::nullopt;
}

std::optional<uint64_t> VAssetInfo::unsignedForKey(const std::string& key) const {
  if (auto* v = objectForKey(key)) {
    if (auto* u = std::get_if<uint64_t>(v)) return *u;
    // Negative doubles give nothing; fractions are cut off, so 3.9 reads as 3.
    if (auto* d = std::get_if<double>(v); d && *d >= 0) return uint64_t(*d);
  }
  return std::nullopt;
}

std::optional<VURL> VAssetInfo::urlForKey(const std::string& key) const {
  if (auto* v = objectForKey(key))
    if (auto* u = std::get_if<VURL>(v)) return *u;
  return std::nullopt;
}
