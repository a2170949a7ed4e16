// main() for test executables that drive real widgets: a QApplication on the
// offscreen platform unless the caller chose another. HOME and the desktop
// settings (in a key file) are a fresh folder, so that an engine started by a
// test never reads or changes the machine's own proxy settings, browser
// profiles or trust stores.
#include <QApplication>
#include <QThreadPool>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "temp_dir.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const veltrox::testing::TempDir config("test-config");
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  setenv("HOME", config.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (config / "data").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Qt paints through its global thread pool. Its idle threads are joined
  // here, while the application lives: one still ending while the process
  // exits left its thread data for the leak checker to report.
  QThreadPool::globalInstance()->waitForDone();
  return result;
}
