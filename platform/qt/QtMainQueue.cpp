#include "platform/qt/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace kv::qt {

QtMainQueue::QtMainQueue() : receiver_(new QObject()) {}

QtMainQueue::~QtMainQueue() {
  // Queued tasks die with their context object; a queue dropped on another
  // thread hands the object back to the GUI thread to delete.
  if (QThread::currentThread() == receiver_->thread()) delete receiver_;
  else receiver_->deleteLater();
}

void QtMainQueue::post(kv::dispatch::Task task) {
  if (!task) return;
  QMetaObject::invokeMethod(
      receiver_, [t = std::move(task)]() { t(); }, Qt::QueuedConnection);
}

void QtMainQueue::postDelayed(std::chrono::milliseconds delay, kv::dispatch::Task task) {
  if (!task) return;
  if (delay.count() <= 0) return post(std::move(task));
  QObject* receiver = receiver_;
  post([receiver, delay, t = std::move(task)]() mutable {
    QTimer::singleShot(delay, receiver, [t = std::move(t)]() { t(); });
  });
}

bool QtMainQueue::isMainThread() const { return QThread::currentThread() == receiver_->thread(); }

std::shared_ptr<QtMainQueue> QtMainQueue::install() {
  auto queue = std::make_shared<QtMainQueue>();
  kv::dispatch::MainQueue::install(queue);
  return queue;
}

}  // namespace kv::qt
