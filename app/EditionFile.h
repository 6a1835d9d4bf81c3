// The edition file: the keys, secrets, application ids and addresses of one
// installation, kept out of the executable. A flat JSON object of texts,
// looked for in this order (the first one found is read):
//   1. the file named by $KOVA_EDITION_FILE
//   2. <config folder>/edition.json ($XDG_CONFIG_HOME/kova-recorder)
//   3. the installed default "edition.json" among the resources
//      (public values only, empty secrets)
// After reading, $KOVA_API_URL, $KOVA_API_KEY, $KOVA_API_SECRET and
// $KOVA_CA_FILE replace the file's values, so tests and local runs can point
// the application at another service.
//
// Values are never logged. A file that holds a secret and can be read by
// group or others gets a warning line. "appSecretWechat" is never loaded:
// nothing in this client needs it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

class Config;

class EditionFile {
 public:
  static constexpr const char* kFileName = "edition.json";
  static constexpr const char* kFileEnv = "KOVA_EDITION_FILE";

  enum class Source { kNone, kEnvironment, kUserConfig, kInstalled };

  EditionFile() = default;

  // The file to read and where it was found; an empty path when there is none.
  static std::filesystem::path locate(Source* source = nullptr);
  // Reads the located file, then applies the environment's overrides.
  static EditionFile load();
  // Reads one file; problems are logged (never a value) and leave it empty.
  static EditionFile read(const std::filesystem::path& path);
  // Values given directly (tests, other editions' set-ups); unknown keys are dropped.
  static EditionFile fromValues(const std::map<std::string, std::string>& values);

  void applyEnvironmentOverrides();

  // The value of an accepted key, "" when unset.
  std::string value(const std::string& key) const;
  bool has(const std::string& key) const { return values_.count(key) != 0; }
  // The file the values came from ("" when none was read).
  const std::filesystem::path& path() const { return path_; }

  // The keys a file may set; "facebookAppId" and "webSiteUrl" are parts of
  // derived values (the Facebook return scheme, the update address).
  static const std::vector<std::string>& acceptedKeys();
  // Keys whose values must stay private to the user.
  static bool isSecretKey(const std::string& key);

 private:
  std::filesystem::path path_;
  std::map<std::string, std::string> values_;
};

// The names of the service values the configuration lacks ("apiBaseUrl",
// "apiKey", "apiSecret"); the service client cannot be set up without them.
std::vector<std::string> missingServiceValues(const Config& config);

// Hands the configuration's service values to the service client (and its
// realtime host to the realtime socket) and its CA file to the HTTP client
// and the live transport. False, with the problem
// in *problem, when a value is missing; nothing is set up then.
bool setupServiceClient(const Config& config, std::string* problem = nullptr);
