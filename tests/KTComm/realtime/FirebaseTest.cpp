/*
 * Checks the chat message model and the realtime chat client against a local HTTPS database test
 * server. The KTFBMsg tests use no server: they cover how created_at text becomes a date and how
 * wire keys map both ways. The fixture points the client at the test server, trusts its CA and
 * shortens stream timings. signIn stores the account whose jwt the stream presents. Each test
 * joins a room and pumps the main queue until messages or state arrive. It then checks the
 * received messages, the server's requests and stream counts, and the captured log.
 */
#include <gtest/gtest.h>

#include "KTComm/Firebase/KTFirebase.h"
#include "platform/net/EventSource.h"
#include "platform/net/HttpClient.h"
#include "platform/net/Url.h"
#include "tests/KTComm/ClientFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RealtimeDbServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The token the test server accepts (set in SetUp). Its middle segment is what the log test
// searches for.
constexpr const char* kJwt = "eyJhbGciOiJIUzI1NiJ9.fb-secret-claims.c2lnbmF0dXJl";

TEST(KTFBMsgTest, CreatedAtDateReadsTheLeadingMilliseconds) {
  using std::chrono::system_clock;
  struct Case {
    std::optional<std::string> createdAt;
    std::optional<int64_t> ms;  // none: now
  } cases[] = {
      {"1700000000000", 1700000000000},
      {"1700000000123.5", 1700000000123},
      {"12x", 12},
      {" 42", 42},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {std::nullopt, std::nullopt},
      {"99999999999999999999999",
       std::chrono::duration_cast<std::chrono::milliseconds>(KTDate::duration::max()).count()},
  };
  // Traced: digits are read from the start up to the first other character, so "1700000000123.5"
  // gives 1700000000123 and "12x" gives 12. A leading space is skipped. Zero, empty, non-numeric,
  // negative and missing text all fall back to now. A number too large clamps to the most
  // milliseconds KTDate's duration holds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.createdAt.value_or("(none)"));
    KTFBMsg m;
    m.setCreatedAt(c.createdAt);
    // Taken before the call, so a fallback date must lie between this reading and the one after.
    const auto before = system_clock::now();
    const auto date = m.createdAtDate();
    if (c.ms) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count(), *c.ms);
    } else {
      EXPECT_GE(date, before);
      EXPECT_LE(date, system_clock::now());
    }
  }
}

