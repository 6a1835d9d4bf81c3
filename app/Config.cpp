/*
 * Builds the edition configuration once: def() makes the class named by the build's edition,
 * falling back to the TamoRecorder class for an unknown name, and runs its setup(). Each setup
 * calls the base setup and then shared helpers that copy values from the edition file. A static
 * table of names and member pointers, one entry per field, lets keys(), valueForKey() and
 * setValueForKey() reach fields by name. Within each setup the order of steps matters, because
 * later values are derived from earlier ones.
 */
#include "app/Config.h"

#include <mutex>

#include "app/EditionFile.h"

#ifndef KV_EDITION
// A build that names no edition gets the TamoRecorder one.
#define KV_EDITION "TamoRecorder"
#endif

namespace {

constexpr const char* kAccept = "application/vnd.kovatv+json; version=1";

// A derived address only exists when its base does: a bare path is no address.
std::string joined(const std::string& base, const char* tail) { return base.empty() ? std::string() : base + tail; }

}  // namespace

const std::vector<Config::Field>& Config::fields() {
// clang-format off
#define FLAG(n) Field{#n, &Config::n##_, nullptr}
#define TEXT(n) Field{#n, nullptr, &Config::n##_}
  // Each entry sets exactly one of its two member pointers; the table's order is the order keys()
  // reports, 35 names in all.
  static const std::vector<Field> table = {
      FLAG(isKova),           FLAG(isTamo),           FLAG(isKovaRecorder),     FLAG(isKovaViewer),
      FLAG(isTamoRecorder),   FLAG(isTamoViewer),     TEXT(apiKey),             TEXT(apiSecret),
      TEXT(apiBaseUrl),       TEXT(apiAccept),        TEXT(apiUserAgent),       TEXT(versionsPlistUrl),
      TEXT(versionsPlistPath), TEXT(updateUrl),       TEXT(firebaseUrl),        TEXT(googlePlusClientID),
      TEXT(appKeyWeibo),      TEXT(appKeyWechat),     TEXT(appKeyQQ),           TEXT(appSecretWechat),
      TEXT(redirectUriWeibo), TEXT(schemeGooglePlus), TEXT(schemeFacebook),     TEXT(schemeWeibo),
      TEXT(schemeWechat),     TEXT(schemeQQ),         TEXT(googleAnalyticTrackingId), TEXT(bugsnagApiKey),
      TEXT(schemeME),         TEXT(schemeViewerTamo), TEXT(schemeViewerKova),   TEXT(caFile),
      TEXT(viewerPageKova),   TEXT(viewerPageTamo),   TEXT(realtimeHost),
  };
#undef FLAG
#undef TEXT
  // clang-format on
  return table;
}

const std::vector<std::string>& Config::keys() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& f : fields()) v.emplace_back(f.name);
    return v;
  }();
  return names;
}

std::optional<Config::Value> Config::valueForKey(std::string_view name) const {
  for (const auto& f : fields()) {
    if (name != f.name) continue;
    // A non-null flag pointer marks a bool field; otherwise the entry holds a text pointer.
    if (f.flag) return Value(this->*f.flag);
    return Value(this->*f.text);
  }
  return std::nullopt;
}

bool Config::setValueForKey(std::string_view name, const Value& value) {
  for (const auto& f : fields()) {
    if (name != f.name) continue;
    if (f.flag) {
      // A value of the wrong kind leaves the field unchanged and answers false, as does a name
      // found nowhere in the table.
      if (!std::holds_alternative<bool>(value)) return false;
      this->*f.flag = std::get<bool>(value);
    } else {
      if (!std::holds_alternative<std::string>(value)) return false;
      this->*f.text = std::get<std::string>(value);
    }
    return true;
  }
  return false;
}

Config* Config::def() {
  // Initialised once, even when several threads call at the same time; setup() returns its
  // receiver, so the stored pointer is the object it filled.
  static Config* shared = [] {
    // Kept for the life of the process; readers hold plain pointers to it.
    Config* c = makeEdition(buildEdition()).release();
    if (!c) c = new ConfigTamoRecorder();
    return c->setup(EditionFile::load());
  }();
  return shared;
}

const char* Config::buildEdition() { return KV_EDITION; }

// Names must match exactly, case included.
std::unique_ptr<Config> Config::makeEdition(std::string_view name) {
  if (name == "KovaViewer") return std::make_unique<ConfigKovaViewer>();
  if (name == "TamoViewer") return std::make_unique<ConfigTamoViewer>();
  if (name == "KovaRecorder") return std::make_unique<ConfigKovaRecorder>();
  if (name == "TamoRecorder") return std::make_unique<ConfigTamoRecorder>();
  return nullptr;
}

// Ignores the file; every edition's setup calls this first.
Config* Config::setup(const EditionFile&) {
  setSchemeViewerTamo("tvkova.viewer-me-tamo");
  setSchemeViewerKova("tvkova.viewer-me");
  return this;
}

