/*
 * Converts records to and from JSON by walking each class's field table, where each field kind
 * supplies an emptiness test, a writer and a reader. Wire keys come from a class's own key mapper
 * or else from the field name in snake case, and both toDictionary and mergeFromDictionary go
 * through wireKeyForField. Readers accept numbers written as strings and some values of other
 * types, and they refuse integers that overflow. A per-thread depth counter limits nested records.
 * The file also holds field observation, redaction of secret keys for logs, and date text with
 * zone offsets.
 */
#include "KTComm/RESTful/Models/KTJSONModel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/foundation/Log.h"

using nlohmann::json;

namespace {

// Shortest decimal text that reads back as the same double; whole numbers
// without a fraction ("3", not "3.0").
std::string doubleText(double d) {
  // Example: 3.0 gives "3". The 1e15 bound keeps the cast to long long well in range, and larger
  // whole numbers, such as 1e20, go to to_chars with the fractions.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  char buf[64];
  // to_chars with no format writes the shortest text that reads back exactly, for example 0.5 as
  // "0.5"; 64 bytes hold any double.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// The double whose shortest text is the float's own shortest text, so
// 0.1f is written 0.1 rather than 0.10000000149011612.
double floatAsDouble(float f) {
  // Writing the float gives "0.1" for 0.1f; reading that text as a double gives the double nearest
  // 0.1, whose own shortest text is also "0.1".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// A whole string as a number: an integer when it is one, else a decimal.
std::optional<json> numberFromText(const std::string& s) {
  // Integers are tried first, so "42" stays an integer, while "18446744073709551615" overflows
  // long long and is read as unsigned. "1.5" and "1e3" fall through to double. Requiring r.ptr ==
  // e refuses trailing text such as "12abc", and isfinite refuses "inf" and "nan", which
  // from_chars accepts.
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  const char* e = b + s.size();
  long long i = 0;
  if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return json(i);
  unsigned long long u = 0;
  if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return json(u);
  double d = 0;
  if (auto r = std::from_chars(b, e, d); r.ec == std::errc() && r.ptr == e && std::isfinite(d)) return json(d);
  return std::nullopt;
}

// A JSON number, or a numeric string, as a number.
std::optional<json> numericValue(const json& v) {
  // Booleans, null, objects and arrays are not numbers here, so a JSON true in an integer field
  // fails as "not a number".
  if (v.is_number()) return v;
  if (v.is_string()) return numberFromText(v.get_ref<const std::string&>());
  return std::nullopt;
}

// An integer field's value, refused when it does not fit [lo, hi].
template <class T>
bool readInteger(const json& v, T& out, std::string& reason) {
  auto n = numericValue(v);
  if (!n) {
    reason = "not a number";
    return false;
  }
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  // Non-negative integers arrive as unsigned values, so only the upper bound applies: 3000000000
  // into an int32_t is refused.
  if (n->is_number_unsigned()) {
    auto u = n->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(hi)) {
      reason = "number out of range";
      return false;
    }
    out = static_cast<T>(u);
    return true;
  }
  // For an int64_t the casts of the bounds to long long change nothing, so every signed value
  // fits.
  if (n->is_number_integer()) {
    auto i = n->get<long long>();
    if (i < static_cast<long long>(lo) || i > static_cast<long long>(hi)) {
      reason = "number out of range";
      return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  // Fractions are dropped; the bounds compare as doubles: -min is max + 1,
  // a power of two, exact where max itself is not (2^63 - 1).
  double d = std::trunc(n->get<double>());
  // Example for int32_t: 2147483647.9 truncates to 2147483647, which is below 2147483648, and is
  // kept; 2147483648.5 is refused.
  if (!std::isfinite(d) || d < static_cast<double>(lo) || d >= -static_cast<double>(lo)) {
    reason = "number out of range";
    return false;
  }
  out = static_cast<T>(d);
  return true;
}

bool readDouble(const json& v, double& out, std::string& reason) {
  auto n = numericValue(v);
  if (!n) {
    reason = "not a number";
    return false;
  }
  // Integers are read as doubles too, so integers beyond 2^53 can lose their last digits.
  out = n->get<double>();
  return true;
}

// Default of ownKeyMapper: with no entries, every field's key comes from wireKeyForName.
const std::map<std::string, std::string> kNoKeyMapper;

// How many records deep a mapping may go, and how deep the current
// thread's mapping is.
constexpr int kMaxRecordDepth = 64;
// Being thread_local, mappings running on separate threads each count their own depth.
thread_local int g_mappingDepth = 0;

}  // namespace

// ---- key mapping ----------------------------------------------------------

std::string KTJSONModel::wireKeyForName(const std::string& name) {
  // Each capital becomes "_" plus its lower case, and a "_" goes before the first digit of each
  // run: "numFollowers" gives "num_followers", "firebaseJwt" gives "firebase_jwt", "abc12" gives
  // "abc_12". Other bytes pass through.
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c >= '0' && c <= '9') {
      if (i == 0 || !(name[i - 1] >= '0' && name[i - 1] <= '9')) out.push_back('_');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const std::map<std::string, std::string>& KTJSONModel::ownKeyMapper() const { return kNoKeyMapper; }

std::string KTJSONModel::wireKeyForField(const std::string& name) const {
  auto& own = ownKeyMapper();
  // A class's own mapping wins over the derived name.
  if (auto it = own.find(name); it != own.end()) return it->second;
  return wireKeyForName(name);
}

// ---- conversion -----------------------------------------------------------

json KTJSONModel::toDictionary() const {
  // Fields are written in table order. Only kinds with an emptiness test (text and date) can be
  // skipped, so numbers and flags are always written, zero included.
  json out = json::object();
  for (auto& f : fieldTable()) {
    const std::string key = wireKeyForField(f.name);
    if (f.isEmpty && f.isEmpty(*this)) {
      // An empty required field is written as null; a KTCast with no id gives {"id": null, ...}.
      if (!isOptionalField(f.name)) out[key] = nullptr;
      continue;
    }
    out[key] = f.write(*this);
  }
  return out;
}

std::string KTJSONModel::toJSONString() const {
  // replace turns invalid UTF-8 in a text into U+FFFD where dump would otherwise throw.
  return toDictionary().dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string KTJSONModel::toLogString() const {
  // Secret values are replaced before dumping, so logs carry keys but not secrets.
  return ktRedactedForLog(toDictionary()).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Fields missing from the dictionary keep their earlier values. On a failed required field the
// call returns false, but the fields read before it are already assigned.
bool KTJSONModel::mergeFromDictionary(const json& dict, std::string* error) {
  if (!dict.is_object()) {
    if (error) *error = "not a JSON object";
    return false;
  }
  // Nested records map through this call once per level: a record nested
  // beyond any reply of the service (a damaged stored account, say) is
  // refused here rather than run the stack out.
  if (g_mappingDepth >= kMaxRecordDepth) {
    if (error) *error = "records nested too deeply";
    return false;
  }
  // The destructor of Leave undoes the increment on every return, the early ones inside the loop
  // included.
  ++g_mappingDepth;
  struct Leave {
    ~Leave() { --g_mappingDepth; }
  } leave;
  for (auto& f : fieldTable()) {
    const std::string key = wireKeyForField(f.name);
    auto it = dict.find(key);
    const bool optional = isOptionalField(f.name);
    // A null value counts as a missing one.
    if (it == dict.end() || it->is_null()) {
      if (!optional) {
        if (error) *error = "required key \"" + key + "\" is missing";
        return false;
      }
      continue;
    }
    std::string reason;
    // Example: "num_views": "abc" in a KTCast is optional and only logged, while "id": {} fails
    // the record with "key \"id\": not a string".
    if (!f.read(*this, *it, reason)) {
      // An unreadable required value is as good as a missing one; an
      // optional one is left unset and costs nothing else.
      if (!optional) {
        if (error) *error = "key \"" + key + "\": " + reason;
        return false;
      }
      KV_LOG_DEBUG("key \"%s\" left unset: %s", key.c_str(), reason.c_str());
    }
  }
  return true;
}

// ---- observation ----------------------------------------------------------

void KTJSONModel::addObserver(const std::string& field, const void* context, Observer observer) {
  // Duplicates are allowed: adding the same field and context twice gives two observations, and
  // both are called.
  observations_.push_back({field, context, std::move(observer)});
}

void KTJSONModel::removeObserver(const std::string& field, const void* context) {
  // Every observation matching both field and context is removed, duplicates included.
  std::erase_if(observations_, [&](auto& o) { return o.field == field && o.context == context; });
}

// Counts use the same field-and-context match as removal.
size_t KTJSONModel::observationCount(const std::string& field, const void* context) const {
  return static_cast<size_t>(std::count_if(observations_.begin(), observations_.end(),
                                           [&](auto& o) { return o.field == field && o.context == context; }));
}

void KTJSONModel::didChange(const char* field) {
  if (observations_.empty()) return;
  // Observers may add or remove observations while they run.
  std::vector<Observer> toCall;
  for (auto& o : observations_)
    if (o.field == field) toCall.push_back(o.observer);
  // Because the observers are copied first, one removed during the loop still gets this call, and
  // one added during it does not.
  for (auto& call : toCall) call(*this, field);
}

// ---- redaction ------------------------------------------------------------

bool ktIsSecretKey(const std::string& key) {
  // Keys are lowercased and "-" becomes "_", so the header name "X-Kova-User-Token" becomes
  // "x_kova_user_token" and matches "_token".
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::replace(k.begin(), k.end(), '-', '_');
  auto endsWith = [&](const char* s) { return k.size() >= strlen(s) && k.ends_with(s); };
  // An API key travels next to the API secret and opens the same doors.
  return k == "password" || endsWith("_password") || k == "token" || endsWith("_token") || endsWith("_jwt") ||
         k == "jwt" || k.find("secret") != std::string::npos || k == "api_key" || endsWith("_api_key");
}

json ktRedactedForLog(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (auto& [key, v] : value.items()) {
      // Only scalar values are replaced: a secret key holding an object or array is walked into,
      // and a null stays null.
      if (ktIsSecretKey(key) && !v.is_null() && !v.is_object() && !v.is_array()) out[key] = "<redacted>";
      else out[key] = ktRedactedForLog(v);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (auto& v : value) out.push_back(ktRedactedForLog(v));
    return out;
  }
  return value;
}

// ---- dates ----------------------------------------------------------------

std::string ktFormatDate(KTDate date) {
  // Local time with a numeric offset, to whole seconds; any fraction of a second is dropped.
  // tm_gmtoff is a glibc and BSD field.
  time_t t = std::chrono::system_clock::to_time_t(date);
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  char zone[32];
  // Example: an offset of 19800 seconds gives "+0530" (19800 / 3600 = 5, 1800 / 60 = 30); -12600
  // gives "-0330".
  snprintf(zone, sizeof zone, "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

namespace {

// Whole seconds since 1970 that a KTDate holds with any fraction added:
// the clock counts nanoseconds in 64 bits, from 1677 to 2262.
constexpr int64_t kMaxDateSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(KTDate::duration::max()).count() - 1;

// The bound holds in both directions because the clock's range is symmetric apart from one tick.
bool dateSecondsFit(double seconds) { return std::isfinite(seconds) && std::fabs(seconds) <= kMaxDateSeconds; }

}  // namespace

std::optional<KTDate> ktParseDate(const json& value) {
  using namespace std::chrono;
  // A number is seconds since 1970, fractions included: 1.5 is 1.5 s after the epoch.
  if (value.is_number()) {
    double seconds = value.get<double>();
    if (!dateSecondsFit(seconds)) return std::nullopt;
    return KTDate(duration_cast<system_clock::duration>(duration<double>(seconds)));
  }
  if (!value.is_string()) return std::nullopt;
  // Colons are removed first, so "HH:mm:ss" and "HHmmss", or "+05:30" and "+0530", read alike, and
  // the fixed positions below count without them.
  std::string s;
  for (char c : value.get_ref<const std::string&>())
    if (c != ':') s.push_back(c);
  // yyyy-MM-ddTHHmmss, then an optional fraction, then the zone.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The size test comes before s[4], s[7] and s[10] are read; digits checks its own bounds.
  if (!digits(0, 4, year) || s.size() < 17 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) || !digits(13, 2, minute) ||
      !digits(15, 2, second))
    return std::nullopt;
  // Second 60 allows a leap second, which timegm carries into the next minute. Days up to 31 pass
  // for any month and are checked after timegm.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t pos = 17;
  double fraction = 0;
  // A comma also marks the fraction. Any number of digits may follow, but at least one must.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    double scale = 0.1;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone is required: nothing after the time is refused below.
  std::string zone = s.substr(pos);
  long offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    if (zone.starts_with("GMT") || zone.starts_with("UTC")) {
      zone = zone.substr(3);
      if (zone.empty()) zone = "+0000";
    }
    int hh = 0, mm = 0;
    // Zones are "+hh" or "+hhmm" once colons are gone: "-03" gives -10800, "+05:30" gives 19800.
    if (zone.size() != 3 && zone.size() != 5) return std::nullopt;
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    if (!digits(s.size() - zone.size() + 1, 2, hh)) return std::nullopt;
    if (zone.size() == 5 && !digits(s.size() - 2, 2, mm)) return std::nullopt;
    if (hh > 23 || mm > 59) return std::nullopt;
    // The offset is subtracted from the wall clock read as UTC: 12:00:00+05:30 becomes 06:30:00
    // UTC.
    offset = (hh * 3600L + mm * 60L) * (zone[0] == '-' ? -1 : 1);
  }
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC and normalizes any that overflow, writing the normalized values
  // back into t.
  time_t utc = timegm(&t);
  if (t.tm_mday != day) return std::nullopt;  // 31 April and the like rolled over
  // The range test comes before from_time_t, which would overflow the nanosecond clock otherwise.
  if (!dateSecondsFit(static_cast<double>(utc) - static_cast<double>(offset))) return std::nullopt;
  auto whole = system_clock::from_time_t(utc - offset);
  // The fraction is added last: ".25" adds 250 ms.
  return whole + duration_cast<system_clock::duration>(duration<double>(fraction));
}

// ---- field kinds ----------------------------------------------------------

namespace ktfield {

// The writer dereferences the text without a test, which holds because toDictionary calls it only
// when the emptiness test is false. A URL field accepts only strings; other text fields also take
// numbers and flags as text: 42 gives "42", 2.5 gives "2.5", 3.0 gives "3", true gives "1".
KTField text(std::string name, std::function<KTText&(KTJSONModel&)> get, bool isURL) {
  return KTField{std::move(name), [get](const KTJSONModel& o) { return !get(const_cast<KTJSONModel&>(o)).has_value(); },
                 [get](const KTJSONModel& o) { return json(*get(const_cast<KTJSONModel&>(o))); },
                 [get, isURL](KTJSONModel& o, const json& v, std::string& reason) {
                   if (v.is_string()) {
                     get(o) = v.get<std::string>();
                     return true;
                   }
                   // is_number_integer also holds for unsigned values; the unsigned branch keeps
                   // those above the long long range exact.
                   if (!isURL && v.is_number_integer()) {
                     get(o) = v.is_number_unsigned() ? std::to_string(v.get<unsigned long long>())
                                                     : std::to_string(v.get<long long>());
                     return true;
                   }
                   if (!isURL && v.is_number_float()) {
                     get(o) = doubleText(v.get<double>());
                     return true;
                   }
                   if (!isURL && v.is_boolean()) {  // a JSON flag is a number to the platform
                     get(o) = v.get<bool>() ? "1" : "0";
                     return true;
                   }
                   reason = isURL ? "not a URL string" : "not a string";
                   return false;
                 }};
}

// The numeric and flag kinds pass no emptiness test, so toDictionary always writes them.
KTField int32(std::string name, std::function<int32_t&(KTJSONModel&)> get) {
  return KTField{std::move(name), nullptr,
                 [get](const KTJSONModel& o) { return json(get(const_cast<KTJSONModel&>(o))); },
                 [get](KTJSONModel& o, const json& v, std::string& reason) { return readInteger(v, get(o), reason); }};
}

KTField int64(std::string name, std::function<int64_t&(KTJSONModel&)> get) {
  return KTField{std::move(name), nullptr,
                 [get](const KTJSONModel& o) { return json(get(const_cast<KTJSONModel&>(o))); },
                 [get](KTJSONModel& o, const json& v, std::string& reason) { return readInteger(v, get(o), reason); }};
}

KTField float32(std::string name, std::function<float&(KTJSONModel&)> get) {
  // Written through floatAsDouble, so 0.1f appears as 0.1 in the JSON.
  return KTField{std::move(name), nullptr,
                 [get](const KTJSONModel& o) { return json(floatAsDouble(get(const_cast<KTJSONModel&>(o)))); },
                 [get](KTJSONModel& o, const json& v, std::string& reason) {
                   double d = 0;
                   if (!readDouble(v, d, reason)) return false;
                   // Example: 1e39 is refused; values inside the range round to the nearest float
                   // when narrowed.
                   if (std::fabs(d) > std::numeric_limits<float>::max()) {
                     reason = "number out of range";
                     return false;
                   }
                   get(o) = static_cast<float>(d);
                   return true;
                 }};
}

KTField float64(std::string name, std::function<double&(KTJSONModel&)> get) {
  return KTField{std::move(name), nullptr,
                 [get](const KTJSONModel& o) { return json(get(const_cast<KTJSONModel&>(o))); },
                 [get](KTJSONModel& o, const json& v, std::string& reason) { return readDouble(v, get(o), reason); }};
}

KTField boolean(std::string name, std::function<bool&(KTJSONModel&)> get) {
  return KTField{std::move(name), nullptr,
                 [get](const KTJSONModel& o) { return json(get(const_cast<KTJSONModel&>(o))); },
                 [get](KTJSONModel& o, const json& v, std::string& reason) {
                   // Any nonzero number is true, so 0 gives false and 2 gives true; strings such
                   // as "true" or "1" are refused.
                   if (v.is_boolean()) {
                     get(o) = v.get<bool>();
                     return true;
                   }
                   if (v.is_number()) {
                     get(o) = v.get<double>() != 0;
                     return true;
                   }
                   reason = "not a boolean";
                   return false;
                 }};
}

KTField date(std::string name, std::function<std::optional<KTDate>&(KTJSONModel&)> get) {
  // Written with ktFormatDate, so a date read back loses its fraction of a second and is written
  // in the local zone.
  return KTField{std::move(name), [get](const KTJSONModel& o) { return !get(const_cast<KTJSONModel&>(o)).has_value(); },
                 [get](const KTJSONModel& o) { return json(ktFormatDate(*get(const_cast<KTJSONModel&>(o)))); },
                 [get](KTJSONModel& o, const json& v, std::string&) {
                   // A date that cannot be read leaves the field empty, as a date
                   // the service formats otherwise must not cost the whole record.
                   get(o) = ktParseDate(v);
                   return true;
                 }};
}

}  // namespace ktfield
