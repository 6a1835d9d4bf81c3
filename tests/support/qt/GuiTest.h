// Helpers for GUI tests: a fixture with a private application root, widget
// finders by object name, event-loop waits and screenshots for people.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QPoint>
#include <QWidget>
#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

class QAction;
class QMenu;

namespace kv::test {

// Runs Qt's event loop (and so the main queue) until the predicate holds or
// the limit passes; returns the predicate's last value.
bool qtWaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Runs Qt's event loop for the given time.
void qtPump(std::chrono::milliseconds duration);

// The child of root (or of any top-level widget when root is null) with this
// object name, or null.
template <typename T = QWidget>
T* findByName(const QString& name, QWidget* root = nullptr) {
  if (root) {
    if (root->objectName() == name)
      if (auto* self = qobject_cast<T*>(root)) return self;
    return root->findChild<T*>(name);
  }
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == name)
      if (auto* self = qobject_cast<T*>(top)) return self;
    if (auto* w = top->findChild<T*>(name)) return w;
  }
  return nullptr;
}

// Real input, as a person gives it. A click goes to the window at the
// widget's centre (or the given point) with a mouse move first, and Qt finds
// what is under it; a menu's choice is clicked at its actionGeometry while
// the menu shows.
// Each returns false when the target is not there to be clicked.
bool clickAt(QWidget* widget, QPoint point = QPoint(-1, -1));
QAction* menuAction(QMenu* menu, const QString& objectName);
bool clickMenuAction(QMenu* menu, const QString& objectName);

// Saves what the widget shows as <KV_TEST_SHOTS or build/shots>/<name>.png
// for a person to look at; returns the file's path ("" when it failed).
std::string saveShot(QWidget* widget, const std::string& name);

// The rest of main() for GUI tests that need a real X display: Qt on xcb at
// `display` (offscreen when it is "", and the tests that need one skip),
// Qt's FFmpeg player backend unless QT_MEDIA_BACKEND says otherwise, one
// QApplication and the main queue bound to its loop; runs every test.
int runGuiTestsOnDisplay(int& argc, char** argv, const std::string& display);

// A private application root (Documents, caches, config, Videos...) for each
// test, fresh user defaults, and every top-level window closed afterwards.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const TempDir& root() const { return *root_; }

 private:
  std::unique_ptr<TempDir> root_;
};

}  // namespace kv::test
