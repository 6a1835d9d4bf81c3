/*
 * Builds the sign-in screen in buildViews, then decorate wires it to a KVSignInService and fills
 * in stored values; the constructor keeps that order because decorate reads widgets that
 * buildViews makes. User actions call the service's sign-in methods. The service reports back
 * through the View callbacks, which show or hide a ProgressHUD, show an error overlay, or pass an
 * account through successBlk to signInsuccessBlock. Provider answers that arrive from outside are
 * forwarded to the service unchanged, and the static hooks forward to the service's class-level
 * functions.
 */
#include "app/LSLogin/SignInController.h"

#include <nlohmann/json.hpp>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "NLUtility/NLDeviceHelper.h"
#include "NLUtility/NLStringHelper.h"
#include "NLUtility/NLUtility.h"
#include "NLUtility/Store/NLStore.h"
#include "NLUtility/ui/NLViewHelper.h"
#include "app/Config.h"
#include "app/I18N.h"
#include "app/KovaLog.h"
#include "app/LSLogin/ErrorOverlay.h"
#include "app/LSLogin/LoginButton.h"
#include "app/LSLogin/LoginStyle.h"
#include "app/LSLogin/SignUpController.h"
#include "platform/qt/ProgressHUD.h"

using kv::qt::ProgressHUD;
using kv::social::AuthResult;

SignInController::SignInController(QWidget* parent) : QWidget(parent) {
  setObjectName("SignInController");
  setWindowTitle(localizedString("Sign In"));
  buildViews();
  decorate();
}

// The service goes with the screen: a flow still running is cancelled and
// no answer reaches a screen that is gone.
SignInController::~SignInController() { KovaLog::I("Deinit!", __func__, __FILE__, __LINE__); }

