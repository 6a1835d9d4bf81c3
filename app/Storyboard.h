// The application's screens by storyboard: each storyboard's entry screen
// ("sbid_initial_ctrl") is made by a factory function; they are also
// registered with NLStoryboard under "Main_iPhone", "Login" and "SUAbout".
#pragma once

#include <string>

class QWidget;
class QTabWidget;
class SignInController;

namespace kv::qt {
class NavigationStack;
}

class Storyboard {
 public:
  static constexpr const char* kMain = "Main_iPhone";
  static constexpr const char* kLogin = "Login";
  static constexpr const char* kAbout = "SUAbout";

  // The main interface: tabs at the bottom (Home, Recordings, Settings),
  // each a navigation stack; the Settings stack starts empty.
  static QWidget* main();
  static SignInController* login();
  // The about settings screen for the settings file; null when the file
  // cannot be shown.
  static QWidget* about(const std::string& settingsFile);

  // Registers the three factories with NLStoryboard.
  static void registerAll();

  // The main interface's parts (null when root is not one).
  static kv::qt::NavigationStack* tabStack(QWidget* root, int index);
  static QWidget* homeScreen(QWidget* root);
};
