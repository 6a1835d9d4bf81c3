#include "app/LSLogin/SignInController.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "KTComm/RESTful/Models/KTRegister.h"
#include "NLUtility/NLDeviceHelper.h"
#include "NLUtility/NLFacebookAuth2.h"
#include "NLUtility/NLStringHelper.h"
#include "NLUtility/NLUtility.h"
#include "NLUtility/Store/NLStore.h"
#include "NLUtility/ui/NLViewHelper.h"
#include "app/Config.h"
#include "app/EditionFile.h"
#include "app/I18N.h"
#include "app/KovaLog.h"
#include "app/LSLogin/ErrorOverlay.h"
#include "app/LSLogin/LoginButton.h"
#include "app/LSLogin/LoginStyle.h"
#include "app/LSLogin/SignUpController.h"
#include "platform/foundation/JsonText.h"
#include "platform/foundation/Log.h"
#include "platform/qt/ProgressHUD.h"
#include "platform/qt/UrlOpener.h"
#include "platform/social/OAuthProvider.h"

using kv::qt::ProgressHUD;
using kv::social::AuthRequest;
using kv::social::AuthResult;
using kv::social::Provider;
using kv::social::Registry;

namespace {

LoginButton* makeLoginButton(QWidget* parent, const char* name, const QColor& colour, const QString& letter,
                             const QString& title) {
  auto* button = new LoginButton(parent);
  button->setObjectName(name);
  auto* logo = new QLabel;
  logo->setObjectName(QString(name) + "Logo");
  logo->setPixmap(QPixmap::fromImage(badgeImage(colour, letter, 22)));
  button->setLogoImgView(logo);
  auto* label = new QLabel(title);
  label->setObjectName(QString(name) + "Title");
  button->setTitleLabel(label);
  button->setMinimumHeight(40);
  return button;
}

QFrame* hairline(QWidget* parent, const char* name) {
  auto* line = new QFrame(parent);
  line->setObjectName(name);
  line->setProperty("hairline", true);
  line->setFixedHeight(1);
  return line;
}

// The Facebook login wrapper seen as a provider, so its flow gets the same
// Cancel button and time limit as the others. A success carries the
// wrapper's "facebook_id_token" as the access token.
class FacebookFlow : public Provider {
 public:
  std::string name() const override { return kv::social::kFacebook; }
  bool registerApp(const std::string&) override { return true; }
  bool available() const override {
    auto p = NLFacebookAuth2::def()->provider();
    return p && p->available();
  }
  void authorize(const AuthRequest&, Completion completion) override {
    auto fb = NLFacebookAuth2::def();
    // Every tap opens a new Facebook session.
    if (fb->isLogin()) fb->signOut();
    auto done = std::make_shared<Completion>(std::move(completion));
    fb->signInSuccess(
        [done](const nlohmann::json& result) {
          AuthResult r = AuthResult::success(kv::social::kFacebook);
          auto token = result.find("facebook_id_token");
          if (token != result.end() && token->is_string()) r.accessToken = token->get<std::string>();
          (*done)(r);
        },
        [done](const std::optional<NLError>&) {
          (*done)(AuthResult::failure(kv::social::kFacebook, "The Facebook login failed"));
        });
  }
  bool handleURL(const std::string& url) override { return NLFacebookAuth2::def()->handleOpenURL(url, std::nullopt); }
  void cancel() override {
    if (auto p = NLFacebookAuth2::def()->provider()) p->cancel();
  }
  bool pending() const override {
    auto p = NLFacebookAuth2::def()->provider();
    return p && p->pending();
  }
};

}  // namespace

SignInController::SignInController(QWidget* parent) : QWidget(parent) {
  setObjectName("SignInController");
  setWindowTitle("Sign In");
  buildViews();
  decorate();
}

SignInController::~SignInController() {
  // A flow still running must not answer into a screen that is gone.
  if (flow_ && flowProvider_) flowProvider_->cancel();
  KovaLog::I("Deinit!", __func__, __FILE__, __LINE__);
}