void SignInController::buildViews() {
  // Set on the screen itself, so the card, the fields and the LoginButton controls created below
  // all pick it up.
  setStyleSheet(loginStyleSheet());
  // Less than the card's height: on a short screen or at a large scale
  // factor (a 1920x1080 screen at scale 2 offers 960x540) the card scrolls
  // and the footer stays in sight below it.
  setMinimumSize(480, 300);

  // Made first and lowered so it is painted under the scroll area. It is in no layout, so
  // resizeEvent sets its geometry. The blur is computed once at 480x720 and CoverImageView scales
  // it to the window.
  bgImg_ = new CoverImageView(this);
  bgImg_->setObjectName("bgImg");
  bgImg_->setImage(blurredLoginBackground(QSize(480, 720), 20));
  bgImg_->lower();

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 12);
  outer->setSpacing(6);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("signInScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The keyboard belongs to the card's controls (Tab scrolls each into
  // view), not to the area around them, where it would sit unseen.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->viewport()->setAutoFillBackground(false);  // the background picture shows through
  // setWidget reparents content into the scroll area; the sheet makes it transparent, so the
  // blurred picture shows through.
  auto* content = new QWidget;
  content->setObjectName("signInContent");
  scroll->setWidget(content);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 12);
  // This stretch and the one after the card centre the card vertically when the window is taller
  // than it.
  column->addStretch(1);

  carrier_ = new QWidget(content);
  carrier_->setObjectName("signInCard");
  carrier_->setAttribute(Qt::WA_StyledBackground);
  // 380 plus the 24-pixel side margins needs 428, within the 480 minimum width.
  carrier_->setFixedWidth(380);
  auto* card = new QVBoxLayout(carrier_);
  card->setContentsMargins(32, 28, 32, 24);
  card->setSpacing(12);

  auto* title = new QLabel(localizedString("Sign In"), carrier_);
  title->setObjectName("loginTitle");
  title->setAlignment(Qt::AlignHCenter);
  card->addWidget(title);
  auto* subtitle = new QLabel(localizedString("Broadcast and record your screen"), carrier_);
  subtitle->setObjectName("loginSubtitle");
  subtitle->setAlignment(Qt::AlignHCenter);
  card->addWidget(subtitle);
  card->addSpacing(6);

  inputCarrier_ = new QFrame(carrier_);
  inputCarrier_->setObjectName("inputCarrier");
  auto* fields = new QVBoxLayout(inputCarrier_);
  fields->setContentsMargins(0, 0, 0, 0);
  fields->setSpacing(0);
  emailTfd_ = new QLineEdit(inputCarrier_);
  emailTfd_->setObjectName("emailTfd");
  emailTfd_->setPlaceholderText(localizedString("E-mail"));
  seperator1_ = loginHairline(inputCarrier_, "seperator1");
  passdTfd_ = new QLineEdit(inputCarrier_);
  passdTfd_->setObjectName("passdTfd");
  passdTfd_->setPlaceholderText(I18N::shared()->password());
  passdTfd_->setEchoMode(QLineEdit::Password);
  fields->addWidget(emailTfd_);
  fields->addWidget(seperator1_);
  fields->addWidget(passdTfd_);
  card->addWidget(inputCarrier_);

  loginBtn_ = new QPushButton(localizedString("Sign In"), carrier_);
  loginBtn_->setObjectName("loginBtn");
  loginBtn_->setProperty("primary", true);
  loginBtn_->setCursor(Qt::PointingHandCursor);
  card->addWidget(loginBtn_);

  card->addSpacing(4);
  auto* orRow = new QHBoxLayout;
  orRow->setSpacing(10);
  seperator2_ = loginHairline(carrier_, "seperator2");
  auto* orLabel = new QLabel(localizedString("or"), carrier_);
  orLabel->setObjectName("orLabel");
  auto* orRight = loginHairline(carrier_, "orLine");
  // Stretch 1 on both hairlines splits the spare width equally, keeping "or" centred between them.
  orRow->addWidget(seperator2_, 1, Qt::AlignVCenter);
  orRow->addWidget(orLabel);
  orRow->addWidget(orRight, 1, Qt::AlignVCenter);
  card->addLayout(orRow);

  // The frame paints the brand colour, so the button's own background stays transparent and its
  // white focus border shows against the frame.
  facebookBtnCarrier_ = new QFrame(carrier_);
  facebookBtnCarrier_->setObjectName("facebookBtnCarrier");
  auto* fbLayout = new QHBoxLayout(facebookBtnCarrier_);
  fbLayout->setContentsMargins(0, 0, 0, 0);
  facebookLoginBtn_ = new QPushButton(localizedString("Continue with Facebook"), facebookBtnCarrier_);
  facebookLoginBtn_->setObjectName("facebookLoginBtn");
  facebookLoginBtn_->setCursor(Qt::PointingHandCursor);
  fbLayout->addWidget(facebookLoginBtn_);
  card->addWidget(facebookBtnCarrier_);

  googleLoginBtn_ =
      LoginButton::make(carrier_, "googleLoginBtn", QColor(66, 133, 244), "G", localizedString("Continue with Google"));
  card->addWidget(googleLoginBtn_);

  auto* socialRow = new QHBoxLayout;
  socialRow->setSpacing(10);
  weiboButton_ = LoginButton::make(carrier_, "weiboButton", QColor(230, 22, 45), "W", localizedString("Weibo"));
  weixinButton_ = LoginButton::make(carrier_, "weixinButton", QColor(9, 187, 7), "C", localizedString("WeChat"));
  tencentButton_ = LoginButton::make(carrier_, "tencentButton", QColor(18, 150, 219), "Q", localizedString("QQ"));
  socialRow->addWidget(weiboButton_);
  socialRow->addWidget(weixinButton_);
  socialRow->addWidget(tencentButton_);
  card->addLayout(socialRow);

  card->addSpacing(4);
  signUpButtonKova_ = new QPushButton(localizedString("New here? Sign up"), carrier_);
  signUpButtonKova_->setObjectName("signUpButtonKova");
  signUpButtonTamo_ = new QPushButton(localizedString("No account yet? Create one"), carrier_);
  signUpButtonTamo_->setObjectName("signUpButtonTamo");
  // Both sign-up links are built; kovaTamoWithIsKova later hides one of them.
  for (QPushButton* b : {signUpButtonKova_.data(), signUpButtonTamo_.data()}) {
    b->setProperty("link", true);
    b->setCursor(Qt::PointingHandCursor);
    card->addWidget(b, 0, Qt::AlignHCenter);
  }

  column->addWidget(carrier_, 0, Qt::AlignHCenter);
  column->addStretch(1);
  outer->addWidget(scroll, 1);

  footerLbl_ = new QLabel(this);
  footerLbl_->setObjectName("footerLbl");
  footerLbl_->setTextFormat(Qt::PlainText);
  footerLbl_->setAlignment(Qt::AlignHCenter);
  outer->addWidget(footerLbl_);

  setTabOrder(emailTfd_, passdTfd_);
  setTabOrder(passdTfd_, loginBtn_);

  // Every connection uses this as its context, so it is dropped when the screen is destroyed.
  connect(loginBtn_, &QPushButton::clicked, this, [this] { loginAction(); });
  connect(emailTfd_, &QLineEdit::returnPressed, this, [this] { textFieldClickReturnKey(emailTfd_); });
  connect(passdTfd_, &QLineEdit::returnPressed, this, [this] { textFieldClickReturnKey(passdTfd_); });
  connect(signUpButtonKova_, &QPushButton::clicked, this, [this] { signUpAction(); });
  connect(signUpButtonTamo_, &QPushButton::clicked, this, [this] { signUpAction(); });
  connect(facebookLoginBtn_, &QPushButton::clicked, this, [this] { facebookLoginAction(); });
  connect(googleLoginBtn_, &LoginButton::clicked, this, [this] { googleLoginAction(); });
  connect(weiboButton_, &LoginButton::clicked, this, [this] { clickWeiboButton(); });
  connect(weixinButton_, &LoginButton::clicked, this, [this] { clickWeixinButton(); });
  connect(tencentButton_, &LoginButton::clicked, this, [this] { clickTencentButton(); });
}

