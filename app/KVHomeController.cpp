#include "app/KVHomeController.h"

#include <climits>
#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/RESTful/Models/KTModels.h"
#include "NLUtility/NLUtility.h"
#include "app/Config.h"
#include "app/I18N.h"
#include "app/KVAppDelegate.h"
#include "app/KVCastAnalysis.h"
#include "app/KVHomeAction.h"
#include "app/KVHomeCell.h"
#include "app/KVHomeSettings.h"
#include "app/KVUtility.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/MediaClock.h"
#include "platform/net/Url.h"
#include "platform/qt/AlertView.h"
#include "platform/qt/NavigationStack.h"
#include "platform/qt/ProgressHUD.h"
#include "platform/qt/UrlOpener.h"
#include "recording_kit/KVScreenCapture.h"
#include "recording_kit/Muxer/kvwp.h"

namespace {

using kv::qt::ProgressHUD;

const QColor kTitleColors[3] = {QColor(17, 17, 17), QColor(17, 17, 17), QColor(150, 150, 150)};
constexpr qreal kImageAlphas[3] = {1.0, 1.0, 0.5};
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

// The number a preference holds under key, 0 when it holds none.
int64_t integerOf(const nlohmann::json& preference, const char* key) {
  if (!preference.is_object()) return 0;
  auto it = preference.find(key);
  if (it == preference.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v);
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    return std::isfinite(v) && std::fabs(v) < 9.0e18 ? static_cast<int64_t>(v) : 0;
  }
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) return std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
  return 0;
}

// A 32-bit recorder setting: anything outside 0..INT32_MAX is no setting.
int32_t setting32(int64_t value) { return value >= 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : 0; }

bool fitsHeaderLine(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// The row images come with the application's artwork; a plain drawing
// stands in when an image is missing so a row never shows a hole.
QPixmap homeImage(const char* name) {
  QPixmap image(QString(":/images/%1.png").arg(name));
  if (!image.isNull()) return image;
  const qreal ratio = 2.0;
  QPixmap pixmap(QSize(40, 40) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QString n(name);
  const bool active = n.endsWith('2');
  const QColor tint = active ? QColor(233, 87, 87) : QColor(36, 159, 255);
  p.setPen(Qt::NoPen);
  p.setBrush(tint);
  p.drawEllipse(QRectF(2, 2, 36, 36));
  p.setBrush(Qt::white);
  if (n.startsWith("kv_record")) {
    if (active) p.drawRoundedRect(QRectF(13, 13, 14, 14), 2, 2);
    else p.drawEllipse(QRectF(12, 12, 16, 16));
  } else {
    p.drawEllipse(QRectF(16.5, 16.5, 7, 7));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(10, 10, 20, 20), -50 * 16, 100 * 16);
    p.drawArc(QRectF(10, 10, 20, 20), 130 * 16, 100 * 16);
  }
  return pixmap;
}

std::string accountWebUrl() {
  auto account = KTAccount::loadMemo();
  return account ? account->webUrl().value_or("") : "";
}

bool isWebLink(const QUrl& url) {
  return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty();
}

}  // namespace

