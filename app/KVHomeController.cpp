/*
 * The home screen: three rows (broadcast, record, watch the live stream), each with a footer
 * label, inside a scroll area. Clicks become session calls. The session's updates come back
 * through one observer and set actionState_ for the first two rows, and updateCellUI then repaints
 * every row from that state and the three lookup tables. A 500 ms timer rewrites the running row's
 * detail with the elapsed time. The share button, the settings screens and the toasts all go
 * through the nearest NavigationStack ancestor, and a ripple follows the first row's image.
 */
#include "app/KVHomeController.h"

#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "NLUtility/NLUtility.h"
#include "app/I18N.h"
#include "app/KVHomeCell.h"
#include "app/KVHomeSettings.h"
#include "app/KVUtility.h"
#include "platform/media/MediaClock.h"
#include "platform/qt/AlertView.h"
#include "platform/qt/NavigationStack.h"
#include "platform/qt/ProgressHUD.h"

namespace {

using kv::qt::ProgressHUD;
using Update = KVCastSession::Update;

// The tables below are indexed by actionState_ as their second index, so every state value must
// stay within 0 to 2.
const QColor kTitleColors[3] = {QColor(17, 17, 17), QColor(17, 17, 17), QColor(150, 150, 150)};
constexpr qreal kImageAlphas[3] = {1.0, 1.0, 0.5};
// One row per section; the watch row's title and image never change with the state.
const char* const kTitles[KVHomeController::kSections][3] = {
    {"Start Broadcasting", "Stop Broadcasting", "Start Broadcasting"},
    {"Start Recording", "Stop Recording", "Start Recording"},
    {"Watch my live stream", "Watch my live stream", "Watch my live stream"},
};
const char* const kImages[KVHomeController::kSections][3] = {
    {"kv_broadcast1", "kv_broadcast2", "kv_broadcast1"},
    {"kv_record1", "kv_record2", "kv_record1"},
    {"kv_broadcast1", "kv_broadcast1", "kv_broadcast1"},
};

// The toasts show these words as they are, in English in every language
// (unlike the rows' titles).
QString failureText(KVCastSession::Failure failure) {
  switch (failure) {
    case KVCastSession::Failure::NoLiveServer: return QStringLiteral("Can't find live server!");
    case KVCastSession::Failure::NoConnection: return QStringLiteral("Can't connect to server!");
    default: return QStringLiteral("Error! Please try again.");
  }
}

}  // namespace

KVHomeController::KVHomeController(std::shared_ptr<KVHomeActions> actions, QWidget* parent)
    : QWidget(parent), session_(KVCastSession::make(std::move(actions))) {
  setObjectName("homeController");
  setAttribute(Qt::WA_StyledBackground, true);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("homeTable");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);  // the rows take the keyboard, visibly
  auto* content = new QWidget;
  content->setObjectName("homeTableContent");
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  for (int s = 0; s < kSections; ++s) {
    // 28 px above the first row and 8 px above each later one; each row is followed by its own
    // footer.
    rows->addSpacing(s == 0 ? 28 : 8);
    auto* cell = new KVHomeCell(content);
    cell->setObjectName(QString("homeRow%1").arg(s));
    rows->addWidget(cell);
    connect(cell, &KVHomeCell::clicked, this, [this, s] { tableView(s); });
    connect(cell, &KVHomeCell::accessoryClicked, this, [this, s] { openSettingsOfSection(s); });
    cells_[s] = cell;
    auto* footer = new QLabel(content);
    footer->setObjectName(QString("homeFooter%1").arg(s));
    footer->setTextFormat(Qt::PlainText);  // the address comes from the service
    footer->setWordWrap(true);
    footer->setContentsMargins(16, 6, 16, 6);
    footer->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows->addWidget(footer);
    footers_[s] = footer;
  }
  rows->addStretch(1);
  scroll->setWidget(content);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
  downloadCell_ = cells_[2];

  syncTimer_ = new QTimer(this);
  // Twice a second, so the elapsed time shown lags the clock by at most half a second.
  syncTimer_->setInterval(500);
  connect(syncTimer_, &QTimer::timeout, this, &KVHomeController::syncTimeLabel);

  // The observer captures this raw; the destructor clears it before dropping the session so no
  // update reaches a screen being destroyed.
  session_->setObserver([this](const Update& update) { sessionUpdated(update); });
  updateUIsByRecorderState(KVRecorderStateIdle);
  updateCellUI();
}

