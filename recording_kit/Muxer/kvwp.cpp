/*
 * Implements kvwp URLs for libavformat as a WebSocket client over a verified TLS connection.
 * kvwp_open sorts the options and then runs kvwp_connect, which opens the tls lower connection and
 * sends an HTTP upgrade request. kvwp_connect reads the response head line by line, follows a
 * bounded number of redirects, and accepts only a 101 whose Sec-WebSocket-Accept matches the key
 * sent and whose sub-protocol was offered. kvwp_avio_alloc wraps the connected context in a
 * write-only AVIOContext whose flushes go out as binary frames, and kvwp_avio_close flushes, sends
 * a close frame and frees everything. A deadline, checked through the interrupt callback, bounds
 * the whole open; the CA file path is shared process-wide under a mutex.
 */
#include "recording_kit/Muxer/kvwp.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/AVErrorText.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/base64.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/sha.h>
#include <libavutil/time.h>
}

namespace {

// Sent as User-Agent unless the caller's header block names one.
constexpr const char* kUserAgent = "Kova/";
constexpr const char* kProtocol = "kvwp";
// The RFC 6455 GUID appended to the key before hashing, for the expected Sec-WebSocket-Accept.
constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// clang-format off
const AVOption kOptions[] = {
    {"headers", "set custom HTTP headers, can override built in default headers", offsetof(KVWPContext, headers),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM},
    {"location", "The actual location of the data received", offsetof(KVWPContext, location), AV_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM},
    {"handshake_timeout", "time for the whole open in microseconds", offsetof(KVWPContext, handshake_timeout),
     AV_OPT_TYPE_INT64, {.i64 = KVWP_HANDSHAKE_TIMEOUT}, 1, 86400.0 * 1000000,
     AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM},
    {nullptr},
};
// clang-format on

const AVClass kClass = [] {
  // The class provides the option table that av_opt_set_defaults, av_opt_set and av_opt_free act
  // on, and the name av_log prints; libavutil requires the context to begin with its AVClass
  // pointer.
  AVClass c{};
  c.class_name = "kvwp";
  c.item_name = av_default_item_name;
  c.option = kOptions;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}();

// Guards g_caFile, which kvwp_set_ca_file writes and every new lower connection reads; an empty
// path adds no ca_file option.
std::mutex g_caMutex;
std::string g_caFile;

// Compares strlen(prefix) characters case-insensitively, so a shorter s fails at its terminator.
bool startsWithNoCase(const char* s, const char* prefix) { return av_strncasecmp(s, prefix, strlen(prefix)) == 0; }

// The header names whose values are secrets and never reach a log line.
constexpr const char* kSecretHeaders[] = {"X-Kova-API-Secret", "X-Kova-User-Token", "X-Kova-API-Key"};

// What the lower connection checks while it waits: the caller's callback
// first, then, until the upgrade, the open's own deadline.
int kvwp_interrupt(void* opaque) {
  // The caller's callback is checked first, so a caller cancel is reported as interrupted even
  // after the deadline; kvwp_connect turns the two flags into AVERROR_EXIT or ETIMEDOUT.
  auto* s = static_cast<KVWPContext*>(opaque);
  if (s->caller_interrupt.callback && s->caller_interrupt.callback(s->caller_interrupt.opaque)) {
    s->interrupted = 1;
    return 1;
  }
  // The deadline is non-zero only during kvwp_open, so later writes are never timed out here.
  if (s->deadline > 0 && av_gettime_relative() > s->deadline) {
    s->timed_out = 1;
    return 1;
  }
  return 0;
}

// Refills the buffer with whatever the lower connection has ready. An end of stream (0) becomes
// -1, and an error code is passed up unchanged.
int kvwp_getc(KVWPContext* s) {
  if (s->buf_ptr >= s->buf_end) {
    int len = avio_read_partial(s->lower, s->buffer, KVWP_BUFFER_SIZE);
    if (len < 0) return len;
    if (len == 0) return -1;
    s->buf_ptr = s->buffer;
    s->buf_end = s->buffer + len;
  }
  return *s->buf_ptr++;
}

// One line without its CR LF; at most line_size - 1 characters are kept and
// the rest of the line is skipped. A peer that never ends its head (endless
// lines, or bytes without a line feed) fails once the head is too long.
int kvwp_get_line(KVWPContext* s, char* line, int line_size) {
  char* q = line;
  for (;;) {
    int ch = kvwp_getc(s);
    if (ch < 0) return ch;
    // Counts every byte of every line of one response; kvwp_send_request resets it per request.
    if (++s->head_size > KVWP_MAX_HEAD_SIZE) {
      av_log(s, AV_LOG_ERROR, "Response head longer than %d bytes\n", KVWP_MAX_HEAD_SIZE);
      return AVERROR_INVALIDDATA;
    }
    if (ch == '\n') {
      // A bare LF also ends a line.
      if (q > line && q[-1] == '\r') q--;
      *q = '\0';
      return 0;
    }
    // E.g. line_size 4 and "ABCDE\r\n" keep "ABC".
    if ((q - line) < line_size - 1) *q++ = static_cast<char>(ch);
  }
}

// Resolves a Location value against the URL in use. Empty when the result
// would not fit the transport's URL limit.
std::string resolveLocation(const std::string& base, const std::string& ref) {
  std::string out;
  if (ref.find("://") != std::string::npos) {
    out = ref;
  } else {
    size_t schemeEnd = base.find("://");
    std::string scheme = schemeEnd == std::string::npos ? "" : base.substr(0, schemeEnd);
    size_t authStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    size_t pathStart = base.find_first_of("/?#", authStart);
    std::string root = base.substr(0, pathStart == std::string::npos ? base.size() : pathStart);
    if (ref.rfind("//", 0) == 0) {
      out = scheme + ":" + ref;
    } else if (!ref.empty() && ref[0] == '/') {
      out = root + ref;
    } else {
      std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
      size_t q = path.find_first_of("?#");
      if (q != std::string::npos) path.resize(q);
      if (!ref.empty() && ref[0] == '?') out = root + path + ref;
      else out = root + path.substr(0, path.rfind('/') + 1) + ref;
    }
  }
  // Empty is the failure marker the caller tests.
  if (out.size() >= KVWP_BUFFER_SIZE) return {};
  return out;
}

// 1 when the line carried a new location, 0 for any other line, a negative
// code on failure.
int kvwp_process_line(KVWPContext* s, char* line, int line_count, bool* new_location) {
  // An empty line returns 0 here; kvwp_read_header decides whether it ends the head.
  char* p = line;
  if (line[0] == '\0') return 0;
  // The status line: skips the version word and parses the code. A 4xx or 5xx other than 401 or
  // 407 fails at once. Any other code is left to kvwp_connect, which fails everything but 101 or a
  // redirect.
  if (line_count == 0) {
    while (!av_isspace(*p) && *p != '\0') p++;
    while (av_isspace(*p)) p++;
    s->http_code = static_cast<int32_t>(strtol(p, &p, 10));
    av_log(s, AV_LOG_DEBUG, "http_code=%d\n", s->http_code);
    if (s->http_code >= 400 && s->http_code < 600 && s->http_code != 401 && s->http_code != 407) {
      while (av_isspace(*p)) p++;
      av_log(s, AV_LOG_WARNING, "HTTP error %d %s\n", s->http_code, p);
      return -1;
    }
    return 0;
  }
  while (*p != '\0' && *p != ':') p++;
  if (*p != ':') return 0;
  *p = '\0';
  char* tag = line;
  p++;
  while (av_isspace(*p)) p++;
  if (!av_strcasecmp(tag, "Sec-WebSocket-Accept") || !av_strcasecmp(tag, "Sec-WebSocket-Protocol")) {
    // Trailing spaces are trimmed, and a repeated header replaces the earlier value.
    char** field = !av_strcasecmp(tag, "Sec-WebSocket-Accept") ? &s->accept : &s->protocol;
    size_t n = strlen(p);
    while (n > 0 && av_isspace(p[n - 1])) p[--n] = '\0';
    char* copy = av_strdup(p);
    if (!copy) return AVERROR(ENOMEM);
    av_free(*field);
    *field = copy;
    return 0;
  }
  if (!av_strcasecmp(tag, "Location")) {
    // Resolved against the current location, so a chain of relative redirects builds on the latest
    // one.
    std::string resolved = resolveLocation(s->location ? s->location : "", p);
    if (resolved.empty()) {
      av_log(s, AV_LOG_ERROR, "Redirect location too long or empty\n");
      return AVERROR(EIO);
    }
    char* copy = av_strdup(resolved.c_str());
    if (!copy) return AVERROR(ENOMEM);
    av_free(s->location);
    s->location = copy;
    *new_location = true;
    return 1;
  }
  return 0;
}

// line_count counts the lines of this response. An empty first line does not end the head, because
// line_count is still 0 then.
int kvwp_read_header(KVWPContext* s, bool* new_location) {
  char line[KVWP_BUFFER_SIZE];
  for (;;) {
    int err = kvwp_get_line(s, line, sizeof line);
    if (err < 0) return err;
    av_log(s, AV_LOG_DEBUG, "header='%s'\n", line);
    err = kvwp_process_line(s, line, s->line_count, new_location);
    if (err < 0) return err;
    if (line[0] == '\0' && s->line_count > 0) break;
    s->line_count++;
  }
  return 0;
}

// Each write is flushed, so a request or frame leaves at once. avio_write reports nothing itself,
// so the lower context's error field carries any failure.
int kvwp_write_lower(KVWPContext* s, const void* data, size_t size) {
  avio_write(s->lower, static_cast<const unsigned char*>(data), static_cast<int>(size));
  avio_flush(s->lower);
  return s->lower->error < 0 ? s->lower->error : 0;
}

// The value of a header line of the block ("" when it has none).
std::string headerValue(const char* headers, const char* name) {
  // The name must be followed directly by a colon. E.g. "Sec-WebSocket-Protocol: kvwp, x\r\n"
  // gives "kvwp, x", with trailing spaces kept.
  if (!headers) return {};
  std::string block = headers;
  size_t pos = 0;
  const size_t n = strlen(name);
  while (pos < block.size()) {
    size_t end = block.find("\r\n", pos);
    if (end == std::string::npos) end = block.size();
    if (end - pos > n && av_strncasecmp(block.c_str() + pos, name, n) == 0 && block[pos + n] == ':') {
      size_t v = block.find_first_not_of(" \t", pos + n + 1);
      return v == std::string::npos || v >= end ? std::string() : block.substr(v, end - v);
    }
    pos = end + 2;
  }
  return {};
}

// Whether the 101 answer is the peer's reply to this request in this
// sub-protocol (RFC 6455 4.1): otherwise the open fails.
bool kvwp_upgrade_is_valid(KVWPContext* s) {
  // The check is exact and case-sensitive against the key copied into s->key by kvwp_send_request.
  std::string expected = kvwp_accept_for_key(s->key);
  if (!s->accept || expected != s->accept) {
    av_log(s, AV_LOG_ERROR, "Upgrade refused: Sec-WebSocket-Accept %s does not match the key sent\n",
           s->accept ? "value" : "missing");
    return false;
  }
  std::string offered = headerValue(s->headers, "Sec-WebSocket-Protocol");
  // Without the caller's own header, the request offered kProtocol alone, as kvwp_build_request
  // adds it.
  if (offered.empty()) offered = kProtocol;
  const std::string chosen = s->protocol ? s->protocol : "";
  size_t pos = 0;
  // The offered list is split at commas, and each item is trimmed of spaces and tabs before the
  // comparison. E.g. "kvwp, other" accepts "other"; an empty or missing chosen protocol fails.
  while (!chosen.empty() && pos <= offered.size()) {
    size_t end = offered.find(',', pos);
    if (end == std::string::npos) end = offered.size();
    size_t b = offered.find_first_not_of(" \t", pos);
    size_t e = offered.find_last_not_of(" \t", end - 1);
    if (b != std::string::npos && b < end && offered.compare(b, e - b + 1, chosen) == 0) return true;
    pos = end + 1;
  }
  av_log(s, AV_LOG_ERROR, "Upgrade refused: sub-protocol '%s' is not the one asked for\n", chosen.c_str());
  return false;
}

int kvwp_send_request(KVWPContext* s, const char* path, const char* host, bool* new_location) {
  // A fresh key for every request, unless the caller's block brings its own.
  std::string key = headerValue(s->headers, "Sec-WebSocket-Key");
  if (key.empty()) key = kvwp_make_key();
  if (key.empty() || key.size() >= sizeof s->key) return AVERROR(EIO);
  // Kept in the context, so the answer is checked against the key actually sent.
  memcpy(s->key, key.c_str(), key.size() + 1);
  std::string request = kvwp_build_request(path, host, s->headers, s->key);
  av_log(s, AV_LOG_DEBUG, "request: %s\n", kvwp_redact(request).c_str());
  int err = kvwp_write_lower(s, request.data(), request.size());
  if (err < 0) return err;
  // The parser state is reset for every request, because redirects reuse the context on a new
  // connection; values from an earlier response can never validate a later one.
  s->buf_ptr = s->buffer;
  s->buf_end = s->buffer;
  s->line_count = 0;
  s->http_code = 0;
  s->head_size = 0;
  av_freep(&s->accept);
  av_freep(&s->protocol);
  *new_location = false;
  return kvwp_read_header(s, new_location);
}

// One pass per location. result stays EIO unless an interrupt (AVERROR_EXIT) or an over-long head
// (AVERROR_INVALIDDATA, reported as EIO at the end) replaces it.
int kvwp_connect(KVWPContext* s) {
  int redirects = 0;
  int result = AVERROR(EIO);
  for (;;) {
    char proto[32], auth[1024], hostname[1024], path1[KVWP_BUFFER_SIZE];
    int port = -1;
    av_url_split(proto, sizeof proto, auth, sizeof auth, hostname, sizeof hostname, &port, path1, sizeof path1,
                 s->location);
    // The header block carries the account's secrets: they only ever travel
    // over a checked TLS connection.
    if (av_strcasecmp(proto, "kvwp") != 0 || hostname[0] == '\0') {
      av_log(s, AV_LOG_ERROR, "Refusing location outside kvwp: %s\n", s->location);
      break;
    }
    const char* path = path1[0] ? path1 : "/";
    char host[1100];
    // A hostname with a colon, i.e. an IPv6 literal, is bracketed; the port appears in Host only
    // when the URL gave one.
    if (port >= 0) snprintf(host, sizeof host, strchr(hostname, ':') ? "[%s]:%d" : "%s:%d", hostname, port);
    else snprintf(host, sizeof host, strchr(hostname, ':') ? "[%s]" : "%s", hostname);
    // The TLS port defaults to 443.
    int lowerPort = port >= 0 ? port : 443;
    char lowerUrl[1200];
    snprintf(lowerUrl, sizeof lowerUrl, strchr(hostname, ':') ? "tls://[%s]:%d" : "tls://%s:%d", hostname, lowerPort);

    // The lower connection is null on the first pass and after each redirect closes it. The
    // options are copied per open, so the caller's lower_options survive.
    if (!s->lower) {
      AVDictionary* opts = nullptr;
      av_dict_copy(&opts, s->lower_options, 0);
      // Set over anything the caller passed.
      av_dict_set(&opts, "tls_verify", "1", 0);
      std::string ca = kvwp_ca_file();
      if (!ca.empty()) av_dict_set(&opts, "ca_file", ca.c_str(), 0);
      int err = avio_open2(&s->lower, lowerUrl, AVIO_FLAG_READ_WRITE | AVIO_FLAG_DIRECT, &s->interrupt_callback, &opts);
      av_dict_free(&opts);
      if (err < 0) {
        // Only an interrupt keeps its own code; any other connect failure is reported as EIO.
        if (err == AVERROR_EXIT) result = err;
        av_log(s, AV_LOG_ERROR, "Cannot connect to %s: %s\n", lowerUrl, kv::media::avErrorText(err).c_str());
        s->lower = nullptr;
        break;
      }
    }
    bool new_location = false;
    int err = kvwp_send_request(s, path, host, &new_location);
    // Out of memory is returned at once, before the interrupt and time-out handling below.
    if (err == AVERROR(ENOMEM)) {
      avio_closep(&s->lower);
      return err;
    }
    if (err < 0) {
      if (err == AVERROR_EXIT || err == AVERROR_INVALIDDATA) result = err;
      break;
    }
    if (s->http_code == 101) {
      if (!kvwp_upgrade_is_valid(s)) break;
      return 0;
    }
    // A redirect counts only with a Location in the same response. The connection is closed and
    // reopened for the new location, which the next pass again requires to be kvwp.
    if ((s->http_code == 301 || s->http_code == 302 || s->http_code == 303 || s->http_code == 307) && new_location) {
      avio_closep(&s->lower);
      // With KVWP_MAX_REDIRECTS set to n, n redirects are followed and the one after fails.
      if (++redirects > KVWP_MAX_REDIRECTS) {
        av_log(s, AV_LOG_ERROR, "Too many redirects\n");
        break;
      }
      continue;
    }
    av_log(s, AV_LOG_ERROR, "The server answered %d instead of switching protocols\n", s->http_code);
    break;
  }
  if (s->lower) avio_closep(&s->lower);
  // The TLS layer may turn an interrupted wait into a plain I/O error.
  if (s->interrupted) result = AVERROR_EXIT;
  // A time-out overrides the result, but only when the caller did not interrupt.
  if (s->timed_out && !s->interrupted) {
    av_log(s, AV_LOG_ERROR, "No upgrade within %lld ms\n", static_cast<long long>(s->handshake_timeout / 1000));
    return AVERROR(ETIMEDOUT);
  }
  if (result == AVERROR_EXIT) av_log(s, AV_LOG_INFO, "Open interrupted\n");
  // A head that grew too long is reported as EIO.
  return result == AVERROR_INVALIDDATA ? AVERROR(EIO) : result;
}

// A close frame with FIN set and an empty payload; a failure to write it is not reported, since
// the context is freed right after.
void kvwp_send_close(KVWPContext* s, int opcode) {
  const uint8_t frame[6] = {static_cast<uint8_t>(0x80 | opcode), 0x80, 0, 0, 0, 0};
  kvwp_write_lower(s, frame, sizeof frame);
}

// av_opt_free releases the option strings (headers, location) that the class's table declares.
void kvwp_free(KVWPContext* s) {
  if (!s) return;
  if (s->lower) avio_closep(&s->lower);
  av_dict_free(&s->lower_options);
  av_freep(&s->accept);
  av_freep(&s->protocol);
  av_opt_free(s);
  av_free(s);
}

}  // namespace

