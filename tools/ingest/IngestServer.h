// A loopback "kvwp" ingest peer: a TLS WebSocket server on 127.0.0.1 that
// records each connection's upgrade request head, every binary frame and
// the close frame, and can save the received stream to a file. Which answer
// a request gets (101, an error status, or a redirect) is the policy's
// choice, so a service can put its own checks on the header block; a
// request to upgrade with a Sec-WebSocket-Key that is not the Base64 text
// of 16 bytes gets 400, as from any standards-compliant server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kv::ingest {

// The upgrade request as it arrived.
struct UpgradeRequest {
  std::string head;                                         // every byte up to and including the blank line
  std::string requestLine;                                  // "GET /live?x=1 HTTP/1.1"
  std::string target;                                       // "/live?x=1"
  std::string headerBlock;                                  // the header lines, each ending in CR LF, no blank line
  std::vector<std::pair<std::string, std::string>> fields;  // in order of arrival

  // The first value of the named field (any letter case); "" when absent.
  std::string field(std::string_view name) const;
  // How many lines carry the named field.
  size_t count(std::string_view name) const;
};

// What the peer answers to one request.
struct Answer {
  int status = 101;
  std::string location;  // sent as "Location" when not empty
  std::string saveTo;    // 101 only: the received stream is written to this file as it arrives
  // Whether payloads are also kept in memory. A long-running service that
  // saves to a file turns this off so a long stream does not grow memory.
  bool keepFrames = true;

  static Answer accept(std::string saveTo = {}, bool keepFrames = true) {
    return Answer{101, {}, std::move(saveTo), keepFrames};
  }
  static Answer reject(int status) { return Answer{status, {}, {}}; }
  static Answer redirect(std::string location, int status = 302) { return Answer{status, std::move(location), {}}; }
};

using Policy = std::function<Answer(const UpgradeRequest&)>;

// One connection, as recorded so far.
struct Session {
  int id = 0;
  UpgradeRequest request;
  Answer answer;
  bool upgraded = false;                  // the 101 went out
  std::vector<std::string> binaryFrames;  // payloads, one per binary message (when kept)
  size_t binaryFrameCount = 0;            // binary messages received, kept or not
  uint64_t bytesReceived = 0;             // their payload bytes
  size_t otherFrames = 0;                 // text messages (none are expected)
  bool closeReceived = false;
  int closeCode = -1;  // the close frame's status code; 0 when it carried none
  bool ended = false;  // the connection is over
  std::string error;   // why it ended, when not by a close frame

  // Every binary payload in order: the stream the client sent.
  std::string stream() const;
};

class IngestServer {
 public:
  // Listens on 127.0.0.1 at port (0: an ephemeral one). Without a policy
  // every request is accepted.
  IngestServer(const std::string& certFile, const std::string& keyFile, Policy policy = {}, int port = 0);
  ~IngestServer();
  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;

  int port() const { return port_; }
  // "kvwp://127.0.0.1:<port><path>"
  std::string url(const std::string& path = "/live") const;

  // Replaces the policy for requests that arrive from now on.
  void setPolicy(Policy policy);

  // Snapshots of the connections so far, in order of arrival.
  std::vector<Session> sessions() const;
  size_t sessionCount() const;
  // Waits until at least count connections have ended; false on time-out.
  bool waitForEnded(size_t count, std::chrono::milliseconds timeout) const;
  // Writes the stream of session index to path; false when there is none or
  // the file cannot be written.
  bool writeStream(size_t index, const std::string& path) const;

  // Stops accepting and ends every open connection. Idempotent.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kv::ingest
