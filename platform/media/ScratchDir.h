// Where media code puts files that hold screen or sound only for a while:
// the process's private temporary folder, which is removed at exit.
#pragma once

#include <filesystem>

namespace kv::media {

std::filesystem::path scratchDir();

}  // namespace kv::media
