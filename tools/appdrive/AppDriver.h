// Walks the application's main road through its window, the way a person
// would: sign in, broadcast, stop, record locally, stop, look at the
// gallery, play, save and delete the recording from its menu, sign out
// (the alert answered first with Return, which must keep the account signed
// in, then with the mouse). Each step finds widgets by their object names,
// clicks them with real X input (XTest) where the application runs on an X
// display, waits (bounded) for the screen to answer and saves a screenshot
// of the screen. A row is checked before it is clicked: a step whose
// recording was interrupted fails and is never clicked again. Shared by the
// headless `make run` driver and the end-to-end test.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class KVAppDelegate;
class QMenu;
class QPoint;
class QString;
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
  ~AppDriver();
  // Whether clicks and keys go through the X server (else Qt's test events).
  bool realInput() const { return x_ != nullptr; }

  bool signIn();
  bool startBroadcast();
  bool stopBroadcast();
  bool startRecording();
  bool stopRecording();
  // The Recordings tab lists the last recording with its facts and thumbnail.
  bool openGallery();
  // From the recording's menu in the gallery: a player window whose picture
  // is not black after two seconds, then closed with its Done button.
  bool playFromGallery();
  // A copy of the recording appears in the Videos folder.
  bool saveFromGallery();
  // The file leaves Documents and its row the list.
  bool deleteFromGallery();
  // Return on the sign-out alert keeps the account; a click on "Log Out" ends it.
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
  // A click with the mouse at local in w (its centre by default).
  void click(QWidget* w);
  void clickAt(QWidget* w, const QPoint& local);
  bool pressKey(const std::string& keysymName);
  // Clicks the button with this text on the alert that shows it; false when none does.
  bool answerAlert(const QString& buttonText);
  // Clicks the gallery row of the recorded file and then the menu's choice.
  bool chooseFromGalleryMenu(const std::string& step, const QString& choice, std::string* why);
  // Holds for the time given while the row keeps reading `running`; false
  // (with why) as soon as it reads anything else.
  bool holdWhileRow(int section, const std::string& running, std::string* why);

  KVAppDelegate& delegate_;
  QWidget& window_;
  Options options_;
  std::vector<StepResult> results_;
  std::filesystem::path recorded_;
  int shotCount_ = 0;
  std::unique_ptr<class XInput> x_;  // null when the application is not on X
};

}  // namespace kv::appdrive
