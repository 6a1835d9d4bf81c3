// The logging facility: levels, per-message file, function and line, loggers
// with a pluggable line formatter. Asynchronous messages go through one
// logging thread in order; synchronous ones wait until every logger has
// written them (error lines are synchronous so they survive a crash).
#pragma once

#include <chrono>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::log {

enum Flag : int { kError = 1, kWarning = 2, kInfo = 4, kDebug = 8, kVerbose = 16 };

// Level masks: a message is logged when (flag & level) != 0.
enum Level : int {
  kLevelOff = 0,
  kLevelError = kError,
  kLevelWarning = kLevelError | kWarning,
  kLevelInfo = kLevelWarning | kInfo,
  kLevelDebug = kLevelInfo | kDebug,
  kLevelVerbose = kLevelDebug | kVerbose,
};

struct Message {
  std::chrono::system_clock::time_point timestamp;
  int flag = kInfo;
  int level = kLevelVerbose;
  int context = 0;
  std::string tag;
  std::string file;      // as the caller gave it
  std::string fileName;  // last path component without extension
  std::string function;
  int line = 0;
  std::string text;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Returns the line to write; an empty optional-like "" drops nothing: the
  // logger writes what it gets.
  virtual std::string format(const Message& message) = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  void setFormatter(std::shared_ptr<Formatter> formatter);
  std::shared_ptr<Formatter> formatter() const;
  // Called on the logging thread (or the caller's, for synchronous lines
  // when the thread is busy), one message at a time per logger.
  void log(const Message& message);

 protected:
  virtual void write(const Message& message, const std::string& line) = 0;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Formatter> formatter_;
};

// Writes to stderr; on a terminal each level has its own colour.
class ConsoleLogger : public Logger {
 public:
  explicit ConsoleLogger(bool colours = defaultColours());
  static bool defaultColours();
  // The ANSI sequence that starts a line of the flag ("" for none).
  static const char* colourFor(int flag);
  static constexpr const char* kReset = "\x1b[0m";
  // Gives the flag's lines a 24-bit foreground colour ("\x1b[38;2;R;G;Bm")
  // in place of its default one; used only when colours are on.
  void setForegroundColor(int flag, int red, int green, int blue);
  // The sequence this logger starts a line of the flag with ("" without colours).
  std::string colourSequence(int flag) const;

 protected:
  void write(const Message& message, const std::string& line) override;

 private:
  bool colours_;
  mutable std::mutex coloursMutex_;
  std::map<int, std::string> foregrounds_;
};

// Keeps every line in memory; for tests.
class CaptureLogger : public Logger {
 public:
  std::vector<std::string> lines() const;
  std::vector<Message> messages() const;
  void clear();
  bool contains(const std::string& needle) const;

 protected:
  void write(const Message& message, const std::string& line) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<Message> messages_;
};

void addLogger(std::shared_ptr<Logger> logger);
void removeLogger(const std::shared_ptr<Logger>& logger);
void removeAllLoggers();

// The single entry point. Returns at once for asynchronous messages.
void log(bool asynchronous, int level, int flag, int context, const char* file, const char* function, int line,
         const char* tag, std::string text);
// printf-style convenience over log().
void logf(bool asynchronous, int level, int flag, const char* file, const char* function, int line, const char* tag,
          const char* format, ...) __attribute__((format(printf, 8, 9)));
// printf-style formatting into a string (the va_list is consumed).
std::string vformat(const char* format, va_list ap);
// A tagged line, as the recording kit and FFmpeg's log write theirs:
// "[TAG Level] {function:line} text", with the level's word padded to five
// ("Error", "Info ", "Debug", "Verbo"). Error lines are logged
// synchronously, the others asynchronously.
std::string taggedPrefix(int flag, const char* tag, const char* function, int line);
void logTagged(int flag, const char* tag, const char* file, const char* function, int line, const std::string& text);
// Waits until every message logged before the call has been written.
void flush();

std::string baseName(const char* path);  // "a/b/File.cpp" -> "File"

}  // namespace kv::log

#define KV_LOG_AT(flag, async, ...) \
  ::kv::log::logf(async, ::kv::log::kLevelVerbose, flag, __FILE__, __func__, __LINE__, nullptr, __VA_ARGS__)
#define KV_LOG_ERROR(...) KV_LOG_AT(::kv::log::kError, false, __VA_ARGS__)
#define KV_LOG_WARN(...) KV_LOG_AT(::kv::log::kWarning, true, __VA_ARGS__)
#define KV_LOG_INFO(...) KV_LOG_AT(::kv::log::kInfo, true, __VA_ARGS__)
#define KV_LOG_DEBUG(...) KV_LOG_AT(::kv::log::kDebug, true, __VA_ARGS__)
#define KV_LOG_VERBOSE(...) KV_LOG_AT(::kv::log::kVerbose, true, __VA_ARGS__)
