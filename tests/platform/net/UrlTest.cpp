/*
 * Tests the URL helpers and the language list. The URL checks cover resolving a reference against
 * a base, the secure-or-loopback check, the plain address reader compared field by field with
 * libcurl's parse, and percent escaping and decoding. The language list comes from the locale
 * environment variables. Each test runs a table of cases in a loop and prints the input on
 * failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/net/HttpClient.h"
#include "platform/net/Url.h"

using namespace kv::net;

TEST(Url, ResolvesRoutersAgainstTheBaseAsRelativeReferences) {
  // A base with no trailing slash loses its last segment, so "/v1" plus "account" gives
  // "/account". A base ending in a slash keeps its path. A reference that starts with a slash
  // replaces the whole path.
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;
  } cases[] = {
      {"https://api.example.com", "account", "https://api.example.com/account"},
      {"https://api.example.com", "/account", "https://api.example.com/account"},
      {"https://api.example.com/", "casts/42", "https://api.example.com/casts/42"},
      {"https://api.example.com/v1/", "account", "https://api.example.com/v1/account"},
      {"https://api.example.com/v1/", "/account", "https://api.example.com/account"},
      {"https://api.example.com/v1", "account", "https://api.example.com/account"},
      {"https://127.0.0.1:8443", "servers/select/closest", "https://127.0.0.1:8443/servers/select/closest"},
      {"https://api.example.com", "search/users/a%20b", "https://api.example.com/search/users/a%20b"},
  };
  for (auto& c : cases) {
    auto out = resolveUrl(c.base, c.reference);
    ASSERT_TRUE(out) << c.base << " + " << c.reference;
    EXPECT_EQ(*out, c.expected) << c.base << " + " << c.reference;
  }
  // A base that does not parse as a URL gives an empty result instead of a joined string.
  EXPECT_FALSE(resolveUrl("not a url", "account"));
}

TEST(Url, OnlyHttpsOrLoopbackHttpIsSecureEnough) {
  // The scheme is matched without regard to case. Any 127 address, localhost and [::1] count as
  // loopback, while host names that merely begin with a loopback name do not.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://api.example.com", true},
      {"HTTPS://api.example.com/x", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.1.2.3", true},
      {"http://localhost:80", true},
      {"http://[::1]:8080", true},
      {"http://api.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"ftp://127.0.0.1", false},
      {"", false},
      {"api.example.com", false},
  };
  for (auto& c : cases) EXPECT_EQ(isSecureOrLoopbackUrl(c.url), c.ok) << c.url;
}

// Plain service addresses are read without libcurl; what that reader takes
// it must read exactly as libcurl does, and anything libcurl would rewrite
// (numeric IPv4 forms, dot segments, escapes, user info) goes to libcurl.
TEST(Url, ThePlainAddressReaderAgreesWithLibcurlOrLeavesTheURLToIt) {
  struct Case {
    const char* url;
    bool plain;
  } cases[] = {
      {"https://127.0.0.1:9", true},
      {"https://api.example.com", true},
      {"HTTPS://API.Example.COM/v1/", true},
      {"http://localhost:8080/a/b.json", true},
      {"https://api.example.com:443/", true},
      {"http://10.0.0.255/x//y/", true},
      {"https://a-b.example.com/~user/c_d", true},
      {"http://127.1", false},
      {"http://0x7f.0.0.1/", false},
      {"http://0177.0.0.1/", false},
      {"http://2130706433/", false},
      {"http://127.0.0.1.", false},
      {"http://1.2.3.4.5/", false},
      {"http://256.0.0.1/", false},
      {"https://user:pw@host.example.com/", false},
      {"https://host.example.com/a/../b", false},
      {"https://host.example.com/./b", false},
      {"https://host.example.com/a%2Fb", false},
      {"https://host.example.com/a?b=c", false},
      {"https://host.example.com/a#b", false},
      {"https://host.example.com:0/", false},
      {"https://host.example.com:080/", false},
      {"https://host.example.com:65536/", false},
      {"https://host.example.com:/", false},
      {"https://[::1]:8443/", false},
      {"https://-host.example.com/", false},
      {"https://host..example.com/", false},
      {"https:/host.example.com/", false},
      {"https://host.example.com\\@evil.example/", false},
      {"https://host.example.com /", false},
      {"ftp://host.example.com/", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // When the plain reader accepts a URL, libcurl must also accept it and agree on every field.
    // When the plain reader refuses, only the final answer below is compared.
    const auto plain = detail::parsePlainHttpUrl(c.url);
    EXPECT_EQ(plain.has_value(), c.plain);
    const auto curl = detail::parseUrlWithCurl(c.url);
    if (plain) {
      ASSERT_TRUE(curl);
      EXPECT_EQ(plain->scheme, curl->scheme);
      EXPECT_EQ(plain->host, curl->host);
      EXPECT_EQ(plain->port, curl->port);
      EXPECT_EQ(plain->path, curl->path);
      EXPECT_EQ(plain->query, curl->query);
    }
    // The answer callers get is libcurl's either way.
    const auto parsed = parseUrl(c.url);
    // parseUrl must accept and refuse exactly the URLs libcurl does.
    ASSERT_EQ(parsed.has_value(), curl.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->host, curl->host);
    }
  }
}

TEST(Url, PercentEscapeKeepsOnlyUnreservedAndTheAskedCharacters) {
  // Each reserved character becomes % and two upper-case hex digits, so a space becomes %20 and %
  // itself becomes %25.
  EXPECT_EQ(percentEscape("a b&c=d+e%f/g;h?i#j"), "a%20b%26c%3Dd%2Be%25f%2Fg%3Bh%3Fi%23j");
  EXPECT_EQ(percentEscape("app[label].x-y_z~"), "app%5Blabel%5D.x-y_z~");
  // The second argument lists characters to keep as they are, on top of the unreserved set.
  EXPECT_EQ(percentEscape("app[label]", "[]"), "app[label]");
  // Each byte of the UTF-8 text is escaped on its own.
  EXPECT_EQ(percentEscape("Grüße"), "Gr%C3%BC%C3%9Fe");
  // The length-3 constructor keeps the NUL byte, which is then escaped as %00.
  EXPECT_EQ(percentEscape(std::string("a\0b", 3)), "a%00b");
}

TEST(Url, PercentDecodeKeepsOrRefusesMalformedEscapes) {
  // An empty optional is the Fail mode's refusal of a malformed escape.
  const std::optional<std::string> none;
  struct Case {
    // Keep mode leaves a bad escape as written and goes on. For example, "%%41" keeps the first %
    // and decodes %41 to A. In every malformed case, Fail mode returns nothing.
    std::string text;
    bool plusIsSpace;
    std::string kept;                   // MalformedEscape::Keep
    std::optional<std::string> strict;  // MalformedEscape::Fail
  } cases[] = {
      {"a%2Fb%2fc", false, "a/b/c", "a/b/c"},
      {"a+b%2B", true, "a b+", "a b+"},
      {"a+b%2B", false, "a+b+", "a+b+"},
      {"%C3%BC%00x", false, std::string("\xC3\xBC\0x", 4), std::string("\xC3\xBC\0x", 4)},
      {"100%", false, "100%", none},
      {"%4", false, "%4", none},
      {"%zz+", true, "%zz ", none},
      {"%%41", false, "%A", none},
      {"", true, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecode(c.text, c.plusIsSpace, MalformedEscape::Keep), c.kept) << c.text;
    EXPECT_EQ(percentDecode(c.text, c.plusIsSpace, MalformedEscape::Fail), c.strict) << c.text;
  }
}

TEST(PreferredLanguages, FollowTheLocaleVariables) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lang;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", {"en-US"}},
      {nullptr, nullptr, "de_DE@euro", {"de-DE"}},
      {"fr:de_CH", nullptr, "en_GB.UTF-8", {"fr", "de-CH", "en-GB"}},
      {"fr", nullptr, "C", {"en"}},  // LANGUAGE is ignored under the C locale
      {nullptr, "pt_BR.UTF-8", "en_US.UTF-8", {"pt-BR"}},
      {nullptr, nullptr, nullptr, {"en"}},
      {nullptr, nullptr, "POSIX", {"en"}},
  };
  auto set = [](const char* name, const char* value) {
    // A null value unsets the variable, so each case sees exactly its own three settings and
    // nothing left over from the case before.
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  };
  // LC_MESSAGES is cleared once so the machine's own setting cannot affect any case.
  unsetenv("LC_MESSAGES");
  for (auto& c : cases) {
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lcAll);
    set("LANG", c.lang);
    // The codeset and modifier are dropped and the underscore becomes a hyphen, so en_US.UTF-8
    // gives en-US. LANGUAGE entries come first, then LANG. The C, POSIX or unset locale yields en.
    EXPECT_EQ(preferredLanguages(), c.expected) << (c.lang ? c.lang : "(no LANG)");
  }
}
