// File operations of the recordings gallery: a copy into the user's Videos
// folder that never replaces an existing file and never leaves a partial
// one behind, and a removal limited to files directly in Documents. Both
// block; the gallery runs the copy off the GUI thread.
#pragma once

#include <filesystem>
#include <string>

namespace kv::app {

struct FileResult {
  bool ok = false;
  std::filesystem::path path;  // the copy's path on success
  std::string error;           // why it failed
};

class KVRecordingFiles {
 public:
  // Whether the file is a regular file whose video the media kit can read:
  // what a video library can take.
  static bool isSavableVideo(const std::filesystem::path& file);

  // Copies the file into folder (made when missing) under its own name, or
  // "<stem>-2<ext>", "<stem>-3<ext>"... when that name is taken. The bytes go
  // to a hidden temporary file first, reach the disk, and only then appear
  // under the final name, which an existing file never loses.
  static FileResult copyWithoutOverwrite(const std::filesystem::path& source, const std::filesystem::path& folder);

  // isSavableVideo, then copyWithoutOverwrite.
  static FileResult saveVideoCopy(const std::filesystem::path& source, const std::filesystem::path& folder);

  // Removes one file (or link) that sits directly in documents; refuses
  // folders and anything elsewhere.
  static FileResult removeDocumentFile(const std::filesystem::path& file, const std::filesystem::path& documents);
};

}  // namespace kv::app
