// What the home screen takes from the rest of the application: the recorder
// settings of the two rows, the new recording's path, the hint shown at a
// start, opening the viewer, the rows' settings screens and the ripple on
// the broadcast row. Kept in one place so the screen reads as its rows.
#pragma once

#include <string>

#include "KTComm/RESTful/Models/KTJSONModel.h"
#include "KTComm/RESTful/Models/KTServer.h"

#include <QPoint>
#include <nlohmann/json.hpp>

class KVHomeController;
class NLRippleView;
class QWidget;

namespace kv::qt {
class SettingsScreen;
}

class KVHomeSettings {
 public:
  // The settings dictionaries ("video_format", "video_orientation",
  // "video_resolution", "video_bitrate") of a broadcast and a recording.
  static nlohmann::json getBroadcastingPrefer();
  static nlohmann::json getRecordingPrefer();
  // A new file path in "Documents/Recordings"; "" when the folder cannot be made.
  static std::string calcUserRecordindAddress();
  static void showHintIfNeedAssistiveTouch(QWidget* view);
  static void openViewer(const std::string& url);

  // The settings screen behind a row's accessory (null when it has none).
  static QWidget* settingsScreenForSection(int section, KVHomeController* home);
  // The home screen answers the settings screen's buttons and styles its cells.
  static void becomeDelegateOf(QWidget* settings, KVHomeController* home);

  // Start-up: the settings files' defaults, the application's own values,
  // the about bundle's working copy (its settings file, "" when it cannot
  // be made) and the server choices of the broadcast settings.
  static void registerDefaults();
  static void registerAppDefaults();
  static std::string prepareAboutBundleCopy();
  // The files are written on a background queue, in order; the settings
  // screen waits for them. flushBroadcastSettings() waits too.
  static void setupBroadcastSettingsByServers(const KTList<KTServer>& servers);
  static void flushBroadcastSettings();

  static NLRippleView* makeRipple(QWidget* cell);
  // Ring radius one third of the cell's width, with room to draw the rings,
  // centred on the point: again whenever the cell changes size.
  static void fitRipple(NLRippleView* ripple, QWidget* cell, QPoint centre);
  static void centreRipple(NLRippleView* ripple, QPoint centre);
  static void startRipple(NLRippleView* ripple);
  static void stopRipple(NLRippleView* ripple);
};
