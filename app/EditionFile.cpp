/*
 * Finds the edition JSON file, reads the accepted keys out of it, and lets a few environment
 * variables replace values afterwards. load runs locate, then read, then applyEnvironmentOverrides
 * in that order, so an environment value always wins over the file's. read keeps only accepted
 * keys whose values are texts without control characters, and resolves a relative caFile against
 * the file's folder. setupServiceClient is a separate step that takes a Config, checks the
 * required service values and the CA file, and only then installs them in the HTTP, REST and
 * realtime clients.
 */
#include "app/EditionFile.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "KTComm/RESTful/KTRestfulBase.h"
#include "KTComm/Realtime/KTRealtime.h"
#include "app/Config.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/JsonText.h"
#include "platform/foundation/Log.h"
#include "platform/net/HttpClient.h"
#include "recording_kit/Muxer/kvwp.h"

namespace fs = std::filesystem;

namespace {

// Larger files are no edition file; reading them whole would only waste memory.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;

// An unset variable and one set to "" both give "", so callers treat an empty variable as absent.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Every value ends up in a header line, a URL or a file name: control
// characters (a line break above all) would change what they say.
bool isCleanText(const std::string& v) {
  // Bytes from 0x80 up pass, so UTF-8 text is kept; only C0 controls and DEL fail, e.g. "a\nb"
  // fails at 0x0a.
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

const std::vector<std::string>& EditionFile::acceptedKeys() {
  static const std::vector<std::string> keys = {"apiKey",
                                                "apiSecret",
                                                "apiBaseUrl",
                                                "firebaseUrl",
                                                "googlePlusClientID",
                                                "appKeyWeibo",
                                                "appKeyWechat",
                                                "appKeyQQ",
                                                "redirectUriWeibo",
                                                "facebookAppId",
                                                "webSiteUrl",
                                                "googleAnalyticTrackingId",
                                                "bugsnagApiKey",
                                                "caFile",
                                                "viewerPageKova",
                                                "viewerPageTamo",
                                                "realtimeHost"};
  return keys;
}

bool EditionFile::isSecretKey(const std::string& key) {
  return key == "apiKey" || key == "apiSecret" || key == "appSecretWechat" || key == "bugsnagApiKey";
}

// The source pointer is optional; it is written on every return, kNone included.
fs::path EditionFile::locate(Source* source) {
  auto found = [&](Source s, fs::path p) {
    if (source) *source = s;
    return p;
  };
  // A file the user names is taken even when it cannot be read: falling back
  // to another one would silently use other credentials.
  if (std::string named = env(kFileEnv); !named.empty()) return found(Source::kEnvironment, named);
  std::error_code ec;
  fs::path user = kv::foundation::AppPaths::configDir() / kFileName;
  // The error_code overload makes an unreadable config folder count as "no file" instead of
  // throwing.
  if (fs::exists(user, ec)) return found(Source::kUserConfig, user);
  fs::path installed = kv::foundation::BundleInfo::resourcePath("edition", "json");
  // The installed path is taken as soon as resourcePath returns one; read reports it if it cannot
  // be opened.
  if (!installed.empty()) return found(Source::kInstalled, installed);
  return found(Source::kNone, {});
}

// Overrides run even without a file, so the environment alone can supply the service values; path_
// then stays empty.
EditionFile EditionFile::load() {
  fs::path p = locate();
  EditionFile file;
  if (p.empty()) {
    KV_LOG_WARN("No edition file: looked at $%s, %s and the installed default", kFileEnv,
                (kv::foundation::AppPaths::configDir() / kFileName).c_str());
  } else {
    file = read(p);
  }
  file.applyEnvironmentOverrides();
  return file;
}

// Every failure returns an empty EditionFile whose path_ is empty, because path_ is set only after
// the text parsed as an object.
EditionFile EditionFile::read(const fs::path& path) {
  EditionFile file;
  struct stat st {};
  // stat follows symlinks; directories, FIFOs and devices are refused before any read could block
  // or stream without end.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    KV_LOG_ERROR("Cannot read the edition file %s", path.c_str());
    return file;
  }
  // off_t is signed, so the size is cast before comparing with the 1 MiB limit.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) {
    KV_LOG_ERROR("The edition file %s is too large", path.c_str());
    return file;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) {
    KV_LOG_ERROR("Cannot read the edition file %s", path.c_str());
    return file;
  }
  // The parser's messages may quote the text, so they are not logged.
  kv::foundation::JsonTextError why = kv::foundation::JsonTextError::kNone;
  auto parsed = kv::foundation::parseJsonText(ss.str(), &why);
  // Only the depth error has its fixed text logged; every other parse failure and a non-object top
  // level share one message.
  if (!parsed && why == kv::foundation::JsonTextError::kTooDeep) {
    KV_LOG_ERROR("The edition file %s is %s", path.c_str(), kv::foundation::jsonTextErrorText(why).c_str());
    return file;
  }
  if (!parsed || !parsed->is_object()) {
    KV_LOG_ERROR("The edition file %s is not a JSON object", path.c_str());
    return file;
  }
  const nlohmann::json& j = *parsed;
  file.path_ = path;
  const auto& accepted = acceptedKeys();
  bool holdsSecret = false;
  for (auto& [key, value] : j.items()) {
    if (key == "appSecretWechat") {
      KV_LOG_INFO("The edition file's appSecretWechat is not used and was not loaded");
      continue;
    }
    if (std::find(accepted.begin(), accepted.end(), key) == accepted.end()) {
      KV_LOG_WARN("The edition file %s has an unknown key \"%s\"; it is ignored", path.c_str(),
                  isCleanText(key) ? key.c_str() : "?");
      continue;
    }
    // Numbers, booleans and null are dropped; an empty text is kept, so has() is true while
    // value() gives "".
    if (!value.is_string()) {
      KV_LOG_WARN("The edition file's %s is not a text; it is ignored", key.c_str());
      continue;
    }
    std::string v = value.get<std::string>();
    if (!isCleanText(v)) {
      KV_LOG_ERROR("The edition file's %s holds a line break or another control character; it is ignored", key.c_str());
      continue;
    }
    // Example: caFile "certs/ca.pem" in dir/edition.json becomes dir/certs/ca.pem; absolute and
    // empty values stay as given.
    if (key == "caFile" && !v.empty() && fs::path(v).is_relative()) v = (path.parent_path() / v).string();
    // An empty secret, as in the installed default, does not count, so that file gets no
    // permission warning.
    if (isSecretKey(key) && !v.empty()) holdsSecret = true;
    file.values_[key] = std::move(v);
  }
  // Mode 0644 has group and other read bits, so it warns and shows "644"; 0600 passes.
  if (holdsSecret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    KV_LOG_WARN(
        "The edition file %s holds secrets and is open to other users (mode %03o); "
        "make it private with chmod 600",
        path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
  }
  return file;
}

// No file is involved: path_ stays empty and no permission check runs; values with control
// characters are dropped silently.
EditionFile EditionFile::fromValues(const std::map<std::string, std::string>& values) {
  EditionFile file;
  const auto& accepted = acceptedKeys();
  for (const auto& [k, v] : values)
    if (std::find(accepted.begin(), accepted.end(), k) != accepted.end() && isCleanText(v)) file.values_[k] = v;
  return file;
}

// An empty variable leaves the file's value in place, so these cannot clear a value; KOVA_CA_FILE
// is used as given, not resolved against any folder.
void EditionFile::applyEnvironmentOverrides() {
  static const std::pair<const char*, const char*> overrides[] = {
      {"KOVA_API_URL", "apiBaseUrl"},
      {"KOVA_API_KEY", "apiKey"},
      {"KOVA_API_SECRET", "apiSecret"},
      {"KOVA_CA_FILE", "caFile"},
  };
  for (auto [name, key] : overrides) {
    std::string v = env(name);
    if (v.empty()) continue;
    if (!isCleanText(v)) {
      KV_LOG_ERROR("$%s holds a line break or another control character; it is ignored", name);
      continue;
    }
    values_[key] = v;
  }
}

// Returns a copy, so the result stays valid after the EditionFile is gone.
std::string EditionFile::value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

// The names come in a fixed order: apiBaseUrl, apiKey, apiSecret.
std::vector<std::string> missingServiceValues(const Config& config) {
  std::vector<std::string> missing;
  if (config.apiBaseUrl().empty()) missing.push_back("apiBaseUrl");
  if (config.apiKey().empty()) missing.push_back("apiKey");
  if (config.apiSecret().empty()) missing.push_back("apiSecret");
  return missing;
}

bool setupServiceClient(const Config& config, std::string* problem) {
  auto missing = missingServiceValues(config);
  if (!missing.empty()) {
    std::string list;
    // Example: apiKey and apiSecret missing give "apiKey, apiSecret".
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    if (problem) *problem = "The service settings are missing: " + list;
    return false;
  }
  if (!config.caFile().empty()) {
    // The CA check comes before any setter, so a failure here leaves every client untouched.
    if (access(config.caFile().c_str(), R_OK) != 0) {
      if (problem) *problem = "Cannot read the CA file " + config.caFile();
      return false;
    }
    kv::net::HttpClient::setCAFile(config.caFile());
    kvwp_set_ca_file(config.caFile());
  }
  KTRestfulBase::setupAPIKey(config.apiKey(), config.apiSecret(), config.apiBaseUrl(), config.apiAccept(),
                             config.apiUserAgent());
  // The realtime host is passed even when it is empty.
  KTRealtime::setupHost(config.realtimeHost());
  // Cleared on success, so the caller never sees stale text from an earlier call.
  if (problem) problem->clear();
  return true;
}
