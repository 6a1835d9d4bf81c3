#include "tools/service/KovaService.h"

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "tools/service/RealtimeServer.h"
#include "tools/service/RestServer.h"

#ifdef KV_SERVICE_HAS_INGEST
#include "tools/ingest/IngestServer.h"
#endif

namespace kv::service {

#ifdef KV_SERVICE_HAS_INGEST

namespace {

// Case-insensitive ASCII comparison. The unsigned char casts keep tolower defined for bytes above
// 127.
bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// "kvwp" among the comma-separated sub-protocols the client offers.
bool offersKvwp(const std::string& protocols) {
  // The loop runs while start <= size, so a trailing comma yields one final empty item. For
  // example, "chat, KVWP" matches on its trimmed second item, and an empty header is a single
  // empty item, which gives false.
  size_t start = 0;
  while (start <= protocols.size()) {
    size_t comma = protocols.find(',', start);
    std::string item = protocols.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
    if (b != std::string::npos && sameNoCase(item.substr(b, e - b + 1), "kvwp")) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

// The "kvwp" ingest: the upgrade request's header block must name a signed-in
// account; each accepted stream becomes the account's live cast and is
// written to "<cast id>.ts" in the streams folder. A watcher ends the cast
// when its connection ends.
struct KovaService::Ingest {
  Ingest(KovaService& owner) : service(owner) {}
  // stopping is set before the server stops so that the watcher's loop exits on its next pass. The
  // watcher is joined before castsByFile is walked, so the watcher never touches the map at the
  // same time.
  ~Ingest() {
    stopping = true;
    if (server) server->stop();
    if (watcher.joinable()) watcher.join();
    // Streams still open when the service stops end with it.
    for (const auto& [file, castId] : castsByFile) service.state_.endCast(castId);
  }

  // The checks run in a fixed order (unknown server 404, protocol not offered 400, wrong API
  // credentials 403, unknown user 401), and a cast begins only after all four pass.
  ingest::Answer answer(const ingest::UpgradeRequest& request) {
    auto log = [&](const std::string& line) {
      if (service.options_.log)
        service.options_.log("kvwp " + request.target.substr(0, request.target.find('?')) + " " + line);
    };
    const std::string path = request.target.substr(0, request.target.find('?'));
    const std::string prefix = "/live/";
    // rfind(prefix, 0) == 0 tests for a leading "/live/". The rest of the path, percent-decoded,
    // must be the id of a known server.
    std::string serverId = path.rfind(prefix, 0) == 0 ? percentDecode(path.substr(prefix.size()), false) : "";
    bool known = false;
    for (const auto& s : service.state_.servers()) known = known || s.id == serverId;
    if (!known) {
      log("404");
      return ingest::Answer::reject(404);
    }
    if (!offersKvwp(request.field("Sec-WebSocket-Protocol"))) {
      log("400");
      return ingest::Answer::reject(400);
    }
    if (!service.state_.apiCredentialsMatch(request.field("X-Kova-API-Key"), request.field("X-Kova-API-Secret"))) {
      log("403");
      return ingest::Answer::reject(403);
    }
    auto account = service.state_.authenticate(request.field("X-Kova-User-ID"), request.field("X-Kova-User-Token"));
    if (!account) {
      log("401");
      return ingest::Answer::reject(401);
    }
    // The file is recorded in castsByFile before the session is accepted, so that when the session
    // ends the watcher can find its cast from the file the answer saves to.
    std::string castId = service.state_.beginCast(account->id, serverId);
    std::string file = (service.options_.streamsDir / (castId + ".ts")).string();
    {
      std::lock_guard<std::mutex> lock(mutex);
      castsByFile[file] = castId;
    }
    service.state_.setCastStreamFile(castId, file);
    log("101 cast " + castId);
    return ingest::Answer::accept(file, /*keepFrames=*/false);
  }

  // handled holds the ids of sessions already dealt with. Waiting for handled.size() + 1 ended
  // sessions returns once at least one more has ended. The 200 ms timeout rechecks stopping.
  void watch() {
    std::set<int> handled;
    while (!stopping) {
      if (!server->waitForEnded(handled.size() + 1, std::chrono::milliseconds(200))) continue;
      for (const auto& session : server->sessions()) {
        if (!session.ended || handled.count(session.id)) continue;
        handled.insert(session.id);
        std::string castId;
        {
          std::lock_guard<std::mutex> lock(mutex);
          auto it = castsByFile.find(session.answer.saveTo);
          // A session whose file is not in the map still stays in handled, so it is not looked up
          // again. The lock is released when the block ends.
          if (it == castsByFile.end()) continue;
          castId = it->second;
          castsByFile.erase(it);
        }
        // endCast runs outside the lock, so the map is held only while it is being changed.
        service.state_.endCast(castId);
        if (service.options_.log)
          service.options_.log("kvwp cast " + castId + " ended, " + std::to_string(session.binaryFrameCount) +
                               " frames" + (session.closeReceived ? "" : " (" + session.error + ")"));
      }
    }
  }

  KovaService& service;
  std::unique_ptr<ingest::IngestServer> server;
  std::thread watcher;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  // Maps a session's file path to its cast id. The key must equal the path given to
  // Answer::accept.
  std::map<std::string, std::string> castsByFile;
};

#else
// Builds without ingest still need the type, so that ingest_ can be declared and destroyed.
struct KovaService::Ingest {};
#endif

KovaService::KovaService(ServiceOptions options) : options_(std::move(options)) {}

// Destruction runs the same teardown as stop().
KovaService::~KovaService() { stop(); }

void KovaService::start() {
  // The certificate, the key and the CA file are taken as all three or none, and any given file
  // must be a regular file. With none given, a new chain is generated in certDir.
  const bool given = !options_.certFile.empty() || !options_.keyFile.empty() || !options_.caFile.empty();
  if (given) {
    if (options_.certFile.empty() || options_.keyFile.empty() || options_.caFile.empty())
      throw std::runtime_error("give the certificate, its key and the CA file together");
    for (const auto& f : {options_.certFile, options_.keyFile, options_.caFile})
      if (!std::filesystem::is_regular_file(f)) throw std::runtime_error("no such file: " + f);
    // The field order is the CA first, then the certificate, then the key, matching
    // CertificateFiles.
    certs_ = CertificateFiles{options_.caFile, options_.certFile, options_.keyFile};
  } else {
    if (options_.certDir.empty()) throw std::runtime_error("no folder for the certificates");
    certs_ = makeCertificates(options_.certDir);
  }

  if (options_.ingest) {
#ifdef KV_SERVICE_HAS_INGEST
    if (options_.streamsDir.empty()) throw std::runtime_error("no folder for the received streams");
    std::error_code ec;
    std::filesystem::create_directories(options_.streamsDir, ec);
    if (ec) throw std::system_error(ec, "cannot create " + options_.streamsDir.string());
    // ingest_ exists before the server, so the callback's raw pointer refers to a live object from
    // the first request on.
    ingest_ = std::make_unique<Ingest>(*this);
    try {
      // The object itself, not the member: stop() empties the member before
      // ~Ingest joins the sessions, and a session may still be answering.
      Ingest* owner = ingest_.get();
      ingest_->server = std::make_unique<ingest::IngestServer>(
          certs_.certFile, certs_.keyFile, [owner](const ingest::UpgradeRequest& r) { return owner->answer(r); },
          options_.ingestPort);
    } catch (const std::exception& e) {
      // A failed server start drops the half-built Ingest before rethrowing with the port added.
      ingest_.reset();
      throw std::runtime_error("cannot start the ingest on 127.0.0.1:" + std::to_string(options_.ingestPort) + ": " +
                               e.what());
    }
    // The port is read back from the server and stored in state_.
    ingestPort_ = ingest_->server->port();
    state_.setIngestPort(ingestPort_);
    // The object itself, not the member: a watcher that only starts once
    // stop() has emptied the member would find nothing there.
    Ingest* ingest = ingest_.get();
    ingest_->watcher = std::thread([ingest] {
      pthread_setname_np(pthread_self(), "kv-svc-ingest");
      ingest->watch();
    });
#else
    // Asking for the ingest in a build without it is an error, not a silent skip.
    throw std::runtime_error("this build has no ingest");
#endif
  }

  // A throw from here on leaves the servers started earlier running until stop() or destruction.
  try {
    realtime_ =
        std::make_unique<RealtimeServer>(state_, certs_.certFile, certs_.keyFile, options_.realtimePort, options_.log);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot start the realtime server on 127.0.0.1:" + std::to_string(options_.realtimePort) +
                             ": " + e.what());
  }
  realtimePort_ = realtime_->port();

  rest_ = std::make_unique<RestServer>(state_, certs_.certFile, certs_.keyFile, options_.log);
  // start() returns the port the REST server listens on, which then forms the web base and
  // baseURL().
  apiPort_ = rest_->start(options_.apiPort);
  state_.setWebBase("https://127.0.0.1:" + std::to_string(apiPort_));
}

// The REST server is stopped before it is dropped, and the ingest goes last. Every member is null
// afterwards, so a second call does nothing.
void KovaService::stop() {
  if (rest_) rest_->stop();
  rest_.reset();
  realtime_.reset();
  ingest_.reset();
}

// The realtime address has no scheme, unlike baseURL().
std::string KovaService::realtimeHost() const { return "127.0.0.1:" + std::to_string(realtimePort_); }

std::string KovaService::baseURL() const { return "https://127.0.0.1:" + std::to_string(apiPort_); }

}  // namespace kv::service
