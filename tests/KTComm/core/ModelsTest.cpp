#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "KTComm/RESTful/Models/KTModels.h"

using nlohmann::json;

namespace {

std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (auto& [k, v] : object.items()) keys.insert(k);
  return keys;
}

// Runs the body with the process's time zone set to tz.
template <class F>
void inTimeZone(const char* tz, F body) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  body();
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

KTDate utc(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

}  // namespace

TEST(ModelKeys, FieldNamesBecomeUnderscoreKeys) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"id", "id"},
      {"displayName", "display_name"},
      {"numFollowers", "num_followers"},
      {"isFollowedBy", "is_followed_by"},
      {"videoSwapUv", "video_swap_uv"},
      {"avatarBase64", "avatar_base_64"},
      {"cpuAbi", "cpu_abi"},
      {"h264Level2", "h_264_level_2"},
  };
  for (auto& c : cases) EXPECT_EQ(KTJSONModel::wireKeyForName(c.name), c.key) << c.name;
  // A record's own mapping wins for the names it lists.
  KTRegister reg;
  EXPECT_EQ(reg.wireKeyForField("avatarBase64"), "avatar_base64");
  EXPECT_EQ(reg.wireKeyForField("apnDeviceToken"), "apn_device_token");
}

TEST(ModelKeys, EveryRecordWritesItsWireKeys) {
  KTAccount account;
  EXPECT_EQ(keysOf(account.toDictionary()),
            (std::set<std::string>{"id", "is_live", "is_followed_by", "is_following", "num_followers",
                                   "num_following", "num_videos", "num_views"}))
      << "empty optional fields are left out, numbers and flags always written, a required one as null";
  EXPECT_TRUE(account.toDictionary()["id"].is_null());
  KTCast cast;
  EXPECT_EQ(keysOf(cast.toDictionary()),
            (std::set<std::string>{"id", "video_width", "video_height", "stage", "is_liked_by", "is_hated_by",
                                   "num_likers", "num_haters", "num_views", "video_duration"}));
  EXPECT_EQ(keysOf(KTPreference().toDictionary()),
            (std::set<std::string>{"audio_source", "video_encoding_engine", "video_resolution",
                                   "video_source_engine", "video_swap_uv"}));
  EXPECT_EQ(keysOf(KTOrientation().toDictionary()), (std::set<std::string>{"rotation", "timestamp"}));
  EXPECT_EQ(KTServer().toDictionary(), json::object());
  EXPECT_EQ(KTThumbnail().toDictionary(), json::object());
}

TEST(ModelRegister, WritesOnlyTheFieldsThatAreSet) {
  KTRegister reg;
  reg.setEmail("a@example.com");
  reg.setPassword("pw");
  EXPECT_EQ(reg.toDictionary(), (json{{"email", "a@example.com"}, {"password", "pw"}}));

  reg.setAvatarBase64("QUJD");
  reg.setDisplayName("");
  auto device = std::make_shared<KTDevice>();
  device->setModel("PC");
  reg.setDevice(device);
  auto dict = reg.toDictionary();
  EXPECT_EQ(dict["avatar_base64"], "QUJD");
  EXPECT_FALSE(dict.contains("avatar_base_64"));
  EXPECT_EQ(dict["display_name"], "") << "an empty text is written as the empty string";
  EXPECT_EQ(dict["device"], (json{{"model", "PC"}}));
  EXPECT_EQ(keysOf(dict), (std::set<std::string>{"email", "password", "avatar_base64", "display_name", "device"}));

  auto back = KTJSONModel::fromDictionary<KTRegister>(dict);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->avatarBase64(), "QUJD");
}

TEST(ModelReading, RequiredFieldsDecideWhetherARecordMaps) {
  struct Case {
    const char* json;
    bool maps;
  } cases[] = {
      {R"({"id":"u1","token":"t"})", true},
      {R"({"id":"u1"})", true},  // the callers test "token" themselves
      {R"({"token":"t","username":"x"})", false},
      {R"({"id":null,"token":"t"})", false},
      {R"({"id":"u1","unknown_key":{"deep":[1]}})", true},
      {R"(["id"])", false},
      {R"("id")", false},
  };
  for (auto& c : cases) {
    std::string error;
    auto account = KTJSONModel::fromDictionary<KTAccount>(json::parse(c.json), &error);
    EXPECT_EQ(account != nullptr, c.maps) << c.json << " " << error;
    if (!c.maps) {
      EXPECT_FALSE(error.empty()) << c.json;
    }
  }
  // Only KTAccount and KTCast require anything.
  EXPECT_TRUE(KTJSONModel::fromDictionary<KTServer>(json::object()));
  EXPECT_FALSE(KTJSONModel::fromDictionary<KTCast>(json::object()));
}

