// The application's user-interface vocabulary: texts (I18N), colours
// (I18C), segue identifiers (I18S) and image names (I18I). Each table is
// made once, on first use (thread-safe), and only read afterwards.
//
// Texts are looked up in the localisation table with the English text as
// the key; with no translation installed the key itself is the text. The
// table is read when I18N is first used, so a translator must be installed
// before that.
#pragma once

#include <string>

#include <QColor>
#include <QString>

class Config;

// The localisation table's text for an English key (the key itself when
// there is no translation). Screens use it for every text they look up.
// The table's English entries replace only the keys whose wording names
// phone features this desktop does not have.
QString localizedString(const char* key);

// The key of the capture hint's message (its trailing blanks included).
inline constexpr const char* kCaptureHintMessageKey =
    "To record most games, turn on AssistiveTouch in iOS Settings > General > Accessibility > AssistiveTouch."
    "               ";

// Fields with their keys, in declaration order. "delete" is a C++ keyword:
// that field is delete_().
// clang-format off
#define KV_I18N_TEXTS(X)                                                                 \
  X(me, "Me")                                                                            \
  X(videos, "VIDEOS")                                                                    \
  X(followers, "FOLLOWERS")                                                              \
  X(followering, "FOLLOWING")                                                            \
  X(sureToLogOut, "Are you sure want log out?")                                          \
  X(logOut, "Log Out")                                                                   \
  X(cancel, "Cancel")                                                                    \
  X(edit, "Edit")                                                                        \
  X(set, "Set")                                                                          \
  X(headImage, "Head Image")                                                             \
  X(userName, "User Name")                                                               \
  X(fullName, "Full Name")                                                               \
  X(biography, "Biography")                                                              \
  X(password, "Password")                                                                \
  X(userCenter, "User Center")                                                           \
  X(save, "Save")                                                                        \
  X(inputUsrName, "Please input your user name here")                                    \
  X(inputFullName, "Please input your full name here")                                   \
  X(inputPassdAgain, "Invalid password. Please enter again.")                            \
  X(ok, "OK")                                                                            \
  X(inputPassd, "Please enter current password")                                         \
  X(confirm, "Confirm")                                                                  \
  X(eightCharactors, "At least eight characters .")                                      \
  X(passdNotMatch, "Password do not match .")                                            \
  X(modifySuccess, "Modify Successfully")                                                \
  X(passdModifySuccessMsg, "Your password modified successfully .")                      \
  X(modifyFailed, "Modify Failed")                                                       \
  X(modifyFailedMsg, "Modify failed, please check your network")                         \
  X(loading, "Loading...")                                                               \
  X(live, "LIVE")                                                                        \
  X(home, "Home")                                                                        \
  X(games, "Games")                                                                      \
  X(upcasePlayers, "PLAYERS")                                                            \
  X(upcaseGames, "GAMES")                                                                \
  X(upcaseVideos, "VIDEOS")                                                              \
  X(firstUpcaseVideos, "Videos")                                                         \
  X(firstUpcaseFollowers, "Followers")                                                   \
  X(firstUpcaseFollowing, "Following")                                                   \
  X(firstUpcaseFollow, "Follow")                                                         \
  X(modifyUserNameSuccessMsg, "Your user name has been modified successfully .")         \
  X(modifyUserNameFailedMsg, "Your user name has been modified failed .")                \
  X(modifyDisplayNameSuccessMsg, "Your display name has been modified successfully .")   \
  X(modifyDisplayNameFailedMsg, "Your display name has been modified failed .")          \
  X(usrNameNotNil, "User name can not be nil")                                           \
  X(noBlanks, "No blanks expacted")                                                      \
  X(modifyBiographySuccessMsg, "Your biography has been modified successfully .")        \
  X(modifyBiographyFailedMsg, "Your biography has been modified failed .")               \
  X(loginFailed, "Login failed!")                                                        \
  X(signUpFailed, "Sign up failed!")                                                     \
  X(followed, "Followed")                                                                \
  X(times, "times")                                                                      \
  X(version, "Version: ")                                                                \
  X(installWechat, "Please install Wechat first .")                                      \
  X(loginCanceled, "Login canceled .")                                                   \
  X(networkErr, "Please check your network .")                                           \
  X(isInstallWeibo, "Please install Weibo first .")                                      \
  X(isInstallQQ, "Please install QQ first .")                                            \
  X(noUsers, "No such users")                                                            \
  X(noGames, "No such games")                                                            \
  X(noVideos, "No such videos")                                                          \
  X(noProfileVideos, "No Videos")                                                        \
  X(noFollowers, "No followers")                                                         \
  X(noFollowing, "No following")                                                         \
  X(play, "Play")                                                                        \
  X(delete_, "Delete")
