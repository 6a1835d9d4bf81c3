#include "platform/qt/UrlOpener.h"

#include <QDesktopServices>
#include <QProcess>
#include <QRegularExpression>

#include "platform/foundation/Log.h"

namespace kv::qt {

using kv::foundation::Backends;

Backends::Slot<std::shared_ptr<UrlOpener>>& UrlOpener::sharedSlot() {
  static auto* slot = new Backends::Slot<std::shared_ptr<UrlOpener>>("qt.url-opener", nullptr);
  return *slot;
}

std::shared_ptr<UrlOpener> UrlOpener::shared() {
  if (auto replaced = sharedSlot().get()) return replaced;
  static const auto desktop = std::make_shared<UrlOpener>();
  return desktop;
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

}  // namespace kv::qt