TEST(ModelReading, ValuesAreCoercedOrRefusedByFieldType) {
  struct Case {
    const char* json;  // fields of a cast with id "c"
    bool maps;
    std::function<void(const KTCast&)> check;
  } cases[] = {
      {R"({"id":123})", true, [](auto& c) { EXPECT_EQ(c.id(), "123"); }},
      {R"({"id":"c","title":12.5})", true, [](auto& c) { EXPECT_EQ(c.title(), "12.5"); }},
      {R"({"id":"c","title":{"x":1}})", false, nullptr},
      {R"({"id":"c","video_width":"640"})", true, [](auto& c) { EXPECT_EQ(c.videoWidth(), 640); }},
      {R"({"id":"c","video_width":2147483647})", true, [](auto& c) { EXPECT_EQ(c.videoWidth(), 2147483647); }},
      {R"({"id":"c","video_width":2147483648})", false, nullptr},
      {R"({"id":"c","video_width":-2147483649})", false, nullptr},
      {R"({"id":"c","video_width":3e9})", false, nullptr},
      {R"({"id":"c","video_width":"12abc"})", false, nullptr},
      {R"({"id":"c","num_likers":"9007199254740993"})", true,
       [](auto& c) { EXPECT_EQ(c.numLikers(), 9007199254740993LL); }},
      {R"({"id":"c","num_likers":9223372036854775807})", true,
       [](auto& c) { EXPECT_EQ(c.numLikers(), 9223372036854775807LL); }},
      {R"({"id":"c","num_likers":9223372036854775808})", false, nullptr},
      {R"({"id":"c","num_likers":1e19})", false, nullptr},
      {R"({"id":"c","video_duration":"12.25"})", true, [](auto& c) { EXPECT_EQ(c.videoDuration(), 12.25); }},
      {R"({"id":"c","video_duration":[1]})", false, nullptr},
      {R"({"id":"c","is_liked_by":1,"is_hated_by":false})", true,
       [](auto& c) { EXPECT_TRUE(c.isLikedBy()); EXPECT_FALSE(c.isHatedBy()); }},
      {R"({"id":"c","is_liked_by":"yes"})", false, nullptr},
      {R"({"id":"c","video_url":"https://x/v.mp4"})", true, [](auto& c) { EXPECT_EQ(c.videoUrl(), "https://x/v.mp4"); }},
      {R"({"id":"c","video_url":5})", false, nullptr},
      {R"({"id":"c","title":null,"stage":null})", true, [](auto& c) { EXPECT_FALSE(c.title()); }},
      {R"({"id":"c","user":{"username":"no id"}})", true, [](auto& c) { EXPECT_FALSE(c.user()); }},
      {R"({"id":"c","snapshot":"not an object"})", true, [](auto& c) { EXPECT_FALSE(c.snapshot()); }},
      {R"({"id":"c","user":{"id":"u","num_views":"7"}})", true, [](auto& c) {
         ASSERT_TRUE(c.user());
         EXPECT_EQ(c.user()->numViews(), 7);
       }},
  };
  for (auto& c : cases) {
    std::string error;
    auto cast = KTJSONModel::fromDictionary<KTCast>(json::parse(c.json), &error);
    ASSERT_EQ(cast != nullptr, c.maps) << c.json << " " << error;
    if (cast && c.check) c.check(*cast);
  }
  // Floats: out of range is refused, a numeric string is read.
  EXPECT_FALSE(KTJSONModel::fromDictionary<KTOrientation>(json{{"rotation", 1e39}}));
  auto o = KTJSONModel::fromDictionary<KTOrientation>(json{{"rotation", "3"}, {"timestamp", 0.1}});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->rotation(), 3.0f);
  EXPECT_EQ(o->toDictionary()["timestamp"].dump(), "0.1") << "a float is written as its own shortest text";
}

