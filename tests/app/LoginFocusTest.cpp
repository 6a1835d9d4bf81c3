// Where typing goes on the sign-in screen, by real keys and clicks in the
// application's window: with the e-mail filled in (after a log-out, back from
// the sign-up screen) a password typed at once lands in the password field,
// never in the e-mail field; every button and link shows that it has the
// keyboard; and Tab goes round the controls of the sign-in screen and the
// sign-up window and stops nowhere else.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "NLUtility/Store/NLStore.h"
#include "app/KVAppDelegate.h"
#include "app/KVWindow.h"
#include "app/LSLogin/LoginButton.h"
#include "app/LSLogin/SignInController.h"
#include "app/LSLogin/SignUpController.h"
#include "tests/app/HomeFixture.h"
#include "tests/app/TabRound.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEmail = "demo@kova.invalid";
constexpr const char* kPassword = "pw-3b1e";

class LoginFocusTest : public HomeFixture {
 protected:
  void SetUp() override {
    // The settings bundle of the build, for the Settings tab's "Log Out".
    if (const char* build = std::getenv("KV_BUILD_DIR"))
      setenv("KOVA_BUNDLE_DIR", (std::filesystem::path(build) / "app" / "Resources").c_str(), 1);
    withScreen = false;
    HomeFixture::SetUp();
    window = std::make_unique<KVWindow>();
    delegate = std::make_unique<KVAppDelegate>(window.get());
    delegate->setupAppearance();
  }
  void TearDown() override {
    qApp->setStyleSheet({});
    delegate.reset();
    window.reset();
    HomeFixture::TearDown();
  }

  // The window shown and active, as after a person has clicked it.
  void showActive() {
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }
  QLineEdit* email() const { return findByName<QLineEdit>("emailTfd", delegate->signIn()); }
  QLineEdit* password() const { return findByName<QLineEdit>("passdTfd", delegate->signIn()); }
  // Types into whatever has the keyboard, as a person does.
  static void type(const QString& text) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_TRUE(target);
    QTest::keyClicks(target, text);
  }
  // The screen's controls after the e-mail was filled in: focus in the
  // password field, and what is typed goes there.
  void expectPasswordTakesTyping(const std::string& shot) {
    ASSERT_TRUE(delegate->signIn());
    EXPECT_TRUE(qtWaitUntil([&] { return QApplication::focusWidget() == password(); }, 5s))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
    saveShot(window.get(), shot);
    type(kPassword);
    EXPECT_EQ(email()->text(), kEmail);
    EXPECT_EQ(password()->text(), kPassword);
  }

  std::unique_ptr<KVWindow> window;
  std::unique_ptr<KVAppDelegate> delegate;
};

TEST_F(LoginFocusTest, AfterLogOutThePasswordTypedAtOnceGoesToThePasswordAndReturnSignsIn) {
  NLStore::setObject(nlohmann::json(kEmail), std::string(KTAccount::kLastEmailKey));
  delegate->switchToRootController();
  showActive();
  // Settings tab, "Log Out", then the alert's "Log Out".
  auto* tabs = qobject_cast<QTabWidget*>(window->rootController());
  ASSERT_TRUE(tabs);
  const int last = tabs->count() - 1;
  ASSERT_TRUE(clickAt(tabs->tabBar(), tabs->tabBar()->tabRect(last).center()));
  QWidget* item = nullptr;
  ASSERT_TRUE(qtWaitUntil(
      [&] { return (item = findByName<QWidget>("settingsItem:log_out", window.get())) && item->isVisible(); }));
  ASSERT_TRUE(clickAt(item));
  QMessageBox* box = nullptr;
  ASSERT_TRUE(qtWaitUntil([&] { return (box = findByName<QMessageBox>("alertView")) && box->isVisible(); }, 5s));
  ASSERT_TRUE(clickAt(findByName<QAbstractButton>("alertButton1", box)));
  ASSERT_TRUE(qtWaitUntil([&] { return delegate->signIn() && delegate->signIn()->isVisible(); }));
  // As the window manager does when the alert has gone.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

  expectPasswordTakesTyping("signin_focus_after_log_out");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(qtWaitUntil([&] { return delegate->home() != nullptr; }, 30s)) << "the sign-in did not go through";
}

