// Reads what the kit shows of a media file with FFmpeg: duration, video size
// as displayed, metadata titles, and one frame as a small BGRA image. Every
// read has a deadline, so a damaged or hostile file cannot hold a thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VMediaKit/Core/VMediaTypes.h"

namespace kv::vmediakit {

struct MediaFacts {
  std::optional<double> duration;  // seconds; none when the container does not tell
  double width = 0;                // natural size as displayed (rotation applied)
  double height = 0;
  int rotation = 0;                         // clockwise display rotation: 0, 90, 180 or 270
  std::map<std::string, std::string> tags;  // the container's metadata
};

// Facts of a regular media file; none when it cannot be opened or holds no
// stream, or the deadline passes.
std::optional<MediaFacts> readMediaFacts(const std::filesystem::path& file,
                                         std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The frame shown at `atSeconds` (clamped to the last frame of a shorter
// video), turned as displayed and scaled to fit maxWidth x maxHeight with its
// aspect kept. Null on any failure.
VImageRef readThumbnail(const std::filesystem::path& file, double atSeconds, int maxWidth, int maxHeight,
                        std::chrono::milliseconds deadline = std::chrono::seconds(15));

// The user's preferred languages, most preferred first ("de", "en", ...),
// from LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
std::vector<std::string> preferredLanguages();

// The title among the tags: the first preferred language with a title of its
// own ("title-<language>", two- or three-letter codes), else the plain
// "title", else any language's title; none when there is no title at all.
std::optional<std::string> pickTitle(const std::map<std::string, std::string>& tags,
                                     const std::vector<std::string>& languages);

// Turns a BGRA image clockwise by 0, 90, 180 or 270 degrees.
VImageRef rotateImage(const VImage& image, int clockwiseDegrees);

}  // namespace kv::vmediakit
