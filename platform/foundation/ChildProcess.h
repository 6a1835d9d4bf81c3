// Programs the application starts (the URL opener, xdg-mime). A child gets
// the application's standard streams and nothing else: every other
// descriptor is closed in it, whether or not it was marked close-on-exec
// (libraries open some that are not), so a browser started for a sign-in
// keeps no socket, pipe or file of the application open. Nor does it get
// the service's API key and secret when they came in the environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::foundation {

// The environment variables no child gets: the API key and secret that
// the application may be given in its environment.
const std::vector<std::string>& withheldEnvironment();
// This process's environment ("NAME=value" entries) without those.
std::vector<std::string> childEnvironment();

// Starts argv[0] (looked up in $PATH) without waiting for it; the child is
// reaped when it ends, so no zombie stays behind. When `settled` is given it
// runs once, on the reaping thread: with the child's exit status when it
// ended within `settleTime` (-1 when it did not exit normally, or when it
// was reaped elsewhere so its status is unknown), or with nothing when it
// was still running then (it runs on, unharmed). The reaping thread lets go
// of `settled` as soon as it has run, not when the child ends (hours later
// for a browser); a caller whose captures must end on another thread moves
// them out in the call (into a task posted there). When `ended` is given it
// runs on the reaping thread with the wait status (WIFEXITED, WIFSIGNALED)
// of a child whose end `settled` did not report, once it is reaped: a
// failure after the settle time is the caller's to make known. Its pid, or
// -1 with a reason in `error` (neither is called then).
pid_t spawnDetached(const std::vector<std::string>& argv, std::string* error = nullptr,
                    std::function<void(std::optional<int> exitCode)> settled = nullptr,
                    std::chrono::milliseconds settleTime = std::chrono::seconds(2),
                    std::function<void(int waitStatus)> ended = nullptr);

struct ChildResult {
  int exitCode = -1;   // -1: it did not exit normally (signal, killed on time-out)
  std::string output;  // its standard output (at most 64 KiB kept)
};
// Runs argv[0] (looked up in $PATH) with its standard output read back and
// its input from /dev/null; killed after `limit`. Nothing when it cannot be
// started.
std::optional<ChildResult> runChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace kv::foundation