void SignInController::decorate() {
  // self is a QPointer: the blocks may run after the screen is destroyed and check it before
  // touching any member.
  QPointer<SignInController> self(this);
  successBlk = [self](const std::shared_ptr<KTAccount>& account) {
    if (!self) return;
    self->hideIndicators();
    if (self->signInsuccessBlock) self->signInsuccessBlock(account);
  };
  // The error itself is ignored; every failure shows the same login-failed text.
  failureBlk = [self](const std::optional<KTError>&) {
    if (!self) return;
    self->hideIndicators();
    self->showError(I18N::shared()->loginFailed());
  };
  KVSignInService::View view;
  // The service calls these only while it lives, and it lives no longer
  // than the screen; the blocks go to the service client and may outlive
  // both. They use the fields as they are when an answer comes.
  view.wait = [this](KVSignInService::Waiting waiting, std::function<void()> cancel) {
    showWaiting(waiting, std::move(cancel));
  };
  view.settle = [this] { hideIndicators(); };
  view.fail = [this](KVSignInService::Problem problem) { showProblem(problem); };
  // success and failure go through successBlk and failureBlk instead of acting directly, so hiding
  // the indicators and handing the account on stay in one place.
  view.success = [self](const std::shared_ptr<KTAccount>& account) {
    if (self && self->successBlk) self->successBlk(account);
  };
  view.failure = [self](const std::optional<KTError>& error) {
    if (self && self->failureBlk) self->failureBlk(error);
  };
  service_ = KVSignInService::create(std::move(view));

  // The last e-mail the service client stored; anything but a text is none.
  std::optional<std::string> email;
  auto last = NLStore::objectForKey(std::string(KTAccount::kLastEmailKey));
  if (last && last->is_string()) email = last->get<std::string>();
  emailTfd_->setText(QString::fromStdString(NLStringHelper::rescueString(email, "")));

  // The localized version prefix followed by the CFBundleVersion value, or by nothing when that
  // value is absent.
  footerLbl_->setText(I18N::shared()->version() +
                      QString::fromStdString(NLUtility::appInfo("CFBundleVersion").value_or("")));

  NLViewHelper::updateConstraintHeightValue(seperator1_, 0.5);
  NLViewHelper::updateConstraintHeightValue(seperator2_, 0.5);

  // Looked up once here; clickTencentButton hands this same provider to the service each time,
  // null included.
  tenctAuth = KVSignInService::provider(kv::social::kQQ);
  // Runs last, so the edition decides which controls are visible before the screen is first shown.
  kovaTamoWithIsKova(Config::def()->isKova());
}

