// Questions about the desktop's other applications (the device category of
// the kit) and the device-kind tests used to choose a screen layout.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

class NLDeviceHelper {
 public:
  // "" when no application can be named (no display, no active window).
  static std::string frontMostAppIdentifier();
  static std::optional<std::vector<std::string>> runningAppIdentifiers();
  static std::optional<std::string> appNameByIdentifier(const std::string& identifier);
  // {"ProcessID": decimal id, "ProcessName": command name} for each process,
  // the last entry of the table first; nothing when the table cannot be read.
  static std::optional<std::vector<std::map<std::string, std::string>>> runningProcesses();
};

class NLObjectHelper {
 public:
  static bool isPad();
  // The main screen is 480 / 568 / 667 / 736 points wide or high.
  static bool isPhone4();
  static bool isPhone5();
  static bool isPhone6();
  static bool isPhone6Plus();
  // The same tests for a given screen size.
  static bool screenHasSide(double width, double height, double side);
};
