#include "ScriptedUrlOpener.h"

namespace kv::qt {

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
