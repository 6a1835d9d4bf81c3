/*
 * Gathers the home screen's helpers for settings and decoration: row images with drawn fallbacks,
 * the settings screens behind rows, start-up defaults, the working copy of the about bundle, the
 * share menu and ripple placement. One serial queue does every write of the broadcast settings
 * files. setupBroadcastSettingsByServers posts copies of the servers to it.
 * settingsScreenForSection(0) and flushBroadcastSettings block on it with an empty sync, so a
 * screen opens only after all queued writes have finished. Each home object has one
 * HomeSettingsDelegate, which answers the buttons and styles the cells of every settings screen it
 * opens. After makeRipple, fitRipple must run again whenever the cell is resized.
 */
#include "app/KVHomeSettings.h"

#include <cmath>

#include <filesystem>

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QUrl>

#include "NLUtility/NLUtility.h"
#include "NLUtility/ui/NLRippleView.h"
#include "app/Config.h"
#include "app/I18N.h"
#include "app/KVBox.h"
#include "app/KVUtility.h"
#include "app/Setting.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/qt/SettingsScreen.h"

namespace fs = std::filesystem;

namespace {

// The broadcast settings files are rewritten (each synced to disk) after
// every account check and sign-in: here, in order, not on the GUI thread.
kv::dispatch::SerialQueue& settingsFilesQueue() {
  // As a function-local static, the queue is created on first use, and C++ makes that creation
  // safe from any thread.
  static auto* queue = new kv::dispatch::SerialQueue("kv-settings-files");  // lives as long as the process
  return *queue;
}

// The home screen's answers to its settings screens: the "log_out" button
// and the look of their rows.
class HomeSettingsDelegate : public QObject, public kv::qt::SettingsScreenDelegate {
 public:
  // Parented to home, the delegate is deleted together with the home object.
  HomeSettingsDelegate(QObject* home, KVHomeSettings::ButtonHandler onButton)
      : QObject(home), onButton_(std::move(onButton)) {
    setObjectName("homeSettingsDelegate");
  }
  void buttonTappedForSpecifier(kv::qt::SettingsScreen*, const QString& key) override {
    if (onButton_) onButton_(key.toStdString());
  }
  void urlNotOpened(kv::qt::SettingsScreen* screen, const QUrl&) override {
    KVUtility::showErrorToast(KVBox::notOpenedText(), screen);
  }
  void styleCell(kv::qt::SettingsScreen*, const QString& type, kv::qt::SettingsCell* cell) override {
    QFont title = cell->titleLabel()->font();
    title.setBold(true);
    title.setPixelSize(16);
    cell->titleLabel()->setFont(title);
    cell->titleLabel()->setStyleSheet("color: rgb(17, 17, 17);");
    if (auto* detail = cell->detailLabel()) {
      QFont font = detail->font();
      font.setPixelSize(14);
      detail->setFont(font);
      detail->setStyleSheet("color: rgb(136, 136, 136);");
    }
    if (type == "KVOpenURLSpecifier") cell->setAccessory(kv::qt::SettingsCell::Accessory::DisclosureIndicator);
    if (type == "KVButtonSpecifier") {
      cell->titleLabel()->setStyleSheet("color: white;");
      cell->setBackgroundColor(QColor(0xE9, 0x57, 0x57));
    }
  }
  std::optional<QFont> valueListFont(kv::qt::SettingsScreen*) override {
    QFont font;
    font.setBold(true);
    font.setPixelSize(15);
    return font;
  }
  std::optional<QColor> valueListTextColor(kv::qt::SettingsScreen*) override { return QColor(47, 47, 47); }

 private:
  KVHomeSettings::ButtonHandler onButton_;
};

HomeSettingsDelegate* delegateOf(QObject* home, KVHomeSettings::ButtonHandler onButton) {
  // The delegate already under home is reused, so the handler passed on later calls is dropped and
  // the first one stays in force for every screen.
  if (auto* d = home->findChild<HomeSettingsDelegate*>("homeSettingsDelegate", Qt::FindDirectChildrenOnly)) return d;
  return new HomeSettingsDelegate(home, std::move(onButton));
}

}  // namespace