// Matches "Name: " with one space, case-insensitively, at the start of the block or after a CR LF.
bool kvwp_has_header(const char* headers, const char* name) {
  if (!headers || !name) return false;
  std::string needle = std::string(name) + ": ";
  if (startsWithNoCase(headers, needle.c_str())) return true;
  std::string crlfNeedle = "\r\n" + needle;
  for (const char* p = headers; *p; ++p)
    if (startsWithNoCase(p, crlfNeedle.c_str())) return true;
  return false;
}

// 16 bytes from getrandom, retried on EINTR and on short reads; empty on any other failure.
std::string kvwp_make_key() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  char text[AV_BASE64_SIZE(sizeof bytes)];
  // Base64 of 16 bytes is 24 characters.
  if (!av_base64_encode(text, sizeof text, bytes, sizeof bytes)) return {};
  return text;
}

// SHA-1 of key plus GUID, in base64: 28 characters. Empty when the hash context cannot be
// allocated or encoding fails.
std::string kvwp_accept_for_key(const std::string& key) {
  std::string input = key + kWebSocketGuid;
  uint8_t digest[20];
  struct AVSHA* sha = av_sha_alloc();
  if (!sha) return {};
  av_sha_init(sha, 160);
  av_sha_update(sha, reinterpret_cast<const uint8_t*>(input.data()), input.size());
  av_sha_final(sha, digest);
  av_free(sha);
  char text[AV_BASE64_SIZE(sizeof digest)];
  if (!av_base64_encode(text, sizeof text, digest, sizeof digest)) return {};
  return text;
}

