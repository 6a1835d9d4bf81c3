/*
 * Turns recorder state codes into names, prints one flushed line per delegate callback and keeps
 * every reported state in arrival order, so a driver can poll has() to learn whether a state was
 * ever reached.
 */
#include "tools/cli/StatePrinter.h"

#include <algorithm>
#include <cstdio>

namespace kv::cli {

const char* stateName(int32_t state) {
  switch (state) {
    case KVRecorderStateIdle: return "idle";
    case KVRecorderStateStarting: return "starting";
    case KVRecorderStateRecording: return "recording";
    case KVRecorderStateStopping: return "stopping";
    case KVRecorderStateStopped: return "stopped";
    case KVRecorderStateInterrupted: return "interrupted";
    case KVRecorderStateResuming: return "resuming";
    case KVRecorderStateFailed: return "failed";
    default: return "unknown";
  }
}

void StatePrinter::recorder(KVRecorder&, int32_t state) {
  std::printf("state: 0x%X %s\n", static_cast<unsigned>(state), stateName(state));
  std::fflush(stdout);
  // Repeats are kept; has() only asks whether a state appeared at least once.
  states.push_back(state);
}

bool StatePrinter::has(int32_t state) const { return std::find(states.begin(), states.end(), state) != states.end(); }

}  // namespace kv::cli
