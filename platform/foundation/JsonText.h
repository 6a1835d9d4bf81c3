// Reading JSON text that comes from outside the program or from a file a
// user may edit. nlohmann parses any depth, but copying, dumping or walking
// a tree recurses once per level, so a deep enough text would end the
// process far from where it was read. Every such reader goes through
// parseJsonText: text nested deeper than kMaxJsonDepth containers is refused
// before a tree is built, and nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kv::foundation {

// Objects and arrays inside one another, counting the outermost.
constexpr int kMaxJsonDepth = 128;

enum class JsonTextError {
  kNone,
  kInvalid,  // not JSON text
  kTooDeep,  // nested deeper than the cap
};

// "not JSON text", "nested deeper than <maxDepth> levels" (the cap the
// text was read with); "" for kNone.
std::string jsonTextErrorText(JsonTextError error, int maxDepth = kMaxJsonDepth);

// The deepest nesting of objects and arrays in the text (strings skipped),
// counted without parsing; stops counting once past `stopAbove`.
int jsonNestingDepth(std::string_view text, int stopAbove = kMaxJsonDepth);

// The value of the text, or none (with the reason in *error) when it is not
// JSON (a NUL byte anywhere included) or is nested deeper than maxDepth.
std::optional<nlohmann::json> parseJsonText(std::string_view text, JsonTextError* error = nullptr,
                                            int maxDepth = kMaxJsonDepth);

}  // namespace kv::foundation
