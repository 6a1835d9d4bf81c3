#include "platform/qt/DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QVariantMap>
#include <QWidget>

#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/Log.h"

namespace kv::qt {

namespace {
// The notifier whose listener is installed (GUI thread only).
DesktopNotifier* listening = nullptr;
}  // namespace

// Lets queued deliveries find out on the GUI thread whether the notifier
// still exists.
struct DesktopNotifier::Token {
  DesktopNotifier* owner;
};

bool DBusNotificationSink::notify(const QString& summary, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    KV_LOG_INFO("No session bus; desktop notification not shown");
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  const QString app = QGuiApplication::applicationDisplayName();
  call << app << uint(0) << QString() << summary << body << QStringList() << QVariantMap() << int(-1);
  // Sent without waiting: a daemon that is slow or absent must not hold up
  // the GUI thread.
  if (!bus.send(call)) {
    KV_LOG_INFO("Desktop notification could not be sent");
    return false;
  }
  return true;
}

DesktopNotifier::DesktopNotifier(std::shared_ptr<NotificationSink> sink, QObject* parent)
    : QObject(parent),
      sink_(sink ? std::move(sink) : std::make_shared<DBusNotificationSink>()),
      token_(std::make_shared<Token>(Token{this})) {}

DesktopNotifier::~DesktopNotifier() {
  stop();
  token_.reset();
}

void DesktopNotifier::setMainWindow(QWidget* window) { window_ = window; }

void DesktopNotifier::start() {
  std::weak_ptr<Token> weak = token_;
  kv::media::Notifier::shared().setListener([weak](const kv::media::LocalNotification& n) {
    kv::dispatch::postMain([weak, n] {
      // On the GUI thread, where the notifier is destroyed: safe to test.
      if (auto token = weak.lock()) token->owner->present(n);
    });
  });
  listening_ = true;
  listening = this;
}

void DesktopNotifier::stop() {
  if (!listening_) return;
  listening_ = false;
  // A notifier started later keeps its listener.
  if (listening != this) return;
  listening = nullptr;
  kv::media::Notifier::shared().setListener(nullptr);
}

bool DesktopNotifier::present(const kv::media::LocalNotification& notification) {
  if (window_ && window_->isActiveWindow()) return false;
  const QString body = QString::fromStdString(notification.alertBody);
  if (body.isEmpty()) return false;
  const QString summary = QGuiApplication::applicationDisplayName();
  return sink_->notify(summary.isEmpty() ? body : summary, body);
}

}  // namespace kv::qt
