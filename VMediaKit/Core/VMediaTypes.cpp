/*
 * Parses URL texts into scheme, host, decoded path and raw query, answers path and query lookups,
 * and makes zero-filled images; percentDecode is the decoder they share.
 */
#include "VMediaKit/Core/VMediaTypes.h"

#include <cctype>
#include <cstdlib>

#include "platform/foundation/FileURL.h"

namespace kv::vmediakit {

std::string percentEncodePath(const std::string& path) { return kv::foundation::percentEncodePath(path); }

std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' decodes only when two hex digits follow it, so "a%2Fb" gives "a/b", while "%zz" or a
    // '%' among the last two characters is copied as is.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit((unsigned char)text[i + 1]) &&
        std::isxdigit((unsigned char)text[i + 2])) {
      out.push_back(char(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace kv::vmediakit

using kv::vmediakit::percentDecode;

VURL VURL::URLWithString(std::string text) {
  VURL u;
  u.text_ = std::move(text);
  const std::string& t = u.text_;
  auto sep = t.find("://");
  // A text with no "://", or one that starts with it, keeps only its full text and leaves every
  // part empty.
  if (sep == std::string::npos || sep == 0) return u;
  u.scheme_ = t.substr(0, sep);
  for (auto& c : u.scheme_) c = char(std::tolower((unsigned char)c));
  std::string rest = t.substr(sep + 3);
  auto hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  auto q = rest.find('?');
  if (q != std::string::npos) {
    u.query_ = rest.substr(q + 1);
    rest.resize(q);
  }
  auto slash = rest.find('/');
  if (slash == std::string::npos) {
    u.host_ = rest;
  } else {
    u.host_ = rest.substr(0, slash);
    u.path_ = percentDecode(rest.substr(slash));
  }
  return u;
}

VURL VURL::fileURLWithPath(const std::filesystem::path& path) {
  return URLWithString(kv::foundation::fileURLFromPath(path));
}

std::string VURL::lastPathComponent() const {
  std::string p = path_;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::optional<std::string> VURL::queryValue(const std::string& name) const {
  size_t start = 0;
  while (start <= query_.size()) {
    auto end = query_.find('&', start);
    if (end == std::string::npos) end = query_.size();
    std::string pair = query_.substr(start, end - start);
    auto eq = pair.find('=');
    // Names and values are decoded before comparing; the first match wins, and a name without '='
    // gives an empty text.
    if (percentDecode(pair.substr(0, eq)) == name)
      return eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

std::shared_ptr<VImage> VImage::make(int width, int height) {
  auto img = std::make_shared<VImage>();
  img->width = width;
  img->height = height;
  img->stride = width * 4;
  img->bytes.assign(size_t(img->stride) * height, 0);
  return img;
}