void SignInController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // bgImg_ is outside the layout, so it has to follow the screen's size here.
  if (bgImg_) bgImg_->setGeometry(rect());
}

void SignInController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shown as the window's screen (at start, after a sign-out); not when
  // the window comes back from being minimised.
  if (!event->spontaneous()) focusFieldToType();
}

void SignInController::focusFieldToType() {
  // An e-mail of only spaces counts as empty, so focus goes to the e-mail field.
  QLineEdit* field = emailTfd_->text().trimmed().isEmpty() ? emailTfd_.data() : passdTfd_.data();
  field->setFocus(Qt::OtherFocusReason);
}

bool SignInController::shouldAutorotate() const { return NLObjectHelper::isPad(); }

unsigned SignInController::supportedInterfaceOrientations() const { return NLObjectHelper::isPad() ? 0xFFFFFFFFu : 2u; }

// The QQ button is hidden in both editions. isKova shows Facebook, Google and the first sign-up
// link; otherwise Weibo, WeChat and the second link show. Hiding facebookBtnCarrier_ removes the
// coloured frame together with its button.
void SignInController::kovaTamoWithIsKova(bool isKova) {
  tencentButton_->setHidden(true);
  weiboButton_->setHidden(isKova);
  weixinButton_->setHidden(isKova);
  signUpButtonTamo_->setHidden(isKova);
  signUpButtonKova_->setHidden(!isKova);
  facebookLoginBtn_->setHidden(!isKova);
  googleLoginBtn_->setHidden(!isKova);
  facebookBtnCarrier_->setHidden(!isKova);
}

// ---- Life-cycle hooks ----

bool SignInController::application() { return KVSignInService::launch(); }

void SignInController::applicationDidBecomeActive() { KVSignInService::becameActive(); }

bool SignInController::application(const QUrl& url, const std::optional<QString>& sourceApplication,
                                   const QVariant& annotation) {
  return application(url.toString(QUrl::FullyEncoded), sourceApplication, annotation);
}

bool SignInController::application(const QString& url, const std::optional<QString>& sourceApplication,
                                   const QVariant&) {
  std::optional<std::string> source;
  // An absent source stays std::nullopt rather than becoming an empty string.
  if (sourceApplication) source = sourceApplication->toStdString();
  return KVSignInService::openURL(url.toStdString(), source);
}

// ---- What the service shows ----

void SignInController::hideIndicators() { ProgressHUD::hideAllHUDsForView(this); }

void SignInController::showError(const QString& text) { ErrorOverlay::showError(this, text); }

void SignInController::showWaiting(KVSignInService::Waiting waiting, std::function<void()> cancel) {
  // A new HUD is added for each wait; hideIndicators removes every HUD on the screen at once.
  auto* hud = ProgressHUD::showHUDAddedTo(this);
  // Only a browser wait gets a label, and a Cancel button appears only when the service passes a
  // cancel function.
  if (waiting == KVSignInService::Waiting::kBrowser) hud->setLabelText(localizedString("Continue in your browser"));
  if (cancel) hud->setCancelButton(I18N::shared()->cancel(), std::move(cancel));
}