TEST(KTFBMsgTest, MapsTheWireKeysAndWritesTheServerTimestamp) {
  // user_id and created_at arrive as numbers and are kept as their decimal text.
  auto m = KTJSONModel::fromDictionary<KTFBMsg>(json::parse(
      R"({"text":"hi","user_name":"Ann","user_id":7,"user_avatar_url":"https://a/x.png","created_at":1700000000000})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->userId(), "7");
  EXPECT_EQ(m->userAvatarUrl(), "https://a/x.png");
  EXPECT_EQ(m->createdAt(), "1700000000000");
  // A dictionary without user_name, or one without text, yields no message.
  EXPECT_FALSE(KTJSONModel::fromDictionary<KTFBMsg>(json::parse(R"({"text":"hi"})")));
  EXPECT_FALSE(KTJSONModel::fromDictionary<KTFBMsg>(json::parse(R"({"user_name":"Ann"})")));
  // This text is written out as the server timestamp object, not as a string, so the database
  // stamps its own time.
  m->setCreatedAt(KTFBMsg::serverTimestampText());
  m->setUserAvatarUrl(std::nullopt);
  json d = m->toDictionary();
  EXPECT_EQ(d["created_at"], json::parse(R"({".sv":"timestamp"})"));
  // An unset avatar drops its key rather than writing null.
  EXPECT_FALSE(d.contains("user_avatar_url"));
}

class FirebaseTest : public kv::test::ClientTest {
 protected:
  FirebaseTest() : ClientTest("kvfirebase") {}

  void SetUp() override {
    ClientTest::SetUp();
    kv::net::HttpClient::setCAFile(kv::test::TestCA::shared().caFile());
    // Must come before KTFirebase::init; the death test shows init stopping without it.
    KTFirebase::setupBaseURL(db_.baseURL());
    // The test server accepts only this jwt; signIn with any other gets the refusal.
    db_.setToken(kJwt);
  }
  void TearDown() override {
    // The client is released first, and the queue is pumped for 50 ms so work it left queued runs
    // while the server and log capture still exist.
    chat_.reset();
    queue_->runFor(50ms);
    ClientTest::TearDown();
  }

  // Saves the account the client reads when streaming and sending. The id, name, web URL and
  // avatar show up in each sent message, and the jwt authorizes the stream.
  static void signIn(const std::string& jwt = kJwt, bool withAvatar = false) {
    auto a = KTAccount::initWithId("u-42", "neo");
    a->setToken("api-token");
    a->setFirebaseJwt(jwt);
    a->setWebUrl("https://example.org/neo");
    if (withAvatar)
      a->setAvatar(KTThumbnail::initWithLargeURL("https://a/l.png", "https://a/m.png", "https://a/s.png"));
    KTAccount::saveMemo(a);
  }
  // A message in wire shape, with both text and user_name so the parser accepts it, and a fixed
  // created_at.
  static json message(const std::string& text, const std::string& user = "Ann") {
    return {{"text", text}, {"user_name", user}, {"platform", "Linux"}, {"created_at", 1700000000000}};
  }
  // Every delivered message is appended to received_, in arrival order.
  void join(const std::string& room) {
    chat_->joinRoom(room, [this](const std::shared_ptr<KTFBMsg>& m) { received_.push_back(m); });
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& m : received_) out.push_back(m->text().value_or(""));
    return out;
  }
  // Stops after 30 s; a false result fails the ASSERT around it.
  bool pump(const std::function<bool()>& until) { return queue_->runUntil(until, 30s); }

  kv::test::LogCapture log_;
  kv::test::RealtimeDbServer db_;
  std::shared_ptr<KTFirebase> chat_;
  std::vector<std::shared_ptr<KTFBMsg>> received_;
  // Drops and reopenings at test speed.
  kv::foundation::Backends::Override<KTFirebase::StreamTiming> timing_{KTFirebase::streamTimingSlot(),
                                                                       {10s, 50ms, 400ms}};
};

TEST_F(FirebaseTest, AddressesComeFromTheBaseAddress) {
  chat_ = KTFirebase::init();
  EXPECT_EQ(chat_->baseURL(), db_.baseURL());
  // Both addresses are built by appending to the base; the rooms address keeps its trailing slash.
  EXPECT_EQ(chat_->connectedURL(), db_.baseURL() + "/.info/connected");
  EXPECT_EQ(chat_->roomsURL(), db_.baseURL() + "/rooms/");
  signIn();
  join("r1");
  // Joining derives the room node and its msgs child from the rooms address.
  EXPECT_EQ(chat_->roomsRef()->url(), db_.baseURL() + "/rooms/r1");
  EXPECT_EQ(chat_->msgRef()->url(), db_.baseURL() + "/rooms/r1/msgs");
  // The message query keeps only the last 20 children.
  EXPECT_EQ(chat_->msgQueryRef()->limitToLast, 20);
  EXPECT_FALSE(chat_->presenceRef());
  chat_->leaveRoom("r1");
  // Leaving clears every reference and the authenticated user, not just the room.
  EXPECT_FALSE(chat_->roomsRef() || chat_->msgRef() || chat_->msgQueryRef() || chat_->connectedRef() || chat_->me());
  EXPECT_TRUE(log_.contains("Leave room: \"r1\""));
}

TEST_F(FirebaseTest, RoomNamesThatAreNotOneNodeAreRefused) {
  chat_ = KTFirebase::init();
  signIn();
  // None of these is a single key: null, empty, whitespace, path separators, and the characters .
  // # $ [ ] ? space and tab.
  const std::optional<std::string> rooms[] = {std::nullopt, "",   "  \n", "a/b", "a.b", "..",
                                              "x#",         "$x", "a[0]", "q?",  "a b", "tab\t"};
  for (const auto& room : rooms) {
    SCOPED_TRACE(room.value_or("(none)"));
    // Empties the captured log so each check sees only this room's line.
    log_.logger()->clear();
    chat_->joinRoom(room, nullptr);
    // A null room is printed as (null).
    EXPECT_TRUE(log_.contains("Invalid room: \"" + room.value_or("(null)") + "\""));
    EXPECT_FALSE(chat_->roomsRef());
  }
  queue_->runFor(100ms);
  // After 100 ms of pumping, still no request: refusals happen before any network use.
  EXPECT_TRUE(db_.https().requests().empty());
  // Hyphen, underscore and non-ASCII letters are accepted.
  for (const char* fine : {"room-1", "Raum_ü"}) EXPECT_TRUE(KTFirebase::isValidRoomName(std::string(fine)));
}

TEST_F(FirebaseTest, JoiningDeliversTheLastTwentyOldestFirstThenEachNewOne) {
  // Thirty messages against a window of twenty, so the first ten must not arrive.
  for (int i = 1; i <= 30; ++i) db_.add("/rooms/r1/msgs", message("m" + std::to_string(i)));
  chat_ = KTFirebase::init();
  signIn();
  join("r1");
  ASSERT_TRUE(pump([&] { return received_.size() == 20; }));
  std::vector<std::string> expected;
  // The window in order: m11 through m30, oldest first.
  for (int i = 11; i <= 30; ++i) expected.push_back("m" + std::to_string(i));
  EXPECT_EQ(texts(), expected);
  EXPECT_EQ(received_[0]->userName(), "Ann");
  // me is set once the stream has answered, which proves the token was accepted.
  ASSERT_TRUE(pump([&] { return chat_->me() != nullptr; }));

  db_.add("/rooms/r1/msgs", {{"text", "no user"}});  // not a message: skipped
  db_.add("/rooms/r1/msgs", "just text");            // not an object: skipped
  db_.add("/rooms/r1/msgs", message("m31"));
  ASSERT_TRUE(pump([&] { return received_.size() == 21; }));
  EXPECT_EQ(received_.back()->text(), "m31");
  // Pumps a further 300 ms so a late delivery of the two skipped entries would show.
  queue_->runFor(300ms);
  EXPECT_EQ(received_.size(), 21u);
  // The stream asked for the window by key.
  auto first = db_.https().requests().front();
  EXPECT_EQ(first.header("Accept"), "text/event-stream");
  // Percent-encoded, the query orders by the key and keeps the last 20.
  EXPECT_NE(first.query().find("orderBy=%22%24key%22&limitToLast=20"), std::string::npos) << first.query();
}

TEST_F(FirebaseTest, SendingNeedsAnAuthenticatedUserAndStampsTheServerTime) {
  chat_ = KTFirebase::init();
  // Before joining there is no room; this send must store nothing.
  chat_->sendMessage(std::string("before joining"));
  signIn();
  join("r1");
  // At this point me is still null, so the send is refused with the log line checked below.
  chat_->sendMessage(std::string("too early"));  // the stream has not answered yet
  EXPECT_TRUE(log_.contains("Can't validte user token"));
  ASSERT_TRUE(pump([&] { return chat_->me() != nullptr; }));
  // Neither early send reached the database.
  EXPECT_TRUE(db_.children("/rooms/r1/msgs").empty());

  // The stored created_at must be this server time, not a client clock.
  db_.setServerTime(1712345678901);
  chat_->sendMessage(std::string("hello"));
  ASSERT_TRUE(pump([&] { return received_.size() == 1; }));
  auto stored = db_.children("/rooms/r1/msgs");
  ASSERT_EQ(stored.size(), 1u);
  const json& m = stored.begin()->second;
  // The server replaced the timestamp placeholder with its own time.
  EXPECT_EQ(m["created_at"], 1712345678901);
  EXPECT_EQ(m["text"], "hello");
  EXPECT_EQ(m["user_id"], "u-42");
  EXPECT_EQ(m["user_name"], "neo");
  EXPECT_EQ(m["user_web_url"], "https://example.org/neo");
  // Other clients of the database read the field: the value they know.
  EXPECT_EQ(m["platform"], "iOS");
  EXPECT_FALSE(m.contains("user_avatar_url")) << "no avatar, no key";
  // The copy streamed back reads the same milliseconds through createdAtDate.
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::milliseconds>(received_[0]->createdAtDate().time_since_epoch()).count(),
      1712345678901);
  // The completion line names the new child's address under msgs.
  ASSERT_TRUE(pump([&] { return log_.contains("Msg send complete, " + db_.baseURL() + "/rooms/r1/msgs/-K"); }));
  EXPECT_TRUE(log_.contains("Send msg: "));
}

