#include "app/LSLogin/SignInController.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/RESTful/Models/KTRegister.h"
#include "NLUtility/NLStringHelper.h"
#include "NLUtility/NLUtility.h"
#include "NLUtility/Store/NLStore.h"
#include "platform/qt/ProgressHUD.h"

SignInController::SignInController(QWidget* parent) : QWidget(parent) {
  setObjectName("SignInController");
  auto* layout = new QVBoxLayout(this);
  emailTfd_ = new QLineEdit(this);
  emailTfd_->setObjectName("emailTfd");
  emailTfd_->setPlaceholderText("E-mail");
  passdTfd_ = new QLineEdit(this);
  passdTfd_->setObjectName("passdTfd");
  passdTfd_->setPlaceholderText("Password");
  passdTfd_->setEchoMode(QLineEdit::Password);
  loginBtn_ = new QPushButton("Sign In", this);
  loginBtn_->setObjectName("loginBtn");
  footerLbl_ = new QLabel(this);
  footerLbl_->setObjectName("footerLbl");
  footerLbl_->setTextFormat(Qt::PlainText);
  layout->addStretch();
  layout->addWidget(emailTfd_);
  layout->addWidget(passdTfd_);
  layout->addWidget(loginBtn_);
  layout->addStretch();
  layout->addWidget(footerLbl_);

  auto last = NLStore::objectForKey(std::string(KTAccount::kLastEmailKey));
  std::optional<std::string> email;
  if (last && last->is_string()) email = last->get<std::string>();
  emailTfd_->setText(QString::fromStdString(NLStringHelper::rescueString(email, "")));
  footerLbl_->setText(QString::fromStdString("Version: " + NLUtility::appInfo("CFBundleVersion").value_or("")));

  connect(loginBtn_, &QPushButton::clicked, this, [this] { loginAction(); });
  connect(emailTfd_, &QLineEdit::returnPressed, this, [this] { passdTfd_->setFocus(); });
  connect(passdTfd_, &QLineEdit::returnPressed, this, [this] { loginAction(); });
}

SignInController::~SignInController() = default;

void SignInController::application() {}

void SignInController::applicationDidBecomeActive() {}

bool SignInController::application(const QUrl&) { return false; }

void SignInController::hideIndicators() { kv::qt::ProgressHUD::hideAllHUDsForView(this); }

void SignInController::loginAction() {
  const std::string email = emailTfd_->text().toStdString();
  const std::string password = passdTfd_->text().toStdString();
  if (!NLStringHelper::isNotBlank(email) || !NLStringHelper::isNotBlank(password)) return;
  auto reg = KTRegister::registerWithCurrentDevice();
  reg->setEmail(email);
  reg->setPassword(password);
  kv::qt::ProgressHUD::showHUDAddedTo(this);
  QPointer<SignInController> self(this);
  KTRestfulKova::def()->signInWithRegister(
      reg,
      [self](const std::shared_ptr<KTAccount>& account) {
        if (!self) return;
        self->hideIndicators();
        if (self->signInsuccessBlock) self->signInsuccessBlock(account);
      },
      [self](const std::optional<KTError>&) {
        if (!self) return;
        self->hideIndicators();
      });
}