// Each default header is added only when the caller's block lacks it, so the block can override
// any of them; the block itself follows the defaults verbatim.
std::string kvwp_build_request(const char* path, const char* host, const char* headers, const char* key) {
  std::string lines;
  auto add = [&](const char* name, const std::string& value) {
    if (!kvwp_has_header(headers, name)) lines += std::string(name) + ": " + value + "\r\n";
  };
  add("User-Agent", kUserAgent);
  add("Upgrade", "websocket");
  add("Connection", "Upgrade");
  add("Sec-WebSocket-Protocol", kProtocol);
  add("Sec-WebSocket-Version", "13");
  add("Sec-WebSocket-Key", key ? std::string(key) : kvwp_make_key());
  add("Host", host ? host : "");
  if (headers) {
    lines += headers;
    // A block without its final CR LF would run into the blank line that
    // ends the head, and the peer would wait for more.
    size_t n = strlen(headers);
    // E.g. "X-A: 1" gets "\r\n" appended, and so does a one-character block.
    if (n > 0 && (n < 2 || strcmp(headers + n - 2, "\r\n") != 0)) lines += "\r\n";
  }
  return std::string("GET ") + (path && *path ? path : "/") + " HTTP/1.1\r\n" + lines + "\r\n";
}

// Walks the request line by line, keeping each CR LF. E.g. "X-Kova-API-Key: abc\r\n" becomes
// "X-Kova-API-Key: <redacted>\r\n", with the name matched case-insensitively.
std::string kvwp_redact(const std::string& request) {
  std::string out;
  size_t pos = 0;
  while (pos < request.size()) {
    size_t end = request.find("\r\n", pos);
    size_t stop = end == std::string::npos ? request.size() : end + 2;
    std::string line = request.substr(pos, stop - pos);
    for (const char* secret : kSecretHeaders) {
      std::string prefix = std::string(secret) + ":";
      if (startsWithNoCase(line.c_str(), prefix.c_str())) {
        line = line.substr(0, prefix.size()) + " <redacted>" + (end == std::string::npos ? "" : "\r\n");
        break;
      }
    }
    out += line;
    pos = stop;
  }
  return out;
}

