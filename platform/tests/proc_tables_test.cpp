#include "proc_tables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "ports.h"
#include "temp_dir.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTitles =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A /proc of the test's own, laid out as the kernel lays out its own.
class FakeProc {
 public:
  FakeProc() { fs::create_directories(dir_ / "net"); }
  const std::string& path() const { return dir_.path(); }

  void Table(const std::string& name, const std::string& rows) const {
    testing::WriteFileBytes(dir_ / ("net/" + name), kTitles + rows);
  }
  // A process with descriptors whose links point at `targets` (by number).
  void Process(pid_t pid, const std::vector<std::pair<int, std::string>>& targets, const std::string& comm = "") const {
    const fs::path folder = dir_ / std::to_string(pid);
    fs::create_directories(folder / "fd");
    for (const auto& [fd, target] : targets) fs::create_symlink(target, folder / "fd" / std::to_string(fd));
    if (!comm.empty()) testing::WriteFileBytes(folder / "comm", comm + "\n");
  }
  void File(const std::string& name, const std::string& bytes) const {
    fs::create_directories((fs::path(dir_.path()) / name).parent_path());
    testing::WriteFileBytes(dir_ / name, bytes);
  }

 private:
  testing::TempDir dir_{"proc"};
};

TEST(TcpTables, RowsOfBothTablesAreReadAndBrokenOnesLeftOut) {
  FakeProc proc;
  proc.Table("tcp",
             "   0: 0100007F:1E6C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4101 1 0\n"
             "   1: 0100007F:A0F2 0100007F:1E6C 01 00000000:00000000 00:00000000 00000000     0        0 4102 1 0\n"
             // Cut short (a row being written when the table was read), and a port that is no number.
             "   2: 0100007F:1E6D 00000000:0000 0A 00000000:00000000 00:00000000\n"
             "   3: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4103 1 0\n");
  proc.Table("tcp6",
             "   0: 00000000000000000000000000000000:FFFF 00000000000000000000000000000000:0000 0A "
             "00000000:00000000 00:00000000 00000000    33        0 6201 1 0\n");
  const std::vector<TcpTableRow> rows = ReadTcpTables(proc.path());
  ASSERT_EQ(rows.size(), 3u);
  struct Expected {
    const char* name;
    std::uint16_t localPort, remotePort;
    unsigned state;
    uid_t uid;
    unsigned long inode;
  } const expected[] = {
      {"an IPv4 listener", 7788, 0, kTcpListen, 1000, 4101},
      {"an IPv4 connection", 0xA0F2, 7788, kTcpEstablished, 0, 4102},
      {"an IPv6 listener on the highest port, after IPv4", 65535, 0, kTcpListen, 33, 6201},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(rows[i].localPort, expected[i].localPort);
    EXPECT_EQ(rows[i].remotePort, expected[i].remotePort);
    EXPECT_EQ(rows[i].state, expected[i].state);
    EXPECT_EQ(rows[i].uid, expected[i].uid);
    EXPECT_EQ(rows[i].inode, expected[i].inode);
  }
}

TEST(TcpTables, MissingTablesGiveNoRows) {
  FakeProc proc;
  EXPECT_TRUE(ReadTcpTables(proc.path()).empty());
  EXPECT_TRUE(ReadTcpTables(proc.path() + "/nowhere").empty());
}

