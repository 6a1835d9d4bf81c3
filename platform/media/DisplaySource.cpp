#include "platform/media/DisplaySource.h"

#include <mutex>

#include "platform/media/X11DisplayGrabber.h"

namespace kv::media {

namespace {
std::mutex g_mutex;
DisplaySource::Factory g_factory;
std::string g_version = "8.0";
}  // namespace

std::shared_ptr<DisplaySource> DisplaySource::open() {
  Factory factory;
  {
    std::lock_guard lock(g_mutex);
    factory = g_factory;
  }
  if (factory) return factory();
  return X11DisplayGrabber::open();
}

void DisplaySource::setFactory(Factory factory) {
  std::lock_guard lock(g_mutex);
  g_factory = std::move(factory);
}

std::string systemVersion() {
  std::lock_guard lock(g_mutex);
  return g_version;
}

void setSystemVersion(const std::string& version) {
  std::lock_guard lock(g_mutex);
  g_version = version;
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
