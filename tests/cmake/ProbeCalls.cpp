/*
 * Forwards each kv::test::probe wrapper to the matching C function of the probe library, declared
 * in the extern "C" block, so that every call leaves this file through those symbols. Each wrapper
 * hands back the library's own result unchanged.
 */
#include "tests/cmake/ProbeCalls.h"

#include <cerrno>

#include "platform/media/MediaLibraries.h"

extern "C" {
int probe_frames(void** out, int max);
int probe_errno_seen(void);
int probe_set_errno(int value);
double probe_sum(int count, ...);
long probe_mix(long a, double b, long c, double d, long e, long f, double g);
int probe_second(void);
}

namespace kv::test::probe {

int errnoSeenOnFirstCall(int before) {
  // errno is set just before the call, and probe_errno_seen returns errno, so the result shows
  // whether the value survived the way into the library.
  errno = before;
  return probe_errno_seen();
}

int framesOfFirstCall(void** frames, int max) { return probe_frames(frames, max); }
int setErrno(int value) { return probe_set_errno(value); }
double sum3(double a, double b, double c) { return probe_sum(3, a, b, c); }
// The arguments alternate integer and floating-point registers, and probe_mix weights them by
// powers of ten: 1 + 20 + 300 + 4000 + 50000 + 600000 + 7000000 = 7654321.
long mix() { return probe_mix(1, 2.0, 3, 4.0, 5, 6, 7.0); }
int second() { return probe_second(); }
// value_or("") turns an empty optional into an empty string.
std::string preflight() { return kv::media::openMediaLibraries().value_or(""); }
const void* standInAddress() { return reinterpret_cast<const void*>(&probe_second); }

}  // namespace kv::test::probe
