// The text, colour, segue and image-name tables.
#include "app/I18N.h"

#include <QCoreApplication>
#include <QTranslator>
#include <gtest/gtest.h>

#include "app/Config.h"
#include "app/EditionFile.h"

namespace {

// Translates one key; everything else stays untranslated.
class OneTextTranslator : public QTranslator {
 public:
  // Stands in for a loaded message file by answering a single key, so the tests can switch one
  // text to another language without any translation file on disk.
  OneTextTranslator(const char* key, const char* text) : key_(key), text_(text) {}
  // Holds no loaded file, so it reports itself non-empty explicitly, leaving Qt to treat it as a
  // translator that has texts to offer.
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char*, int) const override {
    // Answers only when the context is "Localizable" and the source matches the key exactly; the
    // disambiguation and plural count are ignored.
    if (QByteArray(context) == "Localizable" && QByteArray(source) == key_) return QString::fromUtf8(text_);
    // An empty string means no translation here, so Qt falls back to the source text, which is the
    // English key.
    return {};
  }

 private:
  QByteArray key_;
  // Kept as a raw pointer, so the text passed in must outlive the translator; the tests pass
  // string literals.
  const char* text_;
};

// Builds the named edition's Config and runs setup with a default EditionFile before handing it
// back, so the tables read from it are filled.
std::unique_ptr<Config> edition(const char* name) {
  auto c = Config::makeEdition(name);
  c->setup(EditionFile());
  return c;
}

TEST(TablesTest, TextsFallBackToTheirEnglishKeysAndAreLookedUpOnce) {
  // A translation installed after the first use changes nothing: the table is made once.
  const I18N* texts = I18N::shared();
  OneTextTranslator late("Login failed!", "Anmeldung fehlgeschlagen");
  QCoreApplication::installTranslator(&late);
  EXPECT_EQ(I18N::shared(), texts);
  EXPECT_EQ(texts->loginFailed(), "Login failed!");
  EXPECT_EQ(texts->signUpFailed(), "Sign up failed!");
  EXPECT_EQ(texts->version(), "Version: ");
  EXPECT_EQ(texts->loginCanceled(), "Login canceled .");
  EXPECT_EQ(texts->noBlanks(), "No blanks expacted");
  EXPECT_EQ(texts->sureToLogOut(), "Are you sure want log out?");
  EXPECT_EQ(texts->delete_(), "Delete");
  // Both keys are expected to resolve to the same text.
  EXPECT_EQ(texts->videos(), texts->upcaseVideos());

  // A table made while the translation is installed shows it; other keys stay English.
  I18N fresh;
  EXPECT_EQ(fresh.loginFailed(), "Anmeldung fehlgeschlagen");
  // localizedString looks the key up on each call, so it follows whichever translators are
  // installed at that moment.
  EXPECT_EQ(localizedString("Login failed!"), "Anmeldung fehlgeschlagen");
  EXPECT_EQ(fresh.networkErr(), "Please check your network .");
  // The translator lives on the stack, so it must be removed before the test ends; later lookups
  // then return English again.
  QCoreApplication::removeTranslator(&late);
  EXPECT_EQ(localizedString("Login failed!"), "Login failed!");
}