TEST(ModelLists, ItemsThatDoNotMapAreSkipped) {
  auto account = KTJSONModel::fromDictionary<KTAccount>(json::parse(R"({
    "id": "u1",
    "servers": [{"label": "Tokyo", "region": "jp"}, "not an object", 7, {"label": "Paris", "region": "eu"}]
  })"));
  ASSERT_TRUE(account);
  ASSERT_TRUE(account->servers());
  ASSERT_EQ(account->servers()->size(), 2u);
  EXPECT_EQ((*account->servers())[0]->label(), "Tokyo");
  EXPECT_EQ((*account->servers())[1]->region(), "eu");

  auto casts = KTJSONModel::arrayOfModelsFromDictionaries<KTCast>(
      json::parse(R"([{"id":"1"},{"title":"no id"},{"id":"3","video_width":1e20},{"id":"4"}])"));
  ASSERT_TRUE(casts);
  ASSERT_EQ(casts->size(), 2u);
  EXPECT_EQ((*casts)[0]->id(), "1");
  EXPECT_EQ((*casts)[1]->id(), "4");

  auto none = KTJSONModel::arrayOfModelsFromDictionaries<KTCast>(json::parse(R"([{"title":"a"},[]])"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(KTJSONModel::arrayOfModelsFromDictionaries<KTCast>(json::parse(R"({"id":"1"})")))
      << "an object is not a list";
  auto noList = KTJSONModel::fromDictionary<KTAccount>(json{{"id", "u"}, {"servers", "x"}});
  ASSERT_TRUE(noList);
  EXPECT_FALSE(noList->servers());
}

TEST(ModelDates, ReadsTheServiceFormsAndWritesLocalTimeWithOffset) {
  const KTDate expected = utc(2014, 9, 12, 2, 20, 30);
  struct Case {
    json value;
    std::optional<KTDate> date;
  } cases[] = {
      {"2014-09-12T10:20:30+08:00", expected},
      {"2014-09-12T10:20:30+0800", expected},
      {"2014-09-12T02:20:30Z", expected},
      {"2014-09-12T02:20:30.250Z", expected + std::chrono::milliseconds(250)},
      {"2014-09-12T00:50:30.5-01:30", expected + std::chrono::milliseconds(500)},
      {"2014-09-12T10:20:30GMT+08:00", expected},
      {1410488430, expected},
      {1410488430.5, expected + std::chrono::milliseconds(500)},
      {"2014-09-12T02:20:30", std::nullopt},  // no zone: unknown instant
      {"2014-02-30T02:20:30Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"2014-09-12T02:20:30+2500", std::nullopt},
      {true, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(ktParseDate(c.value), c.date) << c.value;

  inTimeZone("UTC-8", [&] { EXPECT_EQ(ktFormatDate(expected), "2014-09-12T10:20:30+0800"); });
  inTimeZone("UTC+3:30", [&] { EXPECT_EQ(ktFormatDate(expected), "2014-09-11T22:50:30-0330"); });

  // A date that cannot be read leaves its field empty without costing the record.
  auto server = KTJSONModel::fromDictionary<KTServer>(json{{"created_at", "soon"}, {"updated_at", "2014-09-12T02:20:30Z"}});
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->createdAt());
  EXPECT_EQ(server->updatedAt(), expected);
}

TEST(ModelWriting, CastReportWritesExactlyItsFields) {
  KTCastRealtime report;
  report.setTitle("");
  report.setApp(KTApp::appWithLabel("Game", "com.example.game", 12.5f));
  report.setOrientation(KTOrientation::orientationWithRotation(2, 0));
  EXPECT_EQ(report.toDictionary(), (json{{"title", ""},
                                         {"app", {{"label", "Game"}, {"package_name", "com.example.game"}, {"timestamp", 12.5}}},
                                         {"orientation", {{"rotation", 2}, {"timestamp", 0}}}}));
  EXPECT_EQ(report.toJSONString().find(' '), std::string::npos) << "compact text";

  struct MyApp : KTApp {};
  std::shared_ptr<MyApp> mine = KTApp::appWithLabel<MyApp>("a", "b", 1);
  EXPECT_EQ(mine->label(), "a");
}

TEST(ModelAccount, RoundTripsThroughJsonText) {
  const char* text = R"({
    "id": "u1", "token": "tok", "username": "neo", "email": "neo@example.com", "display_name": "Neo",
    "biography": "Grüße 👋", "firebase_jwt": "jwt", "is_live": true, "is_followed_by": false,
    "is_following": true, "num_followers": 5, "num_following": 6, "num_videos": 7, "num_views": 2000000000,
    "web_url": "https://example.com/neo",
    "avatar": {"large_url": "https://example.com/l.png", "small_url": "https://example.com/s.png"},
    "cast": {"id": "c9", "title": "Live", "num_likers": 9007199254740993, "video_duration": 1.5,
             "user": {"id": "u2"}, "device": {"model": "PC", "cpu_abi": ""},
             "apps": [{"label": "Game", "timestamp": 3.25, "icon": {"small_url": "https://i/s"}}],
             "created_at": "2014-09-12T02:20:30Z"},
    "preference": {"audio_source": 1, "video_swap_uv": 1},
    "servers": [{"id": "s1", "label": "Tokyo", "region": "jp", "host": "jp.example.com",
                 "address": "kvwp://jp.example.com/live?k=1"}],
    "created_at": "2014-09-12T10:20:30+08:00"
  })";
  auto first = KTJSONModel::fromJSONString<KTAccount>(text);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->numViews(), 2000000000);
  ASSERT_TRUE(first->cast());
  EXPECT_EQ(first->cast()->numLikers(), 9007199254740993LL);
  ASSERT_TRUE(first->cast()->apps());
  EXPECT_EQ((*first->cast()->apps())[0]->timestamp(), 3.25f);

  const std::string stored = first->toJSONString();
  auto second = KTJSONModel::fromJSONString<KTAccount>(stored);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->toDictionary(), first->toDictionary());
  EXPECT_EQ(second->createdAt(), utc(2014, 9, 12, 2, 20, 30));
  EXPECT_EQ(second->biography(), "Grüße 👋");
  EXPECT_EQ(second->toDictionary()["servers"][0]["address"], "kvwp://jp.example.com/live?k=1");

  EXPECT_FALSE(KTJSONModel::fromJSONString<KTAccount>("{not json"));
  auto made = KTAccount::initWithId("u5", "trinity");
  EXPECT_EQ(made->username(), "trinity");
  EXPECT_FALSE(made->token());
}