TEST_F(FirebaseTest, AnAvatarGoesOutAsItsSmallURL) {
  chat_ = KTFirebase::init();
  signIn(kJwt, true);
  join("r1");
  ASSERT_TRUE(pump([&] { return chat_->me() != nullptr; }));
  chat_->sendMessage(std::string("with avatar"));
  ASSERT_TRUE(pump([&] { return received_.size() == 1; }));
  // Of the three avatar sizes, the small URL is the one sent and received.
  EXPECT_EQ(received_[0]->userAvatarUrl(), "https://a/s.png");
}

TEST_F(FirebaseTest, ARefusedTokenLeavesTheUserUnauthenticated) {
  chat_ = KTFirebase::init();
  signIn("not-the-token");
  join("r1");
  // A token the server refuses gives a 401 and a log line with that status.
  ASSERT_TRUE(pump([&] { return log_.contains("The chat database refused the stream: status 401"); }));
  EXPECT_FALSE(chat_->me());
  chat_->sendMessage(std::string("x"));
  EXPECT_TRUE(log_.contains("Can't validte user token"));
  queue_->runFor(300ms);
  // One request only: the 300 ms of pumping brought no retry.
  EXPECT_EQ(db_.https().requests().size(), 1u) << "a refused token is not tried again";
}

TEST_F(FirebaseTest, ARevokedTokenEndsTheStreamForGood) {
  chat_ = KTFirebase::init();
  signIn();
  join("r1");
  ASSERT_TRUE(pump([&] { return chat_->me() != nullptr; }));
  db_.revoke();
  // Revoking the token clears me while the room is open.
  ASSERT_TRUE(pump([&] { return chat_->me() == nullptr; }));
  queue_->runFor(300ms);
  // Still one stream after 300 ms: a revoked token is not tried again.
  EXPECT_EQ(db_.streamsOpened(), 1);
}

