// The sign-up screen against the stand-in service: which forms are sent,
// the avatar through the picker path and the cropper, the stored avatar
// default, failure and retry.
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "NLUtility/Store/NLStore.h"
#include "NLUtility/ui/NLImageHelper.h"
#include "app/LSLogin/SignUpController.h"
#include "tests/app/LoginFixture.h"

using kv::test::findByName;
using kv::test::qtPump;
using kv::test::qtWaitUntil;

namespace {

// Fixture that builds the sign-up screen directly, not through the sign-in screen, and finds its
// fields by object name.
class SignUpTest : public kv::test::LoginTest {
 protected:
  SignUpController* makeScreen() {
    auto* screen = new SignUpController;
    // Hooks the fixture's recorder into signUpsuccessBlock so successes_ counts each sign-up the
    // screen reports.
    screen->signUpsuccessBlock = recordSuccess();
    screen->show();
    return screen;
  }
  // fill sets all five fields every time, so the optional ones default to empty and no text
  // carries over from a case.
  void fill(SignUpController* s, const QString& user, const QString& email, const QString& password,
            const QString& fullName = "", const QString& bio = "") {
    findByName<QLineEdit>("userNameLbl", s)->setText(user);
    findByName<QLineEdit>("emailLbl", s)->setText(email);
    findByName<QLineEdit>("passwordLbl", s)->setText(password);
    findByName<QLineEdit>("fullNameLbl", s)->setText(fullName);
    findByName<QLineEdit>("biographyLbl", s)->setText(bio);
  }
  void submit(SignUpController* s) { QTest::mouseClick(findByName<QPushButton>("signUpBtn", s), Qt::LeftButton); }
  bool finished(SignUpController* s, int requestsBefore) {
    // Needs both a new POST /account and no indicator; requestsBefore is the count taken before
    // the submit.
    return qtWaitUntil([&] { return served("POST /account") > requestsBefore && indicators(s) == 0; });
  }
  // A picture file of w x h: left half red, right half blue.
  QString pictureFile(int w, int h, const char* name = "pick.png") {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.fillRect(0, 0, w / 2, h, Qt::red);
    // w - w / 2 covers odd widths: w = 5 gives 2 red and 3 blue columns.
    p.fillRect(w / 2, 0, w - w / 2, h, Qt::blue);
    p.end();
    const QString path = QString::fromStdString((root().path() / name).string());
    // EXPECT rather than ASSERT because an ASSERT cannot stop a helper that returns a value.
    EXPECT_TRUE(img.save(path));
    return path;
  }
  // Picks the file and answers the cropper (true: Choose, false: Cancel).
  void pickAndCrop(SignUpController* s, const QString& path, bool accept) {
    // Hands the path to the screen as if it had been picked, which should open the cropper.
    s->imagePickerController(path);
    ASSERT_TRUE(s->cropper());
    ASSERT_TRUE(qtWaitUntil([&] { return s->cropper() && s->cropper()->isVisible(); }));
    QTest::mouseClick(findByName<QPushButton>(accept ? "cropDoneBtn" : "cropCancelBtn", s->cropper()), Qt::LeftButton);
    // The cropper counts as closed once it is either gone or hidden.
    ASSERT_TRUE(qtWaitUntil([&] { return !s->cropper() || !s->cropper()->isVisible(); }));
  }
  static std::optional<nlohmann::json> storedAvatar() {
    // nullopt when nothing is stored under kAvatarKey.
    return NLStore::objectForKey(std::string(KTAccount::kAvatarKey));
  }
};

TEST_F(SignUpTest, OnlyAnEmptyRequiredFieldStopsASignUp) {
  struct Case {
    const char* what;
    QString user, email, password;
    bool sent;
  } cases[] = {
      {"no user name", "", "erin@example.com", "pw", false},
      {"no e-mail", "erin", "", "pw", false},
      {"no password", "erin", "erin@example.com", "", false},
      // Blanks are text: sent as typed (the service then refuses the e-mail).
      {"single blanks", " ", " ", " ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = served("POST /account");
    SignUpController* screen = makeScreen();
    fill(screen, c.user, c.email, c.password);
    submit(screen);
    // A sent form waits for the answer; these blank values are refused, so the failure text shows.
    if (c.sent) {
      ASSERT_TRUE(finished(screen, before));
      EXPECT_EQ(overlayText(screen), "Sign up failed!");
    } else {
      // A form that is not sent shows neither an indicator nor any text.
      EXPECT_EQ(indicators(screen), 0);
      qtPump(std::chrono::milliseconds(100));
      EXPECT_EQ(overlayText(screen), "");
    }
    EXPECT_EQ(served("POST /account") - before, c.sent ? 1 : 0);
    EXPECT_EQ(successes_, 0);
    delete screen;
  }
}

TEST_F(SignUpTest, ASignUpSendsTheFormAsTypedAndCallsTheBlockOnce) {
  SignUpController* screen = makeScreen();
  EXPECT_EQ(findByName<QLineEdit>("passwordLbl", screen)->echoMode(), QLineEdit::Password);
  // The blank inside the password and those around the biography are expected back unchanged in
  // the stored account.
  fill(screen, "erin", "erin@example.com", "pw 1", "Erin Example", " bio ");
  submit(screen);
  ASSERT_TRUE(qtWaitUntil([&] { return successes_ == 1; }));
  qtPump(std::chrono::milliseconds(100));
  EXPECT_EQ(successes_, 1);
  EXPECT_EQ(indicators(screen), 0);
  auto stored = service_->state().accountByUsername("erin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->email, "erin@example.com");
  EXPECT_EQ(stored->displayName, "Erin Example");
  EXPECT_EQ(stored->biography, " bio ");
  ASSERT_TRUE(account_);
  // The account handed to the success block carries the id the service stored.
  EXPECT_EQ(account_->id().value_or(""), stored->id);
}

TEST_F(SignUpTest, TheAvatarIsSentAndStoredOnlyWhenACropWasAccepted) {
  // The wide picture is not square, so a centre crop still keeps both the red and the blue half.
  const QString wide = pictureFile(300, 200, "wide.png");
  const QString square = pictureFile(64, 64, "square.png");
  struct Case {
    const char* what;
    // Picks in order: file and whether the crop is accepted.
    std::vector<std::pair<QString, bool>> picks;
    bool sent;
  } cases[] = {
      {"no avatar chosen", {}, false},
      {"crop accepted", {{wide, true}}, true},
      {"picked, crop cancelled", {{wide, false}}, false},
      {"accepted, then a later crop cancelled", {{square, true}, {wide, false}}, true},
  };
  // n gives each case its own user name and e-mail, since the service keeps the accounts of
  // earlier cases.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An avatar of an earlier sign-up, which this one replaces or removes.
    NLStore::setObject(nlohmann::json("earlier"), std::string(KTAccount::kAvatarKey));
    SignUpController* screen = makeScreen();
    // A later cancelled crop must not undo an accepted one; the last case checks that the square
    // avatar is still sent.
    for (const auto& [file, accept] : c.picks) pickAndCrop(screen, file, accept);
    const std::string user = "avatar" + std::to_string(++n);
    fill(screen, QString::fromStdString(user), QString::fromStdString(user + "@example.com"), "pw");
    // Baseline so the wait below needs a new success from this case's submit.
    const int before = successes_;
    submit(screen);
    ASSERT_TRUE(qtWaitUntil([&] { return successes_ > before; }));
    auto stored = service_->state().accountByUsername(user);
    ASSERT_TRUE(stored);
    if (!c.sent) {
      // Without an accepted crop nothing is sent, and the "earlier" value is removed from the
      // store rather than kept.
      EXPECT_TRUE(stored->avatarBase64.empty());
      EXPECT_FALSE(storedAvatar().has_value());
    } else {
      ASSERT_FALSE(stored->avatarBase64.empty());
      // The sent base64 carries no line breaks.
      EXPECT_EQ(stored->avatarBase64.find_first_of("\r\n"), std::string::npos);
      EXPECT_EQ(storedAvatar().value_or(nullptr), stored->avatarBase64);
      QImage avatar = NLImageHelper::decodeBase64ToImage(QString::fromStdString(stored->avatarBase64));
      // Every sent avatar is 256 by 256, whether it came from the 300 by 200 or the 64 by 64
      // picture.
      ASSERT_EQ(avatar.size(), QSize(256, 256));
      // Cut to a circle: the corners are transparent, the middle is not.
      EXPECT_EQ(qAlpha(avatar.pixel(0, 0)), 0);
      EXPECT_EQ(qAlpha(avatar.pixel(128, 128)), 255);
      // Cropped about the centre: both halves of the picture are there.
      EXPECT_EQ(avatar.pixel(64, 128), qRgb(255, 0, 0));
      EXPECT_EQ(avatar.pixel(192, 128), qRgb(0, 0, 255));
    }
    delete screen;
  }
}

TEST_F(SignUpTest, AFailedSignUpKeepsTheFormAndTheAvatarForTheRetry) {
  SignUpController* screen = makeScreen();
  pickAndCrop(screen, pictureFile(120, 90), true);
  // tag() is 1 after an accepted crop; the test of a file that is not a picture expects 0 without
  // one.
  ASSERT_EQ(screen->avatarImg()->tag(), 1);
  // The e-mail is taken: the service refuses.
  fill(screen, "frank", "alice@example.com", "pw");
  const int before = served("POST /account");
  submit(screen);
  ASSERT_TRUE(finished(screen, before));
  EXPECT_EQ(overlayText(screen), "Sign up failed!");
  EXPECT_EQ(successes_, 0);
  EXPECT_EQ(findByName<QLineEdit>("userNameLbl", screen)->text(), "frank");
  EXPECT_EQ(screen->avatarImg()->tag(), 1);
  // A failed sign-up stores no avatar.
  EXPECT_FALSE(storedAvatar().has_value());

  // Only the e-mail changes; the avatar kept from the failed try goes with the retry.
  findByName<QLineEdit>("emailLbl", screen)->setText("frank@example.com");
  submit(screen);
  ASSERT_TRUE(qtWaitUntil([&] { return successes_ == 1; }));
  auto stored = service_->state().accountByUsername("frank");
  ASSERT_TRUE(stored);
  EXPECT_EQ(NLImageHelper::decodeBase64ToImage(QString::fromStdString(stored->avatarBase64)).size(), QSize(256, 256));
  EXPECT_EQ(storedAvatar().value_or(nullptr), stored->avatarBase64);
}

TEST_F(SignUpTest, AFileThatIsNotAPictureChangesNothing) {
  SignUpController* screen = makeScreen();
  const auto path = root().path() / "notes.png";
  // Text written into a file named .png, so only the contents decide whether it is a picture.
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("not a picture", f);
  std::fclose(f);
  screen->imagePickerController(QString::fromStdString(path.string()));
  // No cropper opens, some error text shows and the avatar tag stays 0.
  EXPECT_FALSE(screen->cropper());
  EXPECT_FALSE(overlayText(screen).isEmpty());
  EXPECT_EQ(screen->avatarImg()->tag(), 0);
  // A file that does not exist opens no cropper either.
  screen->imagePickerController(QString::fromStdString((root().path() / "missing.png").string()));
  EXPECT_FALSE(screen->cropper());
}

TEST_F(SignUpTest, TheAvatarOpensAPickerOfReadablePicturesAndSignInCloses) {
  SignUpController* screen = makeScreen();
  QTest::mouseClick(screen->avatarImg(), Qt::LeftButton);
  // Clicking the avatar creates the picker, whose single filter must include png and jpg.
  ASSERT_TRUE(screen->picker());
  const QStringList filters = screen->picker()->nameFilters();
  ASSERT_EQ(filters.size(), 1);
  EXPECT_TRUE(filters.front().contains("*.png"));
  EXPECT_TRUE(filters.front().contains("*.jpg"));
  // Rejecting the picker picks nothing; the pump lets it close.
  screen->picker()->reject();
  qtPump(std::chrono::milliseconds(50));

  QTest::mouseClick(findByName<QPushButton>("signInBtn", screen), Qt::LeftButton);
  // The sign-in button hides the sign-up screen without running the success block.
  EXPECT_FALSE(screen->isVisible());
  EXPECT_EQ(successes_, 0);
}

TEST_F(SignUpTest, ScreenshotsOfTheSignUpScreenAndTheCropper) {
  SignUpController* screen = makeScreen();
  // A fixed size gives shots of the same dimensions on every run.
  screen->resize(440, 640);
  qtPump(std::chrono::milliseconds(50));
  EXPECT_FALSE(kv::test::saveShot(screen, "login_sign_up").empty());
  screen->imagePickerController(pictureFile(300, 200));
  ASSERT_TRUE(screen->cropper());
  ASSERT_TRUE(qtWaitUntil([&] { return screen->cropper()->isVisible(); }));
  qtPump(std::chrono::milliseconds(50));
  EXPECT_FALSE(kv::test::saveShot(screen->cropper(), "login_avatar_cropper").empty());
  // The crop is accepted before filling, so the last shot shows the avatar together with the form.
  QTest::mouseClick(findByName<QPushButton>("cropDoneBtn", screen->cropper()), Qt::LeftButton);
  fill(screen, "gina", "gina@example.com", "pw", "Gina", "Streams on Sundays");
  qtPump(std::chrono::milliseconds(100));
  EXPECT_FALSE(kv::test::saveShot(screen, "login_sign_up_filled").empty());
}

}  // namespace
