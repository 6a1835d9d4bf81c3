/*
 * Copies the primary screen's size and orientation into DeviceInfo and DeviceOrientation right
 * away, then again each time that screen reports a geometry or orientation change. Without a
 * primary screen nothing is recorded or followed.
 */
#include "app/KVScreenFollower.h"

#include <QGuiApplication>
#include <QScreen>

#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/DeviceOrientation.h"

namespace {

// Qt::PrimaryOrientation and any other value not listed become kUnknown.
int orientationOf(Qt::ScreenOrientation o) {
  using kv::foundation::DeviceOrientation;
  switch (o) {
    case Qt::PortraitOrientation: return DeviceOrientation::kPortrait;
    case Qt::InvertedPortraitOrientation: return DeviceOrientation::kPortraitUpsideDown;
    case Qt::LandscapeOrientation: return DeviceOrientation::kLandscapeLeft;
    case Qt::InvertedLandscapeOrientation: return DeviceOrientation::kLandscapeRight;
    default: return DeviceOrientation::kUnknown;
  }
}

}  // namespace

void followPrimaryScreen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  auto update = [screen] {
    const QSize size = screen->size();
    kv::foundation::DeviceInfo::setMainScreenSize({double(size.width()), double(size.height())});
    kv::foundation::DeviceOrientation::set(orientationOf(screen->orientation()));
  };
  update();
  // The screen is also the connections' context object, so both connections end when that QScreen
  // is destroyed.
  QObject::connect(screen, &QScreen::geometryChanged, screen, update);
  QObject::connect(screen, &QScreen::orientationChanged, screen, update);
}
