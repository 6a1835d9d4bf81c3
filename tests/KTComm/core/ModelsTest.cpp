/*
 * Tests the KTJSONModel record layer through its public calls. It covers how field names become
 * underscore wire keys, which keys toDictionary writes, and when fromDictionary and fromJSONString
 * accept a record: required fields, per-field type coercion, a nesting limit, and skipping list
 * items that do not map. It also covers date parsing with zone offsets and local-time formatting,
 * compact writing, log redaction, and setter observers that copies do not inherit. The helpers
 * list an object's keys, run a body under a chosen TZ, and build a UTC instant from calendar
 * fields.
 */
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
  // The old TZ is copied before setenv, because getenv's pointer may not survive the change. tzset
  // makes local-time conversion pick up each change, and TZ is unset again if it was absent.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  body();
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// timegm reads the fields as UTC, so the result does not depend on TZ. tm_year counts from 1900
// and tm_mon from 0, so utc(2014, 9, 12, ...) sets tm_year 114 and tm_mon 8.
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

// Each capital letter starts a new lowercase segment, and a run of digits forms its own segment.
// For example, "h264Level2" becomes h, 264, level, 2, joined as "h_264_level_2".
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

// Empty records reveal the write rules. KTServer and KTThumbnail have no numbers, flags or
// required fields, so they write an empty object.
TEST(ModelKeys, EveryRecordWritesItsWireKeys) {
  KTAccount account;
  EXPECT_EQ(keysOf(account.toDictionary()),
            (std::set<std::string>{"id", "is_live", "is_followed_by", "is_following", "num_followers", "num_following",
                                   "num_videos", "num_views"}))
      << "empty optional fields are left out, numbers and flags always written, a required one as null";
  EXPECT_TRUE(account.toDictionary()["id"].is_null());
  KTCast cast;
  EXPECT_EQ(keysOf(cast.toDictionary()),
            (std::set<std::string>{"id", "video_width", "video_height", "stage", "is_liked_by", "is_hated_by",
                                   "num_likers", "num_haters", "num_views", "video_duration"}));
  EXPECT_EQ(keysOf(KTPreference().toDictionary()),
            (std::set<std::string>{"audio_source", "video_encoding_engine", "video_resolution", "video_source_engine",
                                   "video_swap_uv"}));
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
  // The empty display name is written as "" because only an unset optional is left out.
  EXPECT_EQ(dict["display_name"], "") << "an empty text is written as the empty string";
  EXPECT_EQ(dict["device"], (json{{"model", "PC"}}));
  EXPECT_EQ(keysOf(dict), (std::set<std::string>{"email", "password", "avatar_base64", "display_name", "device"}));

  // Reading back uses the same override, so avatar_base64 fills avatarBase64.
  auto back = KTJSONModel::fromDictionary<KTRegister>(dict);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->avatarBase64(), "QUJD");
}

// An account maps only if it is an object with a non-null id. A failed case must also fill the
// error text.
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