TEST(ProcessTables, DescriptorsAreWalkedHighestFirstAndOnlySocketsHaveInodes) {
  FakeProc proc;
  proc.Process(42, {{0, "/dev/null"}, {3, "socket:[4101]"}, {12, "pipe:[77]"}, {7, "socket:[99]"}, {9, "socket:[]"},
                    {10, "socket:[12x]"}},
               "node");
  proc.Process(1234, {}, "");
  // Not processes: /proc's own entries.
  proc.File("self/comm", "self\n");
  proc.File("net/tcp", kTitles);
  proc.File("0042x/comm", "x\n");

  std::vector<pid_t> pids = ProcessIds(proc.path());
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<pid_t>{42, 1234}));

  EXPECT_EQ(DescriptorNumbers(42, proc.path()), (std::vector<int>{12, 10, 9, 7, 3, 0}));
  EXPECT_TRUE(DescriptorNumbers(1234, proc.path()).empty());
  EXPECT_TRUE(DescriptorNumbers(5, proc.path()).empty()) << "a process that is gone";

  struct Case {
    const char* name;
    int fd;
    std::optional<unsigned long> inode;
  } const cases[] = {
      {"a socket", 3, 4101},
      {"another socket", 7, 99},
      {"a file", 0, std::nullopt},
      {"a pipe", 12, std::nullopt},
      {"a socket without a number", 9, std::nullopt},
      {"a socket with a broken number", 10, std::nullopt},
      {"a descriptor closed meanwhile", 4, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SocketInodeOf(42, c.fd, proc.path()), c.inode) << c.name;

  EXPECT_EQ(ProcessName(42, proc.path()), "node");
  EXPECT_EQ(ProcessName(5, proc.path()), "");
  EXPECT_EQ(ProcessOwner(42, proc.path()), getuid());
  EXPECT_EQ(ProcessOwner(5, proc.path()), std::nullopt);
}

TEST(ProcessTables, ArgumentsAreTheCommandLineSplitAtItsZeros) {
  FakeProc proc;
  proc.File("42/cmdline", std::string("/opt/veltrox\0--headless\0\0--port\0007788\0", 37));
  EXPECT_EQ(ProcessArguments(42, proc.path()),
            (std::vector<std::string>{"/opt/veltrox", "--headless", "", "--port", "7788"}));
  proc.File("43/cmdline", "");  // a kernel thread
  EXPECT_TRUE(ProcessArguments(43, proc.path()).empty());
  EXPECT_TRUE(ProcessArguments(5, proc.path()).empty()) << "a process that is gone";
}

TEST(ProcessTables, StartTimeIsTheTwentySecondFieldOfARunningProcess) {
  FakeProc proc;
  const std::string after = " 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
  struct Case {
    const char* name;
    std::string stat;
    std::string start;
  } const cases[] = {
      {"running", "42 (node) S" + after, "987654"},
      {"a name with blanks and parentheses", "42 (a (b) c) R" + after, "987654"},
      {"a zombie", "42 (node) Z" + after, ""},
      {"a dead one", "42 (node) X" + after, ""},
      {"too few fields", "42 (node) S 1 1", ""},
      // Cut right after the name: nothing to read, and nothing to throw either.
      {"cut after the name", "42 (node)", ""},
      {"no name", "42 node S" + after, ""},
  };
  for (const Case& c : cases) {
    proc.File("42/stat", c.stat);
    EXPECT_EQ(ProcessStartTime(42, proc.path()), c.start) << c.name;
  }
  EXPECT_EQ(ProcessStartTime(5, proc.path()), "") << "a process that is gone";
}

// The kernel's own tables: a socket this process listens on is found in the
// table and among this process's descriptors, as the port check and the
// client lookup find theirs.
TEST(ProcessTables, ThisProcesssListenerIsFoundInTheKernelsTables) {
  const int listener = testing::ListenOnLoopback();
  const std::uint16_t port = testing::LocalPort(listener);
  std::optional<unsigned long> inode;
  for (const TcpTableRow& row : ReadTcpTables()) {
    if (row.localPort == port && row.state == kTcpListen) inode = row.inode;
  }
  ASSERT_TRUE(inode) << "port " << port << " is not in net/tcp";
  EXPECT_EQ(SocketInodeOf(getpid(), listener), inode);
  const std::vector<int> fds = DescriptorNumbers(getpid());
  EXPECT_NE(std::find(fds.begin(), fds.end(), listener), fds.end());
  const std::vector<pid_t> pids = ProcessIds();
  EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
  EXPECT_NE(ProcessStartTime(getpid()), "");
  close(listener);
}

}  // namespace
}  // namespace veltrox