KVHomeController::KVHomeController(std::shared_ptr<KVHomeActions> actions, QWidget* parent)
    : QWidget(parent),
      actions_(actions ? std::move(actions) : KVHomeActions::shared()),
      reporter_(&KVCastAnalysis::def()) {
  setObjectName("homeController");
  setAttribute(Qt::WA_StyledBackground, true);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("homeTable");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  content->setObjectName("homeTableContent");
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  for (int s = 0; s < kSections; ++s) {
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
  syncTimer_->setInterval(500);
  connect(syncTimer_, &QTimer::timeout, this, &KVHomeController::syncTimeLabel);

  reporter_->run();
  updateUIsByRecorderState(KVRecorderStateIdle);
  updateCellUI();
}

KVHomeController::~KVHomeController() {
  // Nothing of a recording may run on without its screen: the reporter
  // pauses and the held recorder stops (its action still moves the file).
  pauseReporter();
  stopEverything();
}

// ---------------------------------------------------------------------------
// Rows

void KVHomeController::configureCell(int section) {
  KVHomeCell* cell = cells_[section];
  const int a = actionState_[section];
  cell->setImage(homeImage(kImages[section][a]), kImages[section][a]);
  cell->setImageAlpha(kImageAlphas[a]);
  cell->setAccessory(a == KVHomeActionStateIdle ? KVHomeCell::Accessory::DetailDisclosure
                                                : KVHomeCell::Accessory::DisclosureIndicator);
  cell->setTitleColor(kTitleColors[a]);
  cell->setTitle(localizedString(kTitles[section][a]));
  // The elapsed time overwrites the detail while an action runs.
  if (!(a == KVHomeActionStateActive && syncTimer_->isActive())) cell->setDetail(" ");
  cell->setSelectable(a != KVHomeActionStateDisabled);
  if (section == 2) {
    cell->setAccessory(KVHomeCell::Accessory::DisclosureIndicator);
    cell->setVisible(live_);
    footers_[2]->setVisible(live_);
    downloadCell_ = cell;
  }
  footers_[section]->setText(footerTitle(section));
  footers_[section]->setVisible(section != 2 ? !footerTitle(section).isEmpty() : false);
  if (section == 0) placeRipple();
}

void KVHomeController::updateCellUI() {
  for (int s = 0; s < kSections; ++s) configureCell(s);
}

QString KVHomeController::footerTitle(int section) const {
  if (section == 0 && actionState_[0] == KVHomeActionStateActive)
    return QString("View at %1\n\n").arg(QString::fromStdString(accountWebUrl()));
  return {};
}

void KVHomeController::tableView(int section) {
  if (section < 0 || section >= kSections) return;
  if (section < 2 && actionState_[section] == KVHomeActionStateDisabled) return;
  if (section == 0 || section == 1) {
    if (actionState_[section] == KVHomeActionStateIdle) {
      if (section == 0) startBroadcast();
      else startRecording();
    } else {
      live_ = section == 0;
      cells_[2]->setVisible(false);
      footers_[2]->setVisible(false);
      stopAction();
    }
    return;
  }
  // Watch my live stream: the viewer application on the user's broadcast.
  const Config* config = Config::def();
  auto account = KTAccount::loadMemo();
  const std::string scheme = config->isTamo() ? config->schemeViewerTamo() : config->schemeViewerKova();
  KVHomeSettings::openViewer(viewerURL(scheme, account ? account->id().value_or("") : ""));
}

// ---------------------------------------------------------------------------
// Starting and stopping

void KVHomeController::startBroadcast() {
  // The indicator swallows input, but an answer may still be on its way:
  // one selection at a time.
  if (selectingServer_ || recorder_) return;
  live_ = true;
  selectingServer_ = true;
  ProgressHUD::showHUDAddedTo(this, true);
  const std::string region =
      kv::foundation::UserDefaults::standard()->stringForKey("broadcast_server").value_or("closest");
  auto account = KTAccount::loadMemo();
  const std::string askedFor = account ? account->id().value_or("") : "";
  const uint64_t selection = ++selection_;
  QPointer<KVHomeController> self(this);
  auto current = [self, selection, askedFor] {
    if (!self || self->selection_ != selection) return false;
    self->selectingServer_ = false;
    auto now = KTAccount::loadMemo();
    if ((now ? now->id().value_or("") : "") != askedFor) {
      // Signed out or another account meanwhile: this answer starts nothing.
      ProgressHUD::hideAllHUDsForView(self, true);
      self->live_ = false;
      return false;
    }
    return true;
  };
  KTRestfulKova::def()->selectServerByRegion(
      region,
      [self, current](const std::shared_ptr<KTServer>& server) {
        if (current()) self->didSelectServer(server);
      },
      [self, current](const std::optional<KTError>&) {
        if (current()) self->failStart("Can't find live server!");
      });
}

void KVHomeController::didSelectServer(const std::shared_ptr<KTServer>& server) {
  const std::string address = server ? server->address().value_or("") : "";
  if (!isLiveServerAddress(address)) {
    // Never a local path or a plain upload, whatever the service says.
    KV_LOG_ERROR("The service named no live server address for region %s",
                 server ? server->region().value_or("").c_str() : "");
    failStart("Can't find live server!");
    return;
  }
  outURLString_ = address + "&" + KTDevice::currentDevice()->toURLParameterString();
  startActionWithURL(outURLString_, KVHomeSettings::getBroadcastingPrefer(), live_);
  ProgressHUD::hideAllHUDsForView(this, true);
}

void KVHomeController::startRecording() {
  if (selectingServer_ || recorder_) return;
  live_ = false;
  outURLString_ = KVHomeSettings::calcUserRecordindAddress();
  if (outURLString_.empty()) {
    failStart("Error! Please try again.");
    return;
  }
  startActionWithURL(outURLString_, KVHomeSettings::getRecordingPrefer(), false);
}

void KVHomeController::failStart(const QString& toast) {
  KVUtility::showErrorToast(toast, toastView());
  ProgressHUD::hideAllHUDsForView(this, true);
  live_ = false;
  outURLString_.clear();
}

void KVHomeController::startActionWithURL(const std::string& url, const nlohmann::json& settings, bool live) {
  nlohmann::json preference = getPreferenceByOutURL(url, settings, live);
  if (!preference["headers"].is_string()) {
    if (live) {
      // A value with a line break would add lines to the live request.
      KV_LOG_ERROR("A service value does not fit in a header line; the broadcast is not started");
      failStart("Can't connect to server!");
      return;
    }
    preference["headers"] = "";  // a local file sends no headers
  }
  recorder_ = KVRecorder::recorderWithOutURL(url);
  auto action = std::make_shared<KVHomeAction>(recorder_, live, this);
  actions_->add(action);
  configRecorder(*recorder_, preference, action);
  recorder_->startRecording();
  KVHomeSettings::showHintIfNeedAssistiveTouch(this);
}

void KVHomeController::stopAction() {
  if (!recorder_) return;
  recorder_->stopRecording();
  recorder_.reset();
}

void KVHomeController::stopEverything() {
  ++selection_;
  if (selectingServer_) {
    selectingServer_ = false;
    ProgressHUD::hideAllHUDsForView(this, false);
  }
  stopAction();
}

nlohmann::json KVHomeController::getPreferenceByOutURL(const std::string& url, const nlohmann::json& settings,
                                                       bool live) {
  nlohmann::json preference = settings.is_object() ? settings : nlohmann::json::object();
  const Config* config = Config::def();
  auto account = KTAccount::loadMemo();
  auto headers = headerBlock(config->apiUserAgent(), config->apiAccept(), config->apiKey(), config->apiSecret(),
                             account ? account->id().value_or("") : "", account ? account->token().value_or("") : "");
  preference["url"] = url;
  preference["headers"] = headers ? nlohmann::json(*headers) : nlohmann::json();
  preference["isLive"] = live;
  return preference;
}

void KVHomeController::configRecorder(KVRecorder& recorder, const nlohmann::json& preference,
                                      std::weak_ptr<KVRecorderDelegate> target) {
  recorder.setDelegate(std::move(target));
  auto headers = preference.find("headers");
  recorder.setHeaders(headers != preference.end() && headers->is_string() ? headers->get<std::string>() : "");
  const int32_t resolution = setting32(integerOf(preference, "video_resolution"));
  recorder.setWidth(resolution);
  recorder.setHeight(resolution);
  // kbit/s to bit/s in 64 bits: a product beyond 32 bits is no setting.
  const int64_t kbits = integerOf(preference, "video_bitrate");
  const int64_t bits = kbits > 0 && kbits <= INT32_MAX / 1000 ? kbits * 1000 : 0;
  recorder.setAverageBitRate(static_cast<int32_t>(bits));
  auto live = preference.find("isLive");
  const bool isLive = live != preference.end() && live->is_boolean() && live->get<bool>();
  const int32_t orientation = setting32(integerOf(preference, "video_orientation"));
  if (isLive) {
    recorder.setMuxerFormat(0);
    recorder.setOrientation(orientation);
    recorder.setRotation(0);
  } else {
    recorder.setMuxerFormat(setting32(integerOf(preference, "video_format")));
    recorder.setOrientation(0);
    recorder.setRotation(KVScreenCapture::calcRotaionByOrientaion(orientation));
  }
}

std::optional<std::string> KVHomeController::headerBlock(const std::string& userAgent, const std::string& accept,
                                                         const std::string& apiKey, const std::string& apiSecret,
                                                         const std::string& userID, const std::string& userToken) {
  for (const std::string* v : {&userAgent, &accept, &apiKey, &apiSecret, &userID, &userToken})
    if (!fitsHeaderLine(*v)) return std::nullopt;
  return "User-Agent: " + userAgent + "\r\nAccept: " + accept + "\r\nX-Kova-API-Key: " + apiKey +
         "\r\nX-Kova-API-Secret: " + apiSecret + "\r\nX-Kova-User-ID: " + userID +
         "\r\nX-Kova-User-Token: " + userToken + "\r\n";
}

bool KVHomeController::isLiveServerAddress(const std::string& address) {
  if (!kvwp_is_url(address.c_str())) return false;
  // "kvwp://" then the host: the URL parser would take a path for a host.
  const size_t authority = address.find("://");
  if (authority == std::string::npos || address.compare(authority + 3, 1, "/") == 0) return false;
  auto parts = kv::net::parseUrl(address);
  return parts && parts->scheme == "kvwp" && !parts->host.empty();
}

std::string KVHomeController::viewerURL(const std::string& scheme, const std::string& userID) {
  return scheme + "://open?user_id=" + kv::net::percentEscape(userID) + "&goto=video_chat&live=1";
}

// ---------------------------------------------------------------------------
// Reports

void KVHomeController::recorder(KVRecorder& recorder, int32_t state) {
  if (state == KVRecorderStateRecording) {
    startTimestamp_ = recorder.startTimestamp();
    if (live_) setShareItemVisible(true);
  }
  updateUIsByRecorderState(state);
  updateCellUI();
}

void KVHomeController::updateUIsByRecorderState(int32_t state) {
  const bool live = live_;
  switch (state) {
    case KVRecorderStateIdle: resetMembers(); break;
    case KVRecorderStateStarting:
      actionState_[0] = actionState_[1] = KVHomeActionStateDisabled;
      ProgressHUD::showHUDAddedTo(this, true);
      break;
    case KVRecorderStateRecording:
      actionState_[0] = live ? KVHomeActionStateActive : KVHomeActionStateDisabled;
      actionState_[1] = live ? KVHomeActionStateDisabled : KVHomeActionStateActive;
      reporting_ = true;
      reporter_->startWithTimestamp(startTimestamp_);
      ProgressHUD::hideAllHUDsForView(this, true);
      startShowRecordingTimeLabel();
      if (live && ripple_) KVHomeSettings::startRipple(ripple_);
      break;
    case KVRecorderStateStopping:
      actionState_[0] = actionState_[1] = KVHomeActionStateDisabled;
      stopShowRecordingTimeLabel();
      ProgressHUD::showHUDAddedTo(this, true);
      break;
    case KVRecorderStateStopped:
      // The recording's own action has moved its file into Documents.
      resetMembers();
      break;
    case KVRecorderStateInterrupted:
      KVUtility::showErrorToast("Error! Please try again.", toastView());
      resetMembers();
      break;
    case KVRecorderStateFailed:
      KVUtility::showErrorToast("Can't connect to server!", toastView());
      resetMembers();
      break;
    default: break;
  }
}

void KVHomeController::pauseReporter() {
  if (!reporting_) return;
  reporting_ = false;
  reporter_->pause();
}

void KVHomeController::resetMembers() {
  pauseReporter();
  ProgressHUD::hideAllHUDsForView(this, true);
  if (ripple_) KVHomeSettings::stopRipple(ripple_);
  actionState_[0] = actionState_[1] = KVHomeActionStateIdle;
  setShareItemVisible(false);
  live_ = false;
  outURLString_.clear();
  startTimestamp_ = 0;
  stopShowRecordingTimeLabel();
  if (recorder_) {
    recorder_->stopRecording();
    recorder_.reset();
  }
}

// ---------------------------------------------------------------------------
// Elapsed time

void KVHomeController::startShowRecordingTimeLabel() {
  syncTimer_->start();
  syncTimeLabel();
}

void KVHomeController::stopShowRecordingTimeLabel() { syncTimer_->stop(); }

bool KVHomeController::isTimerRunning() const { return syncTimer_->isActive(); }

void KVHomeController::syncTimeLabel() {
  const double elapsed = kv::media::MediaClock::now() - startTimestamp_;
  const uint64_t ms = elapsed > 0 ? static_cast<uint64_t>(elapsed * 1000) : 0;
  cells_[live_ ? 0 : 1]->setDetail(QString::fromStdString(NLUtility::timeToHumanString(ms)));
}

// ---------------------------------------------------------------------------
// Share, settings and sign-out

kv::qt::NavigationStack* KVHomeController::navigation() const {
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* nav = qobject_cast<kv::qt::NavigationStack*>(w)) return nav;
  return nullptr;
}

