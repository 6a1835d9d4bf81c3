// A stand-in for the e-mail sign-in that holds each request until the test
// lets it go, then answers alice's account or refuses the password as the
// service does; with the login service's certificate, so the service client
// trusts it. Tests that use it link PkgConfig::HTTPLIB.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/HttpsServer.h"
#include "tools/service/KovaService.h"

namespace kv::test {

struct HeldSignIn {
  enum class Answer { Held, Account, Refused };

  HttpsServer server;
  std::mutex mutex;
  std::condition_variable changed;
  Answer answer = Answer::Held;
  int asked = 0;

  explicit HeldSignIn(const kv::service::CertificateFiles& certs) : server(certs.certFile, certs.keyFile) {
    server.server().Post("/sessions", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      ++asked;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(30), [this] { return answer != Answer::Held; });
      if (answer == Answer::Refused) {
        res.status = 401;
        res.set_content(R"({"error":"Wrong e-mail, user name or password"})", "application/json");
      } else {
        res.set_content(R"({"id":"u-alice","token":"tok-alice","username":"alice","email":"alice@example.com"})",
                        "application/json");
      }
    });
    server.start();
  }
  ~HeldSignIn() {
    release();
    server.stop();
  }
  bool waitAsked(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return asked > 0; });
  }
  // Every request held, and every later one, answers so.
  void release(Answer how = Answer::Account) {
    std::lock_guard lock(mutex);
    answer = how;
    changed.notify_all();
  }
};

}  // namespace kv::test