// clang-format on

// The user-interface texts, looked up once.
class I18N {
 public:
  static const I18N* shared();
  // A fresh lookup of every text (the shared table is one of these).
  I18N();

#define KV_I18N_GETTER(name, key) \
  const QString& name() const { return name##_; }
  KV_I18N_TEXTS(KV_I18N_GETTER)
#undef KV_I18N_GETTER

 private:
#define KV_I18N_FIELD(name, key) QString name##_;
  KV_I18N_TEXTS(KV_I18N_FIELD)
#undef KV_I18N_FIELD
};

// The interface colours; five depend on the edition's brand (isKova).
class I18C {
 public:
  static const I18C* shared();  // for Config::def()
  explicit I18C(const Config& config);

  // A colour from "RRGGBB" or "AARRGGBB" hex text, a leading "#" ignored;
  // an invalid colour for any other text.
  static QColor colorFromHex(const QString& hex);

// clang-format off
#define KV_I18C_COLOURS(X)                                                                          \
  X(kColorMsgBblImg) X(kColorPageCtrlNormal) X(kColorPageCtrlSelected) X(kColorRefreshCtrlTint)    \
  X(kColorBtn) X(kColorBarTint) X(kColorWhite) X(kColorWhite0Alpha8) X(kColorClear) X(kColorGray)  \
  X(kColorBlack) X(kColorWhiteAlpha35) X(kColorBlue) X(kColorRed) X(kColorLightGray)               \
  X(kColorWhiteAlpha) X(kColorWhite1Alpha05) X(kColorWhiteAlpha0) X(kColorWhite9Alpha8)             \
  X(kColorWhite0Alpha0) X(kColorWhite0Alpha4) X(kColorWhite0Alpha9) X(kColorSignInBtn)             \
  X(chatBackground) X(inputBar)
// clang-format on
#define KV_I18C_GETTER(name) \
  const QColor& name() const { return name##_; }
  KV_I18C_COLOURS(KV_I18C_GETTER)
#undef KV_I18C_GETTER

 private:
#define KV_I18C_FIELD(name) QColor name##_;
  KV_I18C_COLOURS(KV_I18C_FIELD)
#undef KV_I18C_FIELD
#undef KV_I18C_COLOURS
};

// Segue identifiers.
class I18S {
 public:
  static const I18S* shared();
  const std::string& KSegueHomeToUsrProfile() const { return home2Profile_; }
  const std::string& KSegueLoginToSignUp() const { return login2SignUp_; }

 private:
  std::string home2Profile_ = "segueid_home_2_user_profile";
  std::string login2SignUp_ = "segueid_login_2_sign_up";
};

// Image names (resources ":/images/<name>.png"); five depend on isKova.
class I18I {
 public:
  static const I18I* shared();  // for Config::def()
  explicit I18I(const Config& config);

// clang-format off
#define KV_I18I_NAMES(X)                                                                         \
  X(KImageProfileLogoImage) X(KImageGameLogoImage) X(KImageCastThumbImage)                      \
  X(KImageProfileBackgroundImage) X(KImagePlaybackStarttImage) X(KImagePlaybackPauseImage)      \
  X(KImageFollowImage) X(KImageProfileLogo) X(KImageNoresultsImage) X(KImageUnfollowImage)      \
  X(KImageNoPersonalVideos) X(KImageNoFollowers) X(KImageNoFollowings)
// clang-format on
#define KV_I18I_GETTER(name) \
  const std::string& name() const { return name##_; }
  KV_I18I_NAMES(KV_I18I_GETTER)
#undef KV_I18I_GETTER

 private:
#define KV_I18I_FIELD(name) std::string name##_;
  KV_I18I_NAMES(KV_I18I_FIELD)
#undef KV_I18I_FIELD
#undef KV_I18I_NAMES
};
