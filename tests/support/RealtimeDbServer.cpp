/*
 * Serves an in-memory map of node paths to keyed children through two routes on an HttpsServer.
 * GET answers a windowed snapshot, or a long-lived event stream when the Accept header asks for
 * one; POST adds a child under a generated key. All state sits under mutex_, and every write bumps
 * version_ and notifies changed_, which stream providers wait on. revoke() and dropStreams() bump
 * generation counters that each stream compares with the values it captured when it opened. The
 * destructor sets stopping_ before stopping the server, so waiting providers give up.
 */
#include "RealtimeDbServer.h"

#include <chrono>
#include <cstdio>

namespace kv::test {

using nlohmann::json;

namespace {

// Replaces every {".sv": "timestamp"} by the time.
json resolveServerValues(const json& value, int64_t now) {
  // Only an object whose sole member is ".sv": "timestamp" becomes the number; larger objects are
  // recursed into. Example: {"t": {".sv": "timestamp"}, "x": 1} with now = 1000 gives {"t": 1000,
  // "x": 1}.
  if (value.is_object()) {
    if (value.size() == 1 && value.contains(".sv") && value[".sv"] == "timestamp") return now;
    json out = json::object();
    for (auto& [k, v] : value.items()) out[k] = resolveServerValues(v, now);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (auto& v : value) out.push_back(resolveServerValues(v, now));
    return out;
  }
  return value;
}

// orderBy is never read, because std::map already keeps the children in key order.
struct Query {
  std::optional<size_t> limitToLast;
  std::optional<std::string> startAt;
};

Query queryOf(const httplib::Request& req) {
  Query q;
  if (req.has_param("limitToLast")) q.limitToLast = std::stoul(req.get_param_value("limitToLast"));
  if (req.has_param("startAt")) {
    // startAt arrives JSON-encoded (quoted). It is parsed without exceptions, so a malformed or
    // non-string value leaves it unset, which means no lower bound.
    json s = json::parse(req.get_param_value("startAt"), nullptr, false);
    if (s.is_string()) q.startAt = s.get<std::string>();
  }
  return q;
}

// startAt is inclusive and compares keys as strings; then the smallest keys are dropped until at
// most limitToLast remain. Example: keys a, b, c, d with startAt "b" and limitToLast 2 give c, d.
std::map<std::string, json> window(const std::map<std::string, json>& children, const Query& q) {
  std::map<std::string, json> out;
  for (auto& [k, v] : children)
    if (!q.startAt || k >= *q.startAt) out.emplace(k, v);
  if (q.limitToLast)
    while (out.size() > *q.limitToLast) out.erase(out.begin());
  return out;
}

std::string event(const std::string& name, const json& data) {
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// A put as the database writes it: the path first, then the data.
std::string put(const std::string& path, const json& data) {
  // The path goes through json(...).dump() so that quotes in it are escaped in the data line.
  return "event: put\ndata: {\"path\":" + json(path).dump() + ",\"data\":" + data.dump() + "}\n\n";
}

}  // namespace

RealtimeDbServer::RealtimeDbServer() {
  auto& s = server_.server();
  // The capture is the node path without ".json", e.g. "/rooms/r1/msgs". nodes_[path] below
  // creates an empty node for a path not seen before.
  s.Get(R"((/.*)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.matches[1];
    const Query q = queryOf(req);
    std::unique_lock lock(mutex_);
    if (!authorized(req)) {
      res.status = 401;
      res.set_content(R"({"error":"Permission denied"})", "application/json");
      return;
    }
    if (req.get_header_value("Accept") != "text/event-stream") {
      auto w = window(nodes_[path].children, q);
      // An empty window is answered as "null", the way a missing node is.
      res.set_content(w.empty() ? "null" : json(w).dump(), "application/json");
      return;
    }
    const bool moved = req.has_param("moved");
    // redirectNext_ fires once, even for a moved request. redirectAll_ skips requests that already
    // carry "moved", so following the redirect cannot loop.
    if (redirectNext_ || (redirectAll_ && !moved)) {
      redirectNext_ = false;
      res.status = 307;
      res.set_header("Location", req.target + "&moved=1");
      return;
    }
    // Only moved requests use up the failure count, and each is answered 503 with no body.
    if (moved && movedFailures_ > 0) {
      --movedFailures_;
      res.status = 503;
      return;
    }
    ++openStreams_;
    ++streamsOpened_;
    // Held through a shared_ptr so that every call of the provider sees and updates the same
    // per-stream state.
    struct Stream {
      bool started = false;
      bool closing = false;
      std::string lastKey;  // children after it are new
      uint64_t version = 0;
      uint64_t dropGeneration = 0;
      uint64_t revokeGeneration = 0;
    };
    auto st = std::make_shared<Stream>();
    // Captured at open, so a revoke or drop that came earlier does not end this stream.
    st->dropGeneration = dropGeneration_;
    st->revokeGeneration = revokeGeneration_;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, st, path, q](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mutex_);
          if (st->closing) return false;
          if (!st->started) {
            st->started = true;
            auto w = window(nodes_[path].children, q);
            // lastKey is the newest key sent, or startAt when the window is empty, so only keys
            // above it count as new later.
            if (!w.empty()) st->lastKey = w.rbegin()->first;
            else if (q.startAt) st->lastKey = *q.startAt;
            st->version = version_;
            std::string text = put("/", w.empty() ? json() : json(w));
            // The write happens outside the lock, so a slow client cannot hold up posts or other
            // streams.
            lock.unlock();
            return sink.write(text.data(), text.size());
          }
          // On a 200 ms timeout with nothing changed, the provider falls through and sends a
          // keep-alive.
          changed_.wait_for(lock, std::chrono::milliseconds(200), [&] {
            return stopping_ || version_ != st->version || dropGeneration_ != st->dropGeneration ||
                   revokeGeneration_ != st->revokeGeneration;
          });
          // Returning false ends the stream without any event, the way dropStreams() intends.
          if (stopping_ || dropGeneration_ != st->dropGeneration) return false;
          std::string text;
          // A revoke takes precedence over new children. closing makes the next call return false
          // once "auth_revoked" has been written.
          if (revokeGeneration_ != st->revokeGeneration) {
            st->closing = true;
            text = event("auth_revoked", "credential is no longer valid");
          } else if (version_ != st->version) {
            st->version = version_;
            auto& children = nodes_[path].children;
            // upper_bound yields only keys strictly above lastKey. Example: lastKey ...03 with
            // children 03, 04, 05 sends puts for 04 and 05.
            for (auto it = children.upper_bound(st->lastKey); it != children.end(); ++it) {
              st->lastKey = it->first;
              text += put("/" + it->first, it->second);
            }
          }
          // Keep-alives also find clients that went away.
          if (text.empty()) text = event("keep-alive", nullptr);
          lock.unlock();
          return sink.write(text.data(), text.size());
        },
        [this](bool) {
          std::lock_guard lock(mutex_);
          --openStreams_;
        });
  });
  s.Post(R"((/.*)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.matches[1];
    // The body is parsed outside the lock; a parse failure is reported only after authorization,
    // so an unauthorized request gets 401 first.
    json body = json::parse(req.body, nullptr, false);
    std::string key;
    {
      std::lock_guard lock(mutex_);
      if (!authorized(req)) {
        res.status = 401;
        res.set_content(R"({"error":"Permission denied"})", "application/json");
        return;
      }
      if (body.is_discarded()) {
        res.status = 400;
        res.set_content(R"({"error":"Invalid data; couldn't parse JSON object."})", "application/json");
        return;
      }
      // A serverTime_ of 0 means the real clock, in milliseconds since the epoch. All timestamps
      // in one body get the same value.
      const int64_t now = serverTime_ ? serverTime_
                                      : std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
      key = nextKey();
      nodes_[path].children[key] = resolveServerValues(body, now);
      ++version_;
    }
    changed_.notify_all();
    res.set_content(json{{"name", key}}.dump(), "application/json");
  });
  server_.start();
}

