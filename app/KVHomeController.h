// The home screen: three rows (broadcast live, record locally, watch my
// live stream). A click on the first row selects a streaming server, builds
// the live output URL and the identifying header block and starts one
// recorder; a click on the second starts a local recording into
// "Documents/Recordings". The screen mirrors every reported recorder state
// in its rows, the header's share item, a progress indicator, an elapsed
// time, the ripple on the broadcast row and toasts; it resumes and pauses
// the cast activity reporter, opens the rows' settings screens and signs
// out from the settings tab.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "recording_kit/KVRecorder.h"

class KVCastAnalysis;
class KVHomeActions;
class KVHomeCell;
class KTServer;
class NLRippleView;
class QLabel;
class QMenu;
class QTimer;

namespace kv::qt {
class NavigationStack;
class SettingsScreen;
}  // namespace kv::qt

// The state of one row's action.
enum KVHomeActionState : int {
  KVHomeActionStateIdle = 0,      // offers to start; the accessory opens the settings
  KVHomeActionStateActive = 1,    // runs; a click stops it
  KVHomeActionStateDisabled = 2,  // dimmed, cannot be selected
};

class KVHomeController : public QWidget {
  Q_OBJECT

 public:
  // Actions go into `actions` (the application's registry when null).
  explicit KVHomeController(std::shared_ptr<KVHomeActions> actions = nullptr, QWidget* parent = nullptr);
  ~KVHomeController() override;

  // ---- Rows ----
  static constexpr int kSections = 3;
  // tableView:didSelectRowAtIndexPath: for the row of a section.
  void tableView(int section);
  void configureCell(int section);
  void updateCellUI();
  KVHomeCell* cell(int section) const { return cells_[section]; }
  KVHomeActionState actionState(int section) const { return actionState_[section]; }
  QString footerTitle(int section) const;

  // ---- Recorder ----
  void startActionWithURL(const std::string& url, const nlohmann::json& settings, bool live);
  void stopAction();
  // Stops whatever recorder the screen holds, starting or stopping too, and
  // forgets a server selection in flight (sign-out, failed account check).
  void stopEverything();
  // recorder:stateChanged:, forwarded by the recording's action.
  void recorder(KVRecorder& recorder, int32_t state);
  void updateUIsByRecorderState(int32_t state);
  void resetMembers();
  void pauseReporter();
  const std::shared_ptr<KVRecorder>& heldRecorder() const { return recorder_; }
  bool isLive() const { return live_; }
  // Whether the pending or running action is a live broadcast.
  void setLive(bool live) { live_ = live; }
  bool isSelectingServer() const { return selectingServer_; }
  const std::string& outURLString() const { return outURLString_; }

  // The recorder preference dictionary: the settings, then "url",
  // "headers" and "isLive".
  static nlohmann::json getPreferenceByOutURL(const std::string& url, const nlohmann::json& settings, bool live);
  // Sets the recorder up from a preference dictionary; a missing or out of
  // range number becomes 0 (the kit's own default).
  static void configRecorder(KVRecorder& recorder, const nlohmann::json& preference,
                             std::weak_ptr<KVRecorderDelegate> target);
  // The live header block; none when a value would break a header line
  // (a CR, LF or NUL in it).
  static std::optional<std::string> headerBlock(const std::string& userAgent, const std::string& accept,
                                                const std::string& apiKey, const std::string& apiSecret,
                                                const std::string& userID, const std::string& userToken);
  // Only a "kvwp" address with a host may become the live output.
  static bool isLiveServerAddress(const std::string& address);
  // The viewer application's URL that opens the user's live stream; the id
  // is percent-encoded.
  static std::string viewerURL(const std::string& scheme, const std::string& userID);

  // ---- Elapsed time ----
  void startShowRecordingTimeLabel();
  void stopShowRecordingTimeLabel();
  void syncTimeLabel();
  bool isTimerRunning() const;

  // ---- Share, settings, sign-out ----
  void shareBroadcasting();
  QToolButton* shareButton() const { return shareButton_; }
  void setupAppSettingsDelegate(QWidget* settings);
  // A settings screen's button with this key was clicked ("log_out" signs out).
  void settingsViewController(const std::string& key);
  void openSettingsOfSection(int section);
  // Styles the settings screens' cells as the home screen's.
  static void styleSettingsScreen(kv::qt::SettingsScreen* screen);

  NLRippleView* ripple() const { return ripple_; }
  // The reporter the screen drives (the shared one unless a test sets one).
  void setCastAnalysis(KVCastAnalysis* reporter) { reporter_ = reporter; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The broadcast row's size changes: the ripple follows it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void startBroadcast();
  void startRecording();
  void didSelectServer(const std::shared_ptr<KTServer>& server);
  void failStart(const QString& toast);
  QWidget* toastView();
  kv::qt::NavigationStack* navigation() const;
  void setShareItemVisible(bool visible);
  void placeRipple();

  std::shared_ptr<KVHomeActions> actions_;
  KVCastAnalysis* reporter_;
  // The reporter is shared by every home screen: only the one whose recording
  // it reports may pause it (an old screen deleted late must not).
  bool reporting_ = false;
  std::array<KVHomeActionState, kSections> actionState_{};
  std::array<KVHomeCell*, kSections> cells_{};
  std::array<QLabel*, kSections> footers_{};
  QPointer<QWidget> downloadCell_;
  bool live_ = false;
  QPointer<QWidget> brSettingCtrl_;
  NLRippleView* ripple_ = nullptr;
  std::shared_ptr<KVRecorder> recorder_;
  QTimer* syncTimer_ = nullptr;
  std::string outURLString_;
  double startTimestamp_ = 0;
  bool selectingServer_ = false;
  uint64_t selection_ = 0;  // the server selection whose answer counts
  QPointer<QToolButton> shareButton_;
  QPointer<QMenu> shareMenu_;
};
