// The window tests run on Qt's offscreen platform: no display is needed.

#include <gtest/gtest.h>

#include <QApplication>

#include "relay/window/WindowLanguage.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication application(argc, argv);
  // The tests read the window's own (Russian) texts whatever language the machine has; the
  // language tests choose theirs.
  InstallWindowLanguage(TWindowLanguage::wlRussian);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
