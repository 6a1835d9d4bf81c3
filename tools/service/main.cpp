// kova-service: the stand-in for the Kova service on 127.0.0.1, for tests and
// local runs. It prints where it listens, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <pthread.h>
#include <signal.h>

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

int parsePort(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 65535) {
    std::fprintf(stderr, "kova-service: bad port '%s'\n", text);
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  kv::service::ServiceOptions options;
  std::string stateDir, accountsFile, infoFile, apiKey, apiSecret;
  std::vector<std::string> accountFlags;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kova-service: %s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--state-dir") stateDir = value();
    else if (a == "--streams-dir") options.streamsDir = value();
    else if (a == "--cert") options.certFile = value();
    else if (a == "--key") options.keyFile = value();
    else if (a == "--ca") options.caFile = value();
    else if (a == "--accounts") accountsFile = value();
    else if (a == "--account") accountFlags.push_back(value());
    else if (a == "--api-key") apiKey = value();
    else if (a == "--api-secret") apiSecret = value();
    else if (a == "--api-port") options.apiPort = parsePort(value());
    else if (a == "--ingest-port") options.ingestPort = parsePort(value());
    else if (a == "--no-ingest") options.ingest = false;
    else if (a == "--info-file") infoFile = value();
    else if (a == "--quiet") quiet = true;
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "kova-service: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (stateDir.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if ((apiKey.empty()) != (apiSecret.empty())) {
    std::fprintf(stderr, "kova-service: give --api-key and --api-secret together\n");
    return 2;
  }
  options.certDir = stateDir;
  if (options.streamsDir.empty()) options.streamsDir = std::filesystem::path(stateDir) / "streams";
  if (!quiet) options.log = [](const std::string& line) { std::fprintf(stderr, "kova-service: %s\n", line.c_str()); };

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  kv::service::KovaService service(options);
  try {
    if (!accountsFile.empty()) service.state().seedFile(accountsFile);
    for (const auto& flag : accountFlags) {
      size_t c1 = flag.find(':');
      if (c1 == std::string::npos || c1 == 0) throw std::invalid_argument("--account wants USER:PASSWORD[:EMAIL]");
      size_t c2 = flag.find(':', c1 + 1);
      kv::service::Account account;
      account.username = flag.substr(0, c1);
      std::string password = flag.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
      if (c2 != std::string::npos) account.email = flag.substr(c2 + 1);
      service.state().addAccount(account, password);
    }
    if (!apiKey.empty()) service.state().setApiCredentials(apiKey, apiSecret);
    if (service.state().servers().empty())
      service.state().seed(nlohmann::json{{"servers", {{{"id", "local"}, {"label", "Loopback"}, {"region", "local"}}}}});
    service.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kova-service: %s\n", e.what());
    return 1;
  }

  nlohmann::json info{{"api_url", service.baseURL()},
                      {"api_port", service.apiPort()},
                      {"ingest_port", service.ingestPort()},
                      {"ca_file", service.certificates().caFile},
                      {"streams_dir", service.streamsDir().string()}};
  if (!infoFile.empty()) {
    std::ofstream out(infoFile + ".tmp");
    out << info.dump(2) << "\n";
    out.close();
    std::filesystem::rename(infoFile + ".tmp", infoFile);
  }
  std::printf("api_url=%s\napi_port=%d\ningest_port=%d\nca_file=%s\nstreams_dir=%s\nready\n",
              service.baseURL().c_str(), service.apiPort(), service.ingestPort(),
              service.certificates().caFile.c_str(), service.streamsDir().string().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  std::fprintf(stderr, "kova-service: stopping (%s)\n", strsignal(sig));
  service.stop();
  return 0;
}
