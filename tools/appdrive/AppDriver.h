// Walks the application's main road through its window, the way a person
// would: sign in, broadcast, stop, record locally, stop, look at the
// gallery, sign out. Each step finds widgets by their object names, clicks
// them, waits (bounded) for the screen to answer and saves a screenshot.
// Shared by the headless `make run` driver and the end-to-end test.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class KVAppDelegate;
class QWidget;

namespace kv::appdrive {

struct StepResult {
  std::string name;
  bool ok = false;
  std::string detail;  // what went wrong, or what was seen
};

class AppDriver {
 public:
  struct Options {
    std::string email;
    std::string password;
    // How long the broadcast and the local recording run.
    std::chrono::milliseconds holdFor{std::chrono::seconds(10)};
    // Where screenshots go; none are saved when empty.
    std::filesystem::path shotsDir;
    // The longest wait for one step's answer.
    std::chrono::milliseconds stepLimit{std::chrono::seconds(60)};
  };

  AppDriver(KVAppDelegate& delegate, QWidget& window, Options options);

  bool signIn();
  bool startBroadcast();
  bool stopBroadcast();
  bool startRecording();
  bool stopRecording();
  // The Recordings tab lists the last recording with its facts and thumbnail.
  bool openGallery();
  bool signOut();
  // Every step above in order; stops at the first that fails.
  bool runMainRoad();

  // Called on the GUI thread while the broadcast holds (the test checks the
  // service then); it may return false to fail the step.
  std::function<bool()> whileBroadcasting;
  // Each step's result as it ends.
  std::function<void(const StepResult&)> onStep;

  const std::vector<StepResult>& results() const { return results_; }
  // The file the local recording left at the top of Documents.
  const std::filesystem::path& recordedFile() const { return recorded_; }

  // Runs the event loop until the predicate holds or the limit passes.
  static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  static void pump(std::chrono::milliseconds duration);

 private:
  bool finish(const std::string& step, bool ok, const std::string& detail);
  void shot(const std::string& name);
  bool clickRow(int section);
  std::string rowTitle(int section) const;
  bool selectTab(int index);

  KVAppDelegate& delegate_;
  QWidget& window_;
  Options options_;
  std::vector<StepResult> results_;
  std::filesystem::path recorded_;
  int shotCount_ = 0;
};

}  // namespace kv::appdrive
