// kova-appdrive: runs the application on the X display in $DISPLAY and walks
// its main road through the window (sign in, broadcast, stop, record, stop,
// gallery, sign out), saving a screenshot of each step. `make run` uses it
// when there is no display to show the window on.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <QApplication>

#include "app/KVAppDelegate.h"
#include "app/KVHomeAction.h"
#include "app/KVScreenFollower.h"
#include "app/KVWindow.h"
#include "app/Storyboard.h"
#include "platform/foundation/AppPaths.h"
#include "platform/qt/QtMainQueue.h"
#include "platform/testing/SyntheticTone.h"
#include "tools/appdrive/AppDriver.h"
#include "tools/cli/Parsed.h"

// Xlib's header would bring its macros (None, Bool, Status) into Qt's.
extern "C" int XInitThreads(void);

namespace {

const char* kUsage =
    "usage: kova-appdrive [--seconds N] [--shots DIR] [--tone]\n"
    "  --seconds N   how long to broadcast and to record (default 10)\n"
    "  --shots DIR   save a screenshot of each step in DIR\n"
    "  --tone        a synthetic 440 Hz tone instead of the microphone\n"
    "The account comes from KOVA_DEMO_EMAIL and the file named by\n"
    "KOVA_DEMO_PASSWORD_FILE; the service from the edition file.\n";

struct Options {
  kv::appdrive::AppDriver::Options driver;
  bool tone = false;
};

using Parsed = kv::cli::Parsed<Options>;

Parsed usage(const std::string& problem) { return Parsed::stop(2, "kova-appdrive: " + problem + "\n" + kUsage); }

// The first line of the file; none when it cannot be read or is empty.
std::optional<std::string> readPassword(const char* file) {
  std::ifstream in(file);
  std::string password;
  if (!in || !std::getline(in, password) || password.empty()) return std::nullopt;
  return password;
}

// The command line, then the account from the environment.
Parsed parse(int argc, char** argv) {
  Options o;
  kv::appdrive::AppDriver::Options& options = o.driver;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool takesValue = a == "--seconds" || a == "--shots";
    if (takesValue && i + 1 >= argc) return usage(a + " needs a value");
    if (a == "--seconds") {
      const std::string v = argv[++i];
      char* end = nullptr;
      const double seconds = std::strtod(v.c_str(), &end);
      if (v.empty() || *end || !(seconds > 0) || seconds > 3600) return usage("--seconds needs a number above 0");
      options.holdFor = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    } else if (a == "--shots") {
      options.shotsDir = argv[++i];
    } else if (a == "--tone") {
      o.tone = true;
    } else if (a == "-h" || a == "--help") {
      return Parsed::stop(0, kUsage);
    } else {
      return usage("unknown option " + a);
    }
  }
  const char* email = std::getenv("KOVA_DEMO_EMAIL");
  if (!email || !*email) return usage("KOVA_DEMO_EMAIL is not set");
  options.email = email;
  const char* passwordFile = std::getenv("KOVA_DEMO_PASSWORD_FILE");
  if (!passwordFile || !*passwordFile) return usage("KOVA_DEMO_PASSWORD_FILE is not set");
  const auto password = readPassword(passwordFile);
  if (!password) return usage(std::string("cannot read a password from ") + passwordFile);
  options.password = *password;
  return Parsed::run(std::move(o));
}

int run(const Options& o) {
  const bool tone = o.tone;
  const kv::appdrive::AppDriver::Options& options = o.driver;
  if (!std::getenv("QT_MEDIA_BACKEND")) setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
  signal(SIGPIPE, SIG_IGN);
  // Every argument was the tool's own: Qt is given the program name only.
  static int qtArgc = 1;
  static char qtProgram[] = "kova-appdrive";
  static char* qtArgv[] = {qtProgram, nullptr};
  QApplication app(qtArgc, qtArgv);
  QApplication::setApplicationName(kv::foundation::AppPaths::kAppName);
  auto mainQueue = kv::qt::QtMainQueue::install();

  std::shared_ptr<kv::media::SyntheticTone> synthetic;
  if (tone) {
    synthetic = std::make_shared<kv::media::SyntheticTone>();
    kv::media::SyntheticTone::install(synthetic);
  }

  std::string problem;
  if (!KVAppDelegate::initialize(&problem)) {
    std::fprintf(stderr, "kova-appdrive: the service settings are missing: %s\n", problem.c_str());
    return 1;
  }
  followPrimaryScreen();

  Storyboard::registerAll();
  KVWindow window;
  KVAppDelegate delegate(&window);
  delegate.application();
  window.resize(480, 720);
  window.show();

  kv::appdrive::AppDriver driver(delegate, window, options);
  driver.onStep = [](const kv::appdrive::StepResult& r) {
    std::printf("appdrive: %-18s %s  %s\n", r.name.c_str(), r.ok ? "ok    " : "FAILED", r.detail.c_str());
    std::fflush(stdout);
  };
  const bool ok = driver.runMainRoad();

  delegate.actions()->stopAllAndWait(std::chrono::seconds(15));
  if (synthetic) kv::media::SyntheticTone::install(nullptr);
  std::printf("appdrive: %s\n", ok ? "every step ended as it should" : "the main road failed");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  const Parsed parsed = parse(argc, argv);
  return parsed.options ? run(*parsed.options) : kv::cli::report(parsed);
}
