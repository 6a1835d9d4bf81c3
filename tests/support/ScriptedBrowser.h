// A stand-in for the user's browser in sign-in tests: given the
// authorisation URL it performs the GET at the authorization server (HTTPS,
// trusting the test CA) and follows the redirect to the application's
// loopback listener, on a thread of its own, as the real browser would
// while the application waits. Modes script what the user (or an attacker)
// does. Tests that use it link PkgConfig::HTTPLIB.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

class ScriptedBrowser {
 public:
  enum class Mode {
    Follow,           // visit the page, follow its redirect
    FailToOpen,       // the browser cannot be started
    Abandon,          // the page opens, the user never finishes
    ForgeThenFollow,  // a forged return with a wrong state arrives first
    ForgeOnly,        // only the forged return arrives
    TamperChallenge,  // the challenge is swapped on the way (the verifier no longer fits)
  };

  // One response the browser got.
  struct Visit {
    std::string url;
    int status = -1;  // -1: no connection
    std::string body;
    std::string location;
  };

  explicit ScriptedBrowser(std::string caFile, Mode mode = Mode::Follow);
  ~ScriptedBrowser();
  ScriptedBrowser(const ScriptedBrowser&) = delete;
  ScriptedBrowser& operator=(const ScriptedBrowser&) = delete;

  void setMode(Mode mode);
  // The function to hand to the provider as its browser.
  std::function<bool(const std::string&)> opener();

  std::vector<std::string> openedUrls() const;
  std::vector<Visit> visits() const;
  // Whether every visit started so far has ended.
  bool idle() const;
  // A plain GET of an http(s)://127.0.0.1 URL from the calling thread.
  Visit get(const std::string& url) const;

 private:
  bool open(const std::string& url);
  void run(std::string url, Mode mode);
  void record(Visit visit);

  const std::string caFile_;
  mutable std::mutex mutex_;
  Mode mode_;
  std::vector<std::string> opened_;
  std::vector<Visit> visits_;
  std::vector<std::thread> threads_;
  int running_ = 0;
};

}  // namespace kv::test
