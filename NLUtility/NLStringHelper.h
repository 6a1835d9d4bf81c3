// Value helpers of the kit on texts, addresses, bytes and dictionaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class NLStringHelper {
 public:
  // The text unless it is absent or empty, else the fallback.
  static std::string rescueString(const std::optional<std::string>& text, const std::string& fallback);
  // Without white space and line breaks at both ends.
  static std::string trimmingBlankChats(const std::string& text);
  // NO when the trimmed text is empty (or absent).
  static bool isNotBlank(const std::optional<std::string>& text);
  // MD5 of the bytes up to the first zero byte, 32 lower-case hex digits.
  static std::string md5(const std::string& text);
  static bool isCameraRollURL(const std::string& text);   // "assets-library://"
  static bool isIPodLibraryURL(const std::string& text);  // "ipod-library://"
  static bool isLocalhostURL(const std::string& text);    // "/" or "file://localhost/"
};

// The same address tests on a URL's absolute text.
class NLURLHelper {
 public:
  static bool isCameraRollURL(const std::string& absoluteURL) { return NLStringHelper::isCameraRollURL(absoluteURL); }
  static bool isIPodLibraryURL(const std::string& absoluteURL) { return NLStringHelper::isIPodLibraryURL(absoluteURL); }
  static bool isLocalhostURL(const std::string& absoluteURL) { return NLStringHelper::isLocalhostURL(absoluteURL); }
};

class NLDataHelper {
 public:
  // Two upper-case hex digits per byte.
  static std::string toHexString(const std::vector<uint8_t>& data);
  // MD5 of all bytes, 32 lower-case hex digits.
  static std::string md5(const std::vector<uint8_t>& data);
};

class NLDictionaryHelper {
 public:
  // Compact JSON text; invalid UTF-8 in a text becomes U+FFFD rather than failing.
  static std::string toJSONString(const nlohmann::json& dictionary);
};
