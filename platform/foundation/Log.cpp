/*
 * Routes log messages from the free functions through one process-wide Dispatcher to every
 * registered Logger. Its single detached thread takes messages in submission order and calls each
 * logger's log(), which formats the line and hands it to write(). Synchronous submissions block
 * until their message is written, and flush() waits for everything submitted so far. ConsoleLogger
 * writes to stderr with optional ANSI colours; CaptureLogger keeps lines and messages in memory.
 */
#include "platform/foundation/Log.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace kv::log {

void Logger::setFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<Formatter> Logger::formatter() const {
  std::lock_guard lock(mutex_);
  return formatter_;
}

// Holding mutex_ across format and write means each logger handles one message at a time, and
// setFormatter cannot swap the formatter in the middle of a line. Without a formatter the raw text
// is written.
void Logger::log(const Message& message) {
  std::lock_guard lock(mutex_);
  write(message, formatter_ ? formatter_->format(message) : message.text);
}

ConsoleLogger::ConsoleLogger(bool colours) : colours_(colours) {}

bool ConsoleLogger::defaultColours() {
  const char* term = getenv("TERM");
  // Colours are used only when stderr is a terminal, TERM is set and is not "dumb", and NO_COLOR
  // is unset.
  return isatty(STDERR_FILENO) && term && std::string(term) != "dumb" && !getenv("NO_COLOR");
}

const char* ConsoleLogger::colourFor(int flag) {
  switch (flag) {
    case kError: return "\x1b[31m";    // red
    case kWarning: return "\x1b[33m";  // yellow
    case kInfo: return "\x1b[32m";     // green
    case kDebug: return "\x1b[36m";    // cyan
    default: return "\x1b[90m";        // grey for verbose and anything else
  }
}

void ConsoleLogger::setForegroundColor(int flag, int red, int green, int blue) {
  // Each component is clamped to 0..255, so (300, -5, 128) becomes 255;0;128 in the sequence.
  auto c = [](int v) { return std::to_string(v < 0 ? 0 : v > 255 ? 255 : v); };
  std::lock_guard lock(coloursMutex_);
  foregrounds_[flag] = "\x1b[38;2;" + c(red) + ";" + c(green) + ";" + c(blue) + "m";
}

std::string ConsoleLogger::colourSequence(int flag) const {
  if (!colours_) return "";
  std::lock_guard lock(coloursMutex_);
  auto it = foregrounds_.find(flag);
  return it != foregrounds_.end() ? it->second : colourFor(flag);
}

void ConsoleLogger::write(const Message& message, const std::string& line) {
  if (colours_) {
    fprintf(stderr, "%s%s%s\n", colourSequence(message.flag).c_str(), line.c_str(), kReset);
  } else {
    fprintf(stderr, "%s\n", line.c_str());
  }
  // Each line is flushed, so a synchronous line is on stderr before its caller continues.
  fflush(stderr);
}

void CaptureLogger::write(const Message& message, const std::string& line) {
  std::lock_guard lock(mutex_);
  // Both vectors grow together, so lines()[i] is the formatted form of messages()[i].
  lines_.push_back(line);
  messages_.push_back(message);
}

std::vector<std::string> CaptureLogger::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<Message> CaptureLogger::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void CaptureLogger::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  messages_.clear();
}