TEST(TablesTest, ColoursByEdition) {
  struct Case {
    const char* field;
    QColor tamo, kova;
  };
  const I18C tamo(*edition("TamoRecorder"));
  const I18C kova(*edition("KovaRecorder"));
  // Maps a field name to its accessor; an unknown name yields an invalid QColor, which would fail
  // the comparison.
  auto get = [](const I18C& t, const std::string& f) -> QColor {
    if (f == "kColorMsgBblImg") return t.kColorMsgBblImg();
    if (f == "kColorPageCtrlNormal") return t.kColorPageCtrlNormal();
    if (f == "kColorPageCtrlSelected") return t.kColorPageCtrlSelected();
    if (f == "kColorRefreshCtrlTint") return t.kColorRefreshCtrlTint();
    if (f == "kColorBtn") return t.kColorBtn();
    if (f == "kColorBarTint") return t.kColorBarTint();
    if (f == "kColorGray") return t.kColorGray();
    if (f == "kColorLightGray") return t.kColorLightGray();
    if (f == "kColorClear") return t.kColorClear();
    if (f == "kColorWhite9Alpha8") return t.kColorWhite9Alpha8();
    if (f == "kColorSignInBtn") return t.kColorSignInBtn();
    if (f == "chatBackground") return t.chatBackground();
    if (f == "inputBar") return t.inputBar();
    return {};
  };
  const Case cases[] = {
      {"kColorMsgBblImg", QColor(237, 70, 126, 160), QColor(237, 70, 126, 160)},
      {"kColorPageCtrlNormal", QColor(119, 32, 195), QColor(237, 70, 126)},
      {"kColorPageCtrlSelected", QColor(104, 10, 126), QColor(247, 26, 103)},
      {"kColorRefreshCtrlTint", QColor(156, 84, 220, 255), QColor(237, 70, 126, 255)},
      {"kColorBtn", QColor(119, 32, 195), QColor(164, 201, 62)},
      {"kColorBarTint", QColor(104, 10, 126), QColor(246, 5, 98)},
      {"kColorGray", QColor(128, 128, 128), QColor(128, 128, 128)},
      {"kColorLightGray", QColor(170, 170, 170), QColor(170, 170, 170)},
      {"kColorClear", QColor(0, 0, 0, 0), QColor(0, 0, 0, 0)},
      {"kColorWhite9Alpha8", QColor(230, 230, 230, 204), QColor(230, 230, 230, 204)},
      {"kColorSignInBtn", QColor(254, 113, 103), QColor(254, 113, 103)},
      {"chatBackground", QColor(67, 69, 71), QColor(67, 69, 71)},
      {"inputBar", QColor(78, 81, 82), QColor(78, 81, 82)},
  };
  for (const auto& c : cases) {
    // Comparing rgba() includes alpha, so (237, 70, 126, 160) and (237, 70, 126) count as
    // different; on failure the actual value is printed as #AARRGGBB.
    EXPECT_EQ(get(tamo, c.field).rgba(), c.tamo.rgba())
        << c.field << " " << get(tamo, c.field).name(QColor::HexArgb).toStdString();
    EXPECT_EQ(get(kova, c.field).rgba(), c.kova.rgba())
        << c.field << " " << get(kova, c.field).name(QColor::HexArgb).toStdString();
  }
  // The shared table is expected to hold the TamoRecorder kColorBtn value, (119, 32, 195), in this
  // build.
  EXPECT_EQ(I18C::shared()->kColorBtn().rgba(), QColor(119, 32, 195).rgba()) << "this build is the second brand";
  // Empty input, five or seven digits and non-hex letters must all give an invalid colour rather
  // than black.
  for (const char* bad : {"", "#12345", "zzzzzz", "1234567"}) EXPECT_FALSE(I18C::colorFromHex(bad).isValid()) << bad;
}

TEST(TablesTest, SeguesAndImageNamesByEdition) {
  EXPECT_EQ(I18S::shared()->KSegueHomeToUsrProfile(), "segueid_home_2_user_profile");
  EXPECT_EQ(I18S::shared()->KSegueLoginToSignUp(), "segueid_login_2_sign_up");

  const I18I tamo(*edition("TamoViewer"));
  const I18I kova(*edition("KovaViewer"));
  EXPECT_EQ(tamo.KImageUnfollowImage(), "tv_unfollow_tamo_flag");
  EXPECT_EQ(tamo.KImageNoresultsImage(), "tv_no_results");
  EXPECT_EQ(tamo.KImageNoPersonalVideos(), "tv_no_profile_videos");
  EXPECT_EQ(tamo.KImageNoFollowings(), "tv_no_following");
  EXPECT_EQ(kova.KImageUnfollowImage(), "tv_unfollow_kova_flag");
  // Kova editions leave some image names empty instead of reusing the Tamo names.
  EXPECT_EQ(kova.KImageNoresultsImage(), "");
  EXPECT_EQ(kova.KImageNoFollowers(), "");
  EXPECT_EQ(kova.KImagePlaybackStarttImage(), "tv_playback_start");
  // The shared image table is expected to match the TamoViewer edition in this build.
  EXPECT_EQ(I18I::shared()->KImageUnfollowImage(), "tv_unfollow_tamo_flag");
}

}  // namespace