KVHomeController::~KVHomeController() {
  // The session goes with its screen: the reporter pauses and the held
  // recorder stops (its action still moves the file).
  session_->setObserver(nullptr);
  session_.reset();
}

// ---------------------------------------------------------------------------
// Rows

void KVHomeController::configureCell(int section) {
  KVHomeCell* cell = cells_[section];
  // a picks the title, image, alpha and colour in the tables; for example an active broadcast
  // shows "Stop Broadcasting" with kv_broadcast2 at full alpha.
  const int a = actionState_[section];
  cell->setImage(KVHomeSettings::rowImage(kImages[section][a]), kImages[section][a]);
  cell->setImageAlpha(kImageAlphas[a]);
  cell->setAccessory(a == KVHomeActionStateIdle ? KVHomeCell::Accessory::DetailDisclosure
                                                : KVHomeCell::Accessory::DisclosureIndicator);
  cell->setTitleColor(kTitleColors[a]);
  cell->setTitle(localizedString(kTitles[section][a]));
  // The elapsed time overwrites the detail while an action runs.
  if (!(a == KVHomeActionStateActive && syncTimer_->isActive())) cell->setDetail(" ");
  cell->setSelectable(a != KVHomeActionStateDisabled);
  if (section == 2) {
    // The watch row always shows the chevron, overriding the choice made above from its state.
    cell->setAccessory(KVHomeCell::Accessory::DisclosureIndicator);
    cell->setVisible(isLive());
    footers_[2]->setVisible(isLive());
    downloadCell_ = cell;
  }
  footers_[section]->setText(footerTitle(section));
  // A footer for the first two rows is shown only when it has text.
  footers_[section]->setVisible(section != 2 ? !footerTitle(section).isEmpty() : false);
  // The ripple is refitted each time the first row is configured, since its image may have
  // changed.
  if (section == 0) placeRipple();
}

void KVHomeController::updateCellUI() {
  for (int s = 0; s < kSections; ++s) configureCell(s);
}

QString KVHomeController::footerTitle(int section) const {
  // Only an active broadcast has a footer; the two trailing newlines leave space below the
  // address.
  if (section == 0 && actionState_[0] == KVHomeActionStateActive)
    return QString("View at %1\n\n").arg(QString::fromStdString(KVCastSession::accountWebURL()));
  return {};
}

void KVHomeController::tableView(int section) {
  if (section < 0 || section >= kSections) return;
  // A disabled broadcast or record row ignores clicks; the watch row has no disabled state.
  if (section < 2 && actionState_[section] == KVHomeActionStateDisabled) return;
  if (section == 0 || section == 1) {
    if (actionState_[section] == KVHomeActionStateIdle) {
      if (section == 0) session_->startBroadcast();
      else session_->startRecording();
    } else {
      // Records which kind of action is being stopped and hides the watch row before stopAction
      // runs.
      session_->setLive(section == 0);
      cells_[2]->setVisible(false);
      footers_[2]->setVisible(false);
      stopAction();
    }
    return;
  }
  // Watch my live stream: the viewer application on the user's broadcast.
  KVHomeSettings::openViewer(KVCastSession::accountViewerURL(), toastView());
}

// ---------------------------------------------------------------------------
// The session's updates

void KVHomeController::startActionWithURL(const std::string& url, const nlohmann::json& settings, bool live) {
  KVRecorderSettings typed = KVRecorderSettings::fromPreference(settings);
  // The live flag passed in overrides whatever the stored preference holds.
  typed.live = live;
  session_->start(url, typed);
}