QPixmap KVHomeSettings::rowImage(const char* name) {
  QPixmap image(QString(":/images/%1.png").arg(name));
  if (!image.isNull()) return image;
  // A row never shows a hole: a circle in the row's colour with its sign.
  const qreal ratio = 2.0;
  // A 40x40 drawing at ratio 2 is backed by 80x80 pixels, so it stays sharp on dense screens.
  QPixmap pixmap(QSize(40, 40) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QString n(name);
  // A name ending in '2' picks the red active look, and any other name the blue one. For example,
  // "kv_record2" gives a red circle with a white rounded square, and "kv_record" a blue circle
  // with a white dot.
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
    // Qt measures angles in sixteenths of a degree. This arc runs from -50° to 50° on the right,
    // and the next from 130° to 230° on the left, flanking the centre dot.
    p.drawArc(QRectF(10, 10, 20, 20), -50 * 16, 100 * 16);
    p.drawArc(QRectF(10, 10, 20, 20), 130 * 16, 100 * 16);
  }
  return pixmap;
}

void KVHomeSettings::showHintIfNeedAssistiveTouch(QWidget* view) { KVBox::showHintIfNeedAssistiveTouch(view); }

void KVHomeSettings::openViewer(const std::string& url, QWidget* view) {
  KVBox::openViewerWithURLString(QString::fromStdString(url), view);
}

QWidget* KVHomeSettings::settingsScreenForSection(int section, QObject* home, ButtonHandler onButton) {
  fs::path file;
  // The list of servers written last is the one shown.
  if (section == 0) settingsFilesQueue().sync([] {});
  if (section == 0) file = kv::foundation::AppPaths::documentsDir() / "Broadcast.plist";
  if (section == 1) file = kv::foundation::BundleInfo::resourcePath("Record", "plist", "Broadcast.bundle");
  // A section other than 0 or 1 leaves the path empty and gets null, and so does a missing file.
  if (file.empty() || !fs::exists(file)) return nullptr;
  auto* screen = new kv::qt::SettingsScreen(QString::fromStdString(file.string()));
  screen->setObjectName(section == 0 ? "broadcastSettings" : "recordSettings");
  // Every screen from every call gets the same single delegate of home.
  screen->setDelegate(delegateOf(home, std::move(onButton)));
  screen->setShowCreditsFooter(false);
  screen->setShowDoneButton(false);
  screen->setShowRightItem(false);
  return screen;
}

void KVHomeSettings::becomeDelegateOf(QWidget* settings, QObject* home, ButtonHandler onButton) {
  if (auto* screen = qobject_cast<kv::qt::SettingsScreen*>(settings))
    screen->setDelegate(delegateOf(home, std::move(onButton)));
}

void KVHomeSettings::registerDefaults() { Setting::setupUserDefaultsSettings(); }

void KVHomeSettings::registerAppDefaults() { Setting::setupUserSettingsByApp(); }

std::string KVHomeSettings::prepareAboutBundleCopy() {
  const fs::path bundle = kv::foundation::BundleInfo::resourcePath("SUAbout", "bundle");
  if (bundle.empty()) return "";
  const fs::path bundleSettings = bundle / "Root.plist";
  const std::string identifier =
      kv::foundation::BundleInfo::value("CFBundleIdentifier").value_or(kv::foundation::BundleInfo::kIdentifier);
  const fs::path copy = kv::foundation::AppPaths::documentsDir() / (identifier + "-SUAbout.bundle");
  const fs::path copySettings = copy / "Root.plist";
  // Rebuilt on every call; failures leave what there is and go on.
  std::error_code ec;
  fs::remove_all(copy, ec);
  fs::copy(bundle, copy, fs::copy_options::recursive, ec);
  // The copy's Root.plist is removed, so addItems writes it anew from the bundle's original plus
  // the new items.
  fs::remove(copySettings, ec);

  const Config* config = Config::def();
  const bool kova = config->isKova();
  const nlohmann::json items = nlohmann::json::array({
      {{"Type", "KVOpenURLSpecifier"},
       {"Title", kova ? "DOWNLOAD_VIEWER_KOVA" : "DOWNLOAD_VIEWER_TAMO"},
       {"Key", kova ? "download_viewer_kova" : "download_viewer_tamo"},
       {"File", kova ? config->viewerPageKova() : config->viewerPageTamo()},
       {"DefaultValue", "KovaTV"}},
      {{"Type", "PSGroupSpecifier"}, {"Title", ""}},
  });
  // addItems reads the bundle's Root.plist and writes the merged list to the copy. On failure the
  // caller gets "", as for a missing bundle.
  if (!NLUtility::addItems(items, bundleSettings.string(), copySettings.string())) return "";
  return copySettings.string();
}

