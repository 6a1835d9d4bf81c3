// File URLs made from paths. Every place that hands a local path on as a
// "file:" URL goes through here, so a path with '#', '?', '%' or blanks
// comes back unchanged from any reader that decodes the URL.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv::foundation {

// Percent-escapes UTF-8 text: every byte outside A-Z a-z 0-9 "-._~" and the
// characters of `keep` becomes %XX (upper-case hex).
std::string percentEscape(std::string_view text, std::string_view keep = "");

// The path with every byte other than letters, digits, "/-_.~" written as
// %XX (upper-case hex).
std::string percentEncodePath(const std::string& path);

// "file://" + the percent-encoded absolute, normalised path.
std::string fileURLFromPath(const std::filesystem::path& path);

}  // namespace kv::foundation