void Config::takeServiceValues(const EditionFile& file) {
  setApiKey(file.value("apiKey"));
  setApiSecret(file.value("apiSecret"));
  setApiBaseUrl(file.value("apiBaseUrl"));
  // The Accept value is fixed and ignores the file.
  setApiAccept(kAccept);
}

void Config::takeSocialValues(const EditionFile& file) {
  setGooglePlusClientID(file.value("googlePlusClientID"));
  setAppKeyWeibo(file.value("appKeyWeibo"));
  setAppKeyWechat(file.value("appKeyWechat"));
  setAppKeyQQ(file.value("appKeyQQ"));
  // appSecretWechat stays empty: the file's value is never loaded.
  setRedirectUriWeibo(file.value("redirectUriWeibo"));
}

void Config::takeDesktopValues(const EditionFile& file) {
  setCaFile(file.value("caFile"));
  setViewerPageKova(file.value("viewerPageKova"));
  setViewerPageTamo(file.value("viewerPageTamo"));
  setRealtimeHost(file.value("realtimeHost"));
}

// Reads the keys that takeSocialValues stored, so it must run after it: a stored key "123" gives
// the scheme "wb123", and an empty key leaves the bare "wb". The Facebook scheme comes straight
// from the file's "facebookAppId", which no field keeps.
void Config::takeSocialSchemes(const EditionFile& file, const char* googleScheme) {
  setSchemeGooglePlus(googleScheme);
  setSchemeFacebook("fb" + file.value("facebookAppId"));
  setSchemeWeibo("wb" + appKeyWeibo());
  setSchemeWechat(appKeyWechat());
  setSchemeQQ("tencent" + appKeyQQ());
}

Config* ConfigKovaViewer::setup(const EditionFile& file) {
  Config::setup(file);
  setIsKova(true);
  setIsKovaViewer(true);
  takeServiceValues(file);
  setApiUserAgent("KovaTV/Client/Viewer/");
  // Needs apiBaseUrl from takeServiceValues above; a base B gives B followed by the file name, and
  // an empty base gives an empty address.
  setVersionsPlistUrl(joined(apiBaseUrl(), "/tv-kova-viewer-versions.plist"));
  setVersionsPlistPath("versions.plist");
  setUpdateUrl(joined(file.value("webSiteUrl"), "/s"));
  setFirebaseUrl(file.value("firebaseUrl"));
  takeSocialValues(file);
  takeSocialSchemes(file, "tvkova.viewer");
  // Reads the scheme that Config::setup set at the top.
  setSchemeME(schemeViewerKova());
  takeDesktopValues(file);
  return this;
}

// Leaves the versions address, the versions path and the update address empty.
Config* ConfigTamoViewer::setup(const EditionFile& file) {
  Config::setup(file);
  setIsTamo(true);
  setIsTamoViewer(true);
  takeServiceValues(file);
  setApiUserAgent("TamoTV/Client/Viewer/");
  setFirebaseUrl(file.value("firebaseUrl"));
  takeSocialValues(file);
  takeSocialSchemes(file, "tvkova.viewer");
  setSchemeME(schemeViewerTamo());
  takeDesktopValues(file);
  return this;
}

Config* ConfigKovaRecorder::setup(const EditionFile& file) {
  Config::setup(file);
  setIsKova(true);
  setIsKovaRecorder(true);
  takeServiceValues(file);
  setApiUserAgent("KovaTV/Client/Recorder/");
  setVersionsPlistUrl(joined(apiBaseUrl(), "/tv-kova-recorder-versions.plist"));
  setVersionsPlistPath("versions.plist");
  setUpdateUrl(joined(file.value("webSiteUrl"), "/i"));
  setFirebaseUrl(file.value("firebaseUrl"));
  takeSocialValues(file);
  takeSocialSchemes(file, "tvkova.recorder");
  // The only edition that takes the tracking id and the crash-report key from the file.
  setGoogleAnalyticTrackingId(file.value("googleAnalyticTrackingId"));
  setBugsnagApiKey(file.value("bugsnagApiKey"));
  setSchemeME("tvkova.recorder-me");
  takeDesktopValues(file);
  return this;
}

Config* ConfigTamoRecorder::setup(const EditionFile& file) {
  Config::setup(file);
  setIsTamo(true);
  setIsTamoRecorder(true);
  takeServiceValues(file);
  setApiUserAgent("TamoTV/Client/Recorder/");
  setFirebaseUrl(file.value("firebaseUrl"));
  takeSocialValues(file);
  takeSocialSchemes(file, "tvkova.recorder");
  // No analytics, crash reports or version checks in this edition, whatever the file says.
  setSchemeME("tvkova.recorder-me-tamo");
  takeDesktopValues(file);
  return this;
}
