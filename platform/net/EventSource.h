// Reading a server-sent-events stream ("text/event-stream"): the stream's
// pieces go in as they arrive, whole events come out. Lines may end in
// CR LF, LF or CR, split anywhere across pieces. An event or line larger
// than the cap stops the parser for good (overflowed()), so a peer cannot
// grow memory without bound; nothing throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::net {

struct ServerSentEvent {
  std::string event = "message";  // the "event" field, "message" when none
  std::string data;               // "data" lines joined by "\n"
  std::string id;                 // the last event id seen so far
};

class EventSourceParser {
 public:
  static constexpr size_t kDefaultMaxEventBytes = 1u << 20;
  explicit EventSourceParser(size_t maxEventBytes = kDefaultMaxEventBytes) : max_(maxEventBytes) {}

  // The events that this piece completes, in order.
  std::vector<ServerSentEvent> feed(std::string_view piece);
  bool overflowed() const { return overflowed_; }
  // The first bytes of the data of the event that overflowed (at most
  // kOverflowHeadBytes), so the reader can tell which one it lost.
  const std::string& overflowHead() const { return overflowHead_; }
  static constexpr size_t kOverflowHeadBytes = 512;
  const std::string& lastEventId() const { return lastId_; }
  // The server's "retry" advice, when it gave one.
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  void line(std::string_view text, std::vector<ServerSentEvent>& out);
  void noteOverflow();

  size_t max_;
  std::string buffer_;   // the unfinished line
  bool skipLF_ = false;  // the last piece ended in CR: a leading LF belongs to it
  bool started_ = false;
  bool overflowed_ = false;
  std::string overflowHead_;
  std::string event_;
  std::string data_;
  bool hasData_ = false;
  std::string lastId_;
  std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace kv::net
