// main() for test executables of the program's core, which knows no widget: a
// QCoreApplication, and no display. HOME and the desktop settings (in a key
// file) are a fresh folder, so that an engine started by a test never reads or
// changes the machine's own proxy settings, browser profiles or trust stores.
#include <QCoreApplication>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "temp_dir.h"

int main(int argc, char** argv) {
  const veltrox::testing::TempDir config("test-config");
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  setenv("HOME", config.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (config / "data").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
