// The edition configuration and the edition file it takes its keys from.
#include "app/Config.h"

#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "KTComm/RESTful/KTRestfulBase.h"
#include "app/EditionFile.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/DeviceInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using kv::test::LogCapture;
using kv::test::TempDir;
namespace fs = std::filesystem;

// The six edition flags: each edition case checks all six, so a flag set by the wrong edition
// fails under that flag's own name.
const std::vector<std::string> kFlags = {"isKova",       "isTamo",         "isKovaRecorder",
                                         "isKovaViewer", "isTamoRecorder", "isTamoViewer"};

// Both helpers dereference the result and take one alternative without checking, so they are used
// only with keys that exist and hold that kind; std::get throws std::bad_variant_access on the
// other kind.
std::string text(const Config& c, const std::string& key) { return std::get<std::string>(*c.valueForKey(key)); }
bool flag(const Config& c, const std::string& key) { return std::get<bool>(*c.valueForKey(key)); }

// The one edition file every EditionTable case is set up from. Several expected values are built
// from it: schemeFacebook is "fb" followed by facebookAppId, schemeWeibo is "wb" followed by
// appKeyWeibo, schemeQQ is "tencent" followed by appKeyQQ, and schemeWechat is appKeyWechat
// unchanged.
const std::map<std::string, std::string> kFileValues = {
    {"apiKey", "0123456789abcdef0123456789abcdef"},
    {"apiSecret", "fedcba9876543210fedcba9876543210"},
    {"apiBaseUrl", "https://api.tamo.example"},
    {"firebaseUrl", "https://chat.tamo.example"},
    {"googlePlusClientID", "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"},
    {"appKeyWeibo", "1234567890"},
    {"appKeyWechat", "wx0123456789abcdef"},
    {"appKeyQQ", "1101234567"},
    {"redirectUriWeibo", "https://api.weibo.com/oauth2/default.html"},
    {"facebookAppId", "123456789012345"},
    {"webSiteUrl", "https://kova.example"},
    {"googleAnalyticTrackingId", "UA-12345678-1"},
    {"bugsnagApiKey", "00112233445566778899aabbccddeeff"},
    {"viewerPageTamo", "https://tamo.example/viewer"},
};

