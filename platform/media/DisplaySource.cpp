#include "platform/media/DisplaySource.h"

#include "platform/media/X11DisplayGrabber.h"

namespace kv::media {

std::shared_ptr<DisplaySource> DisplaySource::open() {
  if (Factory factory = factorySlot().get()) return factory();
  return X11DisplayGrabber::open();
}

foundation::Backends::Slot<DisplaySource::Factory>& DisplaySource::factorySlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new foundation::Backends::Slot<Factory>("media.display-source", nullptr);
  return *slot;
}

std::string systemVersion() { return systemVersionSlot().get(); }

foundation::Backends::Slot<std::string>& systemVersionSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new foundation::Backends::Slot<std::string>("media.system-version", "8.0");
  return *slot;
}

double systemVersionNumber() {
  // Digits and one point only, read by hand: strtod would follow the
  // process's locale and also take hex, exponents and "inf".
  std::string v = systemVersion();
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  double value = 0.0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') value = value * 10 + (v[i++] - '0');
  if (i < v.size() && v[i] == '.') {
    double scale = 0.1;
    for (++i; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, scale /= 10) value += (v[i] - '0') * scale;
  }
  return value;
}

}  // namespace kv::media