void SignInController::buildViews() {
  setStyleSheet(loginStyleSheet());
  setMinimumSize(480, 640);

  bgImg_ = new CoverImageView(this);
  bgImg_->setObjectName("bgImg");
  bgImg_->setImage(loginBackgroundImage(QSize(480, 720)));
  bgImg_->lower();

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 12);
  outer->addStretch(1);

  carrier_ = new QWidget(this);
  carrier_->setObjectName("signInCard");
  carrier_->setAttribute(Qt::WA_StyledBackground);
  carrier_->setFixedWidth(380);
  auto* card = new QVBoxLayout(carrier_);
  card->setContentsMargins(32, 28, 32, 24);
  card->setSpacing(12);

  auto* title = new QLabel("Sign In", carrier_);
  title->setObjectName("loginTitle");
  title->setAlignment(Qt::AlignHCenter);
  card->addWidget(title);
  auto* subtitle = new QLabel("Broadcast and record your screen", carrier_);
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
  emailTfd_->setPlaceholderText("E-mail");
  seperator1_ = hairline(inputCarrier_, "seperator1");
  passdTfd_ = new QLineEdit(inputCarrier_);
  passdTfd_->setObjectName("passdTfd");
  passdTfd_->setPlaceholderText(I18N::shared()->password());
  passdTfd_->setEchoMode(QLineEdit::Password);
  fields->addWidget(emailTfd_);
  fields->addWidget(seperator1_);
  fields->addWidget(passdTfd_);
  card->addWidget(inputCarrier_);

  loginBtn_ = new QPushButton("Sign In", carrier_);
  loginBtn_->setObjectName("loginBtn");
  loginBtn_->setProperty("primary", true);
  loginBtn_->setCursor(Qt::PointingHandCursor);
  card->addWidget(loginBtn_);

  card->addSpacing(4);
  auto* orRow = new QHBoxLayout;
  orRow->setSpacing(10);
  seperator2_ = hairline(carrier_, "seperator2");
  auto* orLabel = new QLabel("or", carrier_);
  orLabel->setObjectName("orLabel");
  auto* orRight = hairline(carrier_, "orLine");
  orRow->addWidget(seperator2_, 1, Qt::AlignVCenter);
  orRow->addWidget(orLabel);
  orRow->addWidget(orRight, 1, Qt::AlignVCenter);
  card->addLayout(orRow);

  facebookBtnCarrier_ = new QFrame(carrier_);
  facebookBtnCarrier_->setObjectName("facebookBtnCarrier");
  auto* fbLayout = new QHBoxLayout(facebookBtnCarrier_);
  fbLayout->setContentsMargins(0, 0, 0, 0);
  facebookLoginBtn_ = new QPushButton("Continue with Facebook", facebookBtnCarrier_);
  facebookLoginBtn_->setObjectName("facebookLoginBtn");
  facebookLoginBtn_->setCursor(Qt::PointingHandCursor);
  fbLayout->addWidget(facebookLoginBtn_);
  card->addWidget(facebookBtnCarrier_);

  googleLoginBtn_ = makeLoginButton(carrier_, "googleLoginBtn", QColor(66, 133, 244), "G", "Continue with Google");
  card->addWidget(googleLoginBtn_);

  auto* socialRow = new QHBoxLayout;
  socialRow->setSpacing(10);
  weiboButton_ = makeLoginButton(carrier_, "weiboButton", QColor(230, 22, 45), "W", "Weibo");
  weixinButton_ = makeLoginButton(carrier_, "weixinButton", QColor(9, 187, 7), "C", "WeChat");
  tencentButton_ = makeLoginButton(carrier_, "tencentButton", QColor(18, 150, 219), "Q", "QQ");
  socialRow->addWidget(weiboButton_);
  socialRow->addWidget(weixinButton_);
  socialRow->addWidget(tencentButton_);
  card->addLayout(socialRow);

  card->addSpacing(4);
  signUpButtonKova_ = new QPushButton("New here? Sign up", carrier_);
  signUpButtonKova_->setObjectName("signUpButtonKova");
  signUpButtonTamo_ = new QPushButton("No account yet? Create one", carrier_);
  signUpButtonTamo_->setObjectName("signUpButtonTamo");
  for (QPushButton* b : {signUpButtonKova_.data(), signUpButtonTamo_.data()}) {
    b->setProperty("link", true);
    b->setCursor(Qt::PointingHandCursor);
    card->addWidget(b, 0, Qt::AlignHCenter);
  }

  outer->addWidget(carrier_, 0, Qt::AlignHCenter);
  outer->addStretch(1);

  footerLbl_ = new QLabel(this);
  footerLbl_->setObjectName("footerLbl");
  footerLbl_->setTextFormat(Qt::PlainText);
  footerLbl_->setAlignment(Qt::AlignHCenter);
  outer->addWidget(footerLbl_);

  setTabOrder(emailTfd_, passdTfd_);
  setTabOrder(passdTfd_, loginBtn_);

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

  flowTimer_ = new QTimer(this);
  flowTimer_->setSingleShot(true);
}

