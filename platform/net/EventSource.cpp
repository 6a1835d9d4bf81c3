/*
 * Splits incoming text into lines across piece boundaries and passes each whole line to line(),
 * which collects fields and emits an event at each blank line. feed() keeps the unfinished line in
 * buffer_ and a pending CR in skipLF_; line() builds the event in event_, data_ and hasData_,
 * while lastId_ and retry_ last across events. Once overflowed_ is set, every later feed() returns
 * nothing.
 */
#include "platform/net/EventSource.h"

#include <algorithm>

namespace kv::net {

namespace {

// The start of what a line holds after "data:", or "" for another field.
std::string_view dataOfLine(std::string_view line) {
  if (!line.starts_with("data:")) return {};
  line.remove_prefix(5);
  if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  return line;
}

}  // namespace

void EventSourceParser::noteOverflow() {
  overflowed_ = true;
  // When the cap is hit inside a line, the head comes from that line's data part, so a long line
  // of another field leaves the head empty.
  std::string_view head = hasData_ ? std::string_view(data_) : dataOfLine(buffer_);
  overflowHead_ = std::string(head.substr(0, kOverflowHeadBytes));
}

std::vector<ServerSentEvent> EventSourceParser::feed(std::string_view piece) {
  std::vector<ServerSentEvent> out;
  if (overflowed_) return out;
  size_t pos = 0;
  // Example: "data: a\r" then "\nb": the first piece ends at CR and sets skipLF_, so the second
  // skips its LF instead of reading an empty line that would end the event.
  if (skipLF_ && !piece.empty()) {
    if (piece[0] == '\n') pos = 1;
    skipLF_ = false;
  }
  while (pos < piece.size() && !overflowed_) {
    size_t end = piece.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      buffer_.append(piece.substr(pos));
      if (buffer_.size() > max_) noteOverflow();
      break;
    }
    buffer_.append(piece.substr(pos, end - pos));
    if (buffer_.size() > max_) {
      noteOverflow();
      break;
    }
    if (piece[end] == '\r') {
      if (end + 1 < piece.size()) {
        if (piece[end + 1] == '\n') ++end;
      } else {
        skipLF_ = true;
      }
    }
    pos = end + 1;
    std::string text = std::move(buffer_);
    buffer_.clear();
    if (!started_) {
      // A byte-order mark may open the stream.
      started_ = true;
      // Only the stream's first line is checked for the mark.
      if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    }
    line(text, out);
  }
  return out;
}

void EventSourceParser::line(std::string_view text, std::vector<ServerSentEvent>& out) {
  // A blank line ends an event: one is emitted only when data lines came, and the event name and
  // data reset either way.
  if (text.empty()) {
    if (hasData_) {
      ServerSentEvent e;
      if (!event_.empty()) e.event = event_;
      e.data = std::move(data_);
      e.id = lastId_;
      out.push_back(std::move(e));
    }
    event_.clear();
    data_.clear();
    hasData_ = false;
    return;
  }
  if (text[0] == ':') return;  // a comment
  std::string_view field = text, value;
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_ = std::string(value);
  } else if (field == "data") {
    if (hasData_) data_ += '\n';
    data_.append(value);
    hasData_ = true;
    if (data_.size() > max_) noteOverflow();
  } else if (field == "id") {
    // An id holding a NUL is ignored and the previous one kept.
    if (value.find('\0') == std::string_view::npos) lastId_ = std::string(value);
  } else if (field == "retry") {
    // At most nine digits, so the value fits in a long; anything else leaves the earlier advice in
    // place.
    if (!value.empty() && value.size() <= 9 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      retry_ = std::chrono::milliseconds(std::stol(std::string(value)));
  }
}

}  // namespace kv::net
