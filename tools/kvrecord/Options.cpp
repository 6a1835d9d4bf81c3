/*
 * Parses kvrecord's command line into Options, or into an early stop carrying an exit status and
 * text. Flags that take a string or an integer are looked up in two static tables of member
 * pointers, so each is stored straight into its field, while --seconds is parsed on its own as a
 * bounded double. Exactly one positional argument, the output, is required.
 */
#include "tools/kvrecord/Options.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace kv::kvrecord {

namespace {

// The recorder takes 32-bit values: a larger number would wrap silently.
bool parseInt(const char* text, long* out) {
  // The value is accepted only when all of it is a base-10 number within int32_t. For example,
  // "12x" fails on the trailing character, "" fails because nothing was read, and "3000000000"
  // fails the range check.
  char* end = nullptr;
  // errno is cleared first so that only an ERANGE set by this strtol call rejects the value.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // end == text means no digits were read; a nonzero *end means characters follow the number.
  if (errno || end == text || *end) return false;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  *out = v;
  // *out is written only on success, so a rejected value leaves the field at its default.
  return true;
}

}  // namespace

// Printed for --help with status 0, after an unknown option, and when no output is given.
const char* const kUsage =
    "usage: kvrecord [options] <output file or kvwp:// URL>\n"
    "  --seconds N        how long to record (default 5)\n"
    "  --format N         container: 0 MPEG-TS, 2 Matroska, 3 MP4, 4 MOV, 5 FLV\n"
    "                     (default: 3 for .mp4, 4 for .mov, 0 otherwise)\n"
    "  --width N          preferred short side in pixels (0: 640)\n"
    "  --height N         passed on (the short side decides the size)\n"
    "  --bitrate N        video bits per second (default 1000000)\n"
    "  --orientation N    0 to 4 (default 0)\n"
    "  --rotation N       degrees for the \"rotate\" metadata (default 0)\n"
    "  --headers FILE     header block for a live output (lines ending in CR LF)\n"
    "  --ca FILE          CA file trusted for a live output\n"
    "  --preset NAME      x264 preset of the movie writer\n"
    "  --tone             the synthetic tone instead of the microphone\n"
    "  --verbose          every log line of the kit on stderr (default: its errors)\n"
    "exit status: 0 when the recording ran and stopped, 1 when it failed to start,\n"
    "was interrupted (the output failed, say; the first interruption stops the\n"
    "recording, keeps the file and prints why) or did not stop, 2 for bad usage;\n"
    "SIGINT or SIGTERM stops the recording as its end does and exits with 128 + the\n"
    "signal's number (130, 143); a second signal ends it at once\n";

// A flag's value is always the next argument, even when it starts with '-'. Parsing stops at the
// first error.
cli::Parsed<Options> parse(int argc, const char* const* argv) {
  using Parsed = cli::Parsed<Options>;
  // Usage errors exit with 2 and show only the message, not the usage text.
  auto fail = [](const std::string& message) { return Parsed::stop(2, "kvrecord: " + message + "\n"); };

  struct Text {
    const char* flag;
    // A member pointer, so a single loop body can fill any string field.
    std::string Options::*field;
  };
  static const Text texts[] = {
      {"--headers", &Options::headersFile}, {"--ca", &Options::caFile}, {"--preset", &Options::preset}};
  struct Number {
    const char* flag;
    long Options::*field;
  };
  static const Number numbers[] = {
      {"--format", &Options::format},           {"--width", &Options::width},
      {"--height", &Options::height},           {"--bitrate", &Options::bitrate},
      {"--orientation", &Options::orientation}, {"--rotation", &Options::rotation},
  };

  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const Text* text = cli::findFlag(texts, a);
    const Number* number = cli::findFlag(numbers, a);
    // A flag that needs a value but comes last fails before argv is read past its end.
    if (text || number || a == "--seconds") {
      if (i + 1 >= argc) return fail(a + " needs a value");
      const char* v = argv[++i];
      if (text) {
        o.*(text->field) = v;
      } else if (number) {
        // The whole number is written straight into the chosen long field of o.
        if (!parseInt(v, &(o.*(number->field)))) return fail(a + " needs a whole number");
      } else {
        char* end = nullptr;
        o.seconds = std::strtod(v, &end);
        // !(seconds > 0) also rejects NaN. The upper bound is 86400, so "86400" passes and "86401"
        // fails.
        if (end == v || *end || !(o.seconds > 0) || o.seconds > 86400) return fail("--seconds needs a positive number");
      }
    } else if (a == "--tone") {
      o.tone = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "-h" || a == "--help") {
      return Parsed::stop(0, kUsage);
    } else if (!a.empty() && a[0] == '-') {
      return Parsed::stop(2, "kvrecord: unknown option " + a + "\n" + kUsage);
    } else if (o.output.empty()) {
      o.output = a;
    } else {
      // A second positional argument is an error, not a replacement for the first.
      return fail("one output only");
    }
  }
  // Having no output prints the usage with status 2.
  if (o.output.empty()) return Parsed::stop(2, kUsage);
  return Parsed::run(std::move(o));
}

}  // namespace kv::kvrecord