// The length takes one byte up to 125. A marker of 126 is followed by 16 bits, and 127 by 64 bits,
// each with the mask bit set: 0xFE is 0x80|126 and 0xFF is 0x80|127. E.g. 300 bytes give 82 FE 01
// 2C, the key, then the payload. The reserve covers the largest head, 2 + 8 + 4 bytes.
std::string kvwp_frame(const uint8_t* buf, size_t size) {
  std::string frame;
  frame.reserve(size + 14);
  frame.push_back(static_cast<char>(0x82));  // FIN, binary
  // The length fits in the low seven bits here; 0x80 sets the mask bit.
  if (size <= 125) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    frame.push_back(static_cast<char>(0xFE));
    frame.push_back(static_cast<char>((size >> 8) & 0xFF));
    frame.push_back(static_cast<char>(size & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0xFF));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((uint64_t(size) >> shift) & 0xFF));
  }
  // An all-zero masking key: the payload goes out unchanged.
  frame.append(4, '\0');
  if (size) frame.append(reinterpret_cast<const char*>(buf), size);
  return frame;
}

// *out is cleared first, so any failure leaves it null. Every failure path frees the context.
int kvwp_open(KVWPContext** out, const char* url, int flags, AVDictionary** options,
              const AVIOInterruptCB* interrupt_callback) {
  *out = nullptr;
  auto* s = static_cast<KVWPContext*>(av_mallocz(sizeof(KVWPContext)));
  if (!s) return AVERROR(ENOMEM);
  s->av_class = &kClass;
  av_opt_set_defaults(s);
  if (interrupt_callback) s->caller_interrupt = *interrupt_callback;
  s->interrupt_callback = AVIOInterruptCB{kvwp_interrupt, s};
  // *options is only read: the three own options go to the context, and the rest are copied for
  // the lower connection.
  if (options && *options) {
    // Our own options are taken; the rest go to the lower connection.
    AVDictionary* rest = nullptr;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(*options, "", e, AV_DICT_IGNORE_SUFFIX))) {
      if (!strcmp(e->key, "headers") || !strcmp(e->key, "location") || !strcmp(e->key, "handshake_timeout"))
        av_opt_set(s, e->key, e->value, 0);
      else av_dict_set(&rest, e->key, e->value, 0);
    }
    s->lower_options = rest;
  }
  // The URL replaces any "location" option just set.
  av_free(s->location);
  s->location = av_strdup(url ? url : "");
  if (!s->location) {
    kvwp_free(s);
    return AVERROR(ENOMEM);
  }
  // Only a warning; kvwp_build_request adds the missing CR LF itself.
  if (s->headers) {
    size_t len = strlen(s->headers);
    if (len < 2 || strcmp("\r\n", s->headers + len - 2) != 0)
      av_log(s, AV_LOG_WARNING, "No trailing CRLF found in HTTP header.\n");
  }
  // The whole open is bounded, however slowly a peer keeps talking.
  s->deadline = av_gettime_relative() + s->handshake_timeout;
  int err = kvwp_connect(s);
  // Cleared so that writes after the open are not bounded by its time limit.
  s->deadline = 0;
  if (err < 0) {
    kvwp_free(s);
    return err;
  }
  *out = s;
  return 0;
}

