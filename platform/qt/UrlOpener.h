// Opening addresses in other applications: whether some application handles
// a URL scheme, and handing a URL to the desktop's default handler.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <QString>
#include <QStringList>
#include <QUrl>

namespace kv::qt {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;

  // The process's opener (the desktop one unless a test replaced it).
  static std::shared_ptr<UrlOpener> shared();
  // Replaces the shared opener; null restores the desktop one.
  static void setShared(std::shared_ptr<UrlOpener> opener);

  // Whether an application is registered for the scheme. http, https and
  // file are taken as openable; others are asked of xdg-mime (run directly,
  // never through a shell). A name that is not a valid scheme is refused.
  virtual bool canOpen(const QString& scheme);
  // Hands the URL to the desktop (QDesktopServices). True when the opener
  // could be started, which does not prove an application took it.
  virtual bool open(const QUrl& url);

  // RFC 3986 scheme syntax: a letter, then letters, digits, "+", "-", ".".
  static bool isValidScheme(const QString& scheme);
};

// A stand-in for tests: a fixed set of openable schemes; opened URLs are
// recorded instead of being opened.
class ScriptedUrlOpener : public UrlOpener {
 public:
  explicit ScriptedUrlOpener(QStringList openableSchemes = {"http", "https"});

  bool canOpen(const QString& scheme) override;
  bool open(const QUrl& url) override;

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