TEST_F(FirebaseTest, JoiningASecondRoomStopsTheFirst) {
  chat_ = KTFirebase::init();
  signIn();
  join("r1");
  ASSERT_TRUE(pump([&] { return chat_->me() != nullptr; }));
  join("r2");
  // Two streams opened in all, one per room.
  ASSERT_TRUE(pump([&] { return chat_->me() != nullptr && db_.streamsOpened() == 2; }));
  // Waits until the first room's stream has closed, leaving one open.
  ASSERT_TRUE(pump([&] { return db_.openStreams() == 1; }));
  db_.add("/rooms/r1/msgs", message("for r1"));
  db_.add("/rooms/r2/msgs", message("for r2"));
  ASSERT_TRUE(pump([&] { return received_.size() == 1; }));
  queue_->runFor(300ms);
  // Only the message for r2 arrives; the 300 ms wait shows r1's never comes.
  EXPECT_EQ(texts(), std::vector<std::string>{"for r2"});

  chat_->leaveRoom("r2");
  ASSERT_TRUE(pump([&] { return db_.openStreams() == 0; }));
}

TEST_F(FirebaseTest, ADroppedStreamReconnectsWithoutDuplicatesOrGaps) {
  for (int i = 1; i <= 3; ++i) db_.add("/rooms/r1/msgs", message("m" + std::to_string(i)));
  chat_ = KTFirebase::init();
  signIn();
  join("r1");
  ASSERT_TRUE(pump([&] { return received_.size() == 3; }));
  for (int round = 0; round < 2; ++round) {
    // Each round cuts the open stream and adds a message while the client reconnects.
    db_.dropStreams();
    // Added while the stream is down or coming back: arrives once.
    db_.add("/rooms/r1/msgs", message("late" + std::to_string(round)));
    // Exactly one more message per round: nothing lost in the gap and nothing repeated.
    ASSERT_TRUE(pump([&] { return received_.size() == static_cast<size_t>(4 + round); }));
  }
  ASSERT_TRUE(pump([&] { return db_.streamsOpened() >= 3; }));
  db_.add("/rooms/r1/msgs", message("after"));
  ASSERT_TRUE(pump([&] { return received_.size() == 6; }));
  queue_->runFor(500ms);
  // Order is kept across both drops, with no repeat of m1 to m3.
  EXPECT_EQ(texts(), (std::vector<std::string>{"m1", "m2", "m3", "late0", "late1", "after"}));
  // Reopened from the last message delivered, not from the window again.
  auto requests = db_.https().requests();
  // The reopened stream starts at the last delivered message, so the window is not replayed.
  EXPECT_NE(requests.back().query().find("startAt="), std::string::npos) << requests.back().query();
}

