/*
 * Random values come from OpenSSL's RAND_bytes and the S256 digest from its SHA256, and base64Url
 * turns both into text. parseQuery splits on '&' and then on the first '=', and passes each piece
 * to the shared percent decoder. formEncode escapes each name and value with the shared escaper.
 */
#include "platform/social/OAuthUtil.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

#include "platform/net/Url.h"

namespace kv::social::oauth {

std::string base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // With no padding, 3 bytes make 4 characters, 1 leftover byte makes 2 and 2 leftover bytes make
  // 3, so this reserves ceil(4n/3); for example 5 bytes gives (20+2)/3 = 7.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits, then takes four 6-bit indices from the top down.
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte holds 8 bits, enough for two characters, and two hold 16 bits for three; no
  // '=' is added.
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> randomToken(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // A zero count gives none rather than an empty token. With the default 32 bytes the token is 43
  // characters: 10 full groups give 40 and the 2-byte tail gives 3.
  if (bytes == 0 || RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return std::nullopt;
  return base64Url(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string challengeS256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // A SHA-256 digest is 32 bytes, so every challenge is 43 characters.
  return base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool equalsConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte's difference is ORed in, so the loop always runs the full length; only the length
  // check returns early.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> formDecode(std::string_view text) {
  return kv::net::percentDecode(text, /*plusIsSpace=*/true, kv::net::MalformedEscape::Fail);
}

std::optional<std::map<std::string, std::string>> parseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // The <= allows an empty last part after a trailing '&', which is skipped below; "a=1&&b" yields
  // a=1 and b with an empty value.
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    auto part = query.substr(pos, end - pos);
    if (!part.empty()) {
      auto eq = part.find('=');
      auto name = formDecode(part.substr(0, eq));
      auto value = eq == std::string_view::npos ? std::optional<std::string>("") : formDecode(part.substr(eq + 1));
      // One malformed name or value rejects the whole query instead of dropping only that pair.
      if (!name || !value) return std::nullopt;
      out.emplace(std::move(*name), std::move(*value));
    }
    pos = end + 1;
  }
  return out;
}

std::string formEncode(const std::map<std::string, std::string>& fields) {
  std::string out;
  // std::map iterates in key order, so the body lists fields sorted by name.
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += kv::net::percentEscape(name);
    out += '=';
    out += kv::net::percentEscape(value);
  }
  return out;
}

}  // namespace kv::social::oauth
