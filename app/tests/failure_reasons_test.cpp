// Why a start failed: what stands on the port, and the folders the program
// could not write, each named in the line that follows the tool's own.
#include "failure_reasons.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "file_bytes.h"
#include "ports.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "text_encoding.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;

// Converts the GB18030 output of the functions under test to UTF-8, so it can be compared with the
// UTF-8 literals below.
std::string Utf8(const std::string& gb) { return Gb18030ToUtf8(gb); }

// A /proc of the test's own: the kernel's tables as given, and no process.
class FakeProc {
 public:
  // Builds a directory tree laid out like /proc. net/tcp holds only the header, net/tcp6 holds the
  // header plus the given rows, and the reserved-ports file gets a trailing newline as the kernel
  // writes it.
  explicit FakeProc(const std::string& tcp6, const std::string& reserved = "") {
    fs::create_directories(dir_ / "net");
    fs::create_directories(dir_ / "sys/net/ipv4");
    testing::WriteFileBytes(dir_ / "net/tcp", kTitles);
    testing::WriteFileBytes(dir_ / "net/tcp6", kTitles + tcp6);
    testing::WriteFileBytes(dir_ / "sys/net/ipv4/ip_local_reserved_ports", reserved + "\n");
  }
  const std::string& path() const { return dir_.path(); }

  // A listening row of net/tcp6 for `port`, made by user `uid`.
  static std::string Listener(std::uint16_t port, unsigned uid) {
    char row[256];
    // Fills the row's columns. The local port is printed as four uppercase hex digits, so 8080
    // becomes 1F90, and the uid goes in its own column. The zero addresses stand for the IPv6
    // wildcard.
    std::snprintf(row, sizeof row,
                  "   0: 00000000000000000000000000000000:%04X 00000000000000000000000000000000:0000 0A "
                  "00000000:00000000 00:00000000 00000000  %u        0 987654 1 0000000000000000 100 0 0 10 0\n",
                  port, uid);
    return row;
  }

 private:
  // The column header that both the tcp and tcp6 tables begin with, copied as a fixed string.
  static inline const std::string kTitles =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n";
  // Declared after kTitles and initialised before the constructor body runs, so the constructor
  // can already write into it.
  testing::TempDir dir_{"proc"};
};