TEST_F(LoginFocusTest, BackFromSignUpTypingGoesToThePasswordOrWithoutAnEmailToTheEmail) {
  const struct Case {
    const char* name;
    bool emailStored;
    bool escape;  // leaves the sign-up screen by Escape, else by its button
  } cases[] = {{"e-mail stored, back by the button", true, false},
               {"e-mail stored, back by Escape", true, true},
               {"no e-mail, back by the button", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.emailStored) NLStore::setObject(nlohmann::json(kEmail), std::string(KTAccount::kLastEmailKey));
    else NLStore::setObject(std::nullopt, std::string(KTAccount::kLastEmailKey));
    delegate->switchToLoginController();
    showActive();
    SignInController* screen = delegate->signIn();
    ASSERT_TRUE(screen);
    QLineEdit* expected = c.emailStored ? password() : email();
    EXPECT_TRUE(qtWaitUntil([&] { return QApplication::focusWidget() == expected; }, 5s)) << "at start";

    // The link to the sign-up screen, clicked.
    auto* link = findByName<QPushButton>("signUpButtonTamo", screen);
    if (!link || !link->isVisible()) link = findByName<QPushButton>("signUpButtonKova", screen);
    ASSERT_TRUE(clickAt(link));
    QPointer<SignUpController> signUp = screen->signUpController();
    ASSERT_TRUE(signUp);
    ASSERT_TRUE(qtWaitUntil([&] { return signUp->isVisible(); }));
    signUp->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(signUp));
    if (c.escape) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    else ASSERT_TRUE(clickAt(findByName<QPushButton>("signInBtn", signUp)));
    ASSERT_TRUE(qtWaitUntil([&] { return !signUp || !signUp->isVisible(); }));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    if (c.emailStored) {
      expectPasswordTakesTyping(c.escape ? "signin_focus_back_from_sign_up_escape" : "signin_focus_back_from_sign_up");
    } else {
      EXPECT_TRUE(qtWaitUntil([&] { return QApplication::focusWidget() == email(); }, 5s));
      type(kEmail);
      EXPECT_EQ(email()->text(), kEmail);
      EXPECT_TRUE(password()->text().isEmpty());
    }
  }
}

// Pixels that differ between two pictures of the same size.
int differingPixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return a.width() * a.height();
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
      if (std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) > 60) ++n;
    }
  return n;
}

// Tabs from the current focus until `target` has it (false when it never does).
bool tabTo(QWidget* target) {
  for (int i = 0; i < 40 && QApplication::focusWidget() != target; ++i)
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  return QApplication::focusWidget() == target;
}

// Opens the sign-up window from its link by the keyboard (Tab to the link,
// Space), as a person without a mouse does; null when it did not open.
QPointer<SignUpController> openSignUpByKeyboard(SignInController* screen) {
  auto* link = findByName<QPushButton>("signUpButtonTamo", screen);
  if (!link->isVisible()) link = findByName<QPushButton>("signUpButtonKova", screen);
  if (!tabTo(link)) return nullptr;
  QTest::keyClick(link, Qt::Key_Space);
  QPointer<SignUpController> signUp = screen->signUpController();
  if (!signUp || !qtWaitUntil([&] { return signUp->isVisible(); })) return nullptr;
  signUp->activateWindow();
  return signUp;
}

