// A GUI test with one plain shown window for dialogs and popups to open over.
#pragma once

#include <QWidget>

#include "tests/support/qt/GuiTest.h"

namespace kv::test {

class WindowTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    window = new QWidget;
    window->resize(400, 300);
    window->show();
  }
  void TearDown() override {
    delete window;
    GuiTest::TearDown();
  }
  QWidget* window = nullptr;
};

}  // namespace kv::test
