// The home screen: three rows (broadcast live, record locally, watch my
// live stream). It is a view of one cast session (app/core/KVCastSession.h):
// a click on the first two rows sends the session an intent (start or stop
// a broadcast or a local recording), and the screen mirrors every update
// the session reports in its rows, the header's share item, a progress
// indicator, an elapsed time, the ripple on the broadcast row and toasts.
// It also opens the rows' settings screens and asks for sign-out from the
// settings tab.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "app/core/KVCastSession.h"
#include "recording_kit/KVRecorder.h"

class KVCastAnalysis;
class KVHomeActions;
class KVHomeCell;
class NLRippleView;
class QLabel;
class QMenu;
class QTimer;

namespace kv::qt {
class NavigationStack;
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

  KVCastSession& session() const { return *session_; }

  // ---- Rows ----
  static constexpr int kSections = 3;
  // tableView:didSelectRowAtIndexPath: for the row of a section.
  void tableView(int section);
  void configureCell(int section);
  void updateCellUI();
  KVHomeCell* cell(int section) const { return cells_[section]; }
  KVHomeActionState actionState(int section) const { return actionState_[section]; }
  QString footerTitle(int section) const;

  // ---- Recorder (the session's) ----
  // Starts one recorder for url with a preference dictionary's settings.
  void startActionWithURL(const std::string& url, const nlohmann::json& settings, bool live);
  void stopAction() { session_->stop(); }
  // Stops whatever recorder the session holds, starting or stopping too, and
  // forgets a server selection in flight (sign-out, failed account check).
  void stopEverything() { session_->stopEverything(); }
  // recorder:stateChanged:.
  void recorder(KVRecorder& recorder, int32_t state) { session_->recorder(recorder, state); }
  void updateUIsByRecorderState(int32_t state) { session_->applyRecorderState(state); }
  void resetMembers() { session_->reset(); }
  void pauseReporter() { session_->pauseReporter(); }
  const std::shared_ptr<KVRecorder>& heldRecorder() const { return session_->heldRecorder(); }
  bool isLive() const { return session_->isLive(); }
  // Whether the pending or running action is a live broadcast.
  void setLive(bool live) { session_->setLive(live); }
  bool isSelectingServer() const { return session_->isSelectingServer(); }
  const std::string& outURLString() const { return session_->outURL(); }

  // The recorder preference dictionary: the settings, then "url",
  // "headers" (none when a value would break a header line) and "isLive".
  static nlohmann::json getPreferenceByOutURL(const std::string& url, const nlohmann::json& settings, bool live) {
    return KVCastSession::preference(url, settings, live);
  }
  // Sets the recorder up from a preference dictionary, read as typed
  // settings (app/core/KVRecorderSettings.h).
  static void configRecorder(KVRecorder& recorder, const nlohmann::json& preference,
                             std::weak_ptr<KVRecorderDelegate> target) {
    KVCastSession::configure(recorder, preference, std::move(target));
  }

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

  NLRippleView* ripple() const { return ripple_; }
  // The reporter the session drives (the shared one unless a test sets one).
  void setCastAnalysis(KVCastAnalysis* reporter) { session_->setReporter(reporter); }

 signals:
  // The user confirmed sign-out; what runs has been stopped. The account is
  // signed out right after.
  void signOutRequested();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The broadcast row's size changes: the ripple follows it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void sessionUpdated(const KVCastSession::Update& update);
  void showReport(const KVCastSession::Update& update);
  void showReset();
  QWidget* toastView();
  kv::qt::NavigationStack* navigation() const;
  void setShareItemVisible(bool visible);
  void placeRipple();

  std::shared_ptr<KVCastSession> session_;
  std::array<KVHomeActionState, kSections> actionState_{};
  std::array<KVHomeCell*, kSections> cells_{};
  std::array<QLabel*, kSections> footers_{};
  QPointer<QWidget> downloadCell_;
  QPointer<QWidget> brSettingCtrl_;
  NLRippleView* ripple_ = nullptr;
  QTimer* syncTimer_ = nullptr;
  QPointer<QToolButton> shareButton_;
  QPointer<QMenu> shareMenu_;
};