void KVHomeController::sessionUpdated(const Update& update) {
  switch (update.kind) {
    case Update::Kind::SelectingServer: {
      // The service may take long to answer, or never: the wait can be given up.
      std::weak_ptr<KVCastSession> session = session_;
      ProgressHUD::showHUDAddedTo(this, true)->setCancelButton(I18N::shared()->cancel(), [session] {
        if (auto s = session.lock()) s->cancelStart();
      });
      break;
    }
    case Update::Kind::SelectionEnded: ProgressHUD::hideAllHUDsForView(this, update.animated); break;
    case Update::Kind::StartFailed:
      // A missing library gets a modal alert; every other start failure gets a toast.
      if (update.failure == KVCastSession::Failure::NoLibrary)
        // Not a passing toast: the program needs the library reinstalled.
        kv::qt::AlertView::show(
            window(), localizedString("Cannot Start"),
            localizedString("A media library cannot be loaded:\n%1").arg(QString::fromStdString(update.detail)),
            localizedString("OK"), {}, nullptr);
      else KVUtility::showErrorToast(failureText(update.failure), toastView());
      // Any indicator still shown from the server selection is removed in both cases.
      ProgressHUD::hideAllHUDsForView(this, true);
      break;
    case Update::Kind::Started: KVHomeSettings::showHintIfNeedAssistiveTouch(this); break;
    case Update::Kind::Report: showReport(update); break;
    case Update::Kind::Reset: showReset(); break;
  }
}

void KVHomeController::showReport(const Update& update) {
  const bool live = update.live;
  switch (update.report) {
    case KVRecorderStateStarting:
      // Both rows are disabled under an indicator until the recorder reports that it records.
      actionState_[0] = actionState_[1] = KVHomeActionStateDisabled;
      ProgressHUD::showHUDAddedTo(this, true);
      break;
    case KVRecorderStateRecording:
      if (live) setShareItemVisible(true);
      // Only the running row stays usable: for a live recording the broadcast row turns active
      // ("Stop Broadcasting") and the record row is disabled (grey title, half alpha), and the
      // reverse for a local one.
      actionState_[0] = live ? KVHomeActionStateActive : KVHomeActionStateDisabled;
      actionState_[1] = live ? KVHomeActionStateDisabled : KVHomeActionStateActive;
      ProgressHUD::hideAllHUDsForView(this, true);
      startShowRecordingTimeLabel();
      if (live && ripple_) KVHomeSettings::startRipple(ripple_);
      break;
    case KVRecorderStateStopping:
      actionState_[0] = actionState_[1] = KVHomeActionStateDisabled;
      stopShowRecordingTimeLabel();
      ProgressHUD::showHUDAddedTo(this, true);
      break;
    default: break;
  }
  // An interruption or a failure; the session resets next.
  if (update.failure != KVCastSession::Failure::None)
    KVUtility::showErrorToast(failureText(update.failure), toastView());
  updateCellUI();
}

void KVHomeController::showReset() {
  ProgressHUD::hideAllHUDsForView(this, true);
  if (ripple_) KVHomeSettings::stopRipple(ripple_);
  // Both rows go back to idle together; the share button and the elapsed time go as well.
  actionState_[0] = actionState_[1] = KVHomeActionStateIdle;
  setShareItemVisible(false);
  stopShowRecordingTimeLabel();
  updateCellUI();
}

// ---------------------------------------------------------------------------
// Elapsed time

void KVHomeController::startShowRecordingTimeLabel() {
  syncTimer_->start();
  // Filled in at once, so the detail does not wait 500 ms for the first tick.
  syncTimeLabel();
}

void KVHomeController::stopShowRecordingTimeLabel() { syncTimer_->stop(); }

bool KVHomeController::isTimerRunning() const { return syncTimer_->isActive(); }

void KVHomeController::syncTimeLabel() {
  const double elapsed = kv::media::MediaClock::now() - session_->startTimestamp();
  // Seconds become whole milliseconds, and a start time in the future shows zero; for example 65.4
  // s gives 65400 ms.
  const uint64_t ms = elapsed > 0 ? static_cast<uint64_t>(elapsed * 1000) : 0;
  // The broadcast row shows the time when live, the record row otherwise.
  cells_[isLive() ? 0 : 1]->setDetail(QString::fromStdString(NLUtility::timeToHumanString(ms)));
}

// ---------------------------------------------------------------------------
// Share, settings and sign-out

kv::qt::NavigationStack* KVHomeController::navigation() const {
  // Walks up the parents to the nearest NavigationStack; null when the screen is not inside one.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* nav = qobject_cast<kv::qt::NavigationStack*>(w)) return nav;
  return nullptr;
}

QWidget* KVHomeController::toastView() {
  // Toasts go on the navigation stack when there is one, otherwise on this screen.
  if (auto* nav = navigation()) return nav;
  return this;
}

