/*
 * Checks LoadLibraryFile and FindExport against fixture libraries whose paths the build passes in
 * as macros. One fixture loads and exports veltrox_fixture_answer, one needs a dependency that is
 * missing, and one has an unresolved symbol. Each failing case must give a null handle with a
 * distinct errorCode, so callers can tell a missing file from a file that is not a loadable
 * library. Without all three macros, only a test that fails with a message is compiled.
 */
#include "library_loading.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "files.h"
#include "temp_dir.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;

class LibraryLoading : public ::testing::Test {
 protected:
  // Writes the bytes in binary into the fixture's temporary folder and returns the full path.
  std::string Put(const std::string& name, std::string_view bytes) {
    std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  veltrox::testing::TempDir dir_{"load"};
};

#if defined(VELTROX_FIXTURE_LOADABLE) && defined(VELTROX_FIXTURE_NEEDS_DEP) && defined(VELTROX_FIXTURE_UNDEFINED)

// Reads a fixture whole. A missing fixture records a failure and gives an empty string.
std::string Bytes(const char* path) {
  auto bytes = ReadWholeFile(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.value_or("");
}

TEST_F(LibraryLoading, LoadsALibraryAndFindsItsExports) {
  // A copy under the engine's kind of name, to show the name does not matter.
  std::string path = Put("efd.dll", Bytes(VELTROX_FIXTURE_LOADABLE));
  LoadedLibrary library = LoadLibraryFile(path);
  ASSERT_NE(library.handle, nullptr);
  EXPECT_EQ(library.errorCode, 0);
  auto* answer = reinterpret_cast<int (*)()>(FindExport(library.handle, "veltrox_fixture_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // A name the library does not export gives null.
  EXPECT_EQ(FindExport(library.handle, "InitFiddler"), nullptr);
}

TEST_F(LibraryLoading, NullHandleFindsNothingEvenWhatTheProcessHas) {
  // dlsym(nullptr, ...) would search the whole process and find malloc.
  EXPECT_EQ(FindExport(nullptr, "malloc"), nullptr);
}

TEST_F(LibraryLoading, EachFailureHasItsCode) {
  std::string elf = Bytes(VELTROX_FIXTURE_LOADABLE);
  // The bytes changed below sit inside the first 64 bytes, so the copy must be longer than that.
  ASSERT_GT(elf.size(), 64u);
  std::string otherClass = elf;
  otherClass[4] = otherClass[4] == 2 ? 1 : 2;  // EI_CLASS: 32-bit image on a 64-bit machine, or back
  std::string otherMachine = elf;
  otherMachine[18] = static_cast<char>(0xB7);  // e_machine: AArch64
  otherMachine[19] = 0;
  fs::create_directory(dir_ / "folder.dll");

  struct Case {
    const char* name;
    std::string path;
    int code;
  } cases[] = {
      {"missing file", dir_ / "efd.dll", 126},
      {"missing folder on the way", dir_ / "nowhere/efd.dll", 126},
      {"file where a folder should be", Put("plain", "x") + "/efd.dll", 126},
      {"text file named .dll", Put("text.dll", "never loaded: this is text\n"), 193},
      {"empty file", Put("empty.dll", ""), 193},
      {"library of the other word size", Put("class.dll", otherClass), 193},
      {"library for another machine", Put("machine.dll", otherMachine), 193},
      {"an executable, not a library", "/proc/self/exe", 193},
      {"library whose dependency is missing", VELTROX_FIXTURE_NEEDS_DEP, 126},
      {"library with an unresolved symbol", VELTROX_FIXTURE_UNDEFINED, 127},
      {"a folder", dir_ / "folder.dll", EISDIR},
  };
  for (const Case& c : cases) {
    LoadedLibrary library = LoadLibraryFile(c.path);
    EXPECT_EQ(library.handle, nullptr) << c.name;
    EXPECT_EQ(library.errorCode, c.code) << c.name;
  }
}

TEST_F(LibraryLoading, UnreadableFileGivesErrno) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string path = Put("efd.dll", Bytes(VELTROX_FIXTURE_LOADABLE));
  // Mode 0 takes every permission away, so the file cannot be opened and the raw errno is
  // reported.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  EXPECT_EQ(LoadLibraryFile(path).errorCode, EACCES);
}

TEST_F(LibraryLoading, NameWithoutSlashIsAFileNotASearch) {
  // "libc.so.6" would be found in the system folders by a bare dlopen.
  std::string previous = fs::current_path().string();
  // The working folder becomes the empty temporary one and is restored before the checks. A lookup
  // through the working folder therefore finds nothing, while a search of system folders would
  // find libc.
  fs::current_path(dir_.path());
  LoadedLibrary library = LoadLibraryFile("libc.so.6");
  fs::current_path(previous);
  EXPECT_EQ(library.handle, nullptr);
  EXPECT_EQ(library.errorCode, 126);
}

#else

TEST_F(LibraryLoading, FixturesAreBuilt) {
  GTEST_FAIL() << "the fixture libraries (platform/tests/library_loading_fixtures) are not part of this build";
}

#endif

}  // namespace
}  // namespace veltrox
