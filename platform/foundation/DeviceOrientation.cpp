/*
 * Keeps the last orientation in one atomic int that the user interface sets and any thread reads;
 * relaxed order is used because no other data is published along with it.
 */
#include "platform/foundation/DeviceOrientation.h"

namespace kv::foundation {

namespace {
std::atomic<int> g_orientation{DeviceOrientation::kUnknown};
}

int DeviceOrientation::current() { return g_orientation.load(std::memory_order_relaxed); }

void DeviceOrientation::set(int value) {
  // For example, 7 or -1 is stored as kUnknown (0), so readers only ever see 0 to 6.
  if (value < kUnknown || value > kFaceDown) value = kUnknown;
  g_orientation.store(value, std::memory_order_relaxed);
}

}  // namespace kv::foundation
