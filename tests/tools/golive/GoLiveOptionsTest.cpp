// kova-golive's command line: flags over the KOVA_* environment, defaults,
// and the usage errors that stop it before anything is sent.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tools/golive/Options.h"

namespace kv::golive {
namespace {

using Env = std::map<std::string, std::string>;

// Every required setting comes from the environment, so a case that passes only some flags, or
// none, still parses.
const Env kComplete = {{"KOVA_API_URL", "https://127.0.0.1:8443"},
                       {"KOVA_API_KEY", "key"},
                       {"KOVA_API_SECRET", "secret"},
                       {"KOVA_USER", "alice"},
                       {"KOVA_PASSWORD", "pw"}};

// The program name goes in argv[0] as a shell would put it. Environment lookups are answered from
// env alone, with nullptr for a missing key, so the real process environment never takes part. The
// pointers point into args, which lives until parse returns.
cli::Parsed<Options> parseLine(std::vector<std::string> args, const Env& env) {
  args.insert(args.begin(), "kova-golive");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse(static_cast<int>(argv.size()), argv.data(), [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(GoLiveOptionsTest, FlagsOverTheEnvironmentOverDefaults) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    Options expected;
  };
  // These are the Accept and user-agent values expected when neither a flag nor the environment
  // sets them.
  const std::string accept = "application/vnd.kovatv+json; version=1", agent = "TamoTV/Client/Recorder/";
  // Fields not named here keep Options' own defaults, and those are compared as well.
  const Options defaults{.apiURL = "https://127.0.0.1:8443",
                         .apiKey = "key",
                         .apiSecret = "secret",
                         .accept = accept,
                         .userAgent = agent,
                         .user = "alice",
                         .password = "pw",
                         .region = "closest"};
  // Fields a flag changes. apiKey, apiSecret and password are not on the command line, so they
  // still come from kComplete.
  const Options flags{.apiURL = "https://example.test",
                      .apiKey = "key",
                      .apiSecret = "secret",
                      .accept = "text/json",
                      .userAgent = agent,
                      .user = "bob",
                      .password = "pw",
                      .region = "asia",
                      .seconds = 2.5,
                      .resolution = 360,
                      .bitrateK = 2000000,
                      .orientation = 4,
                      .tone = true,
                      .verbose = true};

  Env fromEnv = kComplete;
  fromEnv["KOVA_REGION"] = "europe";
  fromEnv["KOVA_USER_AGENT"] = "Other/";
  // The defaults keep the standard Accept value, so the empty variable is expected to be ignored.
  fromEnv["KOVA_API_ACCEPT"] = "";  // empty counts as unset
  Options envOnly = defaults;
  // The comma operator runs both assignments.
  envOnly.region = "europe", envOnly.userAgent = "Other/";

  const Case cases[] = {
      {"environment only", {}, kComplete, defaults},
      {"flags win",
       {"--api-url", "https://example.test", "--user", "bob", "--region", "asia", "--accept", "text/json", "--seconds",
        "2.5", "--resolution", "360", "--bitrate", "2000000", "--orientation", "4", "--tone", "--verbose"},
       kComplete,
       flags},
      {"environment for region and agent", {}, fromEnv, envOnly},
  };
  // Fields are compared one by one, so a failure names both the field and the case.
  for (const auto& c : cases) {
    const auto parsed = parseLine(c.args, c.env);
    ASSERT_TRUE(parsed.options) << c.name << ": " << parsed.message;
    const Options& o = *parsed.options;
    const Options& e = c.expected;
    EXPECT_EQ(o.apiURL, e.apiURL) << c.name;
    EXPECT_EQ(o.apiKey, e.apiKey) << c.name;
    EXPECT_EQ(o.apiSecret, e.apiSecret) << c.name;
    EXPECT_EQ(o.accept, e.accept) << c.name;
    EXPECT_EQ(o.userAgent, e.userAgent) << c.name;
    EXPECT_EQ(o.user, e.user) << c.name;
    EXPECT_EQ(o.password, e.password) << c.name;
    EXPECT_EQ(o.region, e.region) << c.name;
    // No case sets caFile, so both sides hold the Options default.
    EXPECT_EQ(o.caFile, e.caFile) << c.name;
    EXPECT_DOUBLE_EQ(o.seconds, e.seconds) << c.name;
    EXPECT_EQ(o.resolution, e.resolution) << c.name;
    EXPECT_EQ(o.bitrateK, e.bitrateK) << c.name;
    EXPECT_EQ(o.orientation, e.orientation) << c.name;
    EXPECT_EQ(o.tone, e.tone) << c.name;
    EXPECT_EQ(o.verbose, e.verbose) << c.name;
  }
}

// Help exits with 0 even after other flags and with no environment, so it is checked before
// required settings. Usage errors exit with 2, and an unknown option is reported ahead of a later
// -h. An empty --password or --region counts as missing, an empty --bitrate as not a number, and a
// CR LF inside the key as more than one line.
TEST(GoLiveOptionsTest, HelpAndUsageErrorsStopBeforeARun) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    int exitCode;
    std::string message;  // the start of what is printed
  } cases[] = {
      {{"--help"}, {}, 0, "usage: kova-golive"},
      {{"--tone", "-h"}, {}, 0, "usage: kova-golive"},
      {{"--bogus", "-h"}, kComplete, 2, "kova-golive: unknown option --bogus\nusage: kova-golive"},
      {{"--user"}, kComplete, 2, "kova-golive: --user needs a value\n"},
      {{"--seconds"}, kComplete, 2, "kova-golive: --seconds needs a value\n"},
      {{"--seconds", "0"}, kComplete, 2, "kova-golive: --seconds needs a number above 0\n"},
      {{"--seconds", "3s"}, kComplete, 2, "kova-golive: --seconds needs a number above 0\n"},
      {{"--seconds", "86401"}, kComplete, 2, "kova-golive: --seconds needs a number above 0\n"},
      {{"--orientation", "5"}, kComplete, 2, "kova-golive: --orientation needs a whole number from 0 to 4\n"},
      {{"--resolution", "-1"}, kComplete, 2, "kova-golive: --resolution needs a whole number from 0 to 8192\n"},
      {{"--bitrate", "2000001"}, kComplete, 2, "kova-golive: --bitrate needs a whole number from 0 to 2000000\n"},
      {{"--bitrate", ""}, kComplete, 2, "kova-golive: --bitrate needs a whole number from 0 to 2000000\n"},
      {{},
       {},
       2,
       "kova-golive: missing --api-url, --api-key, --api-secret, --user, --password (or its environment "
       "variable)\nusage: kova-golive"},
      {{"--password", ""}, kComplete, 2, "kova-golive: missing --password (or its environment variable)\n"},
      {{"--region", ""}, kComplete, 2, "kova-golive: missing --region (or its environment variable)\n"},
      {{"--api-key", "k\r\nX-Kova-User-ID: someone"},
       kComplete,
       2,
       "kova-golive: the API key, secret, Accept value and user agent must be one line each\n"},
      {{"--user-agent", "A\nB"},
       kComplete,
       2,
       "kova-golive: the API key, secret, Accept value and user agent must be one line each\n"},
      {{"--ca", "/nonexistent/ca.pem"}, kComplete, 2, "kova-golive: cannot read the CA file /nonexistent/ca.pem\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    // The joined arguments only label failure messages.
    for (const auto& a : c.args) line += a + " ";
    const auto parsed = parseLine(c.args, c.env);
    EXPECT_FALSE(parsed.options) << line;
    EXPECT_EQ(parsed.exitCode, c.exitCode) << line;
    // Only the start is compared, so any usage text printed after it may change freely; substr
    // from 0 never throws, even on a shorter message.
    EXPECT_EQ(parsed.message.substr(0, c.message.size()), c.message) << line;
  }
}

}  // namespace
}  // namespace kv::golive
