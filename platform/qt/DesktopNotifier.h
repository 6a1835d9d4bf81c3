// Shows the application's local notifications ("Broadcasting error!",
// "Broadcasting resumed!") as desktop notifications while the main window is
// not the active one, as the phone shows them only in the background.
#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>

#include "platform/media/Notifier.h"

class QWidget;

namespace kv::qt {

// Where a notification goes.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // Hands the notification on; false when it could not be.
  virtual bool notify(const QString& summary, const QString& body) = 0;
};

// org.freedesktop.Notifications.Notify on the session bus, sent without
// waiting for the answer; a missing bus or daemon is only logged.
class DBusNotificationSink : public NotificationSink {
 public:
  bool notify(const QString& summary, const QString& body) override;
};

class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  // A null sink means the desktop's (D-Bus) one.
  explicit DesktopNotifier(std::shared_ptr<NotificationSink> sink = nullptr, QObject* parent = nullptr);
  ~DesktopNotifier() override;

  // While this window is active nothing is shown (the user is looking at
  // the application already). Without a window every notification shows.
  void setMainWindow(QWidget* window);
  // Starts listening to kv::media::Notifier::shared(); notifications
  // scheduled on any thread are shown from the GUI thread. Only one
  // notifier listens at a time; the last to start wins.
  void start();
  void stop();

  // Shows one notification unless the main window is active; answers
  // whether it was handed to the sink.
  bool present(const kv::media::LocalNotification& notification);

 private:
  struct Token;
  std::shared_ptr<NotificationSink> sink_;
  QPointer<QWidget> window_;
  std::shared_ptr<Token> token_;
  bool listening_ = false;
};

}  // namespace kv::qt
