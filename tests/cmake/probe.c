/* liblazyprobe.so.1: a library a test program opens on first use through
 * generated stand-ins (LazyLibsTest.cpp). Built twice: whole, and with
 * KV_PROBE_SHORT without probe_second, under the same soname. */
#include <errno.h>
#include <execinfo.h>
#include <stdarg.h>

static void* loadFrames[64];
static int loadFrameCount;

/* The stack while the library is opened, that is, inside the stand-ins'
 * resolver, as a crash report or a debugger would walk it. */
__attribute__((constructor)) static void atLoad(void) { loadFrameCount = backtrace(loadFrames, 64); }

int probe_frames(void** out, int max) {
  int n = loadFrameCount < max ? loadFrameCount : max;
  for (int i = 0; i < n; ++i) out[i] = loadFrames[i];
  return n;
}

int probe_errno_seen(void) { return errno; }

int probe_set_errno(int value) {
  errno = value;
  return -1;
}

/* Integer, vector and variadic arguments all arrive. */
double probe_sum(int count, ...) {
  va_list ap;
  va_start(ap, count);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += va_arg(ap, double);
  va_end(ap);
  return sum;
}

long probe_mix(long a, double b, long c, double d, long e, long f, double g) {
  return a + (long)b * 10 + c * 100 + (long)d * 1000 + e * 10000 + f * 100000 + (long)g * 1000000;
}

#ifndef KV_PROBE_SHORT
int probe_second(void) { return 2; }
#endif
