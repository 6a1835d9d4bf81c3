#include "platform/foundation/JsonText.h"

namespace kv::foundation {

std::string jsonTextErrorText(JsonTextError error, int maxDepth) {
  switch (error) {
    case JsonTextError::kNone: return "";
    case JsonTextError::kInvalid: return "not JSON text";
    case JsonTextError::kTooDeep: return "nested deeper than " + std::to_string(maxDepth) + " levels";
  }
  return "";
}

int jsonNestingDepth(std::string_view text, int stopAbove) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stopAbove) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

std::optional<nlohmann::json> parseJsonText(std::string_view text, JsonTextError* error, int maxDepth) {
  auto fail = [error](JsonTextError e) -> std::optional<nlohmann::json> {
    if (error) *error = e;
    return std::nullopt;
  };
  // Counted first: the parser itself would build the whole deep tree.
  // The parser takes a NUL as the end of the input and would accept
  // whatever follows it; JSON text holds none, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return fail(JsonTextError::kInvalid);
  if (jsonNestingDepth(text, maxDepth) > maxDepth) return fail(JsonTextError::kTooDeep);
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail(JsonTextError::kInvalid);
  if (error) *error = JsonTextError::kNone;
  return value;
}

}  // namespace kv::foundation
