#include "platform/foundation/FileURL.h"

namespace kv::foundation {

std::string percentEscape(std::string_view text, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    // The c != 0 test keeps a zero byte escaped as %00 even when keep holds a NUL.
    if (unreserved || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble, then low nibble: a space (0x20) becomes %20, and the UTF-8 bytes 0xC3 0xA9
      // become %C3%A9.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string percentEncodePath(const std::string& path) { return percentEscape(path, "/"); }

std::string fileURLFromPath(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  return "file://" + percentEncodePath(abs.lexically_normal().string());
}

}  // namespace kv::foundation
