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

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<UrlParts> parseUrl(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts p;
  p.scheme = lower(part(u.get(), CURLUPART_SCHEME));
  p.host = lower(part(u.get(), CURLUPART_HOST));
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = part(u.get(), CURLUPART_PORT);
  p.path = part(u.get(), CURLUPART_PATH);
  p.query = part(u.get(), CURLUPART_QUERY);
  return p;
}

std::optional<std::string> resolveUrl(const std::string& base, const std::string& reference) {
  UrlHandle u(curl_url());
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
      const bool two = i + 2 < text.size();
      const int hi = two ? hexValue(text[i + 1]) : -1, lo = two ? hexValue(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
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
