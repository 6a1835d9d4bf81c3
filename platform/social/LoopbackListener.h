// A one-shot HTTP listener on 127.0.0.1 that catches the browser's return
// from an authorisation (the loopback redirect of native apps, RFC 8252
// §7.3). It serves on a thread of its own; every request goes to a handler
// that decides the reply and whether it was the awaited one, after which
// the listener accepts nothing more and closes once that reply is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kv::social {

class LoopbackListener {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;   // sent as plain text
    bool done = false;  // the awaited request: stop accepting after it
    // Runs on the listener's thread once the listener knows it is done
    // (before the reply is written), so a stop() it leads to still lets
    // the reply reach the browser.
    std::function<void()> then;
  };
  // Called on the listener's thread with the request's method and target
  // (path and query as sent).
  using Handler = std::function<Reply(const std::string& method, const std::string& target)>;

  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Binds an ephemeral port of 127.0.0.1 and starts serving. On failure
  // returns false with a reason in `error`.
  bool start(Handler handler, std::string* error);
  uint16_t port() const;
  // Ends serving and waits for the thread. When the awaited reply is being
  // written it is let finish first (bounded by the write's time-out).
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::social