TEST(ModelLogging, SecretsAreRedacted) {
  KTAccount account;
  account.setId("u1");
  account.setToken("tok");
  account.setFirebaseJwt("jwt");
  account.setUsername("neo");
  auto text = account.toLogString();
  EXPECT_EQ(text.find("\"tok\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"jwt\""), std::string::npos) << text;
  EXPECT_NE(text.find("neo"), std::string::npos);

  json body = {{"password", "a"}, {"current_password", "b"}, {"auth_token", "c"}, {"apn_device_token", "d"},
               {"auth_type", "weibo"}, {"nested", {{"token", "e"}}}, {"X-Kova-API-Secret", "f"},
               {"X-Kova-User-Token", "g"}, {"X-Kova-API-Key", "key"}};
  auto redacted = ktRedactedForLog(body);
  for (const char* k : {"password", "current_password", "auth_token", "apn_device_token", "X-Kova-API-Secret",
                        "X-Kova-User-Token"})
    EXPECT_EQ(redacted[k], "<redacted>") << k;
  EXPECT_EQ(redacted["nested"]["token"], "<redacted>");
  EXPECT_EQ(redacted["auth_type"], "weibo");
  EXPECT_EQ(redacted["X-Kova-API-Key"], "key");
}

TEST(ModelObservation, SettersTellObserversAndCopiesCarryNone) {
  KTAccount account;
  int context = 0;
  std::vector<std::string> seen;
  account.addObserver("displayName", &context, [&](KTJSONModel&, const std::string& f) { seen.push_back(f); });
  account.setDisplayName("a");
  account.setUsername("b");  // not observed
  account.setDisplayName(std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"displayName", "displayName"}));
  KTAccount copy = account;
  copy.setDisplayName("c");
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(copy.username(), "b");
  account.removeObserver("displayName", &context);
  account.setDisplayName("d");
  EXPECT_EQ(seen.size(), 2u);
}