// stopping_ is set and broadcast first, so providers blocked in wait_for return false and their
// streams end.
RealtimeDbServer::~RealtimeDbServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop();
}

bool RealtimeDbServer::authorized(const httplib::Request& req) const {
  // With no token set, every request passes, whatever revoked_ says.
  if (!token_) return true;
  return !revoked_ && req.has_param("auth") && req.get_param_value("auth") == *token_;
}

std::string RealtimeDbServer::nextKey() {
  char buf[32];
  // Pre-increment makes the first key "-K" followed by 000000000000000001. The zero padding keeps
  // string order equal to push order, which the upper_bound scan relies on.
  snprintf(buf, sizeof buf, "-K%018llu", static_cast<unsigned long long>(++keyCounter_));
  return buf;
}

void RealtimeDbServer::setToken(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
  // Setting a token clears an earlier revocation.
  revoked_ = false;
}

void RealtimeDbServer::revoke() {
  {
    std::lock_guard lock(mutex_);
    revoked_ = true;
    // Streams compare the counter with their own captured value, so only streams already open
    // receive "auth_revoked".
    ++revokeGeneration_;
  }
  changed_.notify_all();
}

void RealtimeDbServer::dropStreams() {
  {
    std::lock_guard lock(mutex_);
    ++dropGeneration_;
  }
  changed_.notify_all();
}

void RealtimeDbServer::redirectNextStream() {
  std::lock_guard lock(mutex_);
  redirectNext_ = true;
}

void RealtimeDbServer::redirectStreams(bool always) {
  std::lock_guard lock(mutex_);
  redirectAll_ = always;
}

void RealtimeDbServer::failMovedStreams(int times) {
  std::lock_guard lock(mutex_);
  movedFailures_ = times;
}

void RealtimeDbServer::setServerTime(int64_t ms) {
  std::lock_guard lock(mutex_);
  serverTime_ = ms;
}

// Unlike POST, add() needs no token and stores the value without resolving server values.
std::string RealtimeDbServer::add(const std::string& path, const json& value) {
  std::string key;
  {
    std::lock_guard lock(mutex_);
    key = nextKey();
    nodes_[path].children[key] = value;
    ++version_;
  }
  changed_.notify_all();
  return key;
}

std::map<std::string, json> RealtimeDbServer::children(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(path);
  // Returns a copy, and an empty map for an unknown path. A GET of a path also creates its node,
  // empty.
  return it == nodes_.end() ? std::map<std::string, json>{} : it->second.children;
}

int RealtimeDbServer::openStreams() const {
  std::lock_guard lock(mutex_);
  return openStreams_;
}

int RealtimeDbServer::streamsOpened() const {
  std::lock_guard lock(mutex_);
  return streamsOpened_;
}

}  // namespace kv::test
