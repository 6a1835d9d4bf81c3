// A stand-in opener for tests: a fixed set of openable schemes; opened URLs
// are recorded instead of being opened.
#pragma once

#include <mutex>
#include <vector>

#include "platform/qt/UrlOpener.h"

namespace kv::qt {

class ScriptedUrlOpener : public UrlOpener {
 public:
  explicit ScriptedUrlOpener(QStringList openableSchemes = {"http", "https"});

  // Answers on the main queue, as the desktop's opener does.
  void canOpen(const QString& scheme, Answer answer) override;
  // Records the URL; done learns the answer on the main queue, as from the desktop.
  bool open(const QUrl& url, Done done = nullptr) override;

  void setOpenableSchemes(QStringList schemes);
  // open() answers false for every URL while this is set.
  void setFailOpen(bool fail);
  std::vector<QUrl> opened() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  QStringList schemes_;
  bool failOpen_ = false;
  std::vector<QUrl> opened_;
};

}  // namespace kv::qt
