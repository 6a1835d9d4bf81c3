/*
 * Builds the app's top-level screens and registers factories for them with NLStoryboard. The main
 * screen is a bottom tab bar of three NavigationStacks: home, recordings, and a settings stack
 * that starts empty. The login and about screens are built directly. tabStack and homeScreen find
 * screens again inside a root that main() built, and give null for any other root.
 */
#include "app/Storyboard.h"

#include <QTabBar>
#include <QTabWidget>

#include "NLUtility/ui/NLStoryboard.h"
#include "app/I18N.h"
#include "app/KVHomeController.h"
#include "app/KVRecordingsController.h"
#include "app/LSLogin/SignInController.h"
#include "app/LSLogin/SignUpController.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/qt/NavigationStack.h"
#include "platform/qt/SettingsScreen.h"

namespace {

kv::qt::NavigationStack* stackWith(QWidget* screen, const QString& title, const char* name) {
  // The new stack has no parent; in main() it is handed to the tab widget by addTab.
  auto* nav = new kv::qt::NavigationStack;
  nav->setObjectName(name);
  // A null screen leaves the stack empty, which is how the settings tab starts.
  if (screen) nav->push(screen, title);
  return nav;
}

}  // namespace

QWidget* Storyboard::main() {
  auto* tabs = new QTabWidget;
  tabs->setObjectName("mainTabs");
  tabs->setTabPosition(QTabWidget::South);
  tabs->setDocumentMode(true);
  tabs->tabBar()->setExpanding(true);
  tabs->tabBar()->setDrawBase(false);
  // Falls back to BundleInfo::kName when the bundle declares no display name.
  const QString appName = QString::fromStdString(
      kv::foundation::BundleInfo::value("CFBundleDisplayName").value_or(kv::foundation::BundleInfo::kName));
  tabs->addTab(stackWith(new KVHomeController, appName, "homeNavigation"), localizedString("Home"));
  tabs->addTab(stackWith(new KVRecordingsController, localizedString("Recordings"), "recordingsNavigation"),
               localizedString("Recordings"));
  tabs->addTab(stackWith(nullptr, {}, "settingsNavigation"), localizedString("Settings"));
  return tabs;
}

SignInController* Storyboard::login() { return new SignInController; }

QWidget* Storyboard::about(const std::string& settingsFile) {
  auto* screen = new kv::qt::SettingsScreen(QString::fromStdString(settingsFile));
  screen->setObjectName("aboutSettings");
  screen->setShowCreditsFooter(false);
  screen->setShowDoneButton(false);
  return screen;
}

void Storyboard::registerAll() {
  NLStoryboard::registerController(kMain, NLStoryboard::kInitialControllerID, [] { return main(); });
  NLStoryboard::registerController(kLogin, NLStoryboard::kInitialControllerID, [] { return login(); });
  // The about factory always builds its screen with an empty settings file name.
  NLStoryboard::registerController(kAbout, NLStoryboard::kInitialControllerID, [] { return about(""); });
}

kv::qt::NavigationStack* Storyboard::tabStack(QWidget* root, int index) {
  auto* tabs = qobject_cast<QTabWidget*>(root);
  // Example: with three tabs, index 3 or -1 gives null, as does a root that is not a QTabWidget.
  if (!tabs || index < 0 || index >= tabs->count()) return nullptr;
  return qobject_cast<kv::qt::NavigationStack*>(tabs->widget(index));
}

QWidget* Storyboard::homeScreen(QWidget* root) {
  auto* nav = tabStack(root, 0);
  // The screen at index 0 of the first tab's stack, which main() fills with a KVHomeController.
  return nav ? nav->screenAt(0) : nullptr;
}