// Each case maps a cast. A required id that cannot be read refuses the whole record, while an
// unreadable optional value only resets its own field.
TEST(ModelReading, ValuesAreCoercedOrLeftUnsetByFieldType) {
  // An optional value that does not fit its field leaves only that field
  // unset (its default); the record still maps.
  struct Case {
    const char* json;  // fields of a cast with id "c"
    bool maps;
    std::function<void(const KTCast&)> check;
  } cases[] = {
      {R"({"id":123})", true, [](auto& c) { EXPECT_EQ(c.id(), "123"); }},
      {R"({"id":{"x":1}})", false, nullptr},  // a required value that cannot be read
      {R"({"id":["c"]})", false, nullptr},
      {R"({"id":"c","title":12.5})", true, [](auto& c) { EXPECT_EQ(c.title(), "12.5"); }},
      {R"({"id":"c","title":{"x":1},"stage":2})", true,
       [](auto& c) {
         EXPECT_FALSE(c.title());
         EXPECT_EQ(c.stage(), 2);
       }},
      {R"({"id":"c","video_width":"640"})", true, [](auto& c) { EXPECT_EQ(c.videoWidth(), 640); }},
      {R"({"id":"c","video_width":2147483647})", true, [](auto& c) { EXPECT_EQ(c.videoWidth(), 2147483647); }},
      // Numbers that would wrap are refused, never stored modulo 2^32.
      {R"({"id":"c","video_width":2147483648,"video_height":480})", true,
       [](auto& c) {
         EXPECT_EQ(c.videoWidth(), 0);
         EXPECT_EQ(c.videoHeight(), 480);
       }},
      {R"({"id":"c","video_width":-2147483649})", true, [](auto& c) { EXPECT_EQ(c.videoWidth(), 0); }},
      {R"({"id":"c","video_width":3e9})", true, [](auto& c) { EXPECT_EQ(c.videoWidth(), 0); }},
      {R"({"id":"c","video_width":"12abc"})", true, [](auto& c) { EXPECT_EQ(c.videoWidth(), 0); }},
      {R"({"id":"c","num_likers":"9007199254740993"})", true,
       [](auto& c) { EXPECT_EQ(c.numLikers(), 9007199254740993LL); }},
      {R"({"id":"c","num_likers":9223372036854775807})", true,
       [](auto& c) { EXPECT_EQ(c.numLikers(), 9223372036854775807LL); }},
      {R"({"id":"c","num_likers":9223372036854775808})", true, [](auto& c) { EXPECT_EQ(c.numLikers(), 0); }},
      {R"({"id":"c","num_likers":1e19,"num_views":5})", true,
       [](auto& c) {
         EXPECT_EQ(c.numLikers(), 0);
         EXPECT_EQ(c.numViews(), 5);
       }},
      {R"({"id":"c","video_duration":"12.25"})", true, [](auto& c) { EXPECT_EQ(c.videoDuration(), 12.25); }},
      {R"({"id":"c","video_duration":[1],"title":"t"})", true,
       [](auto& c) {
         EXPECT_EQ(c.videoDuration(), 0);
         EXPECT_EQ(c.title(), "t");
       }},
      {R"({"id":"c","is_liked_by":1,"is_hated_by":false})", true,
       [](auto& c) {
         EXPECT_TRUE(c.isLikedBy());
         EXPECT_FALSE(c.isHatedBy());
       }},
      {R"({"id":"c","is_liked_by":"no","is_hated_by":true})", true,
       [](auto& c) {
         EXPECT_FALSE(c.isLikedBy());
         EXPECT_TRUE(c.isHatedBy());
       }},
      {R"({"id":"c","video_url":"https://x/v.mp4"})", true,
       [](auto& c) { EXPECT_EQ(c.videoUrl(), "https://x/v.mp4"); }},
      {R"({"id":"c","video_url":5,"web_url":"https://x/c"})", true,
       [](auto& c) {
         EXPECT_FALSE(c.videoUrl());
         EXPECT_EQ(c.webUrl(), "https://x/c");
       }},
      {R"({"id":"c","title":null,"stage":null})", true, [](auto& c) { EXPECT_FALSE(c.title()); }},
      {R"({"id":"c","user":{"username":"no id"}})", true, [](auto& c) { EXPECT_FALSE(c.user()); }},
      {R"({"id":"c","snapshot":"not an object"})", true, [](auto& c) { EXPECT_FALSE(c.snapshot()); }},
      {R"({"id":"c","user":{"id":"u","num_views":"7"}})", true,
       [](auto& c) {
         ASSERT_TRUE(c.user());
         EXPECT_EQ(c.user()->numViews(), 7);
       }},
  };
  for (auto& c : cases) {
    std::string error;
    auto cast = KTJSONModel::fromDictionary<KTCast>(json::parse(c.json), &error);
    ASSERT_EQ(cast != nullptr, c.maps) << c.json << " " << error;
    if (cast && c.check) c.check(*cast);
    if (!cast) {
      EXPECT_FALSE(error.empty()) << c.json;
    }
  }
  // Floats: out of range is refused, a numeric string is read.
  auto far = KTJSONModel::fromDictionary<KTOrientation>(json{{"rotation", 1e39}, {"timestamp", 2.5}});
  ASSERT_TRUE(far);
  EXPECT_EQ(far->rotation(), 0.0f);
  EXPECT_EQ(far->timestamp(), 2.5);
  auto o = KTJSONModel::fromDictionary<KTOrientation>(json{{"rotation", "3"}, {"timestamp", 0.1}});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->rotation(), 3.0f);
  // Writing must give the shortest text that reads back as the same value, "0.1", not a long float
  // expansion.
  EXPECT_EQ(o->toDictionary()["timestamp"].dump(), "0.1") << "a float is written as its own shortest text";
}

