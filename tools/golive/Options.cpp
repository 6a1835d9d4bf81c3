/*
 * Builds the broadcast driver's options in three layers: environment values and built-in defaults
 * first, then flags from argv, which override them, then checks on the result. Text flags and
 * numeric flags are each driven by a table of flag names and member pointers, so adding one is a
 * new row, not a new branch. The first failing check ends parsing with a status-2 stop whose
 * message names the problem. The help stops with status 0.
 */
#include "tools/golive/Options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kv::golive {

namespace {

// This edition's identification to the service; both can be overridden.
constexpr const char* kDefaultAccept = "application/vnd.kovatv+json; version=1";
constexpr const char* kDefaultUserAgent = "TamoTV/Client/Recorder/";

// Accepts only a whole decimal string with nothing after it, within lo..hi: "12x" stops at 'x' and
// fails, "0x10" stops after the 0 and fails, and a value beyond long sets errno. On failure *out
// is left untouched.
bool parseInt(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

const char* const kUsage =
    "usage: kova-golive [options]\n"
    "Signs in to the service, selects a streaming server and broadcasts the X\n"
    "display and the microphone live for a while, then stops.\n"
    "  --api-url URL       REST API base URL            (env KOVA_API_URL)\n"
    "  --api-key KEY       API key                      (env KOVA_API_KEY)\n"
    "  --api-secret S      API secret                   (env KOVA_API_SECRET)\n"
    "  --accept VALUE      Accept value                 (env KOVA_API_ACCEPT;\n"
    "                      default \"application/vnd.kovatv+json; version=1\")\n"
    "  --user-agent P      user-agent prefix            (env KOVA_USER_AGENT;\n"
    "                      default \"TamoTV/Client/Recorder/\")\n"
    "  --user NAME         e-mail or user name          (env KOVA_USER)\n"
    "  --password P        password                     (env KOVA_PASSWORD)\n"
    "  --region R          server region (env KOVA_REGION; default \"closest\")\n"
    "  --ca FILE           CA file trusted for the API and the live output\n"
    "                      instead of the system's      (env KOVA_CA_FILE)\n"
    "  --seconds N         how long to broadcast (default 10)\n"
    "  --resolution N      width and height setting (0: the recorder's default)\n"
    "  --bitrate N         video kbit/s (0: the recorder's default)\n"
    "  --orientation N     0 to 4 (default 0)\n"
    "  --tone              a synthetic 440 Hz tone instead of the microphone\n"
    "  --verbose           the kits' log lines on stderr (secrets redacted)\n"
    "Prefer the environment for the secret and the password: command lines\n"
    "can be read by other users of the machine.\n";

const char* processEnvironment(const char* name) { return std::getenv(name); }

// The length 3 is needed: built from a plain C string, the set would end at the NUL and miss it.
bool fitsHeaderLine(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

cli::Parsed<Options> parse(int argc, const char* const* argv, const Environment& env) {
  using Parsed = cli::Parsed<Options>;
  // A variable that is set but empty falls back, so KOVA_REGION="" still gives "closest".
  auto envOr = [&](const char* name, const std::string& fallback = {}) {
    const char* v = env(name);
    return v && *v ? std::string(v) : fallback;
  };
  Options o;
  o.apiURL = envOr("KOVA_API_URL");
  o.apiKey = envOr("KOVA_API_KEY");
  o.apiSecret = envOr("KOVA_API_SECRET");
  o.accept = envOr("KOVA_API_ACCEPT", kDefaultAccept);
  o.userAgent = envOr("KOVA_USER_AGENT", kDefaultUserAgent);
  o.user = envOr("KOVA_USER");
  o.password = envOr("KOVA_PASSWORD");
  o.region = envOr("KOVA_REGION", "closest");
  o.caFile = envOr("KOVA_CA_FILE");
  auto fail = [](const std::string& message) { return Parsed::stop(2, "kova-golive: " + message + "\n"); };

  struct Text {
    const char* flag;
    std::string Options::*field;
  };
  static const Text texts[] = {
      {"--api-url", &Options::apiURL},    {"--api-key", &Options::apiKey},       {"--api-secret", &Options::apiSecret},
      {"--accept", &Options::accept},     {"--user-agent", &Options::userAgent}, {"--user", &Options::user},
      {"--password", &Options::password}, {"--region", &Options::region},        {"--ca", &Options::caFile},
  };
  struct Number {
    const char* flag;
    long Options::*field;
    long lo, hi;
  };
  static const Number numbers[] = {
      {"--resolution", &Options::resolution, 0, 8192},
      // kbit/s times 1000 must stay a 32-bit bit rate.
      {"--bitrate", &Options::bitrateK, 0, 2000000},
      {"--orientation", &Options::orientation, 0, 4},
  };

  // Later flags win over earlier ones and over the environment. A value is taken from the next
  // argument whatever it looks like, so "--user --tone" sets the user to "--tone". Help returns at
  // once, but only if no earlier argument failed.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") return Parsed::stop(0, kUsage);
    if (a == "--tone") {
      o.tone = true;
      continue;
    }
    if (a == "--verbose") {
      o.verbose = true;
      continue;
    }
    const Text* text = cli::findFlag(texts, a);
    const Number* number = cli::findFlag(numbers, a);
    // --seconds is in neither table, so it is let through here and handled by the last branch
    // below.
    if (!text && !number && a != "--seconds")
      return Parsed::stop(2, "kova-golive: unknown option " + a + "\n" + kUsage);
    if (i + 1 >= argc) return fail(a + " needs a value");
    const std::string v = argv[++i];
    if (text) {
      o.*(text->field) = v;
    } else if (number) {
      if (!parseInt(v.c_str(), number->lo, number->hi, &(o.*(number->field))))
        return fail(a + " needs a whole number from " + std::to_string(number->lo) + " to " +
                    std::to_string(number->hi));
    } else {
      char* end = nullptr;
      o.seconds = std::strtod(v.c_str(), &end);
      // NaN fails the !(x > 0) test and infinity the upper bound; "1e3" is accepted as 1000
      // seconds.
      if (v.empty() || *end || !(o.seconds > 0) || o.seconds > 86400) return fail("--seconds needs a number above 0");
    }
  }
  // Checked after all flags, so every missing value is named at once, for example "missing
  // --api-key, --user". The region can only be empty when a flag sets it so.
  std::vector<std::string> missing;
  if (o.apiURL.empty()) missing.push_back("--api-url");
  if (o.apiKey.empty()) missing.push_back("--api-key");
  if (o.apiSecret.empty()) missing.push_back("--api-secret");
  if (o.user.empty()) missing.push_back("--user");
  if (o.password.empty()) missing.push_back("--password");
  if (o.region.empty()) missing.push_back("--region");
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    return fail("missing " + list + " (or its environment variable)\n" + kUsage);
  }
  // Accept and user agent are checked too, since their defaults can be replaced from the
  // environment or flags.
  for (const std::string* v : {&o.apiKey, &o.apiSecret, &o.accept, &o.userAgent})
    if (!fitsHeaderLine(*v)) return fail("the API key, secret, Accept value and user agent must be one line each");
  // Only readability is checked here; whether the file holds certificates is left to the clients
  // that load it.
  if (!o.caFile.empty() && access(o.caFile.c_str(), R_OK) != 0) return fail("cannot read the CA file " + o.caFile);
  return Parsed::run(std::move(o));
}

}  // namespace kv::golive
