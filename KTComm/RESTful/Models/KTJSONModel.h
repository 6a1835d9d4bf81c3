// The service's records and their JSON mapping. Each record lists its fields
// once, in a table that drives both directions: camelCase names in code,
// underscore_case keys on the wire ("displayName" <-> "display_name",
// "avatarBase64" <-> "avatar_base_64" unless the record names its own key).
//
// Reading: a record fails when the JSON is not an object or a required key
// is missing, null or unreadable. An optional value that does not fit its
// field (wrong type, a number out of the field's range) leaves that field
// unset; unknown keys are ignored. A nested record or a list that does not
// map is left empty, and so is a record nested more than 64 records deep;
// list items that do not map are skipped. Writing: empty optional fields are left out, empty required ones
// are null, numbers and flags are always written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/JsonText.h"

using KTDate = std::chrono::system_clock::time_point;
using KTText = std::optional<std::string>;
template <class T>
using KTList = std::optional<std::vector<std::shared_ptr<T>>>;

class KTJSONModel;

// One field of a record: its name in code and how it maps.
struct KTField {
  std::string name;
  std::function<bool(const KTJSONModel&)> isEmpty;  // only optional kinds can be empty
  std::function<nlohmann::json(const KTJSONModel&)> write;
  // Reads a present, non-null value; false with a reason when it is refused.
  std::function<bool(KTJSONModel&, const nlohmann::json&, std::string& reason)> read;
};
using KTFieldTable = std::vector<KTField>;

class KTJSONModel {
 public:
  KTJSONModel() = default;
  virtual ~KTJSONModel() = default;
  // Copies carry the fields, never the observers of the original.
  KTJSONModel(const KTJSONModel&) {}
  KTJSONModel& operator=(const KTJSONModel&) { return *this; }

  // The fields of the record's class, in declaration order.
  virtual const KTFieldTable& fieldTable() const = 0;
  // Whether the field may be missing; every field is, unless a record says otherwise.
  static bool propertyIsOptional(const std::string& name) { return true; }
  virtual bool isOptionalField(const std::string& name) const { return propertyIsOptional(name); }
  // List items that fail to map are skipped rather than failing the list.
  static bool continueArrayNextItem() { return true; }
  // The record's own wire keys by field name; every other name follows the global rule.
  virtual const std::map<std::string, std::string>& ownKeyMapper() const;

  // The global rule: "_" + lower case for each capital, "_" before each run of digits.
  static std::string wireKeyForName(const std::string& name);
  std::string wireKeyForField(const std::string& name) const;

  // The record as a JSON object (a request body, URL parameters, stored text).
  nlohmann::json toDictionary() const;
  // Compact UTF-8 JSON text of toDictionary().
  std::string toJSONString() const;
  // The record for a log line: its JSON with secrets (passwords, tokens) redacted.
  std::string toLogString() const;

  // Fills the fields from a JSON object; false (and *error) when it fails.
  bool mergeFromDictionary(const nlohmann::json& dict, std::string* error = nullptr);

  template <class T>
  static std::shared_ptr<T> fromDictionary(const nlohmann::json& dict, std::string* error = nullptr) {
    auto model = std::make_shared<T>();
    if (!model->mergeFromDictionary(dict, error)) return nullptr;
    return model;
  }
  template <class T>
  static std::shared_ptr<T> fromJSONString(const std::string& text, std::string* error = nullptr) {
    kv::foundation::JsonTextError why = kv::foundation::JsonTextError::kNone;
    auto dict = kv::foundation::parseJsonText(text, &why);
    if (!dict) {
      if (error) *error = kv::foundation::jsonTextErrorText(why);
      return nullptr;
    }
    return fromDictionary<T>(*dict, error);
  }
  // The records of a JSON array, skipping items that do not map; none when
  // the JSON is not an array.
  template <class T>
  static std::optional<std::vector<std::shared_ptr<T>>> arrayOfModelsFromDictionaries(const nlohmann::json& array,
                                                                                      std::string* error = nullptr) {
    if (!array.is_array()) {
      if (error) *error = "not a JSON array";
      return std::nullopt;
    }
    std::vector<std::shared_ptr<T>> out;
    for (auto& item : array) {
      auto model = fromDictionary<T>(item, error);
      if (model) out.push_back(std::move(model));
      else if (!T::continueArrayNextItem()) return std::nullopt;
    }
    return out;
  }

