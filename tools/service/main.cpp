// kova-service: the stand-in for the Kova service on 127.0.0.1, for tests and
// local runs. It prints where it listens, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include "tools/cli/Parsed.h"
#include "tools/service/KovaService.h"

namespace {

const char* kUsage =
    "usage: kova-service --state-dir DIR [options]\n"
    "  --state-dir DIR       folder for the CA, the server certificate and streams\n"
    "  --streams-dir DIR     where received live streams are written (DIR/streams)\n"
    "  --cert F --key F --ca F   use this certificate, key and CA instead of new ones\n"
    "  --accounts FILE       seed accounts, servers and apps from a JSON file\n"
    "  --account USER:PASSWORD[:EMAIL]   add one account (repeatable)\n"
    "  --api-key K --api-secret S        require these on every request\n"
    "  --api-port N          REST API port (0: any free port; default 0)\n"
    "  --ingest-port N       kvwp ingest port (0: any free port; default 0)\n"
    "  --no-ingest           run the REST API only\n"
    "  --info-file F         also write what is printed on start as JSON to F\n"
    "  --quiet               no access log on stderr\n";

// The parsed command line: service goes to the KovaService constructor, and the other fields are
// applied to its state in run() before start().
struct Options {
  kv::service::ServiceOptions service;
  std::string accountsFile, infoFile, apiKey, apiSecret;
  std::vector<std::string> accountFlags;  // USER:PASSWORD[:EMAIL], checked when they are added
};

using Parsed = kv::cli::Parsed<Options>;

// Accepts only a whole decimal number from 0 to 65535. For example, "8080" gives 8080, while "80x"
// fails because end stops at 'x', and "" fails on the first test; "0" passes and means any free
// port.
bool parsePort(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

// Walks argv once. It returns stop with exit 0 for help and exit 2 for any usage error; otherwise
// it returns the filled Options to run.
Parsed parse(int argc, char** argv) {
  Options o;
  kv::service::ServiceOptions& options = o.service;
  std::string stateDir;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-ingest") options.ingest = false;
    else if (a == "--quiet") quiet = true;
    else if (a == "-h" || a == "--help") return Parsed::stop(0, kUsage);
    else {
      // Maps each plain string option to the field it fills, or nullptr for the others; giving the
      // same option again overwrites the earlier value.
      std::string* text = a == "--state-dir"    ? &stateDir
                          : a == "--accounts"   ? &o.accountsFile
                          : a == "--api-key"    ? &o.apiKey
                          : a == "--api-secret" ? &o.apiSecret
                          : a == "--info-file"  ? &o.infoFile
                          : a == "--cert"       ? &options.certFile
                          : a == "--key"        ? &options.keyFile
                          : a == "--ca"         ? &options.caFile
                                                : nullptr;
      int* port = a == "--api-port" ? &options.apiPort : a == "--ingest-port" ? &options.ingestPort : nullptr;
      // --streams-dir and --account also take a value but are stored apart, as a path and as a
      // growing list.
      const bool takesValue = text || port || a == "--streams-dir" || a == "--account";
      if (!takesValue) return Parsed::stop(2, "kova-service: unknown option " + a + "\n" + kUsage);
      // A value option given as the last argument is an error instead of a read past argv.
      if (i + 1 >= argc) return Parsed::stop(2, "kova-service: " + a + " needs a value\n" + kUsage);
      const char* value = argv[++i];
      if (text) *text = value;
      else if (port && !parsePort(value, port))
        return Parsed::stop(2, std::string("kova-service: bad port '") + value + "'\n");
      else if (a == "--streams-dir") options.streamsDir = value;
      else if (a == "--account") o.accountFlags.push_back(value);
    }
  }
  // --state-dir is the only required option; without it the usage is printed with exit 2.
  if (stateDir.empty()) return Parsed::stop(2, kUsage);
  // The key and the secret come both or neither; exactly one of them is rejected.
  if ((o.apiKey.empty()) != (o.apiSecret.empty()))
    return Parsed::stop(2, "kova-service: give --api-key and --api-secret together\n");
  options.certDir = stateDir;
  // For example, --state-dir /tmp/k with no --streams-dir gives /tmp/k/streams.
  if (options.streamsDir.empty()) options.streamsDir = std::filesystem::path(stateDir) / "streams";
  // With --quiet the log callback stays unset.
  if (!quiet) options.log = [](const std::string& line) { std::fprintf(stderr, "kova-service: %s\n", line.c_str()); };
  return Parsed::run(std::move(o));
}

int run(const Options& o) {
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a peer that has gone away then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Built outside the try, so only failures in seeding, credentials and start() are reported here
  // with exit 1.
  kv::service::KovaService service(o.service);
  try {
    if (!o.accountsFile.empty()) service.state().seedFile(o.accountsFile);
    for (const auto& flag : o.accountFlags) {
      // Splits at the first two colons. For example, "ann:pw:a@x" gives c1=3 and c2=6, so the
      // username is "ann", the password is "pw" and the email is "a@x". "ann:pw" puts everything
      // after the colon in the password, and an empty username is rejected.
      size_t c1 = flag.find(':');
      if (c1 == std::string::npos || c1 == 0) throw std::invalid_argument("--account wants USER:PASSWORD[:EMAIL]");
      size_t c2 = flag.find(':', c1 + 1);
      kv::service::Account account;
      account.username = flag.substr(0, c1);
      std::string password = flag.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
      if (c2 != std::string::npos) account.email = flag.substr(c2 + 1);
      service.state().addAccount(account, password);
    }
    if (!o.apiKey.empty()) service.state().setApiCredentials(o.apiKey, o.apiSecret);
    // When nothing seeded a server, one "local" server is added so that at least one exists.
    if (service.state().servers().empty())
      service.state().seed(
          nlohmann::json{{"servers", {{{"id", "local"}, {"label", "Loopback"}, {"region", "local"}}}}});
    service.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kova-service: %s\n", e.what());
    return 1;
  }

  nlohmann::json info{{"api_url", service.baseURL()},
                      {"api_port", service.apiPort()},
                      {"ingest_port", service.ingestPort()},
                      {"realtime_host", service.realtimeHost()},
                      {"ca_file", service.certificates().caFile},
                      {"streams_dir", service.streamsDir().string()}};
  if (!o.infoFile.empty()) {
    // Written to F.tmp, then renamed over F, so a reader waiting for F never sees a half-written
    // file.
    std::ofstream out(o.infoFile + ".tmp");
    out << info.dump(2) << "\n";
    out.close();
    std::filesystem::rename(o.infoFile + ".tmp", o.infoFile);
  }
  // The same values go out as key=value lines ending in "ready". The flush matters because stdout
  // to a pipe is fully buffered.
  std::printf("api_url=%s\napi_port=%d\ningest_port=%d\nrealtime_host=%s\nca_file=%s\nstreams_dir=%s\nready\n",
              service.baseURL().c_str(), service.apiPort(), service.ingestPort(), service.realtimeHost().c_str(),
              service.certificates().caFile.c_str(), service.streamsDir().string().c_str());
  std::fflush(stdout);

  int sig = 0;
  // Works because SIGINT and SIGTERM were blocked before the service threads existed, so those
  // threads inherit the mask and only this call takes the signals.
  sigwait(&signals, &sig);
  std::fprintf(stderr, "kova-service: stopping (%s)\n", strsignal(sig));
  service.stop();
  return 0;
}

}  // namespace

// Either runs the service with the parsed options or reports the stop message, and its code
// becomes the exit status.
int main(int argc, char** argv) {
  const Parsed parsed = parse(argc, argv);
  return parsed.options ? run(*parsed.options) : kv::cli::report(parsed);
}
