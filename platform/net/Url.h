// Small URL helpers over libcurl's URL parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/FileURL.h"

namespace kv::net {

struct UrlParts {
  std::string scheme;  // lower-case
  std::string host;    // lower-case; IPv6 without brackets
  std::string port;    // "" when the URL names none
  std::string path;
  std::string query;  // without "?"; "" when none
};

// Parses an absolute URL; none when it is not one.
std::optional<UrlParts> parseUrl(const std::string& url);

namespace detail {
// parseUrl's two roads: http(s)://host[:port][/path] with nothing libcurl
// would rewrite read without it (none for any other URL), and libcurl's
// parser for everything.
std::optional<UrlParts> parsePlainHttpUrl(std::string_view url);
std::optional<UrlParts> parseUrlWithCurl(const std::string& url);
}  // namespace detail

// Resolves a relative reference against a base URL (RFC 3986); none when
// either cannot be parsed.
std::optional<std::string> resolveUrl(const std::string& base, const std::string& reference);

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(std::string_view host);

// True when the URL is HTTPS, or HTTP to a loopback host.
bool isSecureOrLoopbackUrl(const std::string& url);

// Percent-escapes UTF-8 text: every byte outside A-Z a-z 0-9 "-._~" and the
// characters of `keep` becomes %XX (upper-case hex).
using kv::foundation::percentEscape;

// What percentDecode does with a "%" that two hex digits do not follow.
enum class MalformedEscape { Keep, Fail };
// Percent-decodes text, "+" as a blank when plusIsSpace. A malformed escape
// stays as it is (Keep) or makes the result none (Fail).
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace, MalformedEscape malformed);

}  // namespace kv::net
