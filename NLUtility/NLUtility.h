// Shared helpers of the kit: system version, bundle information and
// folders, date, size and duration texts, MD5, media file-extension tests,
// file moves and the writability rule, and edits of settings plists.
// Class functions only, no state; callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NLUtility/NLFrame.h"

// An error as the platform reports it: a domain, a code and a description.
struct NLError {
  std::string domain;
  int code = 0;
  std::string description;
};

class NLUtility {
 public:
  // The kit's write error: "NLUtility", -1041, "Can't write to this path".
  static constexpr const char* kErrorDomain = "NLUtility";
  static constexpr int kErrorCodeCannotWrite = -1041;
  static NLError writeError();

  // System version (DeviceInfo::systemVersion read as a float: "6.1.0-18" is 6.1).
  static bool isIOS6();
  static bool isIOS7();
  static bool isIOS8();
  static float iOSVersionValue();
  static std::string iOSVersionString();

  // The application's information dictionary value for the key, or nothing.
  static std::optional<std::string> appInfo(const std::string& key);
  // Creates the folder with its parents when nothing is at the path (a
  // failure is ignored); returns the path.
  static std::string getDirPathCreateIfNeed(const std::string& path);
  // The Documents folder joined with the name.
  static std::string documentsPath(const std::string& name);
  // The application's caches folder; the argument is ignored.
  static std::string cachesPath(const std::string& ignored = "");

  // Local time: "yyyy-MM-dd_HH:mm:ss" and "yyyy-MM-dd" with the calendar year.
  static std::string currentDatetimeString();
  static std::string datetimeString(std::chrono::system_clock::time_point time);
  static std::string dateToHumanString(std::chrono::system_clock::time_point date);
  // "1.50GB", "2MB", "2KB", "1023B" (see the rules in the source).
  static std::string diskSizeToHumanString(uint64_t bytes);
  // "HH:MM:SS" of milliseconds; hours may take more than two digits.
  static std::string timeToHumanString(uint64_t milliseconds);

  // MD5 of the text's bytes up to the first zero byte, 32 lower-case hex digits.
  static std::string MD5StringWithKey(const std::string& key);

  // Extension tests; the extension comes without its dot.
  static bool isValidVideoFileExtension(const std::optional<std::string>& extension);
  static bool isValidAudioFileExtension(const std::optional<std::string>& extension);
  static bool isValidMediaFileExtension(const std::optional<std::string>& extension);
  static bool isWebFileExtension(const std::optional<std::string>& extension);
  static bool isDownloadableExtension(const std::optional<std::string>& extension);
  static bool isProhibitDownloadURL(const std::optional<std::string>& address);

  // Moves source to dir/name (name defaults to the source's last component),
  // creating dir when missing. Never replaces an existing item; across
  // file systems the item is copied, then the source removed. Returns the
  // move's real result.
  static bool moveItem(const std::optional<std::string>& source, const std::optional<std::string>& dir,
                       const std::optional<std::string>& name = std::nullopt);
  static bool moveItemAtSrc(const std::optional<std::string>& source, const std::optional<std::string>& destination);
  // Moves the file of a "file:" URL into the Documents folder under its own
  // name; NO for an absent or non-file URL and when the move fails.
  static bool moveItemToDocDir(const std::optional<std::string>& fileURL);
  // Removes the item (a folder with its contents); failures are ignored.
  static void removeItemAtPath(const std::string& path);
  // Whether a new file may be made at the path; with override an existing
  // item is removed first. *error is cleared, then set on a NO.
  static bool creatableAtFilePath(const std::optional<std::string>& path, bool override,
                                  std::optional<NLError>* error = nullptr);

  // Settings plists (a top-level dictionary with "PreferenceSpecifiers").
  // items: a JSON array of specifier dictionaries. Reads source, edits,
  // logs the dictionary to the system log and writes destination atomically.
  static bool addItems(const nlohmann::json& items, const std::string& sourceFile, const std::string& destinationFile);
  static bool deleteItemsWithTitles(const std::vector<std::string>& titles, const std::string& sourceFile,
                                    const std::string& destinationFile);
  // The plist file's top-level value as JSON (dates as seconds since 1970,
  // data as binary); nothing when the file cannot be read.
  static std::optional<nlohmann::json> readPlistFile(const std::string& file);
  // Writes the value (a dictionary or list; JSON nulls are left out) as an
  // XML plist, atomically: readers see the old file or the new one, never a
  // mix or none. False when it cannot be converted or written.
  static bool writePlistFile(const nlohmann::json& value, const std::string& file);

  // The first of the preferred export types (QuickTime movie, MPEG-4, M4V,
  // M4A, 3GPP, 3GPP2, Core Audio, WAVE, AIFF, AIFC, AMR, MP3, Sun AU, AC-3;
  // given by their type identifiers) that the list holds; QuickTime movie
  // when it holds none.
  static std::string chooseBestFileTypeFromTypes(const std::vector<std::string>& types);
  static const std::vector<std::string>& preferredExportFileTypes();

  // The rectangle scaled about its centre by the factor.
  static NLRect rect(const NLRect& rect, float adjustByPercent);
  // The rectangle with its height replaced.
  static NLRect rectUpdateHeight(const NLRect& rect, double height);
};