TEST_F(FirebaseTest, AMovedStreamIsFollowed) {
  db_.add("/rooms/r1/msgs", message("m1"));
  // Only the first stream is moved; the followed one succeeds.
  db_.redirectNextStream();
  chat_ = KTFirebase::init();
  signIn();
  join("r1");
  ASSERT_TRUE(pump([&] { return received_.size() == 1 && chat_->me() != nullptr; }));
  auto requests = db_.https().requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request went to the moved target and still carries the token in auth.
  EXPECT_NE(requests[1].query().find("&moved=1"), std::string::npos);
  EXPECT_NE(requests[1].query().find("auth="), std::string::npos);
}

TEST_F(FirebaseTest, AMovedStreamWhoseServerIsDownIsFollowedAgainOnEveryAttempt) {
  db_.add("/rooms/r1/msgs", message("m1"));
  // Every stream is moved; the moved target then fails kMaxRedirectsPerAttempt + 1 times before it
  // works.
  db_.redirectStreams(true);
  // One more failure than the redirects followed in a row within an attempt.
  db_.failMovedStreams(KTFirebase::kMaxRedirectsPerAttempt + 1);
  chat_ = KTFirebase::init();
  signIn();
  join("r1");
  ASSERT_TRUE(pump([&] { return received_.size() == 1; })) << "the room stayed silent once the target was back";
  db_.add("/rooms/r1/msgs", message("m2"));
  ASSERT_TRUE(pump([&] { return received_.size() == 2; }));
  EXPECT_EQ(texts(), (std::vector<std::string>{"m1", "m2"}));
  int moved = 0;
  for (const auto& r : db_.https().requests()) moved += r.query().find("&moved=1") != std::string::npos;
  // Traced: kMaxRedirectsPerAttempt + 1 failed moved requests, plus the one that finally worked.
  EXPECT_EQ(moved, KTFirebase::kMaxRedirectsPerAttempt + 2);
}

TEST_F(FirebaseTest, AnOversizeEventIsDroppedTheCallerToldAndTheStreamReopened) {
  db_.add("/rooms/r1/msgs", message("m1"));
  chat_ = KTFirebase::init();
  signIn();
  std::vector<KTError> failures;
  chat_->joinRoom(
      std::string("r1"), [this](const std::shared_ptr<KTFBMsg>& m) { received_.push_back(m); },
      [&failures](const KTError& e) { failures.push_back(e); });
  ASSERT_TRUE(pump([&] { return received_.size() == 1; }));
  const int opened = db_.streamsOpened();
  // The text alone exceeds the parser's cap by one byte, so this event cannot be read.
  db_.add("/rooms/r1/msgs", message(std::string(kv::net::EventSourceParser::kDefaultMaxEventBytes + 1, 'x')));
  ASSERT_TRUE(pump([&] { return !failures.empty(); }));
  EXPECT_EQ(failures[0].domain, KTFirebase::kErrorDomain);
  EXPECT_EQ(failures[0].code, KTFirebase::kErrorEventTooLarge);
  // After the drop the stream is opened again, from the last delivered message.
  ASSERT_TRUE(pump([&] { return db_.streamsOpened() > opened; })) << "the stream was not opened again";
  db_.add("/rooms/r1/msgs", message("m3"));
  ASSERT_TRUE(pump([&] { return received_.size() == 2; }));
  queue_->runFor(300ms);
  // The oversize message is gone and m3 comes through; the room goes on.
  EXPECT_EQ(texts(), (std::vector<std::string>{"m1", "m3"}));
  EXPECT_EQ(failures.size(), 1u) << "the dropped message came back with the reopened stream";
  EXPECT_TRUE(log_.contains("larger than"));
}

