// The application delegate: the start-up road and the switch between the
// sign-in screen and the main interface. Its class initialiser configures
// logging and the service client once from the edition configuration; the
// launch prepares the sign-in providers, the network monitor, the look and
// the settings defaults, shows the main interface and lets the service
// decide whether the sign-in screen must replace it. Afterwards it hands
// incoming URLs to the sign-in screen and, when the application quits,
// lets every running recording finish its file first.
//
// Everything here runs on the GUI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QUrl>

#include "platform/net/Reachability.h"

class KVHomeActions;
class KVHomeController;
class KVWindow;
class QTimer;
class UrlHandOverServer;
class SignInController;

class KVAppDelegate : public QObject {
  Q_OBJECT

 public:
  // The window is the platform's (main makes it); the delegate never makes one.
  explicit KVAppDelegate(KVWindow* window, QObject* parent = nullptr);
  ~KVAppDelegate() override;

  // UIApplication's delegate: the one delegate of the process, or null.
  static KVAppDelegate* appDelegate();

  // The class initialiser: edition configuration, logging, the service
  // client's API values, analytics, crash reports, the version checker.
  // False (with the problem) when the service values are missing; nothing
  // of the service may be used then.
  static bool initialize(std::string* problem = nullptr);
  static void setupLogging();
  // The application's look: one style sheet for the whole application.
  static QString styleSheet();

  // The launch road; always true.
  bool application();
  // An incoming URL: what the sign-in screen's handler answers, false while
  // the main interface is shown.
  bool application(const QUrl& url, const QString& sourceApplication = {});
  // The push token (none arrives on a desktop) and its failure.
  void application(const std::vector<uint8_t>& deviceToken);
  void applicationDidFailToRegister(const std::string& error);
  void applicationDidBecomeActive();

  void switchToRootController();
  void switchToLoginController();
  void showLoginPageIfNeed();
  void setupAPNs();
  void installNetworkMonitor();
  void setupAppearance();
  void setupUserDefaultsSettings();
  void setupUserSettingsByApp();

  // Each byte as two upper-case hex digits, in order.
  static std::string stringFromDeviceTokenData(const std::vector<uint8_t>& token);
  // What may be logged of an incoming URL: scheme, host and path; the query
  // and the fragment (tokens, codes) never.
  static std::string redactedURL(const QUrl& url);

  KVWindow* window() const { return window_; }
  SignInController* signIn() const;
  // The home screen of the main interface, or null.
  KVHomeController* home() const;
  const std::shared_ptr<KVHomeActions>& actions() const { return actions_; }

  // Quitting: stops every recording, keeps the event loop running until
  // each has stopped and its file has been moved (at most the limit), then
  // quits. A second call while waiting changes nothing.
  void quitGracefully(std::chrono::milliseconds limit = std::chrono::seconds(15));
  bool isQuitting() const { return quitting_; }

  // A second instance's URLs: listens on a socket only this user can open,
  // named after the settings folder. False when another instance listens
  // (otherInstance then true) or the socket cannot be made.
  bool listenForURLs(bool* otherInstance = nullptr);
  // Hands the URL to a running instance; false when none answers.
  static bool sendURLToRunningInstance(const QUrl& url);
  // A second start's errand: the URL, or without one the request to bring
  // the window forward, to the running instance. Tries again for up to
  // `patience` while none answers (one that is just starting). False when
  // none took it.
  static bool handOverToRunningInstance(const QUrl& url,
                                        std::chrono::milliseconds patience = std::chrono::milliseconds(0));
  static QString urlServerName();

  // Tests give their own network monitor before the launch.
  void setReachability(kv::net::Reachability* reachability) { reachability_ = reachability; }

 private:
  void installAboutScreen(QWidget* root);

  KVWindow* window_;
  QPointer<SignInController> signIn_;
  std::shared_ptr<KVHomeActions> actions_;
  kv::net::Reachability* reachability_;
  std::unique_ptr<UrlHandOverServer> urlServer_;
  QTimer* quitTimer_ = nullptr;
  bool quitting_ = false;
};
