// kova-golive: one live broadcast from the command line, the way the home
// screen will run it: configure the service client, sign in, select a
// streaming server by region, build the output URL and the identifying
// header block, then broadcast the X display and the microphone over "kvwp"
// for N seconds and stop. Every recorder state change is printed. A demo
// and test peer for `make run` and the end-to-end tests.
//
// Keys, secrets, the user name and the password come from flags or the
// environment only; none of them, nor the account's token, is ever printed.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/RESTful/Models/KTModels.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/Log.h"
#include "platform/net/HttpClient.h"
#include "platform/testing/SyntheticTone.h"
#include "recording_kit/KVRecorder.h"
#include "recording_kit/Muxer/kvwp.h"
#include "tools/cli/StatePrinter.h"
#include "tools/golive/Options.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_interrupted{false};

// The first signal asks for a clean stop; a second one ends the process.
void onSignal(int sig) {
  if (g_interrupted.exchange(true)) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
}

void say(const char* format, const std::string& a = {}, const std::string& b = {}) {
  std::printf(format, a.c_str(), b.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

std::string describe(const std::optional<KTError>& error) {
  if (!error) return "unexpected reply";
  std::string text = error->description();
  auto it = error->userInfo.find("Error");
  if (it != error->userInfo.end() && text.find(it->second) == std::string::npos) text += " (" + it->second + ")";
  return text;
}

// The sign-in stores the account (with its token) in the user settings.
// This peer keeps that store in a private folder of its own, removed at the
// end, so it never replaces the account of the user's application.
class PrivateState {
 public:
  PrivateState() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base == '/' ? base : "/tmp") + "/kova-golive-XXXXXX";
    if (mkdtemp(tmpl.data())) {
      root_ = tmpl;
      kv::foundation::AppPaths::setRoot(root_);
    }
  }
  ~PrivateState() {
    if (root_.empty()) return;
    kv::foundation::AppPaths::setRoot({});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  bool ok() const { return !root_.empty(); }

 private:
  std::filesystem::path root_;
};

int run(const kv::golive::Options& o) {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);

  PrivateState privateState;
  if (!privateState.ok()) {
    std::fprintf(stderr, "kova-golive: cannot make a private folder: %s\n", std::strerror(errno));
    return 1;
  }
  if (o.verbose) kv::log::addLogger(std::make_shared<kv::log::ConsoleLogger>());
  std::shared_ptr<kv::media::SyntheticTone> tone;  // the source only while it lives
  if (o.tone) {
    tone = std::make_shared<kv::media::SyntheticTone>();
    kv::media::SyntheticTone::install(tone);
  }
  auto main = std::make_shared<kv::dispatch::PumpedMainQueue>();
  kv::dispatch::MainQueue::install(main);
  auto until = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return main->runUntil([&] { return done() || g_interrupted; }, timeout) && !g_interrupted;
  };

  // The service client, as the application configures it at start-up.
  if (!o.caFile.empty()) {
    kv::net::HttpClient::setCAFile(o.caFile);
    kvwp_set_ca_file(o.caFile);
  }
  KTRestfulBase::setupAPIKey(o.apiKey, o.apiSecret, o.apiURL, o.accept, o.userAgent);
  auto api = KTRestfulKova::def();

  // Sign-in, with the device description, as the sign-in screen does.
  say("signing in to %s as %s", o.apiURL, o.user);
  auto reg = KTRegister::registerWithCurrentDevice();
  reg->setEmail(o.user);
  reg->setPassword(o.password);
  bool signInDone = false;
  std::shared_ptr<KTAccount> account;
  std::optional<KTError> signInError;
  api->signInWithRegister(
      reg, [&](const std::shared_ptr<KTAccount>& a) { signInDone = true, account = a; },
      [&](const std::optional<KTError>& e) { signInDone = true, signInError = e; });
  if (!until([&] { return signInDone; }, 120s)) {
    std::fprintf(stderr, "kova-golive: %s\n", g_interrupted ? "interrupted" : "no answer to the sign-in");
    return 1;
  }
  if (!account) {
    std::fprintf(stderr, "kova-golive: sign-in failed: %s\n", describe(signInError).c_str());
    return 1;
  }
  say("signed in as %s", account->username().value_or(account->id().value_or("")));

  // Step 1: a streaming server for the region.
  bool selectDone = false;
  std::shared_ptr<KTServer> server;
  std::optional<KTError> selectError;
  api->selectServerByRegion(
      o.region, [&](const std::shared_ptr<KTServer>& s) { selectDone = true, server = s; },
      [&](const std::optional<KTError>& e) { selectDone = true, selectError = e; });
  if (!until([&] { return selectDone; }, 120s)) {
    std::fprintf(stderr, "kova-golive: %s\n", g_interrupted ? "interrupted" : "no answer to the server selection");
    return 1;
  }
  if (!server) {
    std::fprintf(stderr, "kova-golive: Can't find live server! (region %s: %s)\n", o.region.c_str(),
                 describe(selectError).c_str());
    return 1;
  }
  say("server: %s (region %s)", server->label().value_or("?"), server->region().value_or("?"));

  // Step 2: the output URL.
  const std::string outURL = *server->address() + "&" + KTDevice::currentDevice()->toURLParameterString();
  say("output: %s", outURL);

  // Step 3: the header block, from the edition values and the stored account.
  auto memo = KTAccount::loadMemo();
  const std::string userID = memo ? memo->id().value_or("") : "";
  const std::string userToken = memo ? memo->token().value_or("") : "";
  if (userID.empty() || userToken.empty() || !kv::golive::fitsHeaderLine(userID) ||
      !kv::golive::fitsHeaderLine(userToken)) {
    std::fprintf(stderr, "kova-golive: the service returned no usable account id and token\n");
    return 1;
  }
  const std::string headers = "User-Agent: " + o.userAgent + "\r\nAccept: " + o.accept +
                              "\r\nX-Kova-API-Key: " + o.apiKey + "\r\nX-Kova-API-Secret: " + o.apiSecret +
                              "\r\nX-Kova-User-ID: " + userID + "\r\nX-Kova-User-Token: " + userToken + "\r\n";

  // Step 4: the recorder, configured in the home screen's order.
  auto printer = std::make_shared<kv::cli::StatePrinter>();
  auto recorder = KVRecorder::recorderWithOutURL(outURL);
  recorder->setDelegate(printer);
  recorder->setHeaders(headers);
  recorder->setWidth(static_cast<int32_t>(o.resolution));
  recorder->setHeight(static_cast<int32_t>(o.resolution));
  recorder->setAverageBitRate(static_cast<int32_t>(o.bitrateK * 1000));
  recorder->setMuxerFormat(KVMuxerFormatMPEGTS);
  recorder->setOrientation(static_cast<int32_t>(o.orientation));
  recorder->setRotation(0);
  recorder->startRecording();

  // Steps 5 to 8: starting, then recording for the time asked.
  auto ended = [&] {
    return printer->has(KVRecorderStateStopped) || printer->has(KVRecorderStateFailed) ||
           printer->has(KVRecorderStateInterrupted);
  };
  main->runUntil([&] { return printer->has(KVRecorderStateRecording) || ended() || g_interrupted; }, 60s);
  const bool recorded = printer->has(KVRecorderStateRecording);
  if (recorded && !ended() && !g_interrupted) {
    std::printf("broadcasting for %g s\n", o.seconds);
    std::fflush(stdout);
    main->runUntil([&] { return ended() || g_interrupted.load(); },
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(o.seconds)));
  }
  if (g_interrupted) say("interrupted: stopping");

  // Step 9: stop, and wait for stopped (or failed) whatever happened before.
  if (!printer->has(KVRecorderStateFailed) && !printer->has(KVRecorderStateStopped)) recorder->stopRecording();
  main->runUntil([&] { return printer->has(KVRecorderStateStopped) || printer->has(KVRecorderStateFailed); }, 60s);
  main->runFor(20ms);  // reports already posted
  const bool clean = recorded && printer->has(KVRecorderStateStopped) && !printer->has(KVRecorderStateInterrupted) &&
                     !printer->has(KVRecorderStateFailed);
  const KVRecorderStatistics s = recorder->statistics();
  std::printf("frames written: %llu, audio buffers: %llu\n", static_cast<unsigned long long>(s.framesWritten),
              static_cast<unsigned long long>(s.audioBuffers));
  std::printf("%s\n", clean ? "broadcast ended cleanly" : "broadcast failed");
  std::fflush(stdout);
  recorder.reset();
  main->runFor(20ms);
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = kv::golive::parse(argc, argv);
  return parsed.options ? run(*parsed.options) : kv::cli::report(parsed);
}