void KVHomeSettings::setupBroadcastSettingsByServers(const KTList<KTServer>& servers) {
  // The writer gets copies: the account's objects stay the GUI thread's.
  KTList<KTServer> copies;
  // A null list stays null for the writer, and null entries stay null, so the writer sees the same
  // shape as the caller's list.
  if (servers) {
    copies.emplace();
    for (const auto& server : *servers) copies->push_back(server ? std::make_shared<KTServer>(*server) : nullptr);
  }
  // The copies are moved into the task. Tasks run in posting order, so the servers of the latest
  // call are the ones the file ends up with.
  settingsFilesQueue().async([copies = std::move(copies)] { KVBox::setupBroadcastSettingsByServers(copies); });
}

void KVHomeSettings::flushBroadcastSettings() {
  settingsFilesQueue().sync([] {});
}

QMenu* KVHomeSettings::makeShareMenu(const QString& link, QWidget* parent, QWidget* toastView) {
  auto* menu = new QMenu(parent);
  menu->setObjectName("shareMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // QPointer turns null if the toast view is destroyed while the menu is open, and the copy action
  // then skips its toast.
  QPointer<QWidget> toasts(toastView);
  QAction* copy = menu->addAction(localizedString("Copy Link"), [link, toasts] {
    QApplication::clipboard()->setText(link);
    if (toasts) KVUtility::showInfoToast(localizedString("Link copied"), toasts);
  });
  copy->setObjectName("shareCopyLink");
  // In strict mode a malformed link yields an invalid QUrl, which keeps the Open action disabled
  // below.
  const QUrl url(link, QUrl::StrictMode);
  QAction* open = menu->addAction(localizedString("Open in Browser"), [url, toasts] { KVBox::openURL(url, toasts); });
  open->setObjectName("shareOpenInBrowser");
  // Only a web page is opened: the link comes from the service.
  open->setEnabled(url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty());
  // An empty link disables copying; the menu itself is still returned.
  copy->setEnabled(!link.isEmpty());
  return menu;
}

NLRippleView* KVHomeSettings::makeRipple(QWidget* cell) {
  if (!cell) return nullptr;
  // The 12x12 start size matches the rings' smallest size. Its centre, (6, 6), is the first
  // placement until the owner re-centres it.
  auto* ripple = new NLRippleView(QRect(0, 0, 12, 12), cell);
  ripple->setRippleColor(QColor(178, 223, 219));
  fitRipple(ripple, cell, ripple->geometry().center());
  // Lowered beneath the cell's other children, the rings are drawn behind the row's content.
  ripple->lower();
  ripple->show();
  return ripple;
}

void KVHomeSettings::fitRipple(NLRippleView* ripple, QWidget* cell, QPoint centre) {
  // For example, a 390-wide cell gets radius 130 and a canvas margin of 130 (the ceiling of the
  // radius).
  const float radius = static_cast<float>(cell->width()) / 3.0f;
  ripple->setRippleRadius(radius);
  // Rings grow from 12 points to the radius: give them room to be drawn.
  ripple->setCanvasMargin(static_cast<int>(std::ceil(radius)));
  centreRipple(ripple, centre);
}

void KVHomeSettings::centreRipple(NLRippleView* ripple, QPoint centre) {
  // The centre is in the cell's coordinates. For example, a 12x12 ripple centred at (195, 30)
  // moves to (189, 24).
  ripple->move(centre - QPoint(ripple->width() / 2, ripple->height() / 2));
}

void KVHomeSettings::startRipple(NLRippleView* ripple) { ripple->start(); }

void KVHomeSettings::stopRipple(NLRippleView* ripple) { ripple->stop(); }
