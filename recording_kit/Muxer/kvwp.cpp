#include "recording_kit/Muxer/kvwp.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

// Any 24-character Base64 text of 16 bytes serves; the peer only echoes it.
constexpr const char* kWebSocketKey = "a292YS1saXZlLXRyYW5zcHQ=";
constexpr const char* kUserAgent = "Kova/";

const AVOption kOptions[] = {
    {"headers", "set custom HTTP headers, can override built in default headers", offsetof(KVWPContext, headers),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM},
    {"location", "The actual location of the data received", offsetof(KVWPContext, location), AV_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM},
    {nullptr},
};

const AVClass kClass = [] {
  AVClass c{};
  c.class_name = "kvwp";
  c.item_name = av_default_item_name;
  c.option = kOptions;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}();

std::mutex g_caMutex;
std::string g_caFile;

bool startsWithNoCase(const char* s, const char* prefix) {
  return av_strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// The header names whose values are secrets and never reach a log line.
constexpr const char* kSecretHeaders[] = {"X-Kova-API-Secret", "X-Kova-User-Token", "X-Kova-API-Key"};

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
// the rest of the line is skipped.
int kvwp_get_line(KVWPContext* s, char* line, int line_size) {
  char* q = line;
  for (;;) {
    int ch = kvwp_getc(s);
    if (ch < 0) return ch;
    if (ch == '\n') {
      if (q > line && q[-1] == '\r') q--;
      *q = '\0';
      return 0;
    }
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
  if (out.size() >= KVWP_BUFFER_SIZE) return {};
  return out;
}

// 1 when the line carried a new location, 0 for any other line, a negative
// code on failure.
int kvwp_process_line(KVWPContext* s, char* line, int line_count, bool* new_location) {
  char* p = line;
  if (line[0] == '\0') return 0;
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
  if (!av_strcasecmp(tag, "Location")) {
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

int kvwp_write_lower(KVWPContext* s, const void* data, size_t size) {
  avio_write(s->lower, static_cast<const unsigned char*>(data), static_cast<int>(size));
  avio_flush(s->lower);
  return s->lower->error < 0 ? s->lower->error : 0;
}

int kvwp_send_request(KVWPContext* s, const char* path, const char* host, bool* new_location) {
  std::string request = kvwp_build_request(path, host, s->headers);
  av_log(s, AV_LOG_DEBUG, "request: %s\n", kvwp_redact(request).c_str());
  int err = kvwp_write_lower(s, request.data(), request.size());
  if (err < 0) return err;
  s->buf_ptr = s->buffer;
  s->buf_end = s->buffer;
  s->line_count = 0;
  s->http_code = 0;
  *new_location = false;
  return kvwp_read_header(s, new_location);
}

int kvwp_connect(KVWPContext* s) {
  int redirects = 0;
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
    if (port >= 0) snprintf(host, sizeof host, strchr(hostname, ':') ? "[%s]:%d" : "%s:%d", hostname, port);
    else snprintf(host, sizeof host, strchr(hostname, ':') ? "[%s]" : "%s", hostname);
    int lowerPort = port >= 0 ? port : 443;
    char lowerUrl[1200];
    snprintf(lowerUrl, sizeof lowerUrl, strchr(hostname, ':') ? "tls://[%s]:%d" : "tls://%s:%d", hostname, lowerPort);

    if (!s->lower) {
      AVDictionary* opts = nullptr;
      av_dict_copy(&opts, s->lower_options, 0);
      av_dict_set(&opts, "tls_verify", "1", 0);
      std::string ca = kvwp_ca_file();
      if (!ca.empty()) av_dict_set(&opts, "ca_file", ca.c_str(), 0);
      int err = avio_open2(&s->lower, lowerUrl, AVIO_FLAG_READ_WRITE | AVIO_FLAG_DIRECT, &s->interrupt_callback, &opts);
      av_dict_free(&opts);
      if (err < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(err, text, sizeof text);
        av_log(s, AV_LOG_ERROR, "Cannot connect to %s: %s\n", lowerUrl, text);
        s->lower = nullptr;
        break;
      }
    }
    bool new_location = false;
    int err = kvwp_send_request(s, path, host, &new_location);
    if (err == AVERROR(ENOMEM)) {
      avio_closep(&s->lower);
      return err;
    }
    if (err < 0) break;
    if (s->http_code == 101) return 0;
    if ((s->http_code == 301 || s->http_code == 302 || s->http_code == 303 || s->http_code == 307) && new_location) {
      avio_closep(&s->lower);
      if (++redirects > KVWP_MAX_REDIRECTS) {
        av_log(s, AV_LOG_ERROR, "Too many redirects\n");
        break;
      }
      continue;
    }
    break;
  }
  if (s->lower) avio_closep(&s->lower);
  return AVERROR(EIO);
}

void kvwp_send_close(KVWPContext* s, int opcode) {
  const uint8_t frame[6] = {static_cast<uint8_t>(0x80 | opcode), 0x80, 0, 0, 0, 0};
  kvwp_write_lower(s, frame, sizeof frame);
}

void kvwp_free(KVWPContext* s) {
  if (!s) return;
  if (s->lower) avio_closep(&s->lower);
  av_dict_free(&s->lower_options);
  av_opt_free(s);
  av_free(s);
}

}  // namespace

bool kvwp_has_header(const char* headers, const char* name) {
  if (!headers || !name) return false;
  std::string needle = std::string(name) + ": ";
  if (startsWithNoCase(headers, needle.c_str())) return true;
  std::string crlfNeedle = "\r\n" + needle;
  for (const char* p = headers; *p; ++p)
    if (startsWithNoCase(p, crlfNeedle.c_str())) return true;
  return false;
}

std::string kvwp_build_request(const char* path, const char* host, const char* headers) {
  std::string lines;
  auto add = [&](const char* name, const std::string& value) {
    if (!kvwp_has_header(headers, name)) lines += std::string(name) + ": " + value + "\r\n";
  };
  add("User-Agent", kUserAgent);
  add("Upgrade", "websocket");
  add("Connection", "Upgrade");
  add("Sec-WebSocket-Protocol", "kvwp");
  add("Sec-WebSocket-Version", "13");
  add("Sec-WebSocket-Key", kWebSocketKey);
  add("Host", host ? host : "");
  if (headers) {
    lines += headers;
    // A block without its final CR LF would run into the blank line that
    // ends the head, and the peer would wait for more.
    size_t n = strlen(headers);
    if (n > 0 && (n < 2 || strcmp(headers + n - 2, "\r\n") != 0)) lines += "\r\n";
  }
  return std::string("GET ") + (path && *path ? path : "/") + " HTTP/1.1\r\n" + lines + "\r\n";
}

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

std::string kvwp_frame(const uint8_t* buf, size_t size) {
  std::string frame;
  frame.reserve(size + 14);
  frame.push_back(static_cast<char>(0x82));  // FIN, binary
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

int kvwp_open(KVWPContext** out, const char* url, int flags, AVDictionary** options,
              const AVIOInterruptCB* interrupt_callback) {
  *out = nullptr;
  auto* s = static_cast<KVWPContext*>(av_mallocz(sizeof(KVWPContext)));
  if (!s) return AVERROR(ENOMEM);
  s->av_class = &kClass;
  av_opt_set_defaults(s);
  if (interrupt_callback) s->interrupt_callback = *interrupt_callback;
  if (options && *options) {
    // Our own options are taken; the rest go to the lower connection.
    AVDictionary* rest = nullptr;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(*options, "", e, AV_DICT_IGNORE_SUFFIX))) {
      if (!strcmp(e->key, "headers") || !strcmp(e->key, "location")) av_opt_set(s, e->key, e->value, 0);
      else av_dict_set(&rest, e->key, e->value, 0);
    }
    s->lower_options = rest;
  }
  av_free(s->location);
  s->location = av_strdup(url ? url : "");
  if (!s->location) {
    kvwp_free(s);
    return AVERROR(ENOMEM);
  }
  if (s->headers) {
    size_t len = strlen(s->headers);
    if (len < 2 || strcmp("\r\n", s->headers + len - 2) != 0)
      av_log(s, AV_LOG_WARNING, "No trailing CRLF found in HTTP header.\n");
  }
  int err = kvwp_connect(s);
  if (err < 0) {
    kvwp_free(s);
    return err;
  }
  *out = s;
  return 0;
}

int kvwp_write(void* opaque, uint8_t* buf, int size) {
  auto* s = static_cast<KVWPContext*>(opaque);
  if (!s || !s->lower || size < 0) return 0;
  std::string frame = kvwp_frame(buf, static_cast<size_t>(size));
  int err = kvwp_write_lower(s, frame.data(), frame.size());
  return err < 0 ? err : size;
}

int kvwp_close(KVWPContext* s) {
  if (!s) return 0;
  if (s->lower && s->http_code == 101) kvwp_send_close(s, 8);
  kvwp_free(s);
  return 0;
}

AVIOContext* kvwp_avio_alloc(KVWPContext* h) {
  const int size = 32768;
  auto* buf = static_cast<uint8_t*>(av_malloc(size));
  if (!buf) return nullptr;
  AVIOContext* pb = avio_alloc_context(buf, size, 1, h, nullptr, kvwp_write, nullptr);
  if (!pb) {
    av_free(buf);
    return nullptr;
  }
  pb->seekable = 0;
  return pb;
}

void kvwp_avio_close(AVIOContext** pb) {
  if (!pb || !*pb) return;
  avio_flush(*pb);
  auto* h = static_cast<KVWPContext*>((*pb)->opaque);
  av_freep(&(*pb)->buffer);
  avio_context_free(pb);
  kvwp_close(h);
}

bool kvwp_is_url(const char* url) { return url && startsWithNoCase(url, "kvwp:"); }

void kvwp_set_ca_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_caMutex);
  g_caFile = path;
}

std::string kvwp_ca_file() {
  std::lock_guard<std::mutex> lock(g_caMutex);
  return g_caFile;
}
