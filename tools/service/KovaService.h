// The stand-in service as one object: TLS material, the REST API, the
// realtime notification server (socket.io 0.9) and the "kvwp" ingest, all
// on 127.0.0.1. The kova-service program and the tests
// both run it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tools/service/Certificates.h"
#include "tools/service/ServiceState.h"

namespace kv::service {

class RealtimeServer;
class RestServer;

struct ServiceOptions {
  // Where a new CA and server certificate are written, unless all three
  // files below are given.
  std::filesystem::path certDir;
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  // Where the ingest writes each received stream (created when missing).
  std::filesystem::path streamsDir;
  int apiPort = 0;       // 0: any free port
  int ingestPort = 0;    // 0: any free port
  int realtimePort = 0;  // 0: any free port
  bool ingest = true;
  // Access-log lines (method, path, status; never bodies). Null: none.
  std::function<void(const std::string&)> log;
};

class KovaService {
 public:
  explicit KovaService(ServiceOptions options);
  ~KovaService();
  KovaService(const KovaService&) = delete;
  KovaService& operator=(const KovaService&) = delete;

  // Makes or loads the certificates, starts the ingest and the REST API.
  // Throws std::runtime_error (or std::system_error) when anything fails.
  void start();
  void stop();

  ServiceState& state() { return state_; }
  const CertificateFiles& certificates() const { return certs_; }
  int apiPort() const { return apiPort_; }
  int ingestPort() const { return ingestPort_; }
  // The realtime server as an edition file names it: "127.0.0.1:<port>".
  std::string realtimeHost() const;
  // "https://127.0.0.1:<port>": host only, no path.
  std::string baseURL() const;
  const std::filesystem::path& streamsDir() const { return options_.streamsDir; }

 private:
  struct Ingest;
  ServiceOptions options_;
  ServiceState state_;
  CertificateFiles certs_;
  std::unique_ptr<RestServer> rest_;
  std::unique_ptr<Ingest> ingest_;
  std::unique_ptr<RealtimeServer> realtime_;
  int apiPort_ = 0;
  int realtimePort_ = 0;
  int ingestPort_ = 0;
};

}  // namespace kv::service
