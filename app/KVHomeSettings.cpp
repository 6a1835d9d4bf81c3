#include "app/KVHomeSettings.h"

#include <cmath>

#include <filesystem>

#include <QFont>
#include <QLabel>

#include "NLUtility/NLUtility.h"
#include "NLUtility/ui/NLRippleView.h"
#include "app/Config.h"
#include "app/KVBox.h"
#include "app/KVHomeController.h"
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
  static auto* queue = new kv::dispatch::SerialQueue("kv-settings-files");  // lives as long as the process
  return *queue;
}

// The home screen's answers to its settings screens: the "log_out" button
// and the look of their rows.
class HomeSettingsDelegate : public QObject, public kv::qt::SettingsScreenDelegate {
 public:
  explicit HomeSettingsDelegate(KVHomeController* home) : QObject(home), home_(home) {
    setObjectName("homeSettingsDelegate");
  }
  void buttonTappedForSpecifier(kv::qt::SettingsScreen*, const QString& key) override {
    if (home_) home_->settingsViewController(key.toStdString());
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
  QPointer<KVHomeController> home_;
};

HomeSettingsDelegate* delegateOf(KVHomeController* home) {
  if (auto* d = home->findChild<HomeSettingsDelegate*>("homeSettingsDelegate", Qt::FindDirectChildrenOnly)) return d;
  return new HomeSettingsDelegate(home);
}

}  // namespace

nlohmann::json KVHomeSettings::getBroadcastingPrefer() { return Setting::getBroadcastingPrefer(); }

nlohmann::json KVHomeSettings::getRecordingPrefer() { return Setting::getRecordingPrefer(); }

std::string KVHomeSettings::calcUserRecordindAddress() { return KVBox::calcUserRecordindAddress(); }

void KVHomeSettings::showHintIfNeedAssistiveTouch(QWidget* view) { KVBox::showHintIfNeedAssistiveTouch(view); }

void KVHomeSettings::openViewer(const std::string& url) { KVBox::openViewerWithURLString(QString::fromStdString(url)); }

QWidget* KVHomeSettings::settingsScreenForSection(int section, KVHomeController* home) {
  fs::path file;
  // The list of servers written last is the one shown.
  if (section == 0) settingsFilesQueue().sync([] {});
  if (section == 0) file = kv::foundation::AppPaths::documentsDir() / "Broadcast.plist";
  if (section == 1) file = kv::foundation::BundleInfo::resourcePath("Record", "plist", "Broadcast.bundle");
  if (file.empty() || !fs::exists(file)) return nullptr;
  auto* screen = new kv::qt::SettingsScreen(QString::fromStdString(file.string()));
  screen->setObjectName(section == 0 ? "broadcastSettings" : "recordSettings");
  screen->setDelegate(delegateOf(home));
  screen->setShowCreditsFooter(false);
  screen->setShowDoneButton(false);
  screen->setShowRightItem(false);
  return screen;
}

void KVHomeSettings::becomeDelegateOf(QWidget* settings, KVHomeController* home) {
  if (auto* screen = qobject_cast<kv::qt::SettingsScreen*>(settings)) screen->setDelegate(delegateOf(home));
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
  if (!NLUtility::addItems(items, bundleSettings.string(), copySettings.string())) return "";
  return copySettings.string();
}

void KVHomeSettings::setupBroadcastSettingsByServers(const KTList<KTServer>& servers) {
  // The writer gets copies: the account's objects stay the GUI thread's.
  KTList<KTServer> copies;
  if (servers) {
    copies.emplace();
    for (const auto& server : *servers) copies->push_back(server ? std::make_shared<KTServer>(*server) : nullptr);
  }
  settingsFilesQueue().async([copies = std::move(copies)] { KVBox::setupBroadcastSettingsByServers(copies); });
}

void KVHomeSettings::flushBroadcastSettings() {
  settingsFilesQueue().sync([] {});
}

NLRippleView* KVHomeSettings::makeRipple(QWidget* cell) {
  if (!cell) return nullptr;
  auto* ripple = new NLRippleView(QRect(0, 0, 12, 12), cell);
  ripple->setRippleColor(QColor(178, 223, 219));
  fitRipple(ripple, cell, ripple->geometry().center());
  ripple->lower();
  ripple->show();
  return ripple;
}

void KVHomeSettings::fitRipple(NLRippleView* ripple, QWidget* cell, QPoint centre) {
  const float radius = static_cast<float>(cell->width()) / 3.0f;
  ripple->setRippleRadius(radius);
  // Rings grow from 12 points to the radius: give them room to be drawn.
  ripple->setCanvasMargin(static_cast<int>(std::ceil(radius)));
  centreRipple(ripple, centre);
}

void KVHomeSettings::centreRipple(NLRippleView* ripple, QPoint centre) {
  ripple->move(centre - QPoint(ripple->width() / 2, ripple->height() / 2));
}

void KVHomeSettings::startRipple(NLRippleView* ripple) { ripple->start(); }

void KVHomeSettings::stopRipple(NLRippleView* ripple) { ripple->stop(); }
