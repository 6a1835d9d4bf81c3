// main() of every GUI test: Qt's offscreen platform unless QT_QPA_PLATFORM is
// set (the end-to-end test asks for xcb on the private Xvfb), one
// QApplication for the whole run and the main queue bound to its event loop.
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

#include "platform/qt/QtMainQueue.h"

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!std::getenv("QT_MEDIA_BACKEND")) setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  auto queue = kv::qt::QtMainQueue::install();
  int rc = RUN_ALL_TESTS();
  return rc;
}
