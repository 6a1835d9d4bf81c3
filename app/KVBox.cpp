/*
 * Builds the settings files, local recording paths, alerts, link opening, banners and pulses that
 * KVBox offers the screens, keeping no state between calls except what it leaves on disk, in the
 * cache or on the widgets themselves. The broadcast settings are rebuilt from the bundle's plist
 * and the given servers, then written into Documents. Link opening chains the desktop opener's
 * later answers and falls back to the edition's viewer page. Banners and pulses are Qt animations
 * parented to the widget they move, so deleting the widget ends them, and a pulse is found again
 * by its object name "kvPulse".
 */
#include "app/KVBox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPauseAnimation>
#include <QPointer>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QUrl>
#include <QVBoxLayout>

#include "KTComm/RESTful/Models/KTServer.h"
#include "NLUtility/NLUtility.h"
#include "NLUtility/Store/NLCache.h"
#include "app/Config.h"
#include "app/I18N.h"
#include "app/KVUtility.h"
#include "app/core/KVRecorderSettings.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/qt/AlertView.h"
#include "platform/qt/UrlOpener.h"

namespace fs = std::filesystem;
using kv::foundation::AppPaths;

namespace {

// The whole file as bytes; nullopt only when it cannot be opened or the read fails, so an empty
// file gives an empty string.
std::optional<std::string> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// A banner that reports a click.
class Banner : public QFrame {
 public:
  explicit Banner(QWidget* parent) : QFrame(parent) {}
  std::function<void()> onClick;

 protected:
  // The handler is moved out before it runs, so later presses on the same banner find it empty and
  // do nothing.
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    if (auto click = std::move(onClick)) click();
  }
};

constexpr int kBannerSlideMs = 250;
constexpr int kBannerShowMs = 1000;

// Slides the banner from wherever it is to just above the top edge, then deletes it;
// DeleteWhenStopped frees the animation, and parenting it to the banner ends it if the banner goes
// first.
void slideOut(Banner* banner) {
  auto* out = new QPropertyAnimation(banner, "pos", banner);
  out->setDuration(kBannerSlideMs);
  out->setEndValue(QPoint(0, -banner->height()));
  QObject::connect(out, &QPropertyAnimation::finished, banner, &QObject::deleteLater);
  out->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

void KVBox::setupBroadcastSettingsByServers(const std::optional<std::vector<std::shared_ptr<KTServer>>>& servers) {
  const fs::path bundle = kv::foundation::BundleInfo::resourcePath("Broadcast", "bundle");
  nlohmann::json items = nlohmann::json::array();
  // With no bundle, no plist or no "PreferenceSpecifiers" array, items stays empty and the file
  // holds only the "Server" item.
  if (!bundle.empty()) {
    auto list = NLUtility::readPlistFile((bundle / "Broadcast.plist").string());
    if (list && list->is_object()) {
      auto it = list->find("PreferenceSpecifiers");
      if (it != list->end() && it->is_array()) items = *it;
    }
  }

  nlohmann::json titles = nlohmann::json::array(), values = nlohmann::json::array();
  if (servers) {
    for (const auto& server : *servers) {
      // Skipping a server drops its label and its region together, so titles[i] and values[i]
      // always describe the same server.
      if (!server || !server->label() || !server->region()) continue;
      titles.push_back(*server->label());
      values.push_back(*server->region());
    }
  }
  items.insert(items.begin(), nlohmann::json{{"DefaultValue", "closest"},
                                             {"Key", "broadcast_server"},
                                             {"Title", "Server"},
                                             {"Type", "PSMultiValueSpecifier"},
                                             {"Titles", titles},
                                             {"Values", values}});

  const fs::path docs = AppPaths::documentsDir();
  AppPaths::ensureDir(docs, 0700);
  // Written over the old files in one step each: a failure keeps the
  // previous settings screen usable instead of leaving it without a file.
  if (!NLUtility::writePlistFile({{"StringsTable", "Root"}, {"PreferenceSpecifiers", items}},
                                 (docs / "Broadcast.plist").string()))
    KV_LOG_ERROR("Cannot write the broadcast settings file in %s", docs.c_str());
  // The strings are copied only when the bundle has them; otherwise any earlier copy in Documents
  // is left in place.
  auto strings = bundle.empty() ? std::nullopt : readBytes(bundle / "Root.strings");
  std::string error;
  if (strings && !kv::foundation::writeFileAtomically(docs / "Root.strings", *strings, 0644, &error))
    KV_LOG_ERROR("Cannot copy the settings strings: %s", error.c_str());
}

std::string KVBox::calcUserRecordindAddress() {
  const fs::path docs = AppPaths::documentsDir();
  const fs::path folder = docs / "Recordings";
  // Recordings show the user's screen: only the user may look into them.
  AppPaths::ensureDir(folder, 0700);
  const std::string name = NLUtility::currentDatetimeString();
  const std::string ext = KVRecorderSettings::recording().format == KVMuxerFormatMP4 ? "MP4" : "MOV";
  // A finished recording is moved into Documents under the same name, so a
  // name is free only when neither folder has it. The name is claimed by
  // making the file (O_EXCL), so another instance asking in the same second
  // gets the next name; Documents is looked at after the claim: a recording
  // is moved there in one rename, so one of the two folders always holds a
  // name in use, and a name seen free in Documents after our claim stays free.
  for (int n = 1; n < 1000; ++n) {
    // For a date string D and MP4: D.MP4, then D-2.MP4, D-3.MP4, up to D-999.MP4.
    const std::string file = n == 1 ? name + "." + ext : name + "-" + std::to_string(n) + "." + ext;
    const fs::path path = folder / file;
    // O_NOFOLLOW makes a symlink at that path fail instead of being followed, and the claimed file
    // is readable by the user only.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // EEXIST only means the name is taken here; any other error ends the search with "".
      if (errno == EEXIST) continue;
      KV_LOG_ERROR("Cannot make a recording file in %s: %s", folder.c_str(), strerror(errno));
      return "";
    }
    close(fd);
    struct stat st {};
    if (lstat((docs / file).c_str(), &st) == 0) {
      unlink(path.c_str());
      continue;
    }
    return path.string();
  }
  // All 999 names are taken in one of the two folders.
  KV_LOG_ERROR("No free recording name in %s", folder.c_str());
  return "";
}