bool CaptureLogger::contains(const std::string& needle) const {
  std::lock_guard lock(mutex_);
  for (auto& l : lines_)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

namespace {

// One logging thread; messages keep their order whether synchronous or not.
class Dispatcher {
 public:
  static Dispatcher& instance() {
    static Dispatcher* d = new Dispatcher();  // outlives static destructors
    return *d;
  }

  void add(std::shared_ptr<Logger> l) {
    std::lock_guard lock(loggersMutex_);
    loggers_.push_back(std::move(l));
  }
  void remove(const std::shared_ptr<Logger>& l) {
    std::lock_guard lock(loggersMutex_);
    // std::erase removes every entry equal to this pointer, so a logger added twice goes entirely.
    std::erase(loggers_, l);
  }
  void clear() {
    std::lock_guard lock(loggersMutex_);
    loggers_.clear();
  }

  void submit(Message m, bool asynchronous) {
    std::unique_lock lock(mutex_);
    // Tickets count submissions. The thread writes in queue order, so once written_ reaches this
    // ticket, this message and all earlier ones are done.
    uint64_t ticket = ++submitted_;
    queue_.push_back(std::move(m));
    cv_.notify_all();
    if (!asynchronous) doneCv_.wait(lock, [&] { return written_ >= ticket; });
  }

  void flush() {
    std::unique_lock lock(mutex_);
    uint64_t ticket = submitted_;
    doneCv_.wait(lock, [&] { return written_ >= ticket; });
  }

 private:
  Dispatcher() {
    // The thread is detached and the Dispatcher is never destroyed, so this loop runs until the
    // process exits.
    std::thread([this] { run(); }).detach();
  }

  void run() {
    pthread_setname_np(pthread_self(), "kv-log");
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Message m = std::move(queue_.front());
      queue_.pop_front();
      // mutex_ is released while the loggers run, so submitters are not held up by slow output.
      // The copy of loggers_ lets add and remove proceed meanwhile.
      lock.unlock();
      std::vector<std::shared_ptr<Logger>> loggers;
      {
        std::lock_guard l(loggersMutex_);
        loggers = loggers_;
      }
      for (auto& logger : loggers) logger->log(m);
      lock.lock();
      // written_ rises only after every logger has handled the message, and that is what
      // synchronous submitters and flush wait on.
      ++written_;
      doneCv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  std::deque<Message> queue_;
  uint64_t submitted_ = 0;
  uint64_t written_ = 0;
  std::mutex loggersMutex_;
  std::vector<std::shared_ptr<Logger>> loggers_;
};

}  // namespace

void addLogger(std::shared_ptr<Logger> logger) { Dispatcher::instance().add(std::move(logger)); }
void removeLogger(const std::shared_ptr<Logger>& logger) { Dispatcher::instance().remove(logger); }
void removeAllLoggers() { Dispatcher::instance().clear(); }
void flush() { Dispatcher::instance().flush(); }

std::string baseName(const char* path) {
  // A null path counts as empty. "a/b/File.cpp" gives "File" and "x.tar.gz" gives "x.tar"; the dot
  // > 0 test keeps ".hidden" whole.
  std::string s = path ? path : "";
  auto slash = s.find_last_of('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  auto dot = s.find_last_of('.');
  if (dot != std::string::npos && dot > 0) s = s.substr(0, dot);
  return s;
}

void log(bool asynchronous, int level, int flag, int context, const char* file, const char* function, int line,
         const char* tag, std::string text) {
  // A flag outside the level mask is dropped before any work; for example, kDebug (8) & kLevelInfo
  // (7) is 0.
  if ((flag & level) == 0) return;
  Message m;
  m.timestamp = std::chrono::system_clock::now();
  m.flag = flag;
  m.level = level;
  m.context = context;
  m.tag = tag ? tag : "";
  m.file = file ? file : "";
  m.fileName = baseName(file);
  m.function = function ? function : "";
  m.line = line;
  m.text = std::move(text);
  Dispatcher::instance().submit(std::move(m), asynchronous);
}

std::string vformat(const char* format, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  // This pass only measures, and it consumes ap, so the real write uses the copy ap2. One extra
  // byte holds the terminating NUL and is trimmed afterwards; a length of zero or below yields an
  // empty string.
  int n = vsnprintf(nullptr, 0, format, ap);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), format, ap2);
    text.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return text;
}

std::string taggedPrefix(int flag, const char* tag, const char* function, int line) {
  const char* level = flag == kError ? "Error" : flag == kInfo ? "Info " : flag == kDebug ? "Debug" : "Verbo";
  char buf[512];
  snprintf(buf, sizeof buf, "[%s %s] {%s:%d} ", tag ? tag : "", level, function ? function : "", line);
  return buf;
}

void logTagged(int flag, const char* tag, const char* file, const char* function, int line, const std::string& text) {
  // Every flag passes the kLevelVerbose mask; only kError lines are sent synchronously.
  log(flag != kError, kLevelVerbose, flag, 0, file, function, line, tag,
      taggedPrefix(flag, tag, function, line) + text);
}

void logf(bool asynchronous, int level, int flag, const char* file, const char* function, int line, const char* tag,
          const char* format, ...) {
  if ((flag & level) == 0) return;
  va_list ap;
  va_start(ap, format);
  std::string text = vformat(format, ap);
  va_end(ap);
  log(asynchronous, level, flag, 0, file, function, line, tag, std::move(text));
}

}  // namespace kv::log
