// The sign-in screen shown while no valid account is stored: e-mail and
// password, the edition's social sign-ins, the way to the sign-up screen and
// a version footer. Every sign-in ends in one call to the service client;
// on success the account goes to signInsuccessBlock.
//
// The application delegate creates the screen, sets signInsuccessBlock and
// shows it; it calls the class-level hooks itself (application() at launch,
// applicationDidBecomeActive() on activation) and hands incoming URLs to
// the screen it holds (application(url)).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/RESTful/Models/KTAccount.h"
#include "platform/foundation/Backends.h"
#include "platform/social/Provider.h"

#include "app/LSLogin/LoginButton.h"
#include "app/LSLogin/LoginStyle.h"
#include "app/LSLogin/SignUpController.h"

class QTimer;

class SignInController : public QWidget {
  Q_OBJECT

 public:
  // Opens the user's browser at url; false when it could not.
  using Browser = std::function<bool(const std::string& url)>;

  explicit SignInController(QWidget* parent = nullptr);
  ~SignInController() override;

  // Called with the signed-in account after every successful sign-in (and
  // sign-up started from this screen).
  std::function<void(const std::shared_ptr<KTAccount>&)> signInsuccessBlock;
  // The blocks of every service call of this screen: both hide the progress
  // indicators; success hands the account on, failure shows "Login failed!".
  KTAccountBlock successBlk;
  KTFailureBlock failureBlk;
  // The QQ provider as found when the screen was made (null: none).
  std::shared_ptr<kv::social::Provider> tenctAuth;

  // ---- Life-cycle hooks ----
  // Launch: installs the browser sign-in providers that the social settings
  // set up (readSocialSettings; a service that already has a provider keeps
  // it), registers the Weibo and WeChat providers with the edition's
  // application keys and lets the Facebook login check its session. True.
  static bool application();
  static void applicationDidBecomeActive();
  // An incoming URL, routed by its scheme (compared whole, case-sensitive)
  // in the order QQ, Weibo, WeChat, Facebook, Google+; true when that
  // provider took it, false for any other scheme.
  bool application(const QUrl& url, const std::optional<QString>& sourceApplication = std::nullopt,
                   const QVariant& annotation = {});
  // The same for a URL's text as received. QUrl folds a scheme to lower
  // case, so pass the text to keep a scheme in other capitals from matching.
  bool application(const QString& url, const std::optional<QString>& sourceApplication = std::nullopt,
                   const QVariant& annotation = {});

  // ---- Desktop providers ----
  // Installs a browser sign-in provider for each of "weibo", "wechat", "qq",
  // "google" and "facebook" that settings configure (an object of provider
  // settings by name, see kv::social::OAuthConfig::fromJson); a missing
  // client id is taken from the edition's key. Facebook's settings may also
  // name the Graph API's base address ("graph_base_url"). A provider without usable
  // settings is left out, so its flow reports it as unavailable. A null
  // browser opens URLs with the desktop's default browser. Answers the
  // names installed.
  static std::vector<std::string> installSocialProviders(const nlohmann::json& settings, Browser browser = nullptr);
  // The social settings: the file named by $KOVA_SOCIAL_FILE, else
  // "social.json" beside the edition file in use; an empty object when
  // there is none or it cannot be read.
  static nlohmann::json readSocialSettings();
  // How long a social sign-in may wait for the user in the browser before
  // it ends as not completed: "app.social-time-limit", 3 minutes unless a
  // test shortens it.
  static kv::foundation::Backends::Slot<std::chrono::milliseconds>& socialTimeLimitSlot();
  static std::chrono::milliseconds socialTimeLimit();

  bool shouldAutorotate() const;
  unsigned supportedInterfaceOrientations() const;

  // Shows the first brand's controls (isKova) or the second brand's.
  void kovaTamoWithIsKova(bool isKova);

  // ---- Actions ----
  // Signs in with the two fields; does nothing while either is blank.
  void loginAction();
  // Return key: from the e-mail field to the password field; on the
  // password field, sign in.
  void textFieldClickReturnKey(QLineEdit* field);
  // Opens the sign-up screen (window-modal) with this screen's success block.
  void signUpAction();
  void prepareForSegue(SignUpController* destination);
  SignUpController* signUpController() const;

  void facebookLoginAction();
  void googleLoginAction();
  void clickWeiboButton();
  void clickWeixinButton();
  void clickTencentButton();

  // ---- Provider answers ----
  void loginWithWeibo(const kv::social::AuthResult& response);
  void loginWithWechat(const kv::social::AuthResult& response);
  void tencentDidLogin(const kv::social::AuthResult& response);
  void tencentDidNotLogin(bool cancelled);
  void tencentDidNotNetWork();
  void finishedWithAuth(const kv::social::AuthResult& auth);

 private:
  void buildViews();
  void decorate();
  void hideIndicators();
  void showError(const QString& text);
  static std::shared_ptr<kv::social::Provider> provider(const char* name);
  // Lays an indicator with a Cancel button and starts the provider's
  // authorisation; answer gets the provider's result, or a cancelled one
  // when the user cancels or the time limit passes first.
  void beginSocialFlow(const std::shared_ptr<kv::social::Provider>& provider, kv::social::AuthRequest request,
                       std::function<void(const kv::social::AuthResult&)> answer);
  void endSocialFlow(uint64_t flow, const std::string& why);
  // The service call of a social sign-in under a fresh indicator.
  void signInWithSSO(const std::string& type, const std::string& token,
                     const std::optional<std::string>& extra = std::nullopt);

  QPointer<CoverImageView> bgImg_;
  QPointer<QWidget> carrier_;
  QPointer<QFrame> inputCarrier_;
  QPointer<QFrame> facebookBtnCarrier_;
  QPointer<QFrame> seperator1_, seperator2_;
  QPointer<QPushButton> loginBtn_;
  QPointer<QPushButton> facebookLoginBtn_;
  QPointer<LoginButton> googleLoginBtn_;
  QPointer<QLineEdit> emailTfd_;
  QPointer<QLineEdit> passdTfd_;
  QPointer<QLabel> footerLbl_;
  QPointer<LoginButton> weiboButton_, weixinButton_, tencentButton_;
  QPointer<QPushButton> signUpButtonKova_, signUpButtonTamo_;
  QPointer<SignUpController> signUp_;

  // The running social authorisation (0: none) and how it ends.
  uint64_t flow_ = 0;
  uint64_t flowSeq_ = 0;
  std::shared_ptr<kv::social::Provider> flowProvider_;
  std::function<void(const kv::social::AuthResult&)> flowAnswer_;
  QTimer* flowTimer_ = nullptr;
  // The e-mail sign-in being waited for (0: none); a Cancel ends the wait
  // and the answer that still comes for it is dropped.
  uint64_t emailSignIn_ = 0;
  uint64_t emailSignInSeq_ = 0;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};
