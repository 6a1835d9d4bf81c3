// Deep and damaged input for the readers of files a user may edit and of
// what peers send: the JSON cap (128 levels of objects and arrays) at the
// cap and one beyond for every reader, and property lists of the wrong
// shape on the settings screen. Each reader refuses with its own clear
// error; nothing ends the process.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <QWidget>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KTComm/RESTful/Models/KTAccount.h"
#include "app/EditionFile.h"
#include "app/core/KVSignInService.h"
#include "platform/foundation/JsonText.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/SocketIO.h"
#include "platform/qt/SettingsScreen.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace kv::test {
namespace {

using foundation::JsonTextError;
using foundation::kMaxJsonDepth;

// `levels` objects and arrays one inside the other, alternating, around 1.
std::string nested(int levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += i % 2 ? "[" : R"({"a":)";
    close.insert(close.begin(), i % 2 ? ']' : '}');
  }
  return open + "1" + close;
}

TEST(JsonText, TheCapCountsObjectsAndArraysButNotBracketsInStrings) {
  struct Case {
    const char* name;
    std::string text;
    JsonTextError error;
  } cases[] = {
      {"at the cap", nested(kMaxJsonDepth), JsonTextError::kNone},
      {"one beyond", nested(kMaxJsonDepth + 1), JsonTextError::kTooDeep},
      {"arrays one beyond", std::string(129, '[') + std::string(129, ']'), JsonTextError::kTooDeep},
      {"far beyond", std::string(1'000'000, '[') + std::string(1'000'000, ']'), JsonTextError::kTooDeep},
      {"brackets in a string", R"(["[[[[)" + std::string(300, '{') + R"(\"]]]"])", JsonTextError::kNone},
      {"not JSON", "{oops", JsonTextError::kInvalid},
      {"deep and broken", std::string(200, '['), JsonTextError::kTooDeep},
      // The parser would stop at the NUL and take what comes before.
      {"text after a NUL", std::string("{\"a\":1}\0{oops", 13), JsonTextError::kInvalid},
      {"a NUL in a string", std::string("[\"a\0b\"]", 7), JsonTextError::kInvalid},
  };
  for (const auto& c : cases) {
    JsonTextError error = JsonTextError::kNone;
    auto value = foundation::parseJsonText(c.text, &error);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(value.has_value(), c.error == JsonTextError::kNone) << c.name;
  }
}

TEST(JsonText, TheTooDeepErrorNamesTheCapTheTextWasReadWith) {
  for (int cap : {5, kMaxJsonDepth}) {
    JsonTextError error = JsonTextError::kNone;
    EXPECT_FALSE(foundation::parseJsonText(nested(cap + 1), &error, cap));
    ASSERT_EQ(error, JsonTextError::kTooDeep);
    EXPECT_EQ(foundation::jsonTextErrorText(error, cap), "nested deeper than " + std::to_string(cap) + " levels");
  }
  EXPECT_EQ(foundation::jsonTextErrorText(JsonTextError::kInvalid, 5), "not JSON text");
  EXPECT_EQ(foundation::jsonTextErrorText(JsonTextError::kNone), "");
}

// Each reader given a text holding `inner` where its own structure allows
// any value; its own levels count towards the cap.
struct Reader {
  const char* name;
  int ownLevels;
  // True when the reader took the text, false when it refused it.
  std::function<bool(const std::string& inner, const TempDir& dir)> read;
  // What a refusal leaves in the log ("" when it logs nothing).
  const char* refusal;
};

TEST(BadInput, EveryReaderRefusesTextNestedBeyondTheCapAndGoesOn) {
  const Reader readers[] = {
      {"socket.io event", 2,
       [](const std::string& inner, const TempDir&) {
         auto packet = net::SocketIOPacket::decode(R"(5:::{"name":"n","args":[)" + inner + "]}");
         return packet && packet->name == "n" && packet->args.size() == 1;
       },
       ""},
      {"edition file", 1,
       [](const std::string& inner, const TempDir& dir) {
         writeFile(dir / "edition.json", R"({"apiBaseUrl":"https://api.example","viewerPageKova":)" + inner + "}");
         return EditionFile::read(dir / "edition.json").value("apiBaseUrl") == "https://api.example";
       },
       "nested deeper than 128 levels"},
      {"social settings", 1,
       [](const std::string& inner, const TempDir& dir) {
         writeFile(dir / "social.json", R"({"weibo":)" + inner + "}");
         setenv("KOVA_SOCIAL_FILE", (dir / "social.json").c_str(), 1);
         const json settings = KVSignInService::readSocialSettings();
         unsetenv("KOVA_SOCIAL_FILE");
         // The settings are copied on to the providers: that must hold too.
         KVSignInService::installSocialProviders(settings, [](const std::string&) { return false; });
         return settings.contains("weibo");
       },
       "nested deeper than 128 levels"},
      {"stored account", 1,
       [](const std::string& inner, const TempDir&) {
         std::string error;
         auto account = KTJSONModel::fromJSONString<KTAccount>(
             R"({"id":"u1","token":"t","username":"n","cast":)" + inner + "}", &error);
         return account && account->id() == "u1";
       },
       ""},
      {"user defaults", 1,
       [](const std::string& inner, const TempDir& dir) {
         writeFile(dir / "defaults.json", R"({"kept":7,"deep":)" + inner + "}");
         foundation::UserDefaults defaults(dir / "defaults.json");
         auto kept = defaults.objectForKey("kept");
         return kept && *kept == 7;
       },
       "is not a JSON object"},
  };
  for (const auto& reader : readers) {
    for (int levels : {kMaxJsonDepth, kMaxJsonDepth + 1, 100'000}) {
      SCOPED_TRACE(std::string(reader.name) + ", " + std::to_string(levels) + " levels");
      TempDir dir("kvbadinput");
      LogCapture log;
      const bool accepted = levels <= kMaxJsonDepth;
      EXPECT_EQ(reader.read(nested(levels - reader.ownLevels), dir), accepted);
      if (!accepted && *reader.refusal) {
        EXPECT_TRUE(log.contains(reader.refusal));
      }
    }
  }
}

TEST(BadInput, SettingsListsOfTheWrongShapeShowAnEmptyScreen) {
  TempDir dir("kvbadinput");
  const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)";
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"an array at the top", "<array><string>x</string></array>"},
      {"specifiers as a text", "<dict><key>PreferenceSpecifiers</key><string>x</string></dict>"},
      {"items of every wrong type",
       "<dict><key>PreferenceSpecifiers</key><array><integer>3</integer><dict><key>Type</key><integer>1</integer>"
       "<key>Title</key><array/><key>Key</key><dict/><key>Values</key><string>v</string><key>Titles</key><true/>"
       "</dict></array><key>StringsTable</key><integer>5</integer></dict>"},
      {"a truncated binary list", std::string("bplist00\xD1\x01\x02", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "Broadcast.plist";
    writeFile(file, std::string(c.body).starts_with("bplist") ? c.body : head + c.body + "</plist>");
    auto screen = std::make_unique<kv::qt::SettingsScreen>(QString::fromStdString(file.string()));
    screen->resize(320, 480);
    screen->show();
    EXPECT_TRUE(screen->isVisible());
  }
}

}  // namespace
}  // namespace kv::test
