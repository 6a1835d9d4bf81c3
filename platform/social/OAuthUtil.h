// Small pieces of OAuth 2.0 with PKCE: random values, the S256 challenge
// and the form encoding of queries and bodies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv::social::oauth {

// Base64 with the URL alphabet and no padding (RFC 4648 §5).
std::string base64Url(std::string_view bytes);
// `bytes` random bytes from the system's generator as base64url; none when
// the generator fails (no flow may go on with a guessable value).
std::optional<std::string> randomToken(size_t bytes = 32);
// The PKCE S256 challenge of a verifier: base64url(SHA-256(verifier)).
std::string challengeS256(std::string_view verifier);
// Compares in time independent of where the texts differ.
bool equalsConstantTime(std::string_view a, std::string_view b);

// Percent-decodes a query component, "+" as a blank; none when an escape
// is malformed.
std::optional<std::string> formDecode(std::string_view text);
// "a=1&b=2" into a map; none when a component is malformed. A repeated
// name keeps its first value.
std::optional<std::map<std::string, std::string>> parseQuery(std::string_view query);
// The map as "a=1&b=2" with every component percent-escaped.
std::string formEncode(const std::map<std::string, std::string>& fields);

}  // namespace kv::social::oauth
