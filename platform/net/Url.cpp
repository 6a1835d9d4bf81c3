/*
 * Parses, resolves and checks URLs, and percent-decodes text. parseUrl first tries a hand-written
 * reader that accepts only http and https URLs whose host, port and path are in forms libcurl
 * would leave as they are. Anything else goes to libcurl's URL API, whose handles UrlHandle frees.
 * isSecureOrLoopbackUrl builds on parseUrl, while resolveUrl uses libcurl directly.
 */
#include "platform/net/Url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace kv::net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Returns "" both when the part is absent and when curl fails, so an empty part cannot be told
// from a missing one. The curl-allocated string is copied, then freed with curl_free.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

std::string lower(std::string s) {
  // The unsigned char cast keeps bytes above 127 from reaching tolower as negative values, which
  // would be undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

namespace detail {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal 0-255 without leading zeros (which curl would read as octal).
bool isOctet(std::string_view part) {
  // Example: "255" passes; "256" is read in full and rejected by the final check; "007" and ""
  // fail here.
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
  int value = 0;
  for (char c : part) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// A host name of letters, digits and inner hyphens whose last label starts
// with a letter (so no numeric form of an IPv4 address, which curl rewrites),
// or an IPv4 address in its canonical dotted form.
bool isPlainHost(std::string_view host) {
  int parts = 0;
  bool allOctets = true;
  std::string_view last;
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Rejecting empty labels turns away an empty host, a leading or trailing dot and "..". It also
    // keeps last.front() below from reading an empty view.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!isAlpha(c) && !isDigit(c) && c != '-') return false;
    allOctets = allOctets && isOctet(label);
    last = label;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return isAlpha(last.front()) || (allOctets && parts == 4);
}

}  // namespace

std::optional<UrlParts> parsePlainHttpUrl(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  UrlParts p;
  for (char c : url.substr(0, colon)) p.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  const std::string_view rest = url.substr(colon + 3);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  const size_t portColon = authority.find(':');
  const std::string_view host = authority.substr(0, portColon);
  // User info, brackets, a query or a fragment fail either this host check or the path character
  // check, so such URLs fall back to curl.
  if (!isPlainHost(host)) return std::nullopt;
  if (portColon != std::string_view::npos) {
    const std::string_view port = authority.substr(portColon + 1);
    // Ports with a leading zero (including "0") or more than five digits are left to curl. An
    // accepted port keeps its original text.
    if (port.empty() || port.size() > 5 || port[0] == '0') return std::nullopt;
    long value = 0;
    for (char c : port) {
      if (!isDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    p.port = std::string(port);
  }
  // Only characters curl keeps as they are, and no "." or ".." segment it
  // would remove.
  for (char c : path)
    if (!isAlpha(c) && !isDigit(c) && c != '/' && c != '-' && c != '_' && c != '.' && c != '~') return std::nullopt;
  // Walks the segments between slashes, starting after the first one. "/a/./b" yields "a" and then
  // ".", so it is rejected; "/" ends at once after one empty segment.
  for (size_t start = 1; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  for (char c : host) p.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  p.path = std::string(path);
  return p;
}

std::optional<UrlParts> parseUrlWithCurl(const std::string& url) {
  UrlHandle u(curl_url());
  // CURLU_NON_SUPPORT_SCHEME lets curl accept schemes it has no protocol for, so the caller
  // decides what the scheme means.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts p;
  p.scheme = lower(part(u.get(), CURLUPART_SCHEME));
  p.host = lower(part(u.get(), CURLUPART_HOST));
  // curl returns IPv6 hosts in brackets; stripping them turns "[::1]" into "::1", the form
  // isLoopbackHost expects.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = part(u.get(), CURLUPART_PORT);
  p.path = part(u.get(), CURLUPART_PATH);
  p.query = part(u.get(), CURLUPART_QUERY);
  return p;
}

}  // namespace detail

std::optional<UrlParts> parseUrl(const std::string& url) {
  // A service address in its plain form is read here: libcurl (and the TLS
  // and other libraries it loads) is then opened by the first request, not
  // by the address check at start.
  if (auto plain = detail::parsePlainHttpUrl(url)) return plain;
  return detail::parseUrlWithCurl(url);
}

std::optional<std::string> resolveUrl(const std::string& base, const std::string& reference) {
  UrlHandle u(curl_url());
  // The second set resolves reference against the URL already held, so a relative path, an
  // absolute path or a full URL all work. With flags 0, both calls accept only schemes curl
  // supports.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string out = part(u.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.x.y.z in dotted-quad form only.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

bool isSecureOrLoopbackUrl(const std::string& url) {
  auto p = parseUrl(url);
  if (!p || p->host.empty()) return false;
  if (p->scheme == "https") return true;
  return p->scheme == "http" && isLoopbackHost(p->host);
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace, MalformedEscape malformed) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape needs two characters after the '%'. "%41" gives "A", while "%4" or "%zz" either
      // fails or, under any other malformed setting, is copied with its '%' kept.
      const bool two = i + 2 < text.size();
      const int hi = two ? hexValue(text[i + 1]) : -1, lo = two ? hexValue(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        // Decoded bytes are appended as they are, so "%00" gives an embedded NUL and the result
        // need not be valid UTF-8.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (malformed == MalformedEscape::Fail) return std::nullopt;
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

}  // namespace kv::net