// Every edition from the same file: what differs is the edition's own doing.
TEST(ConfigTest, EditionTable) {
  // One row per edition: the flags that must be true (the other flags must be false), the strings
  // that belong to the edition, and whether the analytics keys from the file survive setup.
  struct Case {
    const char* edition;
    std::set<std::string> trueFlags;
    const char* userAgent;
    const char* schemeME;
    const char* schemeGooglePlus;
    bool analytics;  // tracking id and crash-report key set
    // Empty for both Tamo editions; it also decides the expected versionsPlistPath below.
    const char* versionsPlistUrl;
    const char* updateUrl;
  };
  // clang-format off
  const Case cases[] = {
      {"KovaViewer", {"isKova", "isKovaViewer"}, "KovaTV/Client/Viewer/", "tvkova.viewer-me", "tvkova.viewer", false,
       "https://api.tamo.example/tv-kova-viewer-versions.plist", "https://kova.example/s"},
      {"TamoViewer", {"isTamo", "isTamoViewer"}, "TamoTV/Client/Viewer/", "tvkova.viewer-me-tamo", "tvkova.viewer",
       false, "", ""},
      {"KovaRecorder", {"isKova", "isKovaRecorder"}, "KovaTV/Client/Recorder/", "tvkova.recorder-me",
       "tvkova.recorder", true, "https://api.tamo.example/tv-kova-recorder-versions.plist", "https://kova.example/i"},
      {"TamoRecorder", {"isTamo", "isTamoRecorder"}, "TamoTV/Client/Recorder/", "tvkova.recorder-me-tamo",
       "tvkova.recorder", false, "", ""},
  };
  // clang-format on
  const EditionFile file = EditionFile::fromValues(kFileValues);
  for (const auto& c : cases) {
    // All editions run in one loop, so the trace tags each failure with the edition it came from.
    SCOPED_TRACE(c.edition);
    // The result is an owning pointer, compared through get() below; it is empty for an unknown
    // name, as the last check shows.
    auto config = Config::makeEdition(c.edition);
    ASSERT_TRUE(config);
    // setup returns the object it was called on, so a call can be chained.
    EXPECT_EQ(config->setup(file), config.get());
    // count(f) == 1 turns the set into the expected bool for each flag; the streamed name says
    // which flag differed.
    for (const auto& f : kFlags) EXPECT_EQ(flag(*config, f), c.trueFlags.count(f) == 1) << f;
    EXPECT_EQ(config->apiUserAgent(), c.userAgent);
    EXPECT_EQ(config->schemeME(), c.schemeME);
    EXPECT_EQ(config->schemeGooglePlus(), c.schemeGooglePlus);
    EXPECT_EQ(config->versionsPlistUrl(), c.versionsPlistUrl);
    // The path is "versions.plist" exactly when the edition has a plist URL; testing the first
    // character makes an empty URL expect an empty path.
    EXPECT_EQ(config->versionsPlistPath(), std::string(*c.versionsPlistUrl ? "versions.plist" : ""));
    EXPECT_EQ(config->updateUrl(), c.updateUrl);
    // Only KovaRecorder keeps the tracking id and the crash-report key; for the other three
    // editions, setup leaves both empty even though the file holds them.
    EXPECT_EQ(config->googleAnalyticTrackingId(), c.analytics ? "UA-12345678-1" : "");
    EXPECT_EQ(config->bugsnagApiKey(), c.analytics ? "00112233445566778899aabbccddeeff" : "");
    // The same in every edition.
    EXPECT_EQ(config->apiAccept(), "application/vnd.kovatv+json; version=1");
    // Key and secret are compared with the file's own values rather than literals; the remaining
    // checks use literals.
    EXPECT_EQ(config->apiKey(), kFileValues.at("apiKey"));
    EXPECT_EQ(config->apiSecret(), kFileValues.at("apiSecret"));
    EXPECT_EQ(config->apiBaseUrl(), "https://api.tamo.example");
    EXPECT_EQ(config->firebaseUrl(), "https://chat.tamo.example");
    EXPECT_EQ(config->schemeFacebook(), "fb123456789012345");
    EXPECT_EQ(config->schemeWeibo(), "wb1234567890");
    EXPECT_EQ(config->schemeWechat(), "wx0123456789abcdef");
    EXPECT_EQ(config->schemeQQ(), "tencent1101234567");
    EXPECT_EQ(config->redirectUriWeibo(), "https://api.weibo.com/oauth2/default.html");
    // The file has no appSecretWechat key, so nothing fills it.
    EXPECT_EQ(config->appSecretWechat(), "");
    // The two viewer schemes are fixed strings, the same in every edition and in a plain Config
    // after setup.
    EXPECT_EQ(config->schemeViewerTamo(), "tvkova.viewer-me-tamo");
    EXPECT_EQ(config->schemeViewerKova(), "tvkova.viewer-me");
    EXPECT_EQ(config->viewerPageTamo(), "https://tamo.example/viewer");
  }
  // A name that is not one of the four editions gives no object at all, rather than a partly set
  // one.
  EXPECT_FALSE(Config::makeEdition("Tamo"));
}

TEST(ConfigTest, InitAloneLeavesEverythingEmptyAndBaseSetupSetsOnlyTheViewerSchemes) {
  auto config = Config::makeEdition("TamoRecorder");
  // The by-name table holds 35 keys; pinning the count makes an added or dropped key fail here,
  // before the loops below quietly cover fewer keys.
  ASSERT_EQ(Config::keys().size(), 35u);
  for (const auto& key : Config::keys()) {
    // Before setup, every listed key resolves, and each holds false or an empty string.
    auto v = config->valueForKey(key);
    ASSERT_TRUE(v) << key;
    if (std::holds_alternative<bool>(*v)) EXPECT_FALSE(std::get<bool>(*v)) << key;
    else EXPECT_EQ(std::get<std::string>(*v), "") << key;
  }
  // A plain Config, not made for an edition, set up from the full file: every key except the two
  // viewer schemes stays false or empty, so copying the file's values into fields is the editions'
  // doing.
  Config base;
  base.setup(EditionFile::fromValues(kFileValues));
  for (const auto& key : Config::keys()) {
    if (key == "schemeViewerTamo" || key == "schemeViewerKova") continue;
    auto v = *base.valueForKey(key);
    EXPECT_TRUE(std::holds_alternative<bool>(v) ? !std::get<bool>(v) : std::get<std::string>(v).empty()) << key;
  }
  EXPECT_EQ(base.schemeViewerTamo(), "tvkova.viewer-me-tamo");
}