// Each AVIO buffer flush becomes one frame, so frame sizes follow the 32768-byte buffer. Success
// reports the whole size; a missing connection or negative size writes nothing and returns 0.
int kvwp_write(void* opaque, uint8_t* buf, int size) {
  auto* s = static_cast<KVWPContext*>(opaque);
  if (!s || !s->lower || size < 0) return 0;
  std::string frame = kvwp_frame(buf, static_cast<size_t>(size));
  int err = kvwp_write_lower(s, frame.data(), frame.size());
  return err < 0 ? err : size;
}

int kvwp_close(KVWPContext* s) {
  if (!s) return 0;
  // Only an upgraded connection gets a close frame; http_code stays 101 after a successful open.
  if (s->lower && s->http_code == 101) kvwp_send_close(s, 8);
  kvwp_free(s);
  return 0;
}

// Write-only, with no read or seek callbacks. The buffer belongs to the AVIO context from here on
// and is freed here only if the context cannot be made.
AVIOContext* kvwp_avio_alloc(KVWPContext* h) {
  const int size = 32768;
  auto* buf = static_cast<uint8_t*>(av_malloc(size));
  if (!buf) return nullptr;
  AVIOContext* pb = avio_alloc_context(buf, size, 1, h, nullptr, kvwp_write, nullptr);
  if (!pb) {
    av_free(buf);
    return nullptr;
  }
  // Marks the stream as not seekable.
  pb->seekable = 0;
  return pb;
}

// The order matters: pending bytes are flushed as a frame while the connection still exists, and
// opaque is read before the context is freed.
void kvwp_avio_close(AVIOContext** pb) {
  if (!pb || !*pb) return;
  avio_flush(*pb);
  auto* h = static_cast<KVWPContext*>((*pb)->opaque);
  // avio_context_free does not free the buffer, so it is released here.
  av_freep(&(*pb)->buffer);
  avio_context_free(pb);
  kvwp_close(h);
}

// Case-insensitive "kvwp:" prefix; null is never a kvwp URL.
bool kvwp_is_url(const char* url) { return url && startsWithNoCase(url, "kvwp:"); }

// Affects only lower connections opened afterwards.
void kvwp_set_ca_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_caMutex);
  g_caFile = path;
}

std::string kvwp_ca_file() {
  std::lock_guard<std::mutex> lock(g_caMutex);
  return g_caFile;
}
