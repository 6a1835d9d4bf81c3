#include "platform/qt/UrlOpener.h"

#include <QDesktopServices>
#include <QProcess>
#include <QRegularExpression>

#include "platform/foundation/Log.h"

namespace kv::qt {

namespace {

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<UrlOpener>& sharedSlot() {
  static std::shared_ptr<UrlOpener> opener;
  return opener;
}

}  // namespace

std::shared_ptr<UrlOpener> UrlOpener::shared() {
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_shared<UrlOpener>();
  return slot;
}

void UrlOpener::setShared(std::shared_ptr<UrlOpener> opener) {
  std::lock_guard lock(sharedMutex());
  sharedSlot() = std::move(opener);
}

bool UrlOpener::isValidScheme(const QString& scheme) {
  static const QRegularExpression re("^[A-Za-z][A-Za-z0-9+.-]{0,63}$");
  return re.match(scheme).hasMatch();
}

bool UrlOpener::canOpen(const QString& scheme) {
  if (!isValidScheme(scheme)) return false;
  const QString s = scheme.toLower();
  if (s == "http" || s == "https" || s == "file") return true;
  QProcess query;
  query.setProgram("xdg-mime");
  query.setArguments({"query", "default", "x-scheme-handler/" + s});
  query.setProcessChannelMode(QProcess::SeparateChannels);
  query.start();
  if (!query.waitForStarted(3000)) {
    KV_LOG_ERROR("xdg-mime could not be started; assuming no handler for %s", s.toStdString().c_str());
    return false;
  }
  if (!query.waitForFinished(5000)) {
    query.kill();
    query.waitForFinished(1000);
    return false;
  }
  if (query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0) return false;
  return !QString::fromUtf8(query.readAllStandardOutput()).trimmed().isEmpty();
}

bool UrlOpener::open(const QUrl& url) {
  if (!url.isValid() || !isValidScheme(url.scheme())) return false;
  const bool ok = QDesktopServices::openUrl(url);
  if (!ok) KV_LOG_ERROR("No application opened a %s address", url.scheme().toStdString().c_str());
  return ok;
}

ScriptedUrlOpener::ScriptedUrlOpener(QStringList openableSchemes) : schemes_(std::move(openableSchemes)) {}

bool ScriptedUrlOpener::canOpen(const QString& scheme) {
  std::lock_guard lock(mutex_);
  return isValidScheme(scheme) && schemes_.contains(scheme, Qt::CaseInsensitive);
}

bool ScriptedUrlOpener::open(const QUrl& url) {
  std::lock_guard lock(mutex_);
  if (failOpen_ || !url.isValid()) return false;
  opened_.push_back(url);
  return true;
}

void ScriptedUrlOpener::setOpenableSchemes(QStringList schemes) {
  std::lock_guard lock(mutex_);
  schemes_ = std::move(schemes);
}

void ScriptedUrlOpener::setFailOpen(bool fail) {
  std::lock_guard lock(mutex_);
  failOpen_ = fail;
}

std::vector<QUrl> ScriptedUrlOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void ScriptedUrlOpener::clear() {
  std::lock_guard lock(mutex_);
  opened_.clear();
}

}  // namespace kv::qt
