// A stand-in for the hosted realtime database's REST and streaming
// interface, on an HttpsServer (127.0.0.1, test CA). It keeps lists of
// children by node path ("/rooms/r1/msgs") and answers:
//   GET  <path>.json[?orderBy="$key"&limitToLast=N|startAt="k"]  the children as one object
//   GET  the same with "Accept: text/event-stream"  an event stream: "put" of
//        the window at "/", then a "put" at "/<key>" for each child added
//   POST <path>.json  a new child with a push id (returned as {"name": id});
//        {".sv": "timestamp"} values become the server's time
// With a token set, requests must carry it as "auth" (else 401). Streams
// can be dropped, and the token revoked ("auth_revoked" to every stream).
// Tests that use it link PkgConfig::HTTPLIB.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HttpsServer.h"

namespace kv::test {

class RealtimeDbServer {
 public:
  RealtimeDbServer();
  ~RealtimeDbServer();

  // "https://127.0.0.1:<port>" (no trailing slash).
  std::string baseURL() const { return server_.url(); }
  HttpsServer& https() { return server_; }

  // Requests must carry this token as "auth"; none: no check.
  void setToken(std::optional<std::string> token);
  // From now on requests with the current token are refused, and every open
  // stream gets "auth_revoked" and ends.
  void revoke();
  // Ends every open stream without a word (as a network failure would).
  void dropStreams();
  // The next stream request is answered 307 to the same address with
  // "&moved=1" added, as the database does when a node lives elsewhere.
  void redirectNextStream();
  // Every stream request that was not moved yet is answered so.
  void redirectStreams(bool always);
  // The next `times` moved stream requests are answered 503, as when the
  // server the stream moved to is down.
  void failMovedStreams(int times);
  // The server's clock for {".sv": "timestamp"}; 0: the real time.
  void setServerTime(int64_t ms);

  // Adds a child under the node (path like "/rooms/r1/msgs"); returns its key.
  std::string add(const std::string& path, const nlohmann::json& value);
  // The node's children, by key.
  std::map<std::string, nlohmann::json> children(const std::string& path) const;
  // Streams open now, and streams ever opened.
  int openStreams() const;
  int streamsOpened() const;

 private:
  struct Node {
    std::map<std::string, nlohmann::json> children;
  };
  bool authorized(const httplib::Request& req) const;  // under mutex_
  std::string nextKey();                               // under mutex_

  HttpsServer server_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Node> nodes_;
  std::optional<std::string> token_;
  bool revoked_ = false;
  bool redirectNext_ = false;
  bool redirectAll_ = false;
  int movedFailures_ = 0;
  uint64_t dropGeneration_ = 0;
  uint64_t revokeGeneration_ = 0;
  uint64_t keyCounter_ = 0;
  uint64_t version_ = 0;  // bumped on every add
  int64_t serverTime_ = 0;
  int openStreams_ = 0;
  int streamsOpened_ = 0;
  bool stopping_ = false;
};

}  // namespace kv::test
