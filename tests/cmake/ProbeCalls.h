// The probe library's functions, called from a static library so that the
// program's stand-ins are made for them (cmake/LazyLibs.cmake).
#pragma once

#include <string>

namespace kv::test::probe {

// Calls probe_errno_seen with errno set to `before` and answers what the
// real function saw: the first call opens the library.
int errnoSeenOnFirstCall(int before);
// The stack the library's constructor saw; `caller` is set to this
// function's own address, `outer` to that of its caller's caller.
int framesOfFirstCall(void** frames, int max);
int setErrno(int value);
double sum3(double a, double b, double c);
long mix();
int second();
// The preflight's answer: empty, or what is missing.
std::string preflight();
// The address of a stand-in, as a function pointer is taken.
const void* standInAddress();

}  // namespace kv::test::probe
