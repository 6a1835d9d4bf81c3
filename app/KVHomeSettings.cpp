#include "app/KVHomeSettings.h"

#include <QDesktopServices>
#include <QUrl>

#include "NLUtility/NLUtility.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/UserDefaults.h"

namespace {

nlohmann::json preferOf(const std::string& prefix) {
  auto defaults = kv::foundation::UserDefaults::standard();
  return {{"video_format", defaults->integerForKey(prefix + "video_format")},
          {"video_orientation", defaults->integerForKey(prefix + "video_orientation")},
          {"video_resolution", defaults->integerForKey(prefix + "video_resolution")},
          {"video_bitrate", defaults->integerForKey(prefix + "video_bitrate")}};
}

}  // namespace

nlohmann::json KVHomeSettings::getBroadcastingPrefer() { return preferOf("broadcast_"); }

nlohmann::json KVHomeSettings::getRecordingPrefer() { return preferOf("record_"); }

std::string KVHomeSettings::calcUserRecordindAddress() {
  const auto dir = kv::foundation::AppPaths::documentsDir() / "Recordings";
  if (!kv::foundation::AppPaths::ensureDir(dir)) return "";
  const auto format = kv::foundation::UserDefaults::standard()->integerForKey("record_video_format");
  return (dir / (NLUtility::currentDatetimeString() + (format == 3 ? ".MP4" : ".MOV"))).string();
}

void KVHomeSettings::showHintIfNeedAssistiveTouch(QWidget*) {}

void KVHomeSettings::openViewer(const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }

QWidget* KVHomeSettings::settingsScreenForSection(int, KVHomeController*) { return nullptr; }

void KVHomeSettings::becomeDelegateOf(QWidget*, KVHomeController*) {}

NLRippleView* KVHomeSettings::makeRipple(QWidget*) { return nullptr; }
void KVHomeSettings::centreRipple(NLRippleView*, QPoint) {}
void KVHomeSettings::startRipple(NLRippleView*) {}
void KVHomeSettings::stopRipple(NLRippleView*) {}

void KVHomeSettings::registerDefaults() {}
void KVHomeSettings::registerAppDefaults() {}
std::string KVHomeSettings::prepareAboutBundleCopy() { return ""; }
void KVHomeSettings::setupBroadcastSettingsByServers(const KTList<KTServer>&) {}