TEST(PortFailure, WhatStandsOnThePortIsNamed) {
  // This socket stays listening on loopback until close(held) at the end, so heldPort is occupied
  // for every case.
  const int held = testing::ListenOnLoopback();
  const std::uint16_t heldPort = testing::LocalPort(held);
  const std::uint16_t freePort = testing::FreePort();
  std::string self;
  // The kernel's name for this test process. The first held-port message must name it together
  // with getpid().
  std::getline(std::ifstream("/proc/self/comm"), self);

  struct Case {
    const char* name;
    std::int32_t port;
    std::function<std::string()> proc;  // where ExaminePort looks; "" for the real /proc
    std::string expected;
  };
  // Each FakeProc lives until the end of the test.
  std::vector<std::unique_ptr<FakeProc>> fakes;
  // Each FakeProc is kept in `fakes`, so its directory outlives the call to ExaminePort that reads
  // it.
  auto fake = [&](const std::string& tcp6, const std::string& reserved = "") {
    fakes.push_back(std::make_unique<FakeProc>(tcp6, reserved));
    return fakes.back()->path();
  };
  // In the reserved case, freePort falls inside the range freePort-1 to freePort+1. In the free
  // case, "1,2-3" leaves it outside. Both fake tables have no listener, so only the reserved list
  // decides between these two messages.
  const Case cases[] = {
      {"held by a program this user can see", heldPort, [] { return std::string(); },
       "[系统] 端口 " + std::to_string(heldPort) + " 已被程序 " + self + "（进程 " + std::to_string(getpid()) +
           "）占用，请换一个端口或先关闭该程序"},
      {"held by another user's program", heldPort, [&] { return fake(FakeProc::Listener(heldPort, 4242)); },
       "[系统] 端口 " + std::to_string(heldPort) + " 已被另一个用户的程序占用（无权查看是哪个程序），请换一个端口"},
      {"held, as the box's number beyond 65535 names it", 65536 + heldPort, [] { return std::string(); },
       "[系统] 端口 " + std::to_string(heldPort) + " 已被程序 " + self},
      {"reserved for another program", freePort,
       [&] { return fake("", "1," + std::to_string(freePort - 1) + "-" + std::to_string(freePort + 1)); },
       "[系统] 端口 " + std::to_string(freePort) +
           " 是系统为其他程序保留的端口（net.ipv4.ip_local_reserved_ports），请换一个端口"},
      {"free now", freePort, [&] { return fake("", "1,2-3"); },
       "[系统] 端口 " + std::to_string(freePort) + " 现在没有被占用，请再试一次"},
      {"no port at all", 0, [] { return std::string(); }, "[系统] 端口必须是 1 到 65535 之间的数"},
      {"a multiple of 65536 is port 0", 65536, [] { return std::string(); }, "[系统] 端口必须是 1 到 65535 之间的数"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling the lambda here, inside the loop, means a fake tree is made only for the case that
    // uses it.
    const std::string proc = c.proc();
    // Keeps the low 16 bits. For example, 65536 + 8080 becomes 8080 and 65536 becomes 0, which is
    // why those cases expect the same messages as 8080 and 0.
    const auto port = static_cast<std::uint16_t>(c.port & 0xFFFF);
    // An empty path means the single-argument PortFailureLine, which examines the machine itself.
    // Any other path has ExaminePort read the fake tree and pass its facts in.
    const std::string line = Utf8(proc.empty() ? PortFailureLine(c.port) : PortFailureLine(c.port, ExaminePort(port, proc)));
    // A prefix match, because the rest of each message depends on the machine or is left out of
    // the expectation.
    EXPECT_TRUE(line.starts_with(c.expected)) << line;
  }
  // Released only after all cases, so nothing else can take the port while the test still relies
  // on it.
  close(held);
}

TEST(PortFailure, PrivilegesAndOtherRefusalsAreNamed) {
  // Root may bind any port, so these facts are as an ordinary user meets them.
  struct Case {
    const char* name;
    std::int32_t port;
    PortFacts facts;
    const char* expected;
  };
  // Facts for a bind that failed with `error`. The unprivileged start defaults to 1024 unless a
  // case lowers it.
  auto refused = [](int error, int unprivilegedStart = 1024) {
    PortFacts facts;
    facts.bindError = error;
    facts.unprivilegedStart = unprivilegedStart;
    return facts;
  };
  const Case cases[] = {
      {"below the unprivileged start", 80, refused(EACCES),
       "[系统] 端口 80 小于 1024（net.ipv4.ip_unprivileged_port_start），只有管理员可以使用，请换一个更大的端口"},
      {"below a start set lower", 80, refused(EACCES, 81),
       "[系统] 端口 80 小于 81（net.ipv4.ip_unprivileged_port_start），只有管理员可以使用，请换一个更大的端口"},
      {"bound, not listening", 9000, refused(EADDRINUSE), "[系统] 端口 9000 已被另一个程序占用，请换一个端口"},
      {"another refusal", 9000, refused(ENOBUFS), "[系统] 端口 9000 无法使用：No buffer space available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8(PortFailureLine(c.port, c.facts)), c.expected);
  }
}

// Ranges are inclusive, so 9005 is inside 9000-9010 and 9011 is not. An empty list contains no
// port.
TEST(PortInList, ReadsTheKernelsNotation) {
  EXPECT_TRUE(PortInList(8080, "8080"));
  EXPECT_TRUE(PortInList(9005, "80,9000-9010"));
  EXPECT_FALSE(PortInList(9011, "80,9000-9010"));
  EXPECT_FALSE(PortInList(80, ""));
}

TEST(FolderFailure, NamesEachFolderWhatWasRefusedAndWhereItLookedInstead) {
  testing::TempDir home("folders");
  struct Case {
    const char* name;
    std::string programDirectory;
    std::string dataHome;
    std::string expected;  // "" when the run folder can be written
  };
  // Nothing can be made in /proc, whoever runs the test.
  const Case cases[] = {
      {"its own folder", home.path(), home / "data", ""},
      {"the data folder instead", "/proc", home / "data", ""},
      {"neither", "/proc", "/proc/data",
       "[系统] 无法写入 /proc：创建文件被拒绝（"},
      {"a system folder, and no data folder", "/usr/lib/veltrox", "/proc/data",
       "[系统] 不写入 /usr/lib/veltrox：系统文件夹，属于软件包管理器；改用 /proc/data/veltrox：创建文件夹被拒绝（"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // XDG_DATA_HOME is set for this case only, and it decides the fallback folder when the
    // program's own folder cannot be written.
    testing::ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
    // The line is empty when a writable folder was found.
    const std::string line = Utf8(FolderFailureLine(ChooseRunDirectory(c.programDirectory)));
    if (c.expected.empty()) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_TRUE(line.starts_with(c.expected)) << line;
    }
  }
  // When both /proc and /proc/data fail, the line must name both the refused program folder and
  // the fallback, which is XDG_DATA_HOME with veltrox appended.
  testing::ScopedEnv dataHome("XDG_DATA_HOME", "/proc/data");
  const std::string both = Utf8(FolderFailureLine(ChooseRunDirectory("/proc")));
  EXPECT_NE(both.find("；改用 /proc/data/veltrox：创建文件夹被拒绝（"), std::string::npos) << both;
}

}  // namespace
}  // namespace veltrox
