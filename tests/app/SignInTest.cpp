// The sign-in screen against the stand-in service: what the fields send,
// the return key, the prefilled e-mail, the footer, the edition's controls,
// success and failure, the way to the sign-up screen and the URL routing.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "NLUtility/NLUtility.h"
#include "NLUtility/Store/NLStore.h"
#include "app/LSLogin/SignInController.h"
#include "tests/app/HeldSignIn.h"
#include "tests/app/LoginFixture.h"
#include "tests/support/LogCapture.h"

using kv::test::findByName;
using kv::test::qtPump;
using kv::test::qtWaitUntil;

namespace {

// Test fixture on the shared login base; its helpers find the sign-in fields by object name, so
// renaming "emailTfd" or "passdTfd" on the screen breaks every test here.
class SignInTest : public kv::test::LoginTest {
 protected:
  SignInController* makeScreen() { return makeSignIn(); }
  QLineEdit* email(SignInController* s) { return findByName<QLineEdit>("emailTfd", s); }
  QLineEdit* password(SignInController* s) { return findByName<QLineEdit>("passdTfd", s); }
  // Waits until the screen's attempt has ended (no indicator left).
  bool settled(SignInController* s) {
    // qtWaitUntil gives false if the indicator never goes away, so callers wrap this in
    // ASSERT_TRUE and stop before reading fields mid-attempt.
    return qtWaitUntil([&] { return indicators(s) == 0; });
  }
};

TEST_F(SignInTest, BlankFieldsSendNothingAndOtherTextIsSentAsTyped) {
  // requests is how many sign-in requests one click should cause; signedIn says whether the
  // success block should have run.
  struct Case {
    const char* what;
    QString email, password;
    int requests;
    bool signedIn;
  } cases[] = {
      {"empty e-mail", "", "secret", 0, false},
      {"e-mail of blanks and a line break", "  \n ", "secret", 0, false},
      {"password of blanks", "alice@example.com", "   ", 0, false},
      {"both filled", "alice@example.com", "secret", 1, true},
      // Only an address with its blanks kept matches this account.
      {"e-mail with blanks around it", " bob@example.com ", "pw", 1, true},
      {"password with a blank added", "alice@example.com", "secret ", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case so a success from an earlier case cannot count for this one.
    successes_ = 0;
    // served counts add up over the whole loop, so the baseline makes the later difference belong
    // to this case: for the blank-padded e-mail, before is 1 (from "both filled") and after is 2,
    // a difference of 1.
    const int before = served("POST /sessions");
    SignInController* screen = makeScreen();
    email(screen)->setText(c.email);
    password(screen)->setText(c.password);
    QTest::mouseClick(findByName<QPushButton>("loginBtn", screen), Qt::LeftButton);
    // When a request is expected, wait both for it to be served and for the indicator to clear, so
    // successes_ and the overlay are read after the answer was handled.
    if (c.requests) {
      ASSERT_TRUE(qtWaitUntil([&] { return served("POST /sessions") > before && indicators(screen) == 0; }));
    } else {
      // No request expected: the indicator must never appear, and the pump gives a stray request
      // time to show up in the count below.
      EXPECT_EQ(indicators(screen), 0);
      qtPump(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(served("POST /sessions") - before, c.requests);
    EXPECT_EQ(successes_, c.signedIn ? 1 : 0);
    // Only a request that was sent and refused shows "Login failed!"; the blank-field cases show
    // no text at all.
    EXPECT_EQ(overlayText(screen), c.requests && !c.signedIn ? QString("Login failed!") : QString());
    // makeScreen hands back a raw pointer, so each round deletes its own screen before the next
    // case builds a fresh one.
    delete screen;
  }
}

TEST_F(SignInTest, ReturnMovesToThePasswordThenSignsInOnceWhileTheIndicatorBlocksInput) {
  SignInController* screen = makeScreen();
  // Focus only moves inside an active window, so activation is asserted first and the focus check
  // cannot fail for that reason.
  QApplication::setActiveWindow(screen);
  ASSERT_TRUE(QTest::qWaitForWindowActive(screen));
  email(screen)->setFocus();
  QTest::keyClicks(email(screen), "alice@example.com");
  // Return in the e-mail field only moves focus and starts no attempt, which is why no indicator
  // shows yet.
  QTest::keyClick(email(screen), Qt::Key_Return);
  EXPECT_TRUE(password(screen)->hasFocus());
  EXPECT_EQ(indicators(screen), 0);

  QTest::keyClicks(password(screen), "secret");
  EXPECT_EQ(password(screen)->echoMode(), QLineEdit::Password);
  QTest::keyClick(password(screen), Qt::Key_Return);
  // Return in the password field starts exactly one attempt, seen as a single indicator.
  ASSERT_EQ(indicators(screen), 1);
  // While the indicator is up, Enter and clicks reach neither control.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : screen, Qt::Key_Return);
  QTest::keyClick(password(screen), Qt::Key_Enter);
  QTest::mouseClick(findByName<QPushButton>("loginBtn", screen), Qt::LeftButton);
  ASSERT_TRUE(settled(screen));
  // The pump after settling lets a second request, had one slipped through, reach the count.
  qtPump(std::chrono::milliseconds(100));
  // One request after three more Return, Enter and click inputs shows those inputs were blocked.
  EXPECT_EQ(served("POST /sessions"), 1);
  EXPECT_EQ(successes_, 1);
  ASSERT_TRUE(account_);
  EXPECT_EQ(account_->id().value_or(""), "u-alice");
}

TEST_F(SignInTest, AFailedSignInSaysLoginFailedAndKeepsTheFieldsForAnotherTry) {
  SignInController* screen = makeScreen();
  email(screen)->setText("alice@example.com");
  password(screen)->setText("wrong");
  // Calls loginAction directly rather than clicking, so this test does not depend on the button.
  screen->loginAction();
  // The overlay text appearing marks that the refusal has been handled.
  ASSERT_TRUE(qtWaitUntil([&] { return !overlayText(screen).isEmpty(); }));
  EXPECT_EQ(overlayText(screen), "Login failed!");
  EXPECT_EQ(indicators(screen), 0);
  EXPECT_EQ(successes_, 0);
  EXPECT_EQ(email(screen)->text(), "alice@example.com");
  EXPECT_EQ(password(screen)->text(), "wrong");

  // The second try reuses the same screen, showing it can still sign in after a failure.
  password(screen)->setText("secret");
  screen->loginAction();
  ASSERT_TRUE(qtWaitUntil([&] { return successes_ == 1; }));
  EXPECT_EQ(indicators(screen), 0);
  // value_or(nullptr) turns a missing entry into a null JSON value, which never equals the
  // expected address.
  EXPECT_EQ(NLStore::objectForKey(std::string(KTAccount::kLastEmailKey)).value_or(nullptr), "alice@example.com");
}

// A service that holds the e-mail sign-in until the test lets it answer:
// the indicator has a Cancel button, which the user chose and so shows no
// failure; the answer that comes after it, an account or a refusal, changes
// nothing. A refusal while the indicator shows still says "Login failed!".
TEST_F(SignInTest, CancelOnTheEmailWaitShowsNoFailureAndTheLateAnswerChangesNothing) {
  using Answer = kv::test::HeldSignIn::Answer;
  // logged is a piece of text waited for in the captured log, marking that the held answer reached
  // the client; overlay is the text expected at the end, empty whenever Cancel was pressed.
  const struct Case {
    const char* name;
    bool cancel;
    Answer answer;
    const char* logged;  // the client's word that the answer has come
    std::string overlay;
  } cases[] = {
      {"Cancel, then the service signs in", true, Answer::Account, "after the sign-in was given up", ""},
      {"Cancel, then the service refuses", true, Answer::Refused, "router: sessions", ""},
      {"the service refuses while the indicator shows", false, Answer::Refused, "router: sessions", "Login failed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh LogCapture per case, so contains() only sees this case's lines.
    kv::test::LogCapture log;
    kv::test::HeldSignIn held(service_->certificates());
    // Resets the REST client and points it at the held server, so this case's sign-in goes there
    // and waits; the two resets come before setupAPIKey.
    KTRestfulKova::resetDefForTesting();
    KTRestfulBase::resetAPIKeyForTesting();
    KTRestfulBase::setupAPIKey(kApiKey, kApiSecret, held.server.url(), "application/vnd.kovatv+json; version=1",
                               "TamoTV/Client/Recorder/");
    // unique_ptr deletes the screen even when an ASSERT leaves the loop body early.
    std::unique_ptr<SignInController> screen(makeScreen());
    email(screen.get())->setText("alice@example.com");
    password(screen.get())->setText("secret");
    ASSERT_TRUE(kv::test::clickAt(findByName<QPushButton>("loginBtn", screen.get())));
    QPushButton* cancel = nullptr;
    // Looks up the Cancel button by name until it is visible and keeps the pointer for the later
    // click.
    ASSERT_TRUE(qtWaitUntil([&] {
      cancel = findByName<QPushButton>("progressHUDCancel", screen.get());
      return cancel && cancel->isVisible();
    }));
    // waitAsked confirms the request reached the held server, so the answer released later belongs
    // to this attempt.
    ASSERT_TRUE(held.waitAsked());
    qtPump(std::chrono::milliseconds(700));  // the indicator's fade-in; the service says nothing
    EXPECT_EQ(indicators(screen.get()), 1);
    EXPECT_TRUE(overlayText(screen.get()).isEmpty());
    if (c.cancel) {
      kv::test::saveShot(screen.get(), "signin_waiting_with_cancel");
      ASSERT_TRUE(kv::test::clickAt(cancel));
      // Cancel removes the indicator at once and shows no text, unlike a refusal.
      EXPECT_EQ(indicators(screen.get()), 0);
      EXPECT_EQ(overlayText(screen.get()).toStdString(), "");
      qtPump(std::chrono::milliseconds(400));  // the indicator's fade-out
      kv::test::saveShot(screen.get(), "signin_after_cancel");
    }

    // The answer is released in every case; with Cancel it arrives after the attempt was given up.
    held.release(c.answer);
    // Waiting on the client's log line makes the checks below come after the late answer, not
    // before it.
    ASSERT_TRUE(qtWaitUntil([&] { return log.contains(c.logged); }));
    if (!c.overlay.empty()) {
      ASSERT_TRUE(qtWaitUntil([&] { return !overlayText(screen.get()).isEmpty(); }));
    }
    // The pump gives any late effect of the answer time to land before the final checks.
    qtPump(std::chrono::milliseconds(100));
    EXPECT_EQ(overlayText(screen.get()).toStdString(), c.overlay);
    EXPECT_EQ(indicators(screen.get()), 0);
    EXPECT_EQ(successes_, 0);
    // Even Answer::Account after Cancel must neither run the success block nor leave anything for
    // KTAccount::loadMemo to return.
    EXPECT_FALSE(KTAccount::loadMemo());
    // Typed once, ready for another try.
    EXPECT_EQ(email(screen.get())->text(), "alice@example.com");
    EXPECT_EQ(password(screen.get())->text(), "secret");
  }
}

TEST_F(SignInTest, TheEmailFieldShowsTheLastStoredEmailOnlyWhenItIsText) {
  struct Case {
    // nullopt clears the key; the field is read right after the screen is built, and only a
    // non-empty JSON string appears in it.
    std::optional<nlohmann::json> stored;
    QString shown;
  } cases[] = {
      {std::nullopt, ""},
      {nlohmann::json(42), ""},
      {nlohmann::json(""), ""},
      {nlohmann::json("carol@example.com"), "carol@example.com"},
  };
  for (const auto& c : cases) {
    NLStore::setObject(c.stored, std::string(KTAccount::kLastEmailKey));
    SignInController* screen = makeScreen();
    EXPECT_EQ(email(screen)->text(), c.shown);
    delete screen;
  }
}

TEST_F(SignInTest, TheFooterIsTheVersionTextFollowedDirectlyByTheBundleVersion) {
  SignInController* screen = makeScreen();
  auto* footer = findByName<QLabel>("footerLbl", screen);
  ASSERT_TRUE(footer);
  const std::string version = NLUtility::appInfo("CFBundleVersion").value_or("");
  // Without this guard an empty version would make the expected text just "Version: ", and the
  // test would no longer show that the version is appended.
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(footer->text().toStdString(), "Version: " + version);
  // Plain text format means any markup in the version string shows as typed.
  EXPECT_EQ(footer->textFormat(), Qt::PlainText);
}

TEST_F(SignInTest, TheEditionDecidesWhichSignInControlsShow) {
  // Index i of each case's hidden array belongs to views[i]; adding a control means growing both,
  // including the fixed size of 8.
  const char* views[] = {"tencentButton",    "weiboButton",      "weixinButton",   "signUpButtonTamo",
                         "signUpButtonKova", "facebookLoginBtn", "googleLoginBtn", "facebookBtnCarrier"};
  struct Case {
    std::optional<bool> isKova;  // none: as the screen loads in this edition
    bool hidden[8];
  } cases[] = {
      {std::nullopt, {true, false, false, false, true, true, true, true}},
      {false, {true, false, false, false, true, true, true, true}},
      {true, {true, true, true, true, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SignInController* screen = makeScreen();
    // kovaTamoWithIsKova is applied only when the case gives a value; the unset case checks the
    // screen as built, which here matches isKova false.
    if (c.isKova) screen->kovaTamoWithIsKova(*c.isKova);
    for (int i = 0; i < 8; ++i) {
      QWidget* view = findByName(views[i], screen);
      ASSERT_TRUE(view) << views[i];
      // value_or(-1) prints -1 for the case that applies no edition.
      EXPECT_EQ(view->isHidden(), c.hidden[i]) << views[i] << " isKova=" << c.isKova.value_or(-1);
    }
    delete screen;
  }
}

TEST_F(SignInTest, ASignUpFromTheScreenEndsInTheSameSuccessBlockOnce) {
  SignInController* screen = makeScreen();
  QTest::mouseClick(findByName<QPushButton>("signUpButtonTamo", screen), Qt::LeftButton);
  // The sign-up screen is reached through signUpController after the click, so it must exist
  // before its fields are used.
  SignUpController* signUp = screen->signUpController();
  ASSERT_TRUE(signUp);
  ASSERT_TRUE(qtWaitUntil([&] { return signUp->isVisible(); }));
  findByName<QLineEdit>("userNameLbl", signUp)->setText("dave");
  findByName<QLineEdit>("emailLbl", signUp)->setText("dave@example.com");
  findByName<QLineEdit>("passwordLbl", signUp)->setText("dave-pass");
  QTest::mouseClick(findByName<QPushButton>("signUpBtn", signUp), Qt::LeftButton);
  // successes_ rising to exactly 1 shows the sign-up reached the success block; the pump and the
  // check after it confirm the block does not run a second time.
  ASSERT_TRUE(qtWaitUntil([&] { return successes_ == 1; }));
  qtPump(std::chrono::milliseconds(100));
  EXPECT_EQ(successes_, 1);
  ASSERT_TRUE(account_);
  // The service holding an account named "dave" shows the form was really sent.
  EXPECT_TRUE(service_->state().accountByUsername("dave"));
}

TEST_F(SignInTest, IncomingURLsGoToTheProviderOfTheirExactScheme) {
  // The test edition's keys make the schemes tencent100200, wb1234, wx5678,
  // fb998877 and tvkova.recorder.
  auto qq = install("qq"), weibo = install("weibo"), wechat = install("wechat"), facebook = install("facebook"),
       google = install("google");
  SignInController* screen = makeScreen();
  struct Case {
    QString url;
    const kv::social::ScriptedProvider* taker;  // null: nobody
  } cases[] = {
      {"tencent100200://qzapp/mqzone/0?code=1", qq.get()},
      {"wb1234://response?id=1", weibo.get()},
      {"wx5678://oauth?code=abc&state=", wechat.get()},
      {"fb998877://authorize#access_token=x", facebook.get()},
      {"tvkova.recorder:/oauth2callback?code=1", google.get()},
      {"TVKOVA.RECORDER:/oauth2callback?code=1", nullptr},
      {"Wb1234://response", nullptr},
      {"https://example.com/wb1234", nullptr},
      {"no scheme at all", nullptr},
      {":empty-scheme", nullptr},
      {"", nullptr},
  };
  // Every provider is listed so each case can check that no provider except the expected one
  // received the URL.
  const kv::social::ScriptedProvider* all[] = {qq.get(), weibo.get(), wechat.get(), facebook.get(), google.get()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    std::vector<size_t> before;
    // Snapshot of each provider's URL count; the differences below show which provider, if any,
    // took this URL.
    for (auto* p : all) before.push_back(p->urls().size());
    // The answer is true only when a provider took the URL; the uppercase cases show the scheme
    // match is case-sensitive.
    EXPECT_EQ(screen->application(c.url), c.taker != nullptr);
    for (size_t i = 0; i < std::size(all); ++i)
      EXPECT_EQ(all[i]->urls().size() - before[i], all[i] == c.taker ? 1u : 0u) << all[i]->name();
  }
  // The QUrl form routes the same way.
  EXPECT_TRUE(screen->application(QUrl("wb1234://response?id=2")));
  // A provider that refuses the URL makes the answer NO; a missing one too.
  weibo->setHandlesURLs(false);
  EXPECT_FALSE(screen->application(QString("wb1234://response?id=3")));
  // With qq removed, the tencent scheme has no provider left to take it.
  kv::social::Registry::shared().remove("qq");
  EXPECT_FALSE(screen->application(QString("tencent100200://qzapp")));
}

TEST_F(SignInTest, TheLaunchHookRegistersWeiboAndWechatWithTheEditionsKeys) {
  auto weibo = install("weibo"), wechat = install("wechat"), qq = install("qq");
  // The static launch hook gives weibo the key "1234" and wechat "wx5678", and gives qq none.
  EXPECT_TRUE(SignInController::application());
  EXPECT_EQ(weibo->registeredKeys(), std::vector<std::string>{"1234"});
  EXPECT_EQ(wechat->registeredKeys(), std::vector<std::string>{"wx5678"});
  EXPECT_TRUE(qq->registeredKeys().empty());
  // facebook is installed after the launch hook and is reached once by applicationDidBecomeActive.
  auto facebook = install("facebook");
  SignInController::applicationDidBecomeActive();
  EXPECT_EQ(facebook->becameActiveCount(), 1);
}

TEST_F(SignInTest, ScreenshotOfTheSignInScreen) {
  // The stored e-mail makes the first shot show the prefilled field.
  NLStore::setObject(nlohmann::json("alice@example.com"), std::string(KTAccount::kLastEmailKey));
  SignInController* screen = makeScreen();
  qtPump(std::chrono::milliseconds(50));
  EXPECT_FALSE(kv::test::saveShot(screen, "login_sign_in").empty());
  password(screen)->setText("wrong");
  // The wrong password with the stored e-mail is refused; the indicator is already up right after
  // loginAction returns.
  screen->loginAction();
  EXPECT_EQ(indicators(screen), 1);
  // The pauses let the indicator and then the failure text draw before each shot.
  qtPump(std::chrono::milliseconds(400));
  EXPECT_FALSE(kv::test::saveShot(screen, "login_sign_in_busy").empty());
  ASSERT_TRUE(qtWaitUntil([&] { return !overlayText(screen).isEmpty(); }));
  qtPump(std::chrono::milliseconds(300));
  EXPECT_FALSE(kv::test::saveShot(screen, "login_sign_in_failed").empty());
}

}  // namespace