void SignInController::decorate() {
  QPointer<SignInController> self(this);
  successBlk = [self](const std::shared_ptr<KTAccount>& account) {
    if (!self) return;
    self->hideIndicators();
    if (self->signInsuccessBlock) self->signInsuccessBlock(account);
  };
  failureBlk = [self](const std::optional<KTError>&) {
    if (!self) return;
    self->hideIndicators();
    self->showError(I18N::shared()->loginFailed());
  };

  // The last e-mail the service client stored; anything but a text is none.
  std::optional<std::string> email;
  auto last = NLStore::objectForKey(std::string(KTAccount::kLastEmailKey));
  if (last && last->is_string()) email = last->get<std::string>();
  emailTfd_->setText(QString::fromStdString(NLStringHelper::rescueString(email, "")));

  footerLbl_->setText(I18N::shared()->version() +
                      QString::fromStdString(NLUtility::appInfo("CFBundleVersion").value_or("")));

  NLViewHelper::updateConstraintHeightValue(seperator1_, 0.5);
  NLViewHelper::updateConstraintHeightValue(seperator2_, 0.5);

  bgImg_->setImage(blurredImage(bgImg_->image(), 20));

  tenctAuth = provider(kv::social::kQQ);
  kovaTamoWithIsKova(Config::def()->isKova());
}

void SignInController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (bgImg_) bgImg_->setGeometry(rect());
}

bool SignInController::shouldAutorotate() const { return NLObjectHelper::isPad(); }

unsigned SignInController::supportedInterfaceOrientations() const { return NLObjectHelper::isPad() ? 0xFFFFFFFFu : 2u; }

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

std::shared_ptr<Provider> SignInController::provider(const char* name) { return Registry::shared().provider(name); }

bool SignInController::application() {
  // The desktop's browser sign-ins, for every service the settings set up
  // and that has no provider yet.
  nlohmann::json settings = readSocialSettings();
  for (const auto& name : Registry::shared().names()) settings.erase(name);
  installSocialProviders(settings);

  const Config* config = Config::def();
  if (auto weibo = provider(kv::social::kWeibo)) weibo->registerApp(config->appKeyWeibo());
  if (auto wechat = provider(kv::social::kWechat)) wechat->registerApp(config->appKeyWechat());
  NLFacebookAuth2::def()->checkSessionStateWhenDidFinishLaunching();
  return true;
}

void SignInController::applicationDidBecomeActive() { NLFacebookAuth2::def()->handleDidBecomeActive(); }

bool SignInController::application(const QUrl& url, const std::optional<QString>& sourceApplication,
                                   const QVariant& annotation) {
  return application(url.toString(QUrl::FullyEncoded), sourceApplication, annotation);
}

bool SignInController::application(const QString& url, const std::optional<QString>& sourceApplication,
                                   const QVariant&) {
  // The scheme as written: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  const qsizetype colon = url.indexOf(':');
  if (colon <= 0) return false;
  const QString scheme = url.left(colon);
  if (!scheme.front().isLetter() || scheme.front().unicode() > 127) return false;
  for (QChar c : scheme)
    if (c.unicode() > 127 || !(c.isLetterOrNumber() || c == '+' || c == '-' || c == '.')) return false;
  const Config* config = Config::def();
  const std::pair<const std::string*, const char*> routes[] = {
      {&config->schemeQQ(), kv::social::kQQ},
      {&config->schemeWeibo(), kv::social::kWeibo},
      {&config->schemeWechat(), kv::social::kWechat},
      {&config->schemeFacebook(), kv::social::kFacebook},
      {&config->schemeGooglePlus(), kv::social::kGoogle},
  };
  const std::string text = scheme.toStdString();
  for (const auto& [edition, name] : routes) {
    if (edition->empty() || *edition != text) continue;
    if (std::string(name) == kv::social::kFacebook) {
      std::optional<std::string> source;
      if (sourceApplication) source = sourceApplication->toStdString();
      return NLFacebookAuth2::def()->handleOpenURL(url.toStdString(), source);
    }
    auto p = provider(name);
    return p && p->handleURL(url.toStdString());
  }
  return false;
}

