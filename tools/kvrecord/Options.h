// kvrecord's command line.
#pragma once

#include <string>

#include "tools/cli/Parsed.h"

namespace kv::kvrecord {

struct Options {
  double seconds = 5;
  long format = -1;  // -1: from the output's name
  long width = 0, height = 0, bitrate = 1000000, orientation = 0, rotation = 0;
  std::string output, headersFile, caFile, preset;
  bool tone = false, verbose = false;
};

extern const char* const kUsage;

// The options of a run, or the help (exit 0) or a usage error (exit 2).
cli::Parsed<Options> parse(int argc, const char* const* argv);

}  // namespace kv::kvrecord