TEST(ConfigTest, ByNameAccessRoundTripsAndRefusesUnknownNamesAndWrongKinds) {
  Config c;
  // setValueForKey returns true only when the name is known and the value's kind matches the
  // field's.
  EXPECT_TRUE(c.setValueForKey("apiKey", std::string("k")));
  EXPECT_EQ(c.apiKey(), "k");
  EXPECT_EQ(text(c, "apiKey"), "k");
  EXPECT_TRUE(c.setValueForKey("isTamo", true));
  EXPECT_TRUE(c.isTamo());
  // Each refusal returns false and leaves the field as it was, as the checks after the refusals
  // show.
  EXPECT_FALSE(c.setValueForKey("isTamo", std::string("yes")));
  EXPECT_FALSE(c.setValueForKey("apiKey", true));
  EXPECT_FALSE(c.setValueForKey("noSuchField", true));
  // An unknown name gives an empty optional rather than a default value.
  EXPECT_FALSE(c.valueForKey("noSuchField"));
  EXPECT_TRUE(c.isTamo());
  EXPECT_EQ(c.apiKey(), "k");
}

TEST(ConfigTest, SharedInstanceIsTheBuildsEditionCreatedOnceForAllThreads) {
  std::vector<Config*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads call def() at the same time and each records the pointer it got; all of them,
  // and a later call, must be equal, so the instance is created once.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = Config::def(); });
  for (auto& t : threads) t.join();
  for (Config* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(Config::def(), seen[0]);
  // This build's edition is TamoRecorder, so its flags, agent, scheme and empty analytics keys
  // match that row of the edition table.
  EXPECT_STREQ(Config::def()->editionName(), "TamoRecorder");
  EXPECT_TRUE(Config::def()->isTamo());
  EXPECT_TRUE(Config::def()->isTamoRecorder());
  EXPECT_FALSE(Config::def()->isKova());
  EXPECT_EQ(Config::def()->apiUserAgent(), "TamoTV/Client/Recorder/");
  EXPECT_EQ(Config::def()->schemeME(), "tvkova.recorder-me-tamo");
  EXPECT_EQ(Config::def()->googleAnalyticTrackingId(), "");
  EXPECT_EQ(Config::def()->bugsnagApiKey(), "");
}

// A private config folder, resource folder and environment for each test.
class EditionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves and clears the five variables, so the host's environment cannot name an edition file
    // or override a value during a test; TearDown restores them.
    for (const char* v : {"KOVA_EDITION_FILE", "KOVA_API_URL", "KOVA_API_KEY", "KOVA_API_SECRET", "KOVA_CA_FILE"}) {
      if (const char* old = getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
    // The user config folder and the resource folder both point into the temporary folder, so
    // userFile() and installedFile() are the locations the loader searches.
    kv::foundation::AppPaths::setRoot(dir_.path() / "root");
    fs::create_directories(dir_.path() / "root" / "config");
    fs::create_directories(dir_.path() / "res");
    resources_.emplace(kv::foundation::BundleInfo::resourceRootSlot(), dir_.path() / "res");
  }
  void TearDown() override {
    kv::foundation::AppPaths::setRoot({});
    resources_.reset();
    // Clears the variables before restoring the saved ones, because a test may have set one that
    // had no saved value.
    for (const char* v : {"KOVA_EDITION_FILE", "KOVA_API_URL", "KOVA_API_KEY", "KOVA_API_SECRET", "KOVA_CA_FILE"})
      unsetenv(v);
    for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    // setupServiceClient leaves its values where a client constructed later finds them, so they
    // are reset for the next test.
    KTRestfulBase::resetAPIKeyForTesting();
  }
  // Defaults to 0600 so that a file holding a secret triggers the permission warning only when a
  // case asks for a wider mode.
  fs::path write(const fs::path& file, const std::string& json, unsigned mode = 0600) {
    kv::test::writeFile(file, json);
    chmod(file.c_str(), mode);
    return file;
  }
  fs::path userFile() const { return dir_.path() / "root" / "config" / "edition.json"; }
  fs::path installedFile() const { return dir_.path() / "res" / "edition.json"; }

  TempDir dir_{"kvedition"};
  std::map<std::string, std::string> saved_;
  // Held in an optional so SetUp can emplace the override and TearDown can end it explicitly.
  std::optional<kv::foundation::Backends::Override<std::filesystem::path>> resources_;
};

TEST_F(EditionFileTest, FoundInOrderEnvironmentThenUserConfigThenInstalledDefault) {
  const fs::path named = dir_.path() / "named.json";
  struct Case {
    bool env, user, installed;
    EditionFile::Source source;
    std::string apiKey;
  };
  const Case cases[] = {
      {true, true, true, EditionFile::Source::kEnvironment, "from-env-file"},
      {false, true, true, EditionFile::Source::kUserConfig, "from-user"},
      {false, false, true, EditionFile::Source::kInstalled, "from-installed"},
      {false, false, false, EditionFile::Source::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.source));
    // Each case starts with no files and no variable, so what an earlier case left cannot decide
    // the outcome.
    fs::remove(named), fs::remove(userFile()), fs::remove(installedFile());
    unsetenv("KOVA_EDITION_FILE");
    if (c.env) {
      write(named, R"({"apiKey": "from-env-file"})");
      setenv("KOVA_EDITION_FILE", named.c_str(), 1);
    }
    if (c.user) write(userFile(), R"({"apiKey": "from-user"})");
    // Written as 0644, readable by others like an installed file; its value is still loaded.
    if (c.installed) write(installedFile(), R"({"apiKey": "from-installed"})", 0644);
    // locate reports through the pointer which of the sources it chose.
    EditionFile::Source source{};
    EditionFile::locate(&source);
    EXPECT_EQ(source, c.source);
    // With no file found, value gives an empty string for a key.
    EXPECT_EQ(EditionFile::load().value("apiKey"), c.apiKey);
  }
}

