/*
 * Tests how the signed-in account is kept. saveMemo makes an account current and writes its JSON
 * text through NLStore under KTAccount::kStoreKey, and loadMemo returns the current account or
 * reads and checks the stored text. The fixture roots AppPaths in a temporary directory and clears
 * the current account before and after each test, so each test starts with nothing current and
 * nothing stored. The tests cover what signing out writes, which stored texts load, how setter
 * changes on the current account are saved, and that a saved account reloads after a simulated
 * relaunch with private file permissions and no secrets in the log.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "KTComm/RESTful/Models/KTModels.h"
#include "NLUtility/Store/NLStore.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

using kv::foundation::AppPaths;
using kv::foundation::UserDefaults;
using nlohmann::json;

namespace {

class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is set before anything is read or written, so the store lands in dir_. TearDown
    // clears it again after the account is reset.
    AppPaths::setRoot(dir_.path());
    KTAccount::resetCurrentForTesting();
  }
  void TearDown() override {
    KTAccount::resetCurrentForTesting();
    AppPaths::setRoot({});
  }

  // initWithId sets only the id and the username, so a token such as "tok-u1" is added, because
  // loading needs all three.
  static std::shared_ptr<KTAccount> account(const char* id, const char* name) {
    auto a = KTAccount::initWithId(id, name);
    a->setToken(std::string("tok-") + id);
    return a;
  }
  // The stored account's JSON.
  static json stored() {
    // The store holds the account as a JSON string. It is parsed back into an object, and a
    // missing or non-string value gives a null json.
    auto text = NLStore::objectForKey(std::string(KTAccount::kStoreKey));
    return text && text->is_string() ? json::parse(text->get<std::string>()) : json();
  }
  // Writes raw text under the account key, bypassing saveMemo, so loadMemo can be tested against
  // arbitrary stored text.
  static void store(const char* text) { NLStore::setObject(json(text), std::string(KTAccount::kStoreKey)); }

  kv::test::TempDir dir_;
};

}  // namespace

TEST_F(AccountStoreTest, SavingNoneStoresTheEmptyAccountAndForgetsTheAvatar) {
  auto a = account("u1", "neo");
  a->setEmail("neo@example.com");
  KTAccount::saveMemo(a);
  NLStore::setObject(json("QUJD"), std::string(KTAccount::kAvatarKey));
  EXPECT_EQ(KTAccount::loadMemo(), a);

  // Saving nullptr writes an empty account instead of removing the key: a null id, flags and
  // counts at their defaults, and no token. The last e-mail is kept under its own key, and the
  // avatar key is removed.
  KTAccount::saveMemo(nullptr);
  json empty = stored();
  EXPECT_TRUE(empty["id"].is_null());
  EXPECT_EQ(empty["is_live"], false);
  EXPECT_EQ(empty["num_views"], 0);
  EXPECT_FALSE(empty.contains("token"));
  EXPECT_EQ(NLStore::objectForKey(std::string(KTAccount::kLastEmailKey)), json("neo@example.com"));
  EXPECT_FALSE(NLStore::objectForKey(std::string(KTAccount::kAvatarKey)));
  EXPECT_EQ(KTAccount::loadMemo(), nullptr);
  KTAccount::resetCurrentForTesting();
  // After the reset, loadMemo reads the stored empty account and rejects it, because it has no id,
  // token or username.
  EXPECT_EQ(KTAccount::loadMemo(), nullptr) << "the stored empty account is rejected";
}

TEST_F(AccountStoreTest, LoadingNeedsIdTokenAndUserName) {
  struct Case {
    const char* stored;  // nullptr: nothing stored
    bool loads;
  } cases[] = {
      {R"({"id":"u1","token":"t","username":"neo"})", true},
      {R"({"id":"u1","token":"t"})", false},
      {R"({"id":"u1","username":"neo"})", false},
      {R"({"token":"t","username":"neo"})", false},
      // An unreadable optional value only leaves that field unset: the
      // user stays signed in.
      {R"({"id":"u1","token":"t","username":"neo","num_views":1e12,"is_live":"true"})", true},
      {R"({"id":{"x":1},"token":"t","username":"neo"})", false},
      {"not json", false},
      {nullptr, false},
  };
  for (auto& c : cases) {
    KTAccount::resetCurrentForTesting();
    // The nothing-stored case clears the key, so the previous case's text cannot be loaded by
    // mistake.
    if (c.stored) store(c.stored);
    else NLStore::setObject(std::nullopt, std::string(KTAccount::kStoreKey));
    auto loaded = KTAccount::loadMemo();
    EXPECT_EQ(loaded != nullptr, c.loads) << (c.stored ? c.stored : "(nothing)");
    // A rejected text must stay in the store exactly as written.
    if (!c.loads && c.stored) {
      EXPECT_EQ(NLStore::objectForKey(std::string(KTAccount::kStoreKey)), json(c.stored))
          << "a rejected text is left as it was";
    }
  }
  // Accepted once, it is the current account until replaced.
  KTAccount::resetCurrentForTesting();
  store(R"({"id":"u1","token":"t","username":"neo"})");
  auto first = KTAccount::loadMemo();
  store(R"({"id":"u2","token":"t","username":"trinity"})");
  // loadMemo keeps returning the object it accepted first, even after the stored text changes to
  // u2.
  EXPECT_EQ(KTAccount::loadMemo(), first);
}

TEST_F(AccountStoreTest, AssigningAFieldOfTheCurrentAccountSavesIt) {
  auto a = account("uA", "alice");
  auto b = account("uB", "bob");
  KTAccount::saveMemo(a);
  // Saving b makes a no longer current, so a's setter below must leave the stored account as b.
  KTAccount::saveMemo(b);
  a->setDisplayName("changed A");
  EXPECT_EQ(stored()["id"], "uB");
  EXPECT_FALSE(stored().contains("display_name")) << "an account that is not current saves nothing";

  b->setDisplayName("changed B");
  EXPECT_EQ(stored()["display_name"], "changed B");

  auto cast = std::make_shared<KTCast>();
  cast->setId("c1");
  b->setCast(cast);
  EXPECT_EQ(stored()["cast"]["id"], "c1");
  // Only the cast field itself is observed, so a change to the cast object after assignment does
  // not reach the store.
  cast->setTitle("inner");
  EXPECT_FALSE(stored()["cast"].contains("title")) << "a change inside a nested record is not observed";
  b->setCast(nullptr);
  EXPECT_FALSE(stored().contains("cast"));

  // Saving the current account again keeps one observation per field.
  KTAccount::saveMemo(b);
  KTAccount::saveMemo(b);
  int saves = 0;
  kv::log::flush();  // earlier lines must not reach the capture
  kv::test::LogCapture log;
  b->setNumViews(3);
  for (auto& line : log.lines()) saves += line.find("Saved account:") != std::string::npos;
  EXPECT_EQ(saves, 1);

  // Signing out stops the observation.
  KTAccount::saveMemo(nullptr);
  b->setUsername("after sign-out");
  EXPECT_TRUE(stored()["id"].is_null());
}

TEST_F(AccountStoreTest, TheAccountSurvivesARelaunchAndStaysPrivate) {
  kv::test::LogCapture log;
  auto a = account("u1", "neo");
  a->setFirebaseJwt("jwt-SECRET");
  a->setToken("tok-SECRET");
  KTAccount::saveMemo(a);
  // Clearing the current account forces the next loadMemo to read the stored text, as a new
  // process would.
  KTAccount::resetCurrentForTesting();  // as a new process would start

  auto loaded = KTAccount::loadMemo();
  ASSERT_TRUE(loaded);
  // The loaded account is a new object, but its dictionary matches the saved one, including the
  // token and the JWT.
  EXPECT_NE(loaded, a);
  EXPECT_EQ(loaded->toDictionary(), a->toDictionary());
  loaded->setBiography("kept");
  EXPECT_EQ(stored()["biography"], "kept") << "a loaded account is observed too";

  ASSERT_TRUE(UserDefaults::standard()->flush()) << "the account is written in the background";
  struct stat st {};
  ASSERT_EQ(stat(UserDefaults::standard()->file().c_str(), &st), 0);
  // Only the owner's permission bits may be set, that is mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the stored account is readable by its owner only";

  EXPECT_TRUE(log.contains("Saved account:"));
  EXPECT_TRUE(log.contains("Loaded account:"));
  // No captured line, including the save and load lines, may contain "SECRET", the marker placed
  // in both the token and the JWT.
  for (auto& line : log.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}
