// Value types shared by the media-library kit: item identifiers, errors and
// the kit's image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// A URL as the kit hands it around: a file URL ("file:///..."), an asset URL
// of the camera roll ("assets-library://asset/<path in the Videos folder>")
// or of the music library ("ipod-library://item/item.<ext>?id=<persistent id>").
class VURL {
 public:
  VURL() = default;
  // Parses an absolute URL text; anything without a scheme is kept as is.
  static VURL URLWithString(std::string text);
  // A file URL of an absolute path (percent-encoding what needs it).
  static VURL fileURLWithPath(const std::filesystem::path& path);

  const std::string& absoluteString() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // The decoded path; empty when the URL has none.
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }
  bool isFileURL() const { return scheme_ == "file"; }
  // The last component of the path ("" when there is none).
  std::string lastPathComponent() const;
  // The value of one query parameter, if present.
  std::optional<std::string> queryValue(const std::string& name) const;

  bool operator==(const VURL& o) const { return text_ == o.text_; }
  bool operator<(const VURL& o) const { return text_ < o.text_; }

 private:
  std::string text_, scheme_, host_, path_, query_;
};

// A music-library persistent id.
struct VPersistentID {
  uint64_t value = 0;
  bool operator==(const VPersistentID& o) const { return value == o.value; }
  bool operator<(const VPersistentID& o) const { return value < o.value; }
};

// An item identifier as browsers list them: a URL, a persistent-id number, or
// (from a careless caller) some other text; monostate is "absent".
using VAssetID = std::variant<std::monostate, VURL, VPersistentID, std::string>;
using VAssetList = std::vector<VAssetID>;

inline bool VAssetIDIsAbsent(const VAssetID& id) { return std::holds_alternative<std::monostate>(id); }

// An error value: a domain, a code and an optional description.
struct VError {
  std::string domain;
  long code = 0;
  std::string description;
};

// The kit's image: BGRA bytes, row by row, `stride` bytes per row. The
// application converts it for display.
struct VImage {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> bytes;

  static std::shared_ptr<VImage> make(int width, int height);
  const uint8_t* pixel(int x, int y) const { return bytes.data() + size_t(y) * stride + size_t(x) * 4; }
  uint8_t* pixel(int x, int y) { return bytes.data() + size_t(y) * stride + size_t(x) * 4; }
};
using VImageRef = std::shared_ptr<VImage>;

// Internal helpers of the kit.
namespace kv::vmediakit {
std::string percentEncodePath(const std::string& path);
std::string percentDecode(const std::string& text);
}  // namespace kv::vmediakit