void KVHomeController::setShareItemVisible(bool visible) {
  auto* nav = navigation();
  if (!nav) return;
  if (visible) {
    // The button is not made again while it is still this screen's right item.
    if (shareButton_ && nav->rightItem(this) == shareButton_) return;
    auto* button = new QToolButton;
    button->setObjectName("shareButton");
    button->setText(localizedString("Share"));
    button->setToolTip(localizedString("Share the link to your broadcast"));
    connect(button, &QToolButton::clicked, this, &KVHomeController::shareBroadcasting);
    shareButton_ = button;
    nav->setRightItem(this, button);  // the stack owns it and deletes it when removed
  } else if (shareButton_ && nav->rightItem(this) == shareButton_) {
    nav->setRightItem(this, nullptr);
    shareButton_ = nullptr;
  }
}

void KVHomeController::shareBroadcasting() {
  // A second click while the menu is open does nothing.
  if (shareMenu_ && shareMenu_->isVisible()) return;  // one menu at a time
  auto* menu = KVHomeSettings::makeShareMenu(QString::fromStdString(KVCastSession::accountWebURL()), this, toastView());
  shareMenu_ = menu;
  QWidget* anchor = shareButton_ && shareButton_->isVisible() ? static_cast<QWidget*>(shareButton_.data()) : this;
  // The menu's right edge lines up with the anchor's right edge, just below it: x is the anchor's
  // width minus the menu's width.
  menu->popup(anchor->mapToGlobal(QPoint(anchor->width() - menu->sizeHint().width(), anchor->height())));
}

void KVHomeController::openSettingsOfSection(int section) {
  auto* nav = navigation();
  // The watch row has no settings, and without a navigation stack there is nowhere to push them.
  if (section == 2 || !nav) return;
  // A guarded pointer: a key chosen after this screen is gone does nothing.
  QPointer<KVHomeController> self(this);
  QWidget* screen = KVHomeSettings::settingsScreenForSection(section, this, [self](const std::string& key) {
    if (self) self->settingsViewController(key);
  });
  if (!screen) return;
  brSettingCtrl_ = screen;
  nav->push(screen, localizedString(section == 0 ? "Broadcast Settings" : "Record Settings"), true);
}

void KVHomeController::setupAppSettingsDelegate(QWidget* settings) {
  QPointer<KVHomeController> self(this);
  KVHomeSettings::becomeDelegateOf(settings, this, [self](const std::string& key) {
    if (self) self->settingsViewController(key);
  });
}

void KVHomeController::settingsViewController(const std::string& key) {
  // Only the sign-out key acts; every other key is ignored here.
  if (key != "log_out") return;
  QPointer<KVHomeController> self(this);
  kv::qt::AlertView::show(window(), localizedString("Are you sure?"), "", localizedString("Cancel"),
                          {localizedString("Log Out")}, [self](int button) {
                            // Button 0 is Cancel; a dismissed alert for a destroyed screen also
                            // does nothing.
                            if (!self || button == 0) return;
                            // An active row is stopped as if it had been clicked, before anything
                            // else is torn down.
                            if (self->actionState_[0] == KVHomeActionStateActive) self->tableView(0);
                            if (self->actionState_[1] == KVHomeActionStateActive) self->tableView(1);
                            // Starting, stopping or selecting a server: stop that too.
                            self->stopEverything();
                            emit self->signOutRequested();  // the sign-in screen may replace this one
                            // Called on the service client, not on self, so it does not depend on
                            // this screen outliving the emit.
                            KTRestfulKova::def()->signOut();
                          });
}

// ---------------------------------------------------------------------------
// Ripple

void KVHomeController::placeRipple() {
  if (!ripple_) {
    // Made once; when makeRipple gives none, no filter is installed and the later calls do
    // nothing.
    ripple_ = KVHomeSettings::makeRipple(cells_[0]);
    // The row is laid out (and resized) after the ripple is made.
    if (ripple_) cells_[0]->installEventFilter(this);
  }
  // The ripple is centred on the middle of the first row's image.
  if (ripple_) KVHomeSettings::fitRipple(ripple_, cells_[0], QRectF(cells_[0]->imageRect()).center().toPoint());
}

bool KVHomeController::eventFilter(QObject* watched, QEvent* event) {
  // Each resize of the first row moves its image, so the ripple is refitted.
  if (watched == cells_[0] && event->type() == QEvent::Resize) placeRipple();
  return QWidget::eventFilter(watched, event);
}

void KVHomeController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A resize of the screen refits the ripple too.
  placeRipple();
}