  // Change observation: the observer runs after each assignment of the
  // field through its setter, with the object and the field's name.
  using Observer = std::function<void(KTJSONModel& object, const std::string& field)>;
  void addObserver(const std::string& field, const void* context, Observer observer);
  void removeObserver(const std::string& field, const void* context);
  size_t observationCount(const std::string& field, const void* context) const;

 protected:
  void didChange(const char* field);

 private:
  struct Observation {
    std::string field;
    const void* context;
    Observer observer;
  };
  std::vector<Observation> observations_;
};

// A copy of the JSON whose secret values (passwords, tokens, secrets, JWTs,
// API keys)
// are replaced by "<redacted>", at any depth.
nlohmann::json ktRedactedForLog(const nlohmann::json& value);
bool ktIsSecretKey(const std::string& key);

// Dates on the wire: written "yyyy-MM-dd'T'HH:mm:ss+hhmm" in the local time
// zone; read with or without ":" in time and offset, with "Z", with
// fractional seconds, or as seconds since 1970. A date the clock cannot
// hold (before 1677 or after 2262) is unreadable.
std::string ktFormatDate(KTDate date);
std::optional<KTDate> ktParseDate(const nlohmann::json& value);

// Declares a field with its getter name() and its setter setName(); the
// setter tells the field's observers.
#define KT_PROPERTY(Type, name, Name)          \
 public:                                       \
  const Type& name() const { return name##_; } \
  void set##Name(Type value) {                 \
    name##_ = std::move(value);                \
    didChange(#name);                          \
  }                                            \
                                               \
 private:                                      \
  Type name##_{};

// Field-table entries, one per field kind (built in each record's source).
namespace ktfield {

KTField text(std::string name, std::function<KTText&(KTJSONModel&)> get, bool isURL);
KTField int32(std::string name, std::function<int32_t&(KTJSONModel&)> get);
KTField int64(std::string name, std::function<int64_t&(KTJSONModel&)> get);
KTField float32(std::string name, std::function<float&(KTJSONModel&)> get);
KTField float64(std::string name, std::function<double&(KTJSONModel&)> get);
KTField boolean(std::string name, std::function<bool&(KTJSONModel&)> get);
KTField date(std::string name, std::function<std::optional<KTDate>&(KTJSONModel&)> get);

template <class C, class T>
auto access(T C::*member) {
  return [member](KTJSONModel & m) -> auto& { return static_cast<C&>(m).*member; };
}

template <class C>
KTField of(const char* name, KTText C::*m) {
  return text(name, access<C>(m), false);
}
template <class C>
KTField url(const char* name, KTText C::*m) {
  return text(name, access<C>(m), true);
}
template <class C>
KTField of(const char* name, int32_t C::*m) {
  return int32(name, access<C>(m));
}
template <class C>
KTField of(const char* name, int64_t C::*m) {
  return int64(name, access<C>(m));
}
template <class C>
KTField of(const char* name, float C::*m) {
  return float32(name, access<C>(m));
}
template <class C>
KTField of(const char* name, double C::*m) {
  return float64(name, access<C>(m));
}
template <class C>
KTField of(const char* name, bool C::*m) {
  return boolean(name, access<C>(m));
}
template <class C>
KTField of(const char* name, std::optional<KTDate> C::*m) {
  return date(name, access<C>(m));
}

template <class C, class R>
KTField of(const char* name, std::shared_ptr<R> C::*m) {
  auto get = access<C>(m);
  return KTField{name, [get](const KTJSONModel& o) { return get(const_cast<KTJSONModel&>(o)) == nullptr; },
                 [get](const KTJSONModel& o) { return get(const_cast<KTJSONModel&>(o))->toDictionary(); },
                 [get](KTJSONModel& o, const nlohmann::json& v, std::string&) {
                   get(o) = KTJSONModel::fromDictionary<R>(v);  // a nested record that does not map stays empty
                   return true;
                 }};
}

template <class C, class R>
KTField of(const char* name, KTList<R> C::*m) {
  auto get = access<C>(m);
  return KTField{name, [get](const KTJSONModel& o) { return !get(const_cast<KTJSONModel&>(o)).has_value(); },
                 [get](const KTJSONModel& o) {
                   nlohmann::json array = nlohmann::json::array();
                   for (auto& item : *get(const_cast<KTJSONModel&>(o)))
                     array.push_back(item ? item->toDictionary() : nlohmann::json());
                   return array;
                 },
                 [get](KTJSONModel& o, const nlohmann::json& v, std::string&) {
                   get(o) = KTJSONModel::arrayOfModelsFromDictionaries<R>(v);  // not an array: stays empty
                   return true;
                 }};
}

}  // namespace ktfield
