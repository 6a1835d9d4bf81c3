/*
 * Builds the interface's read-only tables: texts through the localisation lookup, colours and
 * image names chosen by the edition's brand, and fixed segue identifiers. Each shared() makes its
 * table once on first call through a function-local static. I18C and I18I read Config::def() at
 * that moment and copy the values, so later configuration changes do not reach them.
 */
#include "app/I18N.h"

#include <cstring>

#include "app/Config.h"
#include "platform/qt/Localized.h"

namespace {
// Puts one level on red, green and blue; the level and alpha are fractions from 0 to 1.
QColor grey(double level, double alpha) { return QColor::fromRgbF(level, level, level, alpha); }
}  // namespace

// The lookup returns the key itself when it has no translation, so equality with the key means
// untranslated; strcmp compares contents, so any copy of the hint's text matches.
QString localizedString(const char* key) {
  QString text = kv::qt::localizedText(key);
  // Untranslated: the English entry when the key's own wording does not fit here.
  if (std::strcmp(key, kCaptureHintMessageKey) == 0 && text == QString::fromUtf8(key))
    return QStringLiteral("To record most games, play them in a window or in borderless full-screen mode.");
  return text;
}

I18N::I18N() {
// For each pair in KV_I18N_TEXTS this assigns the field, e.g. delete_ = localizedString("Delete").
#define KV_I18N_LOOKUP(name, key) name##_ = localizedString(key);
  KV_I18N_TEXTS(KV_I18N_LOOKUP)
#undef KV_I18N_LOOKUP
}

const I18N* I18N::shared() {
  static const I18N* table = new I18N();  // lives as long as the process
  return table;
}

// Example: "#80112233" gives v = 0x80112233, so alpha 128, red 17, green 34, blue 51; "112233"
// gets alpha 255; a length of 7 or a non-hex digit gives an invalid QColor.
QColor I18C::colorFromHex(const QString& text) {
  QString hex = text.startsWith('#') ? text.mid(1) : text;
  if (hex.size() != 6 && hex.size() != 8) return {};
  bool ok = false;
  uint v = hex.toUInt(&ok, 16);
  if (!ok) return {};
  int alpha = hex.size() == 8 ? int((v >> 24) & 0xff) : 255;
  return QColor(int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff), alpha);
}

I18C::I18C(const Config& config) {
  // The first argument is the tamo colour, the second the kova one; both go through colorFromHex,
  // so "#" and the alpha form are allowed.
  auto byBrand = [&](const char* tamo, const char* kova) { return colorFromHex(config.isKova() ? kova : tamo); };
  kColorMsgBblImg_ = colorFromHex("a0ed467e");
  kColorPageCtrlNormal_ = byBrand("7720c3", "ed467e");
  kColorPageCtrlSelected_ = byBrand("680a7e", "f71a67");
  kColorRefreshCtrlTint_ = byBrand("#FF9c54dc", "ffed467e");
  kColorBtn_ = byBrand("7720c3", "a4c93e");
  kColorBarTint_ = byBrand("680a7e", "#f60562");
  // The platform's named colours, as it defines them (not Qt's own greys).
  kColorWhite_ = grey(1, 1);
  kColorWhite0Alpha8_ = grey(0, 0.8);
  kColorClear_ = grey(0, 0);
  kColorGray_ = grey(0.5, 1);
  kColorBlack_ = grey(0, 1);
  kColorWhiteAlpha35_ = grey(1, 0.35);
  kColorBlue_ = QColor::fromRgbF(0, 0, 1, 1);
  kColorRed_ = QColor::fromRgbF(1, 0, 0, 1);
  kColorLightGray_ = grey(2.0 / 3.0, 1);
  kColorWhiteAlpha_ = grey(1, 1);
  kColorWhite1Alpha05_ = grey(1, 0.05);
  kColorWhiteAlpha0_ = grey(1, 0);
  kColorWhite9Alpha8_ = grey(0.9, 0.8);
  kColorWhite0Alpha0_ = grey(0, 0);
  kColorWhite0Alpha4_ = grey(0, 0.4);
  kColorWhite0Alpha9_ = grey(0, 0.9);
  kColorSignInBtn_ = QColor::fromRgbF(0.996078431372549, 0.44313725490196076, 0.403921568627451, 1);
  chatBackground_ = colorFromHex("#434547");
  inputBar_ = colorFromHex("#4e5152");
}

const I18C* I18C::shared() {
  static const I18C* table = new I18C(*Config::def());
  return table;
}

// Its identifiers are default member values, so it needs no Config, unlike I18C and I18I.
const I18S* I18S::shared() {
  static const I18S* table = new I18S();
  return table;
}

I18I::I18I(const Config& config) {
  // For the kova edition four of the image names are left empty.
  const bool kova = config.isKova();
  KImageProfileLogoImage_ = "tv_profile_logo";
  KImageGameLogoImage_ = "tv_game_logo";
  KImageCastThumbImage_ = "tv_cast_thumb_def";
  KImageProfileBackgroundImage_ = "tv_profile_background";
  KImagePlaybackStarttImage_ = "tv_playback_start";
  KImagePlaybackPauseImage_ = "tv_playback_pause";
  KImageFollowImage_ = "tv_follow_flag";
  KImageProfileLogo_ = "tv_profile_logo";
  KImageNoresultsImage_ = kova ? "" : "tv_no_results";
  KImageUnfollowImage_ = kova ? "tv_unfollow_kova_flag" : "tv_unfollow_tamo_flag";
  KImageNoPersonalVideos_ = kova ? "" : "tv_no_profile_videos";
  KImageNoFollowers_ = kova ? "" : "tv_no_followers";
  KImageNoFollowings_ = kova ? "" : "tv_no_following";
}

const I18I* I18I::shared() {
  static const I18I* table = new I18I(*Config::def());
  return table;
}
