/*
 * Forwards application queries to the launcher service, turns the process table into id/name
 * dictionaries, and answers device-kind tests from the interface idiom and the main screen size.
 */
#include "NLUtility/NLDeviceHelper.h"

#include "platform/foundation/DeviceInfo.h"
#include "platform/launcher/Launcher.h"

using kv::foundation::DeviceInfo;

std::string NLDeviceHelper::frontMostAppIdentifier() { return kv::launcher::service()->frontMostAppIdentifier(); }

std::optional<std::vector<std::string>> NLDeviceHelper::runningAppIdentifiers() {
  return kv::launcher::service()->runningAppIdentifiers();
}

std::optional<std::string> NLDeviceHelper::appNameByIdentifier(const std::string& identifier) {
  return kv::launcher::service()->localizedName(identifier);
}

std::optional<std::vector<std::map<std::string, std::string>>> NLDeviceHelper::runningProcesses() {
  auto table = kv::launcher::readProcessTable(kv::launcher::processRoot());
  if (!table) return std::nullopt;
  std::vector<std::map<std::string, std::string>> out;
  out.reserve(table->size());
  // The table is walked from the back, so its last entry comes first; each pid is written in
  // decimal.
  for (auto it = table->rbegin(); it != table->rend(); ++it)
    out.push_back({{"ProcessID", std::to_string(it->pid)}, {"ProcessName", it->name}});
  return out;
}

bool NLObjectHelper::isPad() { return DeviceInfo::interfaceIdiom() == DeviceInfo::kIdiomPad; }

// Uses exact equality on either side, so orientation does not matter: a 320x568 or 568x320 screen
// passes for 568 and fails for 480.
bool NLObjectHelper::screenHasSide(double width, double height, double side) { return width == side || height == side; }

static bool mainScreenHasSide(double side) {
  auto s = DeviceInfo::mainScreenSize();
  return NLObjectHelper::screenHasSide(s.width, s.height, side);
}

bool NLObjectHelper::isPhone4() { return mainScreenHasSide(480); }
bool NLObjectHelper::isPhone5() { return mainScreenHasSide(568); }
bool NLObjectHelper::isPhone6() { return mainScreenHasSide(667); }
bool NLObjectHelper::isPhone6Plus() { return mainScreenHasSide(736); }
