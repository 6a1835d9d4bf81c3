/*
 * Records URLs instead of opening them, and answers scheme queries from a list tests can change.
 * Every member reads or writes state only under mutex_, so tests may adjust it from any thread.
 * Callbacks are handed to postMain after the lock is released, carrying a copied result.
 */
#include "ScriptedUrlOpener.h"

#include "platform/dispatch/MainQueue.h"

namespace kv::qt {

ScriptedUrlOpener::ScriptedUrlOpener(QStringList openableSchemes) : schemes_(std::move(openableSchemes)) {}

void ScriptedUrlOpener::canOpen(const QString& scheme, Answer answer) {
  bool openable = false;
  {
    std::lock_guard lock(mutex_);
    // Matching ignores case, so "HTTPS" counts for "https".
    openable = isValidScheme(scheme) && schemes_.contains(scheme, Qt::CaseInsensitive);
  }
  if (answer) kv::dispatch::postMain([answer = std::move(answer), openable] { answer(openable); });
}

bool ScriptedUrlOpener::open(const QUrl& url, Done done) {
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    // An invalid URL is refused and not recorded, and so is every URL while failOpen_ is set.
    ok = !failOpen_ && url.isValid();
    if (ok) opened_.push_back(url);
  }
  if (done) kv::dispatch::postMain([done = std::move(done), ok] { done(ok); });
  return ok;
}

void ScriptedUrlOpener::setOpenableSchemes(QStringList schemes) {
  std::lock_guard lock(mutex_);
  schemes_ = std::move(schemes);
}

void ScriptedUrlOpener::setFailOpen(bool fail) {
  std::lock_guard lock(mutex_);
  failOpen_ = fail;
}

// Returns a copy so the caller can read it without the lock.
std::vector<QUrl> ScriptedUrlOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void ScriptedUrlOpener::clear() {
  std::lock_guard lock(mutex_);
  opened_.clear();
}

}  // namespace kv::qt
