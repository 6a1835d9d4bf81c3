// kova-golive's command line: flags, with the KOVA_* environment as their
// fallback.
#pragma once

#include <functional>
#include <string>

#include "tools/cli/Parsed.h"

namespace kv::golive {

struct Options {
  std::string apiURL, apiKey, apiSecret, accept, userAgent, user, password, region, caFile;
  double seconds = 10;
  long resolution = 0, bitrateK = 0, orientation = 0;
  bool tone = false, verbose = false;
};

extern const char* const kUsage;

// Looks an environment variable up; null when it is not set.
using Environment = std::function<const char*(const char* name)>;
const char* processEnvironment(const char* name);

// The options of a run, or the help (exit 0) or a usage error (exit 2).
cli::Parsed<Options> parse(int argc, const char* const* argv, const Environment& env = processEnvironment);

// A value that goes into a header line of the live request: a line break
// would let it add lines of its own.
bool fitsHeaderLine(const std::string& value);

}  // namespace kv::golive
