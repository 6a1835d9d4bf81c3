// What the home screen takes from the rest of the application: the rows'
// images, the hint shown at a start, opening the viewer, the rows' settings
// screens and the ripple on the broadcast row; and the start-up's settings
// files. Kept in one place so the screen reads as its rows.
#pragma once

#include <functional>
#include <string>

#include "KTComm/RESTful/Models/KTJSONModel.h"
#include "KTComm/RESTful/Models/KTServer.h"

#include <QPixmap>
#include <QPoint>

class NLRippleView;
class QMenu;
class QObject;
class QWidget;

class KVHomeSettings {
 public:
  // A row's image by name; a plain drawing stands in when the artwork lacks it.
  static QPixmap rowImage(const char* name);
  static void showHintIfNeedAssistiveTouch(QWidget* view);
  // When nothing opens it, an error toast over view says so.
  static void openViewer(const std::string& url, QWidget* view);

  // A settings screen's button with this key was clicked.
  using ButtonHandler = std::function<void(const std::string& key)>;
  // The settings screen behind a row's accessory (null when it has none).
  static QWidget* settingsScreenForSection(int section, QObject* home, ButtonHandler onButton);
  // The home screen (owner of the delegate) answers the settings screen's
  // buttons and styles its cells as its own.
  static void becomeDelegateOf(QWidget* settings, QObject* home, ButtonHandler onButton);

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

  // The share menu of the broadcast's link: copy it, or open it in the
  // browser when it is a web page (deleted when closed). Its toasts (the
  // link copied, no browser) go over toastView.
  static QMenu* makeShareMenu(const QString& link, QWidget* parent, QWidget* toastView);

  static NLRippleView* makeRipple(QWidget* cell);
  // Ring radius one third of the cell's width, with room to draw the rings,
  // centred on the point: again whenever the cell changes size.
  static void fitRipple(NLRippleView* ripple, QWidget* cell, QPoint centre);
  static void centreRipple(NLRippleView* ripple, QPoint centre);
  static void startRipple(NLRippleView* ripple);
  static void stopRipple(NLRippleView* ripple);
};