// A sign-in reply must map even with badly typed flags and counts. Only the account's required id
// and the token the callers check decide the result.
TEST(ModelReading, ASignInReplyWithOddlyTypedFlagsStillSignsIn) {
  auto account = KTJSONModel::fromJSONString<KTAccount>(R"({
    "id": "u1", "token": "t", "username": "neo", "is_live": "true", "is_following": 1,
    "num_videos": "many", "num_views": 12, "cast": {"id": "c1", "is_liked_by": "no"}
  })");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->token(), "t");
  EXPECT_FALSE(account->isLive());
  EXPECT_TRUE(account->isFollowing());
  EXPECT_EQ(account->numVideos(), 0);
  EXPECT_EQ(account->numViews(), 12);
  ASSERT_TRUE(account->cast());
  EXPECT_EQ(account->cast()->id(), "c1");

  // List items of that shape are kept, not dropped.
  auto casts = KTJSONModel::arrayOfModelsFromDictionaries<KTCast>(
      json::parse(R"([{"id":"1","is_liked_by":"no"},{"id":"2","video_width":"wide"}])"));
  ASSERT_TRUE(casts);
  EXPECT_EQ(casts->size(), 2u);
}

TEST(ModelReading, RecordsNestedBeyondTheLimitAreLeftEmpty) {
  // A damaged stored account: casts and users nested far deeper than any
  // reply. Mapping it must neither crash nor lose the outer record.
  const int levels = 200000;
  std::string text;
  text.reserve(static_cast<size_t>(levels) * 40);
  // Even steps open an account with a cast key and odd steps open a cast with a user key, so the
  // chain runs account, cast, user, cast and so on. The text ends with null and then 200000
  // closing braces.
  for (int i = 0; i < levels; ++i) text += i % 2 ? R"({"id":"c","user":)" : R"({"id":"u","token":"t","cast":)";
  text += "null";
  text.append(static_cast<size_t>(levels), '}');
  // As text it is refused whole: nested beyond what any reader takes.
  std::string error;
  EXPECT_FALSE(KTJSONModel::fromJSONString<KTAccount>(text, &error));
  // The text reader refuses the whole string at the 128-level limit, with this exact error.
  EXPECT_EQ(error, "nested deeper than 128 levels");
  // A tree that deep, built some other way, still maps its outer record.
  auto account = KTJSONModel::fromDictionary<KTAccount>(json::parse(text));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->token(), "t");
  int depth = 0;
  std::shared_ptr<KTAccount> user = account;
  while (user && user->cast()) {
    user = user->cast()->user();
    // Each step passes one cast and one user, so it adds two levels. The bounds show that nesting
    // was kept to a reasonable depth and cut off before the bottom.
    depth += 2;
  }
  EXPECT_GT(depth, 8);       // ordinary nesting still maps
  EXPECT_LT(depth, levels);  // the rest was cut off
  EXPECT_FALSE(account->toLogString().empty());
}

