// --remove-root in a scratch data folder: it deletes what the tool made and
// nothing else, never through a link, and not while any copy runs for the user.
#include "remove_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "file_bytes.h"
#include "file_lock.h"
#include "files.h"
#include "scoped_env.h"
#include "single_instance.h"
#include "temp_dir.h"
#include "test_issuer.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

bool Mentions(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class RemoveRootTest : public ::testing::Test {
 protected:
  RemoveRootTest() {
    fs::create_directories(data_);
    fs::create_directories(run_);
    const testing::TestIssuer root = testing::NewTestIssuer("DO_NOT_TRUST_FiddlerRoot");
    rootCert_ = bc::CertToPem(root.cert.get());
    rootKey_ = bc::KeyToPem(root.key.get());
    const testing::TestIssuer other = testing::NewTestIssuer("my dev CA");
    otherCert_ = bc::CertToPem(other.cert.get());
    otherKey_ = bc::KeyToPem(other.key.get());
  }

  // What the tool leaves in a folder: its root, records and support files.
  void MakeToolFiles(const fs::path& kv, const fs::path& fiddler, const fs::path& run) const {
    fs::create_directories(kv);
    WriteFileBytes(kv / "ssl.cert", rootCert_);
    WriteFileBytes(kv / "ssl.key", rootKey_);
    fs::create_directories(fiddler);
    WriteFileBytes(fiddler / "trust-added.txt", "");
    fs::create_directories(run);
    WriteFileBytes(run / "efd.dll", kCarriedBytes);
    WriteFileBytes(run / "p.ini", "[user]\r\ndata=\r\n");
  }

  RootRemoval Remove() const { return RemoveWhatTheToolAdded(run_.string(), carried_, TrustStoreLocations{}); }

  static constexpr const char* kCarriedBytes = "the engine of this version";
  testing::TempDir dir_{"remove-root"};
  fs::path data_ = fs::path(dir_.path()) / "data";
  fs::path run_ = fs::path(dir_.path()) / "install";
  testing::ScopedEnv dataHome_{"XDG_DATA_HOME", data_.string()};
  const EmbeddedFile carried_[1] = {
      {"efd.dll", reinterpret_cast<const unsigned char*>(kCarriedBytes), std::string_view(kCarriedBytes).size()}};
  std::string rootCert_, rootKey_, otherCert_, otherKey_;
};

TEST_F(RemoveRootTest, DeletesWhatTheToolMadeInItsOwnFolders) {
  MakeToolFiles(data_ / "kv", data_ / "fiddler", data_ / "veltrox");
  const RootRemoval report = Remove();
  EXPECT_TRUE(report.failed.empty()) << report.failed.front();
  for (const char* gone : {"kv", "fiddler", "veltrox/efd.dll"}) EXPECT_FALSE(fs::exists(data_ / gone)) << gone;
  EXPECT_EQ(ReadFileBytes(data_ / "veltrox/p.ini"), "[user]\r\ndata=\r\n");
  EXPECT_TRUE(Mentions(report.kept, (data_ / "veltrox/p.ini").string() + " (your rules)"));
}

// Folders linked elsewhere (dotfiles, a shared drive) and files that are
// another program's stay, each named in what was kept.
TEST_F(RemoveRootTest, NothingIsDeletedThroughALinkNorWhatIsNotTheTools) {
  const fs::path elsewhere = fs::path(dir_.path()) / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<fs::path> staying;  // files that must stay, as they were
    std::string kept;               // what the report names as kept
  };
  const Case cases[] = {
      {"kv/ a link to a folder of the user's",
       [&] {
         MakeToolFiles(elsewhere / "keys", data_ / "fiddler", data_ / "veltrox");
         fs::create_directory_symlink(elsewhere / "keys", data_ / "kv");
       },
       {elsewhere / "keys/ssl.cert", elsewhere / "keys/ssl.key"},
       (data_ / "kv").string() + " (a link"},
      {"fiddler/ a link",
       [&] {
         MakeToolFiles(data_ / "kv", elsewhere / "records", data_ / "veltrox");
         fs::create_directory_symlink(elsewhere / "records", data_ / "fiddler");
       },
       {elsewhere / "records/trust-added.txt"},
       (data_ / "fiddler").string() + " (a link"},
      {"the data run folder a link",
       [&] {
         MakeToolFiles(data_ / "kv", data_ / "fiddler", elsewhere / "run");
         fs::create_directory_symlink(elsewhere / "run", data_ / "veltrox");
       },
       {elsewhere / "run/efd.dll", elsewhere / "run/p.ini"},
       (data_ / "veltrox").string() + " (a link"},
      {"another program's certificate and key in kv/",
       [&] {
         MakeToolFiles(data_ / "kv", data_ / "fiddler", data_ / "veltrox");
         WriteFileBytes(data_ / "kv/ssl.cert", otherCert_);
         WriteFileBytes(data_ / "kv/ssl.key", otherKey_);
       },
       {data_ / "kv/ssl.cert", data_ / "kv/ssl.key"},
       (data_ / "kv/ssl.cert").string() + " (not Veltrox's root)"},
      {"a key that is not the root's",
       [&] {
         MakeToolFiles(data_ / "kv", data_ / "fiddler", data_ / "veltrox");
         WriteFileBytes(data_ / "kv/ssl.key", otherKey_);
       },
       {data_ / "kv/ssl.key"},
       (data_ / "kv/ssl.key").string() + " (not the key of Veltrox's root)"},
      {"ssl.key a link to another key",
       [&] {
         MakeToolFiles(data_ / "kv", data_ / "fiddler", data_ / "veltrox");
         fs::create_directories(elsewhere);
         WriteFileBytes(elsewhere / "server.key", rootKey_);
         fs::remove(data_ / "kv/ssl.key");
         fs::create_symlink(elsewhere / "server.key", data_ / "kv/ssl.key");
       },
       {elsewhere / "server.key"},
       (data_ / "kv/ssl.key").string() + " (not the key of Veltrox's root)"},
      {"a support file another version wrote",
       [&] {
         MakeToolFiles(data_ / "kv", data_ / "fiddler", data_ / "veltrox");
         WriteFileBytes(data_ / "veltrox/efd.dll", "an older engine");
       },
       {data_ / "veltrox/efd.dll"},
       (data_ / "veltrox/efd.dll").string() + " (not what this version of Veltrox writes)"},
      {"a file of someone else's in fiddler/",
       [&] {
         MakeToolFiles(data_ / "kv", data_ / "fiddler", data_ / "veltrox");
         WriteFileBytes(data_ / "fiddler/notes.txt", "mine");
       },
       {data_ / "fiddler/notes.txt"},
       (data_ / "fiddler").string() + " (it holds files Veltrox did not make)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(elsewhere);
    fs::create_directories(data_);
    c.arrange();
    std::vector<std::string> before;
    for (const fs::path& file : c.staying) before.push_back(ReadFileBytes(file));
    const RootRemoval report = Remove();
    for (std::size_t i = 0; i < c.staying.size(); ++i) {
      EXPECT_TRUE(fs::exists(c.staying[i])) << c.staying[i];
      EXPECT_EQ(ReadFileBytes(c.staying[i]), before[i]) << c.staying[i];
    }
    EXPECT_TRUE(Mentions(report.kept, c.kept)) << "kept: " << (report.kept.empty() ? "" : report.kept.front());
  }
}

// A copy from another folder (another install, the same user) holds the
// user's lock: nothing of the user's goes while it runs.
TEST_F(RemoveRootTest, RefusesWhileACopyRunsFromAnotherFolder) {
  MakeToolFiles(data_ / "kv", data_ / "fiddler", data_ / "veltrox");
  {
    FileLock otherCopy(UserLockPath(), FileLock::Mode::Shared);
    ASSERT_EQ(otherCopy.Take(), FileLock::Result::Held);
    const RootRemoval refused = Remove();
    EXPECT_TRUE(Mentions(refused.failed, "close its window")) << (refused.failed.empty() ? "" : refused.failed.front());
    EXPECT_TRUE(refused.removed.empty());
    EXPECT_EQ(ReadFileBytes(data_ / "kv/ssl.key"), rootKey_);
    EXPECT_TRUE(fs::exists(data_ / "fiddler/trust-added.txt"));
  }
  const RootRemoval report = Remove();
  EXPECT_TRUE(report.failed.empty());
  EXPECT_FALSE(fs::exists(data_ / "kv"));
}

}  // namespace
}  // namespace veltrox
