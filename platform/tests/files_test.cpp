/*
 * Checks which folder RunDirectory picks. A program folder the user can write is returned as it
 * is. A folder that cannot be written, is gone, or belongs to the system falls back to "veltrox"
 * under XDG_DATA_HOME. That folder must then exist and must hold no probe file left from the write
 * check.
 */
#include "files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "scoped_env.h"
#include "temp_dir.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;

TEST(RunDirectory, TheProgramsFolderWhenItCanBeWrittenElseTheDataFolder) {
  testing::TempDir home("run-directory");
  const std::string data = home / "data";
  // XDG_DATA_HOME points inside the temporary home, so every fallback lands in the test's own
  // folder and the expected path is known in advance.
  testing::ScopedEnv dataHome("XDG_DATA_HOME", data);
  struct Case {
    const char* name;
    std::string programDirectory;
    std::string expected;
  };
  const Case cases[] = {
      {"a folder of the user's", home.path(), home.path()},
      // No file can be made in /proc, whoever runs the test.
      {"a folder nobody can write", "/proc", data + "/veltrox"},
      {"a folder that is gone", home / "gone", data + "/veltrox"},
      // The package manager's, never written, not even by root.
      {"a system folder", "/usr/lib", data + "/veltrox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunDirectory(c.programDirectory), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected));
    // Any entry whose name contains ".veltrox-probe" is a file left behind by the write check in
    // the folder that was returned.
    for (const auto& entry : fs::directory_iterator(c.expected)) {
      EXPECT_EQ(entry.path().filename().string().find(".veltrox-probe"), std::string::npos) << "the probe is removed";
    }
  }
}

}  // namespace
}  // namespace veltrox