void KVBox::showHintIfNeedAssistiveTouch(QWidget* parent) {
  // Any stored object under the key suppresses the alert, not just true.
  if (NLCache::objectForKey(kDontHintKey)) return;
  kv::qt::AlertView::show(parent, localizedString("Note"), localizedString(kCaptureHintMessageKey),
                          localizedString("OK"), {localizedString("Don't hint again")}, [](int button) {
                            // Index 1 is "Don't hint again", the only extra button; "OK" closes
                            // without storing anything.
                            if (button == 1) NLCache::setObject(true, kDontHintKey);
                          });
}

void KVBox::openViewerWithURLString(const std::optional<QString>& urlString, QWidget* view) {
  const Config* config = Config::def();
  // The edition decides which brand's page is the fallback; an empty page ends in the error toast
  // instead.
  const std::string page = config->isTamo() ? config->viewerPageTamo() : config->viewerPageKova();
  // A guarded pointer, because the answers arrive later and the view may be gone by then; the
  // toast is then skipped.
  QPointer<QWidget> target(view);
  auto openPage = [page, target] {
    if (!page.empty()) return openURL(QUrl(QString::fromStdString(page)), target);
    KV_LOG_WARN("No viewer page in the edition file");
    if (target) KVUtility::showErrorToast(notOpenedText(), target);
  };
  auto opener = kv::qt::UrlOpener::shared();
  if (urlString) {
    QUrl url(*urlString, QUrl::StrictMode);
    // A string that is not a valid URL in strict mode, or has no scheme, goes straight to the
    // viewer page.
    if (url.isValid() && !url.scheme().isEmpty()) {
      // Two asynchronous steps: a scheme no application takes, or an open that fails, both fall
      // back to the same page opener.
      opener->canOpen(url.scheme(), [opener, url, openPage](bool openable) {
        if (!openable) return openPage();
        opener->open(url, [openPage](bool opened) {
          if (!opened) openPage();
        });
      });
      // Nothing is known yet; the callbacks finish the work.
      return;
    }
  }
  openPage();
}

void KVBox::openURL(const QUrl& url, QWidget* view) {
  QPointer<QWidget> target(view);
  kv::qt::UrlOpener::shared()->open(url, [target](bool opened) {
    // A successful open, or a view already deleted, shows nothing.
    if (!opened && target) KVUtility::showErrorToast(notOpenedText(), target);
  });
}

QString KVBox::notOpenedText() { return localizedString("No application could open this link."); }