TEST_F(LoginFocusTest, EveryButtonAndLinkShowsAFocusMarkReachedByTab) {
  NLStore::setObject(nlohmann::json(kEmail), std::string(KTAccount::kLastEmailKey));
  delegate->switchToLoginController();
  showActive();
  SignInController* screen = delegate->signIn();
  // Each visible control the keyboard reaches, drawn without and with the
  // keyboard: the mark must change at least a line of pixels across it.
  auto check = [](QWidget* top, const QStringList& names, const std::string& shotPrefix) {
    for (const QString& name : names) {
      SCOPED_TRACE(name.toStdString());
      auto* w = findByName<QWidget>(name, top);
      ASSERT_TRUE(w);
      if (!w->isVisible()) continue;
      ASSERT_TRUE(tabTo(w)) << "focus on "
                            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                                            : "nothing");
      qtPump(20ms);
      const QImage with = w->grab().toImage();
      saveShot(top, shotPrefix + name.toStdString());
      QTest::keyClick(w, Qt::Key_Tab);
      ASSERT_FALSE(w->hasFocus());
      qtPump(20ms);
      const QImage without = w->grab().toImage();
      EXPECT_GE(differingPixels(without, with), w->width()) << "no visible focus mark";
    }
  };
  check(screen,
        {"loginBtn", "facebookLoginBtn", "googleLoginBtn", "weiboButton", "weixinButton", "signUpButtonKova",
         "signUpButtonTamo"},
        "signin_focus_");

  QPointer<SignUpController> signUp = openSignUpByKeyboard(screen);
  ASSERT_TRUE(signUp);
  ASSERT_TRUE(qtWaitUntil([&] { return signUp->isAncestorOf(QApplication::focusWidget()); }));
  check(signUp, {"signUpBtn", "signInBtn", "avatarImg"}, "signup_focus_");
}

// A round of Tab stops on each control a person sees, in the order shown,
// and on nothing else: not on the area the card scrolls in, where the
// keyboard would sit with nothing to show for it.
TEST_F(LoginFocusTest, TabGoesRoundTheControlsAndStopsNowhereElse) {
  // The names of the controls that show, in order, the first one last (where the round ends).
  auto shown = [](QWidget* top, const QStringList& names) {
    std::vector<std::string> out;
    for (const QString& name : names)
      if (auto* w = findByName<QWidget>(name, top); w && w->isVisible()) out.push_back(name.toStdString());
    if (!out.empty()) std::rotate(out.begin(), out.begin() + 1, out.end());
    return out;
  };
  auto expectRound = [](const std::vector<std::string>& expected) {
    const auto stops = tabRound();
    for (const auto& stop : stops) EXPECT_EQ(notAControl(stop), "");
    EXPECT_EQ(namesOf(stops), expected);
  };

  NLStore::setObject(std::nullopt, std::string(KTAccount::kLastEmailKey));
  delegate->switchToLoginController();
  showActive();
  SignInController* screen = delegate->signIn();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(qtWaitUntil([&] { return QApplication::focusWidget() == email(); }, 5s));
  {
    SCOPED_TRACE("sign-in");
    expectRound(shown(screen, {"emailTfd", "passdTfd", "loginBtn", "facebookLoginBtn", "googleLoginBtn", "weiboButton",
                               "weixinButton", "tencentButton", "signUpButtonKova", "signUpButtonTamo"}));
  }
  saveShot(window.get(), "signin_tab_round_back_at_email");

  // The sign-up window, opened from its link by the keyboard.
  QPointer<SignUpController> signUp = openSignUpByKeyboard(screen);
  ASSERT_TRUE(signUp);
  ASSERT_TRUE(qtWaitUntil([&] { return QApplication::focusWidget() == findByName<QWidget>("userNameLbl", signUp); }));
  {
    SCOPED_TRACE("sign-up");
    expectRound(shown(signUp, {"userNameLbl", "emailLbl", "passwordLbl", "fullNameLbl", "biographyLbl", "signUpBtn",
                               "signInBtn", "avatarImg"}));
  }
  saveShot(signUp, "signup_tab_round_back_at_user_name");
}

}  // namespace
}  // namespace kv::test