// A file named by the variable that cannot be read does not fall back to the user file that
// exists: the key stays empty and the log says why.
TEST_F(EditionFileTest, NamedFileThatCannotBeReadIsAnErrorNotAFallback) {
  write(userFile(), R"({"apiKey": "from-user"})");
  setenv("KOVA_EDITION_FILE", (dir_.path() / "missing.json").c_str(), 1);
  LogCapture log;
  EXPECT_EQ(EditionFile::load().value("apiKey"), "");
  EXPECT_TRUE(log.contains("Cannot read the edition file"));
}

TEST_F(EditionFileTest, FileOpenToOthersWarnsOnlyWhenItHoldsASecret) {
  struct Case {
    unsigned mode;
    const char* json;
    bool warns;
  };
  // 0600 is owner-only, so no warning; 0640 and 0604 open the file to group or others with a
  // secret; the 0604 row shows apiKey counts as a secret; 0644 with an empty apiSecret shows an
  // empty secret does not count.
  const Case cases[] = {
      {0600, R"({"apiSecret": "s3cret-value"})", false},
      {0640, R"({"apiSecret": "s3cret-value"})", true},
      {0604, R"({"apiKey": "s3cret-value"})", true},
      {0644, R"({"apiSecret": "", "apiBaseUrl": "https://api.example"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture log;
    EditionFile::read(write(userFile(), c.json, c.mode));
    EXPECT_EQ(log.contains("open to other users"), c.warns);
    // The warning never quotes the value it is about.
    EXPECT_FALSE(log.contains("s3cret-value"));
  }
}

TEST_F(EditionFileTest, ValuesNeverReachTheLogAndTheWechatSecretIsNeverLoaded) {
  write(userFile(), R"({
    "apiKey": "KEY-0001", "apiSecret": "SECRET-0002", "appSecretWechat": "WXSECRET-0003",
    "apiBaseUrl": "https://api.example\r\nX-Evil: 1", "firebaseUrl": 7,
    "surprise": "SURPRISE-0004", "caFile": "certs/ca.pem"
  })",
        0644);
  LogCapture log;
  EditionFile file = EditionFile::load();
  auto config = Config::makeEdition("TamoRecorder");
  config->setup(file);
  // Key and secret still load from a 0644 file: the open mode only produces a warning.
  EXPECT_EQ(config->apiKey(), "KEY-0001");
  EXPECT_EQ(config->apiSecret(), "SECRET-0002");
  EXPECT_EQ(config->appSecretWechat(), "");
  // The file holds appSecretWechat, but it is dropped when the file is read, not merely left
  // unused by setup.
  EXPECT_FALSE(file.has("appSecretWechat"));
  EXPECT_EQ(config->apiBaseUrl(), "") << "a value with a line break is refused";
  EXPECT_EQ(config->firebaseUrl(), "") << "a value that is no text is refused";
  // A relative caFile is resolved against the folder of the file it came from.
  EXPECT_EQ(config->caFile(), (userFile().parent_path() / "certs/ca.pem").string());
  // The unknown key's name reaches the log, but its value does not, as the loop below checks.
  EXPECT_TRUE(log.contains("unknown key \"surprise\""));
  EXPECT_TRUE(log.contains("apiBaseUrl holds a line break"));
  // No value from the file appears in the log, including the text after the line break in
  // apiBaseUrl.
  for (const char* secret : {"KEY-0001", "SECRET-0002", "WXSECRET-0003", "X-Evil", "SURPRISE-0004"})
    EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(EditionFileTest, EnvironmentOverridesTheServiceValues) {
  write(userFile(), R"({"apiKey": "file-key", "apiSecret": "file-secret",
                        "apiBaseUrl": "https://api.file.example", "caFile": "/file/ca.pem"})");
  // Each variable replaces the file's value for its key; here URL, secret and CA file win over the
  // file.
  setenv("KOVA_API_URL", "https://127.0.0.1:4443", 1);
  setenv("KOVA_API_SECRET", "env-secret", 1);
  setenv("KOVA_CA_FILE", "/env/ca.pem", 1);
  // An override containing a line break is ignored and the file's key is kept, not replaced with
  // an empty value.
  setenv("KOVA_API_KEY", "bad\nkey", 1);
  auto config = Config::makeEdition("TamoRecorder");
  config->setup(EditionFile::load());
  EXPECT_EQ(config->apiBaseUrl(), "https://127.0.0.1:4443");
  EXPECT_EQ(config->apiSecret(), "env-secret");
  EXPECT_EQ(config->caFile(), "/env/ca.pem");
  EXPECT_EQ(config->apiKey(), "file-key") << "an override with a line break is ignored";
}

