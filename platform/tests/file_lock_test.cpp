#include "file_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "files.h"
#include "temp_dir.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;
using Mode = FileLock::Mode;
using Result = FileLock::Result;

// flock locks belong to open descriptors: two FileLocks in one process
// exclude each other as two processes would.
TEST(FileLock, SharedHoldersExcludeOnlyAnExclusiveOne) {
  testing::TempDir dir("lock");
  const std::string path = dir / "veltrox.lock";
  struct Case {
    const char* name;
    Mode first, second;
    Result expected;
  };
  const Case cases[] = {
      {"exclusive, then exclusive", Mode::Exclusive, Mode::Exclusive, Result::Busy},
      {"exclusive, then shared", Mode::Exclusive, Mode::Shared, Result::Busy},
      {"shared, then exclusive", Mode::Shared, Mode::Exclusive, Result::Busy},
      {"shared, then shared", Mode::Shared, Mode::Shared, Result::Held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileLock first(path, c.first);
    ASSERT_EQ(first.Take(), Result::Held);
    FileLock second(path, c.second);
    EXPECT_EQ(second.Take(), c.expected);
    second.Release();
    EXPECT_TRUE(fs::exists(path)) << "the file went while another held it";
    first.Release();
    EXPECT_FALSE(fs::exists(path)) << "the last holder leaves nothing behind";
    EXPECT_EQ(FileLock(path, c.second).Take(), Result::Held) << "free once its holder let go";
  }
  // An exclusive holder names itself, for a message about who holds it.
  FileLock named(path, Mode::Exclusive);
  ASSERT_EQ(named.Take(), Result::Held);
  EXPECT_EQ(named.HolderProcess(), getpid());
}

// The holder takes its path back when the file was deleted or replaced (an
// installer's rm, a copy over the folder), and keeps the old lock meanwhile.
TEST(FileLock, AHolderTakesBackADeletedOrReplacedFile) {
  testing::TempDir dir("lock");
  struct Case {
    const char* name;
    void (*lose)(const std::string&);
  };
  const Case cases[] = {
      {"deleted", [](const std::string& p) { fs::remove(p); }},
      {"replaced", [](const std::string& p) {
         std::ofstream(p + ".new") << "another file";
         fs::rename(p + ".new", p);
       }},
      {"its folder deleted", [](const std::string& p) { fs::remove_all(fs::path(p).parent_path()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string locked = dir / "sub/veltrox.lock";
    FileLock holder(locked, Mode::Exclusive, /*makeFolder=*/true);
    ASSERT_EQ(holder.Take(), Result::Held);
    c.lose(locked);
    // A start in the gap gets the new file; the holder waits for it to go.
    {
      FileLock rival(locked, Mode::Exclusive, true);
      ASSERT_EQ(rival.Take(), Result::Held);
      EXPECT_FALSE(holder.Renew());
      EXPECT_TRUE(holder.Held());
    }
    ASSERT_TRUE(holder.Renew());
    EXPECT_EQ(FileLock(locked, Mode::Exclusive).Take(), Result::Busy) << "the path is the holder's again";
    c.lose(locked);
    ASSERT_TRUE(holder.Renew()) << "taken back at once when nobody is in the gap";
    EXPECT_EQ(FileLock(locked, Mode::Shared).Take(), Result::Busy);
  }
}

TEST(FileLock, ALinkInItsPlaceIsNotFollowed) {
  testing::TempDir dir("lock");
  const std::string target = dir / "someone-elses.txt";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, dir / "veltrox.lock");
  FileLock lock(dir / "veltrox.lock", Mode::Exclusive);
  EXPECT_EQ(lock.Take(), Result::Failed);
  lock.Release();
  EXPECT_EQ(ReadWholeFile(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir / "veltrox.lock"));
}

}  // namespace
}  // namespace veltrox