void KVBox::showBannerInfoToView(QWidget* view, const QString& title, const QString& subtitle,
                                 std::function<void(QWidget* banner)> onTap) {
  if (!view) return;
  auto* banner = new Banner(view);
  banner->setObjectName("kvBanner");
  banner->setAutoFillBackground(true);
  banner->setStyleSheet(
      "#kvBanner { background: rgb(34, 41, 44); }"
      "#kvBanner QLabel { color: white; background: transparent; }");
  auto* layout = new QVBoxLayout(banner);
  layout->setContentsMargins(16, 10, 16, 10);
  layout->setSpacing(2);
  auto* titleLabel = new QLabel(title, banner);
  titleLabel->setObjectName("kvBannerTitle");
  titleLabel->setTextFormat(Qt::PlainText);
  QFont bold = titleLabel->font();
  bold.setBold(true);
  titleLabel->setFont(bold);
  auto* subtitleLabel = new QLabel(subtitle, banner);
  subtitleLabel->setObjectName("kvBannerSubtitle");
  subtitleLabel->setTextFormat(Qt::PlainText);
  subtitleLabel->setWordWrap(true);
  layout->addWidget(titleLabel);
  layout->addWidget(subtitleLabel);
  // The banner starts fully above the view, as wide as the view and as tall as its contents need.
  const int height = banner->sizeHint().height();
  banner->setGeometry(0, -height, view->width(), height);
  banner->show();
  banner->raise();

  // The sequence slides in for 250 ms, holds for 1000 ms, and its end starts the slide-out.
  auto* group = new QSequentialAnimationGroup(banner);
  auto* in = new QPropertyAnimation(banner, "pos", group);
  in->setDuration(kBannerSlideMs);
  in->setEndValue(QPoint(0, 0));
  group->addAnimation(in);
  group->addPause(kBannerShowMs);
  QObject::connect(group, &QSequentialAnimationGroup::finished, banner, [banner] { slideOut(banner); });
  banner->onClick = [banner, group, onTap = std::move(onTap)] {
    // Stopping the sequence before it ends keeps its finished signal from starting a second
    // slide-out.
    group->stop();
    if (onTap) onTap(banner);
    slideOut(banner);
  };
  group->start();
}

void KVBox::showBannerInfoToView(QWidget* view, const QString& title, const QString& subtitle) {
  showBannerInfoToView(view, title, subtitle, nullptr);
}

void KVBox::pulseView(QWidget* view, bool once) {
  if (!view) return;
  // A new pulse replaces a running one, from the view's own size.
  if (auto* old = view->findChild<QSequentialAnimationGroup*>("kvPulse", Qt::FindDirectChildrenOnly)) {
    QRect rest = old->property("restGeometry").toRect();
    delete old;
    view->setGeometry(rest);
  }
  const bool pad = kv::foundation::DeviceInfo::interfaceIdiom() == kv::foundation::DeviceInfo::kIdiomPad;
  // A 200×100 view on a phone scales to 165×83 (82.5 rounds up) about the same centre; on a pad to
  // 245×123.
  const double factor = pad ? 1.225 : 0.825;
  const QRect rest = view->geometry();
  QRect scaled(0, 0, qRound(rest.width() * factor), qRound(rest.height() * factor));
  scaled.moveCenter(rest.center());

  auto* group = new QSequentialAnimationGroup(view);
  group->setObjectName("kvPulse");
  group->setProperty("restGeometry", rest);
  for (auto [from, to] : {std::pair{rest, scaled}, std::pair{scaled, rest}}) {
    auto* step = new QPropertyAnimation(view, "geometry", group);
    step->setDuration(1000);
    step->setStartValue(from);
    step->setEndValue(to);
    group->addAnimation(step);
  }
  // A once pulse deletes itself after one cycle; an endless one stays as a child of the view until
  // the next pulse or the view deletes it.
  group->setLoopCount(once ? 1 : -1);
  group->start(once ? QAbstractAnimation::DeleteWhenStopped : QAbstractAnimation::KeepWhenStopped);
}

std::string KVBox::addItems(const nlohmann::json& items, const std::string& settingsFile) {
  // Documents must exist before the fixed-name file is written; each call overwrites the previous
  // newRoot.plist.
  AppPaths::ensureDir(AppPaths::documentsDir(), 0700);
  const std::string target = NLUtility::documentsPath("newRoot.plist");
  return NLUtility::addItems(items, settingsFile, target) ? target : std::string();
}
