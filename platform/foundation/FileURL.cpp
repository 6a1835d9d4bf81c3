#include "platform/foundation/FileURL.h"

namespace kv::foundation {

std::string percentEncodePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string fileURLFromPath(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  return "file://" + percentEncodePath(abs.lexically_normal().string());
}

}  // namespace kv::foundation
