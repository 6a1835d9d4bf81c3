// A one-shot HTTP listener on 127.0.0.1 that catches the browser's return
// from an authorisation (the loopback redirect of native apps, RFC 8252
// §7.3). It serves on a thread of its own; every request goes to a handler
// that decides the reply and whether it was the awaited one, after which
// the listener accepts nothing more and closes once that reply is written.
// Its sockets are close-on-exec (a browser started meanwhile keeps none of
// them open), it keeps accepting after running out of descriptors, and
// it serves a bounded number of connections: a connection is taken once
// its first bytes are in (or after a second), each gets a few seconds from
// then for its whole request, and when every place is taken what the
// waiting ones have sent is read, whole requests are answered, and the one
// that has sent the least makes room for the newcomer, so neither silent
// nor dribbling clients can hold the browser's return back or push it out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Backends.h"

namespace kv::social {

class LoopbackListener {
 public:
  // Answers a reply that was deferred: from any thread, the first call counts.
  using Respond = std::function<void(unsigned status, std::string body)>;

  struct Reply {
    unsigned status = 200;
    std::string body;   // sent as plain text
    bool done = false;  // the awaited request: stop accepting after it
    // Runs on the listener's thread once the listener knows it is done
    // (before the reply is written), so a stop() it leads to still lets
    // the reply reach the browser.
    std::function<void()> then;
    // For the awaited request whose page depends on work still to come:
    // the listener keeps the browser waiting and hands this a Respond that
    // writes the page. Status and body above are the page written when
    // nothing is answered in time or the listener is stopped first.
    std::function<void(Respond)> deferred;
  };
  // Called on the listener's thread with the request's method and target
  // (path and query as sent).
  using Handler = std::function<Reply(const std::string& method, const std::string& target)>;

  struct Limits {
    size_t maxConnections = 16;
    // From the hand-over of the connection to the end of its request line
    // and headers (and the small body allowed): a browser sends them at
    // once. The kernel keeps a new connection until its first bytes are in,
    // a silent one for about a second (TCP_DEFER_ACCEPT), so this time
    // starts up to a second after the client connected.
    std::chrono::milliseconds request{3000};
    std::chrono::milliseconds deferredReply{120000};
  };

  LoopbackListener();
  explicit LoopbackListener(Limits limits);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Binds an ephemeral port of 127.0.0.1 and starts serving. On failure
  // returns false with a reason in `error`.
  bool start(Handler handler, std::string* error);
  uint16_t port() const;
  // The listening socket's descriptor (-1 before start and after the end).
  int nativeHandle() const;
  // Ends serving and waits for the thread. When the awaited reply is being
  // written it is let finish first (bounded by the write's time-out); a
  // deferred one not answered yet gets its fallback page. Belongs to the
  // thread that started the listener (another one is warned of in the log).
  void stop();
  // Run at the start of every stop() that ends the serving thread, on the
  // thread that calls it: tests see where the listener was stopped. Empty
  // in the program.
  static kv::foundation::Backends::Slot<std::function<void()>>& stopWatchSlot();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::social
