// The sign-in screen shown while no valid account is stored: e-mail and
// password, the edition's social sign-ins, the way to the sign-up screen and
// a version footer. Every sign-in ends in one call to the service client;
// on success the account goes to signInsuccessBlock.
#pragma once

#include <functional>
#include <memory>

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include "KTComm/RESTful/Models/KTAccount.h"

class QLabel;
class QLineEdit;
class QPushButton;

class SignInController : public QWidget {
  Q_OBJECT

 public:
  explicit SignInController(QWidget* parent = nullptr);
  ~SignInController() override;

  // Called with the signed-in account after every successful sign-in.
  std::function<void(const std::shared_ptr<KTAccount>&)> signInsuccessBlock;

  // Launch hook of the application, before any screen exists.
  static void application();
  // The application became active.
  static void applicationDidBecomeActive();
  // An incoming URL; true when a sign-in provider took it.
  bool application(const QUrl& url);

  // Signs in with the two fields; does nothing while either is blank.
  void loginAction();

 private:
  void hideIndicators();

  QPointer<QLineEdit> emailTfd_;
  QPointer<QLineEdit> passdTfd_;
  QPointer<QPushButton> loginBtn_;
  QPointer<QLabel> footerLbl_;
};
