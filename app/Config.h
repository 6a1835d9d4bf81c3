// The edition configuration: everything that differs at run time between the
// two brands' recorder and viewer applications. One subclass per edition
// fills the values in; the build picks the edition (CMake KV_EDITION), and
// the rest of the application reads Config::def() and never changes it.
//
// Keys, secrets, application ids and service addresses are never compiled
// in: the edition's setup() takes them from the edition file
// (EditionFile.h); the texts that are the same for every installation
// (user agent, Accept value, URL schemes) are fixed here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class EditionFile;

class Config {
 public:
  using Value = std::variant<bool, std::string>;

  // init: every flag false, every string empty; setup() is not called.
  Config() = default;
  virtual ~Config() = default;
  Config(const Config&) = default;
  Config& operator=(const Config&) = default;

  // The shared instance of the build's edition, created once (thread-safe)
  // with init, then setup() with the edition file found at start-up.
  static Config* def();

  // A new instance (init only) of the edition class named "KovaViewer",
  // "TamoViewer", "KovaRecorder" or "TamoRecorder"; null for any other name.
  static std::unique_ptr<Config> makeEdition(std::string_view name);
  // The edition this build was made for ("TamoRecorder").
  static const char* buildEdition();
  // The edition class's name without the "Config" prefix.
  virtual const char* editionName() const { return ""; }

  // Fills in the edition's values; the base class sets only the two viewer
  // schemes. Returns the receiver.
  virtual Config* setup(const EditionFile& file);

  // Field names in declaration order: the 31 edition fields, then the
  // desktop additions "caFile", "viewerPageKova", "viewerPageTamo" and
  // "realtimeHost".
  static const std::vector<std::string>& keys();
  // The field's value by its name; nothing for an unknown name.
  std::optional<Value> valueForKey(std::string_view name) const;
  // Sets the field by its name; false for an unknown name or a value of the
  // wrong kind (a flag given a text or the reverse).
  bool setValueForKey(std::string_view name, const Value& value);

#define KV_CONFIG_FLAG(name, Name)      \
  bool name() const { return name##_; } \
  void set##Name(bool v) { name##_ = v; }
#define KV_CONFIG_TEXT(name, Name)                    \
  const std::string& name() const { return name##_; } \
  void set##Name(std::string v) { name##_ = std::move(v); }

  KV_CONFIG_FLAG(isKova, IsKova)
  KV_CONFIG_FLAG(isTamo, IsTamo)
  KV_CONFIG_FLAG(isKovaRecorder, IsKovaRecorder)
  KV_CONFIG_FLAG(isKovaViewer, IsKovaViewer)
  KV_CONFIG_FLAG(isTamoRecorder, IsTamoRecorder)
  KV_CONFIG_FLAG(isTamoViewer, IsTamoViewer)
  KV_CONFIG_TEXT(apiKey, ApiKey)
  KV_CONFIG_TEXT(apiSecret, ApiSecret)
  KV_CONFIG_TEXT(apiBaseUrl, ApiBaseUrl)
  KV_CONFIG_TEXT(apiAccept, ApiAccept)
  KV_CONFIG_TEXT(apiUserAgent, ApiUserAgent)
  KV_CONFIG_TEXT(versionsPlistUrl, VersionsPlistUrl)
  KV_CONFIG_TEXT(versionsPlistPath, VersionsPlistPath)
  KV_CONFIG_TEXT(updateUrl, UpdateUrl)
  KV_CONFIG_TEXT(firebaseUrl, FirebaseUrl)
  KV_CONFIG_TEXT(googlePlusClientID, GooglePlusClientID)
  KV_CONFIG_TEXT(appKeyWeibo, AppKeyWeibo)
  KV_CONFIG_TEXT(appKeyWechat, AppKeyWechat)
  KV_CONFIG_TEXT(appKeyQQ, AppKeyQQ)
  KV_CONFIG_TEXT(appSecretWechat, AppSecretWechat)
  KV_CONFIG_TEXT(redirectUriWeibo, RedirectUriWeibo)
  KV_CONFIG_TEXT(schemeGooglePlus, SchemeGooglePlus)
  KV_CONFIG_TEXT(schemeFacebook, SchemeFacebook)
  KV_CONFIG_TEXT(schemeWeibo, SchemeWeibo)
  KV_CONFIG_TEXT(schemeWechat, SchemeWechat)
  KV_CONFIG_TEXT(schemeQQ, SchemeQQ)
  KV_CONFIG_TEXT(googleAnalyticTrackingId, GoogleAnalyticTrackingId)
  KV_CONFIG_TEXT(bugsnagApiKey, BugsnagApiKey)
  KV_CONFIG_TEXT(schemeME, SchemeME)
  KV_CONFIG_TEXT(schemeViewerTamo, SchemeViewerTamo)
  KV_CONFIG_TEXT(schemeViewerKova, SchemeViewerKova)
  // Desktop additions: the CA file trusted for the service (empty: the
  // system's), and the web pages that stand in for the viewer applications'
  // store pages.
  KV_CONFIG_TEXT(caFile, CaFile)
  KV_CONFIG_TEXT(viewerPageKova, ViewerPageKova)
  KV_CONFIG_TEXT(viewerPageTamo, ViewerPageTamo)
  // The realtime notification server: "host" or "host:port" (no port: 443).
  KV_CONFIG_TEXT(realtimeHost, RealtimeHost)

#undef KV_CONFIG_FLAG
#undef KV_CONFIG_TEXT

 protected:
  // The values every edition takes from the edition file, in field order.
  void takeServiceValues(const EditionFile& file);
  void takeSocialValues(const EditionFile& file);
  void takeSocialSchemes(const EditionFile& file, const char* googleScheme);
  void takeDesktopValues(const EditionFile& file);

 private:
  struct Field {
    const char* name;
    bool Config::*flag;
    std::string Config::*text;
  };
  static const std::vector<Field>& fields();

  bool isKova_ = false;
  bool isTamo_ = false;
  bool isKovaRecorder_ = false;
  bool isKovaViewer_ = false;
  bool isTamoRecorder_ = false;
  bool isTamoViewer_ = false;
  std::string apiKey_, apiSecret_, apiBaseUrl_, apiAccept_, apiUserAgent_;
  std::string versionsPlistUrl_, versionsPlistPath_, updateUrl_, firebaseUrl_;
  std::string googlePlusClientID_, appKeyWeibo_, appKeyWechat_, appKeyQQ_, appSecretWechat_;
  std::string redirectUriWeibo_, schemeGooglePlus_, schemeFacebook_, schemeWeibo_, schemeWechat_, schemeQQ_;
  std::string googleAnalyticTrackingId_, bugsnagApiKey_, schemeME_, schemeViewerTamo_, schemeViewerKova_;
  std::string caFile_, viewerPageKova_, viewerPageTamo_, realtimeHost_;
};

class ConfigKovaViewer : public Config {
 public:
  const char* editionName() const override { return "KovaViewer"; }
  Config* setup(const EditionFile& file) override;
};

class ConfigTamoViewer : public Config {
 public:
  const char* editionName() const override { return "TamoViewer"; }
  Config* setup(const EditionFile& file) override;
};

class ConfigKovaRecorder : public Config {
 public:
  const char* editionName() const override { return "KovaRecorder"; }
  Config* setup(const EditionFile& file) override;
};

class ConfigTamoRecorder : public Config {
 public:
  const char* editionName() const override { return "TamoRecorder"; }
  Config* setup(const EditionFile& file) override;
};