// List items that are not objects, or that fail their own required fields, are dropped. Items with
// only an unreadable optional value are kept.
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
      json::parse(R"([{"id":"1"},{"title":"no id"},{"id":"3","video_width":1e20},{"id":[]},{"id":"4"}])"));
  ASSERT_TRUE(casts);
  ASSERT_EQ(casts->size(), 3u);
  EXPECT_EQ((*casts)[0]->id(), "1");
  EXPECT_EQ((*casts)[1]->id(), "3");  // only its unreadable width is left unset
  EXPECT_EQ((*casts)[1]->videoWidth(), 0);
  EXPECT_EQ((*casts)[2]->id(), "4");

  // A list where no item maps gives an empty list, not null. An object where a list is expected
  // gives null, and as a field it leaves that field unset.
  auto none = KTJSONModel::arrayOfModelsFromDictionaries<KTCast>(json::parse(R"([{"title":"a"},[]])"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(KTJSONModel::arrayOfModelsFromDictionaries<KTCast>(json::parse(R"({"id":"1"})")))
      << "an object is not a list";
  auto noList = KTJSONModel::fromDictionary<KTAccount>(json{{"id", "u"}, {"servers", "x"}});
  ASSERT_TRUE(noList);
  EXPECT_FALSE(noList->servers());
}

// Every accepted form below names the same instant, 02:20:30 UTC on 2014-09-12. For example,
// 00:50:30.5 at -01:30 is 00:50:30.5 + 1:30 = 02:20:30.5.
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

  // The clock holds 1677 to 2262: dates outside are unreadable, never wrapped.
  const json outside[] = {"9999-12-31T23:59:59Z",
                          "2262-04-12T00:00:00Z",
                          "1677-09-21T00:00:00Z",
                          "0000-01-01T00:00:00Z",
                          253402300799,
                          -253402300800,
                          1e12,
                          -9.3e9};
  for (auto& v : outside) EXPECT_EQ(ktParseDate(v), std::nullopt) << v;
  EXPECT_EQ(ktParseDate("2262-04-10T00:00:00Z"), utc(2262, 4, 10, 0, 0, 0));
  EXPECT_EQ(ktParseDate("1677-09-22T00:00:00Z"), utc(1677, 9, 22, 0, 0, 0));
  // An out-of-range created_at leaves only that field empty, and the server record still maps.
  auto far = KTJSONModel::fromDictionary<KTServer>(json{{"created_at", "9999-12-31T23:59:59Z"}, {"label", "x"}});
  ASSERT_TRUE(far);
  EXPECT_FALSE(far->createdAt());

  // POSIX TZ signs are inverted, so "UTC-8" is eight hours ahead and 02:20:30 UTC prints as
  // 10:20:30+0800. "UTC+3:30" is three and a half hours behind, which crosses into the previous
  // day at 22:50:30-0330.
  inTimeZone("UTC-8", [&] { EXPECT_EQ(ktFormatDate(expected), "2014-09-12T10:20:30+0800"); });
  inTimeZone("UTC+3:30", [&] { EXPECT_EQ(ktFormatDate(expected), "2014-09-11T22:50:30-0330"); });

  // A date that cannot be read leaves its field empty without costing the record.
  auto server =
      KTJSONModel::fromDictionary<KTServer>(json{{"created_at", "soon"}, {"updated_at", "2014-09-12T02:20:30Z"}});
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->createdAt());
  EXPECT_EQ(server->updatedAt(), expected);
}

// The cast report must write exactly these keys, with the empty title kept. The orientation's zero
// timestamp is still written.
TEST(ModelWriting, CastReportWritesExactlyItsFields) {
  KTCastRealtime report;
  report.setTitle("");
  report.setApp(KTApp::appWithLabel("Game", "com.example.game", 12.5f));
  report.setOrientation(KTOrientation::orientationWithRotation(2, 0));
  EXPECT_EQ(report.toDictionary(),
            (json{{"title", ""},
                  {"app", {{"label", "Game"}, {"package_name", "com.example.game"}, {"timestamp", 12.5}}},
                  {"orientation", {{"rotation", 2}, {"timestamp", 0}}}}));
  EXPECT_EQ(report.toJSONString().find(' '), std::string::npos) << "compact text";

  struct MyApp : KTApp {};
  std::shared_ptr<MyApp> mine = KTApp::appWithLabel<MyApp>("a", "b", 1);
  EXPECT_EQ(mine->label(), "a");
}

// The account uses every field type. It must survive text, then object, then text, then object
// unchanged, including a count above 2^53, non-ASCII text, and a created_at given at +08:00 that
// reads back as the same UTC instant.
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
  // initWithId sets the username but leaves the token unset.
  EXPECT_FALSE(made->token());
}

// The account's log text must not contain the token or the JWT value. ktRedactedForLog replaces
// the listed keys at any depth, header names included, and leaves other keys such as auth_type as
// they are.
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

  json body = {{"password", "a"},          {"current_password", "b"},  {"auth_token", "c"},
               {"apn_device_token", "d"},  {"auth_type", "weibo"},     {"nested", {{"token", "e"}}},
               {"X-Kova-API-Secret", "f"}, {"X-Kova-User-Token", "g"}, {"X-Kova-API-Key", "key"}};
  auto redacted = ktRedactedForLog(body);
  for (const char* k : {"password", "current_password", "auth_token", "apn_device_token", "X-Kova-API-Secret",
                        "X-Kova-User-Token", "X-Kova-API-Key"})
    EXPECT_EQ(redacted[k], "<redacted>") << k;
  EXPECT_EQ(redacted["nested"]["token"], "<redacted>");
  EXPECT_EQ(redacted["auth_type"], "weibo");
}

// An observer is registered per field with a context pointer, and only setters of that field
// notify it, including setting it to nullopt. A copy has no observers, and removal takes the same
// field and context.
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
