// Class functions shared by the screens: the broadcast settings file and the
// path of a new local recording, the one-time capture hint, opening the
// viewer application, a banner and a pulse. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <nlohmann/json.hpp>

class KTServer;
class QUrl;
class QWidget;

class KVBox {
 public:
  // The cache key whose presence means "don't show the capture hint again".
  static constexpr const char* kDontHintKey = "tvkova.recorder.pref.assitive_dont_hint1";

  // Writes Documents/"Broadcast.plist": the bundle's broadcast list with a
  // "Server" item first whose choices are the servers that have both a label
  // and a region, in the order given; puts a copy of the bundle's
  // "Root.strings" beside it. Each file is replaced atomically; a file that
  // cannot be made leaves the previous one as it was.
  static void setupBroadcastSettingsByServers(const std::optional<std::vector<std::shared_ptr<KTServer>>>& servers);

  // The path of a new local recording: Documents/Recordings/<date and
  // time>.MP4 for the MP4 format, .MOV otherwise; "-2", "-3"... are added
  // when that name is taken in Documents/Recordings or in Documents. The
  // name is claimed by making the (empty) file, atomically across
  // processes; "" when no file can be made. Makes the folders (mode 0700)
  // when missing.
  static std::string calcUserRecordindAddress();

  // Unless dismissed for good before: an alert that says how to record
  // games, with "OK" and "Don't hint again" (which stores the flag).
  static void showHintIfNeedAssistiveTouch(QWidget* parent = nullptr);

  // Opens the URL; when there is none, it is no URL, or no application takes
  // its scheme (or the one registered for it fails as it starts), opens the
  // web page of the brand's viewer application. When nothing opens that
  // either, an error toast over view (when given) says so. Returns at once:
  // the desktop's answers come later, on the GUI thread.
  static void openViewerWithURLString(const std::optional<QString>& urlString, QWidget* view = nullptr);
  // Hands the URL to the desktop; when no application opened it, an error
  // toast over view (when given, and still there) says so.
  static void openURL(const QUrl& url, QWidget* view);
  // That toast's text.
  static QString notOpenedText();

  // A banner at the top of the view for 1 s (0.25 s in and out); a click
  // runs the block with the banner, then hides it.
  static void showBannerInfoToView(QWidget* view, const QString& title, const QString& subtitle,
                                   std::function<void(QWidget* banner)> onTap);
  static void showBannerInfoToView(QWidget* view, const QString& title, const QString& subtitle);

  // Grows (a pad) or shrinks the view about its centre over 1 s and back
  // over 1 s; repeats until the view's "kvPulse" animation is deleted, or
  // runs once when once is true.
  static void pulseView(QWidget* view, bool once);

  // Puts the items before the settings file's "PreferenceSpecifiers" and
  // saves the result as Documents/"newRoot.plist"; its path, or "" when it
  // could not be made.
  static std::string addItems(const nlohmann::json& items, const std::string& settingsFile);
};
