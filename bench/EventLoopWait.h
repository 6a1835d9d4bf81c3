// Waiting in a benchmark on Qt's event loop (deferred deletes included),
// sleeping while there is nothing to do.
#pragma once

#include <functional>

#include <QEventLoop>
#include <QTimer>

namespace kv::bench {

// Runs the loop until done() holds or the limit passes; what done() says then.
inline bool waitUntil(const std::function<bool()>& done, int limitMs) {
  QEventLoop loop;
  QTimer poll, limit;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  poll.start(20);
  limit.setSingleShot(true);
  limit.start(limitMs);
  if (!done()) loop.exec();
  return done();
}

inline void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace kv::bench