// ---- Desktop providers ----

kv::foundation::Backends::Slot<std::chrono::milliseconds>& SignInController::socialTimeLimitSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot =
      new kv::foundation::Backends::Slot<std::chrono::milliseconds>("app.social-time-limit", std::chrono::minutes(3));
  return *slot;
}

std::chrono::milliseconds SignInController::socialTimeLimit() { return socialTimeLimitSlot().get(); }

nlohmann::json SignInController::readSocialSettings() {
  std::filesystem::path file;
  if (const char* env = std::getenv("KOVA_SOCIAL_FILE"); env && *env) {
    file = env;
  } else {
    const auto edition = EditionFile::locate();
    if (edition.empty()) return nlohmann::json::object();
    file = edition.parent_path() / "social.json";
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return nlohmann::json::object();
  if (std::filesystem::file_size(file, ec) > 1024 * 1024) {
    KV_LOG_ERROR("The social sign-in settings %s are too large", file.c_str());
    return nlohmann::json::object();
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  kv::foundation::JsonTextError why = kv::foundation::JsonTextError::kNone;
  auto parsed = kv::foundation::parseJsonText(text.str(), &why);
  if (!parsed && why == kv::foundation::JsonTextError::kTooDeep) {
    KV_LOG_ERROR("The social sign-in settings %s are %s", file.c_str(), kv::foundation::jsonTextErrorText(why));
    return nlohmann::json::object();
  }
  nlohmann::json settings = parsed ? std::move(*parsed) : nlohmann::json();
  if (!settings.is_object()) {
    KV_LOG_ERROR("The social sign-in settings %s are not a JSON object", file.c_str());
    return nlohmann::json::object();
  }
  return settings;
}

std::vector<std::string> SignInController::installSocialProviders(const nlohmann::json& settings, Browser browser) {
  if (!browser)
    browser = [](const std::string& url) {
      // Through the opener, which gives the browser none of our descriptors.
      return kv::qt::UrlOpener::shared()->open(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    };
  const Config* config = Config::def();
  std::string facebookId = config->schemeFacebook().size() > 2 ? config->schemeFacebook().substr(2) : "";
  const std::pair<const char*, std::string> keys[] = {
      {kv::social::kWeibo, config->appKeyWeibo()}, {kv::social::kWechat, config->appKeyWechat()},
      {kv::social::kQQ, config->appKeyQQ()},       {kv::social::kGoogle, config->googlePlusClientID()},
      {kv::social::kFacebook, facebookId},
  };
  std::vector<std::string> installed;
  for (const auto& [name, key] : keys) {
    if (!settings.is_object() || !settings.contains(name)) continue;
    std::string why;
    nlohmann::json entry = settings.at(name);
    if (entry.is_object() && std::string(name) == kv::social::kFacebook) {
      // The Graph API's base address, for the user's details after a sign-in.
      if (auto graph = entry.find("graph_base_url"); graph != entry.end() && graph->is_string())
        NLFacebookAuth2::def()->setGraphBaseURL(graph->get<std::string>());
      entry.erase("graph_base_url");
    }
    auto oauth = kv::social::OAuthConfig::fromJson(entry, &why);
    if (oauth && oauth->clientId.empty()) oauth->clientId = key;
    if (!oauth || !oauth->valid(&why)) {
      KV_LOG_WARN("Social sign-in \"%s\" is not set up: %s", name, why.c_str());
      continue;
    }
    Registry::shared().install(kv::social::OAuthProvider::create(name, *oauth, browser));
    installed.push_back(name);
  }
  return installed;
}

// ---- E-mail sign-in ----

void SignInController::hideIndicators() { ProgressHUD::hideAllHUDsForView(this); }

void SignInController::showError(const QString& text) { ErrorOverlay::showError(this, text); }

void SignInController::loginAction() {
  const std::string email = emailTfd_->text().toStdString();
  const std::string password = passdTfd_->text().toStdString();
  if (!NLStringHelper::isNotBlank(email) || !NLStringHelper::isNotBlank(password)) return;
  auto reg = KTRegister::registerWithCurrentDevice();
  reg->setEmail(email);
  reg->setPassword(password);
  const uint64_t id = ++emailSignInSeq_;
  emailSignIn_ = id;
  QPointer<SignInController> self(this);
  // A service that takes the connection and never answers must not trap the
  // user under the indicator: Cancel ends the wait as a failed sign-in.
  auto* hud = ProgressHUD::showHUDAddedTo(this);
  hud->setCancelButton(I18N::shared()->cancel(), [self, id] {
    if (!self || self->emailSignIn_ != id) return;
    self->emailSignIn_ = 0;
    KV_LOG_INFO("E-mail sign-in cancelled while waiting for the service");
    if (self->failureBlk) self->failureBlk(std::nullopt);
  });
  auto success = [self, id](const std::shared_ptr<KTAccount>& account) {
    if (!self) return;
    if (self->emailSignIn_ != id) {
      // Cancelled: the user was told it failed, so the session the service
      // opened after all is not kept (unless another sign-in is under way).
      if (!self->emailSignIn_) KTRestfulKova::def()->signOut();
      return;
    }
    self->emailSignIn_ = 0;
    if (self->successBlk) self->successBlk(account);
  };
  auto failure = [self, id](const std::optional<KTError>& error) {
    if (!self || self->emailSignIn_ != id) return;
    self->emailSignIn_ = 0;
    if (self->failureBlk) self->failureBlk(error);
  };
  KTRestfulKova::def()->signInWithRegister(reg, success, failure);
}

void SignInController::textFieldClickReturnKey(QLineEdit* field) {
  if (field == emailTfd_) passdTfd_->setFocus();
  else if (field == passdTfd_) loginAction();
}

void SignInController::signUpAction() {
  if (signUp_) {
    signUp_->raise();
    return;
  }
  auto* destination = new SignUpController(this);
  destination->setAttribute(Qt::WA_DeleteOnClose);
  prepareForSegue(destination);
  signUp_ = destination;
  destination->open();
}

SignUpController* SignInController::signUpController() const { return signUp_.data(); }

void SignInController::prepareForSegue(SignUpController* destination) {
  if (destination) destination->signUpsuccessBlock = signInsuccessBlock;
}

// ---- Social sign-in ----

void SignInController::beginSocialFlow(const std::shared_ptr<Provider>& p, AuthRequest request,
                                       std::function<void(const AuthResult&)> answer) {
  if (flow_) endSocialFlow(flow_, "Replaced by a new sign-in");
  const uint64_t id = ++flowSeq_;
  flow_ = id;
  flowProvider_ = p;
  flowAnswer_ = std::move(answer);
  QPointer<SignInController> self(this);
  auto* hud = ProgressHUD::showHUDAddedTo(this);
  hud->setLabelText("Continue in your browser");
  hud->setCancelButton(I18N::shared()->cancel(), [self, id] {
    if (self) self->endSocialFlow(id, "Cancelled by the user");
  });
  flowTimer_->disconnect();
  connect(flowTimer_, &QTimer::timeout, this, [this, id] { endSocialFlow(id, "No answer in time"); });
  flowTimer_->start(socialTimeLimit());
  p->authorize(request, [self, id](const AuthResult& result) {
    if (!self || self->flow_ != id) return;  // ended already (cancel, time-out)
    auto answer = std::move(self->flowAnswer_);
    self->flow_ = 0;
    self->flowProvider_.reset();
    self->flowTimer_->stop();
    if (answer) answer(result);
  });
}

void SignInController::endSocialFlow(uint64_t id, const std::string& why) {
  if (!id || flow_ != id) return;
  auto p = std::move(flowProvider_);
  auto answer = std::move(flowAnswer_);
  flow_ = 0;
  flowTimer_->stop();
  // The provider's own cancelled answer comes later and finds no flow.
  if (p) p->cancel();
  KV_LOG_INFO("Social sign-in ended: %s", why.c_str());
  if (answer) answer(AuthResult::cancel(p ? p->name() : std::string(), why));
}

void SignInController::signInWithSSO(const std::string& type, const std::string& token,
                                     const std::optional<std::string>& extra) {
  // The browser part is over: a plain indicator (no Cancel) covers the
  // service call, which ends through successBlk or failureBlk.
  hideIndicators();
  ProgressHUD::showHUDAddedTo(this);
  // An empty token fails in the service client at once, through failureBlk.
  KTText t = token.empty() ? KTText() : KTText(token);
  if (extra) KTRestfulKova::def()->signInWithSSOByType(type, t, *extra, successBlk, failureBlk);
  else KTRestfulKova::def()->signInWithSSOByType(type, t, successBlk, failureBlk);
}

void SignInController::clickWeiboButton() {
  auto p = provider(kv::social::kWeibo);
  if (!p || !p->available()) {
    hideIndicators();
    showError(I18N::shared()->isInstallWeibo());
    return;
  }
  AuthRequest request;
  request.scopes = {"all"};
  QPointer<SignInController> self(this);
  beginSocialFlow(p, request, [self](const AuthResult& r) {
    if (self) self->loginWithWeibo(r);
  });
}

void SignInController::loginWithWeibo(const AuthResult& response) {
  if (!response.succeeded()) {
    hideIndicators();
    showError(I18N::shared()->loginFailed());
    return;
  }
  signInWithSSO(kv::social::kWeibo, response.accessToken);
}

void SignInController::clickWeixinButton() {
  auto p = provider(kv::social::kWechat);
  if (!p || !p->available()) {
    showError(I18N::shared()->installWechat());
    return;
  }
  AuthRequest request;
  request.scopes = {"snsapi_userinfo"};
  QPointer<SignInController> self(this);
  beginSocialFlow(p, request, [self](const AuthResult& r) {
    if (self) self->loginWithWechat(r);
  });
}

void SignInController::loginWithWechat(const AuthResult& response) {
  if (!response.succeeded()) {
    hideIndicators();
    showError(I18N::shared()->loginFailed());
    return;
  }
  signInWithSSO(kv::social::kWechat, response.code);
}

void SignInController::clickTencentButton() {
  auto p = provider(kv::social::kQQ);
  if (!p || !p->available()) {
    hideIndicators();
    showError(I18N::shared()->isInstallQQ());
    return;
  }
  if (!tenctAuth) {
    // Installed after this screen was made: there is no object to ask, so
    // the attempt ends here instead of leaving the indicator up for good.
    hideIndicators();
    showError(I18N::shared()->loginFailed());
    return;
  }
  QPointer<SignInController> self(this);
  beginSocialFlow(tenctAuth, AuthRequest{}, [self](const AuthResult& r) {
    if (!self) return;
    if (r.succeeded()) self->tencentDidLogin(r);
    else if (r.noNetwork()) self->tencentDidNotNetWork();
    else self->tencentDidNotLogin(r.cancelled());
  });
}

void SignInController::tencentDidLogin(const AuthResult& response) {
  signInWithSSO(kv::social::kQQ, response.accessToken, response.openId);
}

void SignInController::tencentDidNotLogin(bool) {
  hideIndicators();
  showError(I18N::shared()->loginCanceled());
}

void SignInController::tencentDidNotNetWork() {
  hideIndicators();
  showError(I18N::shared()->loginFailed() + I18N::shared()->networkErr());
}

void SignInController::googleLoginAction() {
  auto p = provider(kv::social::kGoogle);
  if (!p || !p->available()) {
    hideIndicators();
    showError(I18N::shared()->loginFailed());
    return;
  }
  QPointer<SignInController> self(this);
  beginSocialFlow(p, AuthRequest{}, [self](const AuthResult& r) {
    if (self) self->finishedWithAuth(r);
  });
}

void SignInController::finishedWithAuth(const AuthResult& auth) {
  hideIndicators();
  if (!auth.succeeded()) {
    // The description only: a result's error text never carries a credential.
    KovaLog::E("Google sign-in failed: " + auth.error, __func__, __FILE__, __LINE__);
    showError(I18N::shared()->loginFailed());
    return;
  }
  signInWithSSO(kv::social::kGoogle, auth.idToken);
}

void SignInController::facebookLoginAction() {
  auto flow = std::make_shared<FacebookFlow>();
  if (!flow->available()) {
    hideIndicators();
    showError(I18N::shared()->loginFailed());
    return;
  }
  QPointer<SignInController> self(this);
  beginSocialFlow(flow, AuthRequest{}, [self](const AuthResult& r) {
    if (!self) return;
    if (!r.succeeded()) {
      if (self->failureBlk) self->failureBlk(std::nullopt);
      return;
    }
    self->signInWithSSO(kv::social::kFacebook, r.accessToken);
  });
}