QWidget* KVHomeController::toastView() {
  if (auto* nav = navigation()) return nav;
  return this;
}

void KVHomeController::setShareItemVisible(bool visible) {
  auto* nav = navigation();
  if (!nav) return;
  if (visible) {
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
  if (shareMenu_ && shareMenu_->isVisible()) return;  // one menu at a time
  const QString link = QString::fromStdString(accountWebUrl());
  auto* menu = new QMenu(this);
  menu->setObjectName("shareMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* copy = menu->addAction(localizedString("Copy Link"), [link] { QApplication::clipboard()->setText(link); });
  copy->setObjectName("shareCopyLink");
  const QUrl url(link, QUrl::StrictMode);
  QAction* open =
      menu->addAction(localizedString("Open in Browser"), [url] { kv::qt::UrlOpener::shared()->open(url); });
  open->setObjectName("shareOpenInBrowser");
  // Only a web page is opened: the link comes from the service.
  open->setEnabled(isWebLink(url));
  copy->setEnabled(!link.isEmpty());
  shareMenu_ = menu;
  QWidget* anchor = shareButton_ && shareButton_->isVisible() ? static_cast<QWidget*>(shareButton_.data()) : this;
  menu->popup(anchor->mapToGlobal(QPoint(anchor->width() - menu->sizeHint().width(), anchor->height())));
}

void KVHomeController::openSettingsOfSection(int section) {
  auto* nav = navigation();
  if (section == 2 || !nav) return;
  QWidget* screen = KVHomeSettings::settingsScreenForSection(section, this);
  if (!screen) return;
  brSettingCtrl_ = screen;
  nav->push(screen, localizedString(section == 0 ? "Broadcast Settings" : "Record Settings"), true);
}

void KVHomeController::setupAppSettingsDelegate(QWidget* settings) { KVHomeSettings::becomeDelegateOf(settings, this); }

void KVHomeController::settingsViewController(const std::string& key) {
  if (key != "log_out") return;
  QPointer<KVHomeController> self(this);
  kv::qt::AlertView::show(window(), localizedString("Are you sure?"), "", localizedString("Cancel"),
                          {localizedString("Log Out")}, [self](int button) {
                            if (!self || button == 0) return;
                            if (self->actionState_[0] == KVHomeActionStateActive) self->tableView(0);
                            if (self->actionState_[1] == KVHomeActionStateActive) self->tableView(1);
                            // Starting, stopping or selecting a server: stop that too.
                            self->stopEverything();
                            if (auto* delegate = KVAppDelegate::appDelegate()) delegate->switchToLoginController();
                            KTRestfulKova::def()->signOut();
                          });
}

// ---------------------------------------------------------------------------
// Ripple

void KVHomeController::placeRipple() {
  if (!ripple_) {
    ripple_ = KVHomeSettings::makeRipple(cells_[0]);
    // The row is laid out (and resized) after the ripple is made.
    if (ripple_) cells_[0]->installEventFilter(this);
  }
  if (ripple_) KVHomeSettings::fitRipple(ripple_, cells_[0], QRectF(cells_[0]->imageRect()).center().toPoint());
}

bool KVHomeController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == cells_[0] && event->type() == QEvent::Resize) placeRipple();
  return QWidget::eventFilter(watched, event);
}

void KVHomeController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeRipple();
}