TEST_F(EditionFileTest, ServiceClientIsSetUpOnlyWithEveryServiceValue) {
  auto config = Config::makeEdition("TamoRecorder");
  config->setup(EditionFile::fromValues({{"apiKey", "k"}, {"apiBaseUrl", "https://api.example"}}));
  std::string problem;
  // Key and base URL are given, so apiSecret is the only required service value listed as missing.
  EXPECT_EQ(missingServiceValues(*config), std::vector<std::string>{"apiSecret"});
  EXPECT_FALSE(setupServiceClient(*config, &problem));
  EXPECT_EQ(problem, "The service settings are missing: apiSecret");

  config->setApiSecret("s");
  // With every value present, a CA file that cannot be read still makes setup fail.
  config->setCaFile((dir_.path() / "no-ca.pem").string());
  EXPECT_FALSE(setupServiceClient(*config, &problem));
  EXPECT_NE(problem.find("Cannot read the CA file"), std::string::npos);

  // An empty caFile means no CA file, so setup succeeds.
  config->setCaFile("");
  EXPECT_TRUE(setupServiceClient(*config, &problem));
  // A client constructed after a successful setup picks up the key, secret and base URL it stored.
  KTRestfulBase client;
  EXPECT_EQ(client.apiKey(), "k");
  EXPECT_EQ(client.apiSecret(), "s");
  EXPECT_EQ(client.baseURL(), "https://api.example");
  // rfind with position 0 is a starts-with test: the agent begins with the edition's string and
  // may carry more after it.
  EXPECT_EQ(client.userAgent().rfind("TamoTV/Client/Recorder/", 0), 0u);
}

}  // namespace