void SignInController::showProblem(KVSignInService::Problem problem) {
  using Problem = KVSignInService::Problem;
  const I18N* texts = I18N::shared();
  // Each Problem maps to one overlay text; no network shows the login-failed text with the network
  // text appended.
  switch (problem) {
    case Problem::kLoginFailed: return showError(texts->loginFailed());
    case Problem::kLoginCanceled: return showError(texts->loginCanceled());
    case Problem::kNoNetwork: return showError(texts->loginFailed() + texts->networkErr());
    case Problem::kWeiboMissing: return showError(texts->isInstallWeibo());
    case Problem::kWechatMissing: return showError(texts->installWechat());
    case Problem::kQQMissing: return showError(texts->isInstallQQ());
  }
}

// ---- Actions ----

void SignInController::loginAction() {
  // Both texts go to the service as typed, without trimming.
  service_->signInWithEmail(emailTfd_->text().toStdString(), passdTfd_->text().toStdString());
}

void SignInController::textFieldClickReturnKey(QLineEdit* field) {
  // Return in any other field does nothing.
  if (field == emailTfd_) passdTfd_->setFocus();
  else if (field == passdTfd_) loginAction();
}

void SignInController::signUpAction() {
  // One sign-up screen at a time: another click raises the open one. signUp_ is a QPointer, so it
  // becomes null once the dialog deletes itself on close.
  if (signUp_) {
    signUp_->raise();
    return;
  }
  auto* destination = new SignUpController(this);
  destination->setAttribute(Qt::WA_DeleteOnClose);
  // The success block is copied now, so a signInsuccessBlock set later does not reach a sign-up
  // screen that is already open.
  prepareForSegue(destination);
  // Back from the sign-up screen the focus would be on the button that
  // opened it.
  connect(destination, &QDialog::finished, this, [this] { focusFieldToType(); });
  signUp_ = destination;
  // open() returns at once; finished is emitted whether the dialog is accepted or rejected, so the
  // focus is restored either way.
  destination->open();
}

SignUpController* SignInController::signUpController() const { return signUp_.data(); }

void SignInController::prepareForSegue(SignUpController* destination) {
  if (destination) destination->signUpsuccessBlock = signInsuccessBlock;
}

void SignInController::facebookLoginAction() { service_->signInWithFacebook(); }
void SignInController::googleLoginAction() { service_->signInWithGoogle(); }
void SignInController::clickWeiboButton() { service_->signInWithWeibo(); }
void SignInController::clickWeixinButton() { service_->signInWithWechat(); }
void SignInController::clickTencentButton() { service_->signInWithQQ(tenctAuth); }

// ---- Provider answers ----

void SignInController::loginWithWeibo(const AuthResult& response) { service_->weiboAnswered(response); }
// Each provider answer goes unchanged to the service method for that provider.
void SignInController::loginWithWechat(const AuthResult& response) { service_->wechatAnswered(response); }
void SignInController::tencentDidLogin(const AuthResult& response) { service_->qqAnswered(response); }
void SignInController::tencentDidNotLogin(bool cancelled) {
  // A QQ result without an AuthResult is turned into one: cancelled gives a cancel result,
  // anything else a failure with a fixed message.
  service_->qqAnswered(cancelled ? AuthResult::cancel(kv::social::kQQ)
                                 : AuthResult::failure(kv::social::kQQ, "Not signed in"));
}
// A network failure is likewise wrapped as a QQ AuthResult before it reaches the service.
void SignInController::tencentDidNotNetWork() {
  service_->qqAnswered(AuthResult::networkFailure(kv::social::kQQ, "No network"));
}
void SignInController::finishedWithAuth(const AuthResult& auth) { service_->googleAnswered(auth); }
