// The sign-in screen shown while no valid account is stored: e-mail and
// password, the edition's social sign-ins, the way to the sign-up screen and
// a version footer. Every sign-in ends in one call to the service client;
// on success the account goes to signInsuccessBlock.
//
// The screen is a view: the session (providers, URL routing, the e-mail
// sign-in and the social flows with their Cancel and time limit) lives in
// the KVSignInService it owns; the screen sends it the user's intents and
// draws the waits and problems it reports.
//
// The application delegate creates the screen, sets signInsuccessBlock and
// shows it; it calls the class-level hooks itself (application() at launch,
// applicationDidBecomeActive() on activation) and hands incoming URLs to
// the screen it holds (application(url)).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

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
#include "platform/social/Provider.h"

#include "app/LSLogin/LoginButton.h"
#include "app/LSLogin/LoginStyle.h"
#include "app/LSLogin/SignUpController.h"
#include "app/core/KVSignInService.h"

class SignInController : public QWidget {
  Q_OBJECT

 public:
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

  // ---- Life-cycle hooks (the sign-in service's, for the whole process) ----
  // Launch: installs the configured browser sign-in providers, registers
  // Weibo and WeChat with the edition's keys, lets Facebook check its
  // session. True.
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
  // Draws what the sign-in service asks for.
  void showWaiting(KVSignInService::Waiting waiting, std::function<void()> cancel);
  void showProblem(KVSignInService::Problem problem);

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

  // The session behind the screen: providers, flows, the e-mail sign-in.
  std::shared_ptr<KVSignInService> service_;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // Typing goes to the password when the e-mail is filled in, else to the
  // e-mail: so a password typed at once never lands in the e-mail field.
  void focusFieldToType();
};