// The window, or the backlog after a drop, comes as one event: larger than
// the cap, it has no message to skip, so the caller hears of it once and
// the stream is not opened again.
TEST_F(FirebaseTest, AnOversizeWindowWithNothingToSkipStopsTheRoomOnce) {
  // Each message well under the cap, the twenty of them over it.
  const std::string big(kv::net::EventSourceParser::kDefaultMaxEventBytes / 16, 'x');
  // Runs once with the first window over the cap and once with the backlog after a drop over it.
  // Each is 20 messages of a sixteenth of the cap, so 1.25 times the cap in one event.
  for (bool afterADrop : {false, true}) {
    SCOPED_TRACE(afterADrop ? "backlog after a drop" : "first window");
    received_.clear();
    const std::string room = afterADrop ? "r2" : "r1";
    const std::string msgs = "/rooms/" + room + "/msgs";
    // r2 starts with one small message so its first window fits.
    if (afterADrop) db_.add(msgs, message("m1"));
    else
      for (int i = 0; i < KTFirebase::kMessageWindow; ++i) db_.add(msgs, message(big + std::to_string(i)));
    chat_ = KTFirebase::init();
    signIn();
    std::vector<KTError> failures;
    chat_->joinRoom(
        room, [this](const std::shared_ptr<KTFBMsg>& m) { received_.push_back(m); },
        [&failures](const KTError& e) { failures.push_back(e); });
    if (afterADrop) {
      ASSERT_TRUE(pump([&] { return received_.size() == 1; }));
      db_.dropStreams();
      for (int i = 0; i < KTFirebase::kMessageWindow; ++i) db_.add(msgs, message(big + std::to_string(i)));
    }
    ASSERT_TRUE(pump([&] { return !failures.empty(); }));
    // Counted once the failure is reported; no stream may open after this.
    const int opened = db_.streamsOpened();
    // Several times the longest pause between attempts.
    queue_->runFor(1500ms);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].domain, KTFirebase::kErrorDomain);
    EXPECT_EQ(failures[0].code, KTFirebase::kErrorWindowTooLarge);
    // No new stream after 1.5 s: the room has stopped rather than retrying.
    EXPECT_EQ(db_.streamsOpened(), opened) << "the stream was opened again";
    EXPECT_EQ(db_.openStreams(), 0);
    // On r2 the small message arrived before the drop; r1 got nothing.
    EXPECT_EQ(received_.size(), afterADrop ? 1u : 0u);
    EXPECT_TRUE(log_.contains("the room stops"));
    // Leaves the room so the next run starts from a fresh client with nothing open.
    chat_->leaveRoom(room);
  }
}

TEST_F(FirebaseTest, AnEventNestedTooDeeplyIsDroppedAndTheRoomGoesOn) {
  chat_ = KTFirebase::init();
  signIn();
  join("r1");
  ASSERT_TRUE(pump([&] { return chat_->me() != nullptr; }));
  json deep = "x";
  // 200 nested arrays, beyond the 128 levels the stream accepts.
  for (int i = 0; i < 200; ++i) deep = json::array({deep});
  json m = message("deep");
  m["extra"] = deep;
  db_.add("/rooms/r1/msgs", m);
  db_.add("/rooms/r1/msgs", message("after"));
  ASSERT_TRUE(pump([&] { return received_.size() == 1; }));
  // The deep message is skipped and the message after it still arrives.
  EXPECT_EQ(texts(), (std::vector<std::string>{"after"}));
  EXPECT_TRUE(log_.contains("nested deeper than 128 levels"));
}

TEST_F(FirebaseTest, AnInsecureDatabaseAddressIsRefused) {
  // A plain HTTP base address; joining must refuse it and log why.
  KTFirebase::setupBaseURL("http://chat.example.org");
  chat_ = KTFirebase::init();
  signIn();
  join("r1");
  EXPECT_TRUE(log_.contains("The chat database address must be HTTPS"));
  // Refused before any room reference was made.
  EXPECT_FALSE(chat_->roomsRef());
}

TEST_F(FirebaseTest, TheTokenNeverReachesTheLog) {
  chat_ = KTFirebase::init();
  signIn();
  join("r1");
  ASSERT_TRUE(pump([&] { return chat_->me() != nullptr; }));
  chat_->sendMessage(std::string("hi"));
  ASSERT_TRUE(pump([&] { return received_.size() == 1; }));
  db_.dropStreams();
  // A reconnect happens too, so the reopened stream's request is also covered by the check.
  ASSERT_TRUE(pump([&] { return db_.streamsOpened() >= 2; }));
  // The token as it appears when percent-escaped into a URL; neither form may be logged.
  const std::string escaped = kv::net::percentEscape(kJwt);
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find("fb-secret-claims"), std::string::npos) << line;
    EXPECT_EQ(line.find(escaped), std::string::npos) << line;
  }
}

TEST(KTFirebaseDeathTest, CreatingBeforeTheBaseAddressStops) {
  // The threadsafe style re-runs the binary for the death check, and the logger is added only in
  // the process expected to die.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An empty base address counts as unset, so init must stop the process.
  KTFirebase::setupBaseURL("");
  EXPECT_DEATH(
      {
        kv::log::addLogger(std::make_shared<kv::log::ConsoleLogger>(false));
        KTFirebase::init();
      },
      "Need set BASE_URL firstly!");
}

}  // namespace
