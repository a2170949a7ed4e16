// The program as a desktop installs and starts it: the per-user install with
// its launcher, desktop entry and icon, and its uninstall; the Debian package
// unpacked into a folder that cannot be written; a Wayland desktop.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ports.h"
#include "temp_dir.h"
#include "tool_run.h"
#include "x_display.h"
#include "file_bytes.h"

namespace veltrox {
namespace {

using veltrox::testing::ReadFileBytes;

namespace fs = std::filesystem;
using testing::ToolFolder;
using testing::ToolWindow;

const char* const kSupportFiles[] = {"FiddlerCore4.dll", "efd.dll",      "BCMakeCert.dll", "CertMaker.dll",
                                     "ssleay32.dll",     "libeay32.dll", "makecert.exe"};

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error
};

Outcome Shell(const std::string& command) {
  Outcome outcome;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
  const int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }


// Every file and folder under `root`, as paths relative to it.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> entries;
  if (!fs::exists(root)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) entries.push_back(fs::relative(entry.path(), root));
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The Debian package built by cpack, in a scratch folder; empty when it could not be built.
fs::path BuildPackage(const testing::TempDir& work, std::string& output) {
  const Outcome packed = Shell("cpack -G DEB --config " + Quoted(fs::path(VELTROX_BUILD_DIR) / "CPackConfig.cmake") +
                               " -B " + Quoted(work / "out"));
  output = packed.output;
  if (packed.status != 0) return {};
  for (const auto& file : fs::directory_iterator(work / "out")) {
    if (file.path().extension() == ".deb") return file.path();
  }
  return {};
}

class InstalledTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.Ok()) << "Xvfb is installed by scripts/setup.sh --tests"; }

  testing::XDisplay display_;
  ToolFolder tool_{VELTROX_PROGRAM, "installed"};
};

TEST_F(InstalledTest, PerUserInstallStartsFromItsLauncherAndUninstallsToNothing) {
  const fs::path local = tool_.Home() / ".local";
  const std::string env = "HOME=" + Quoted(tool_.Home()) + " VELTROX_BUILD_DIR=" + Quoted(VELTROX_BUILD_DIR) + " ";
  const Outcome installed = Shell(env + Quoted(fs::path(VELTROX_SOURCE_DIR) / "scripts/install.sh"));
  ASSERT_EQ(installed.status, 0) << installed.output;

  const fs::path program = local / "lib/veltrox/veltrox";
  const fs::path entry = local / "share/applications/veltrox.desktop";
  ASSERT_TRUE(fs::exists(program));
  EXPECT_EQ(fs::canonical(local / "bin/veltrox"), fs::canonical(program)) << "the launcher starts the program";
  EXPECT_TRUE(fs::exists(local / "share/icons/hicolor/scalable/apps/veltrox.svg"));
  for (const char* size : {"16x16", "32x32", "48x48", "128x128", "256x256"}) {
    EXPECT_TRUE(fs::exists(local / "share/icons/hicolor" / size / "apps/veltrox.png")) << size;
  }
  EXPECT_TRUE(fs::exists(local / "share/man/man1/veltrox.1.gz")) << "the manual page, for man veltrox";
  const Outcome valid = Shell("desktop-file-validate " + Quoted(entry));
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_EQ(valid.output, "");
  const std::string entryText = ReadFileBytes(entry);
  EXPECT_NE(entryText.find("Exec=\"" + program.string() + "\"\n"), std::string::npos) << entryText;
  EXPECT_NE(entryText.find("Icon=veltrox\n"), std::string::npos) << entryText;

  tool_.Start({"DISPLAY=" + display_.Name()}, (local / "bin/veltrox").string());
  const std::string window = display_.WaitForWindow("Veltrox工具");
  ASSERT_FALSE(window.empty()) << ReadFileBytes(tool_.Dir() / "stderr.txt");
  for (const char* name : kSupportFiles) EXPECT_TRUE(fs::exists(local / "lib/veltrox" / name)) << name;
  EXPECT_FALSE(fs::exists(tool_.DataFolder() / "veltrox")) << "its own folder can be written";
  {
    // A rule, and a start: the root is made, saved and trusted in the HOME's database.
    ToolWindow tool(display_, window);
    ASSERT_TRUE(tool.Ok());
    tool.Fill(testing::kSpecifiedBox, "http://localhost:5173/api");
    tool.Fill(testing::kTargetBox, "https://api.example.com/v1");
    tool.Click(testing::kAddButton);
    ASSERT_NE(tool.LogWith("添加成功!").find("添加成功!"), std::string::npos);
    const std::string port = std::to_string(testing::FreePort());
    tool.Fill(testing::kPortBox, port);
    tool.Click(testing::kStartButton);
    ASSERT_NE(tool.LogWith("启动成功!").find("端口：" + port + "启动成功!"), std::string::npos);
  }
  const fs::path database = tool_.Home() / ".pki/nssdb";
  const auto listing = [&] { return Shell("certutil -L -d sql:" + Quoted(database)).output; };
  ASSERT_NE(listing().find("DO_NOT_TRUST_FiddlerRoot"), std::string::npos) << listing();
  ASSERT_TRUE(fs::exists(tool_.DataFolder() / "kv/ssl.key"));

  // The uninstall in the program's own environment (its data and config folders).
  std::string programEnv = "env";
  for (const std::string& assignment : tool_.Environment()) programEnv += " " + Quoted(assignment);
  const std::string script = Quoted(fs::path(VELTROX_SOURCE_DIR) / "scripts/install.sh");
  const std::string uninstall = programEnv + " " + env + script + " --uninstall";
  // While it runs, a new install, the uninstall and the uninstall that keeps
  // the root all refuse and change nothing: the lock it holds stays its own.
  const std::string lock = ReadFileBytes(local / "lib/veltrox/veltrox.lock");
  ASSERT_FALSE(lock.empty());
  for (const std::string& command : {env + script, uninstall, uninstall + " --keep-root"}) {
    SCOPED_TRACE(command);
    const Outcome refused = Shell(command);
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("close its window"), std::string::npos) << refused.output;
    EXPECT_TRUE(fs::exists(program));
    EXPECT_EQ(ReadFileBytes(local / "lib/veltrox/veltrox.lock"), lock);
    EXPECT_NE(listing().find("DO_NOT_TRUST_FiddlerRoot"), std::string::npos);
  }
  tool_.StopAll();

  const Outcome removed = Shell(uninstall);
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_NE(removed.output.find("removed the root certificate from " + database.string()), std::string::npos)
      << removed.output;
  EXPECT_EQ(listing().find("DO_NOT_TRUST_FiddlerRoot"), std::string::npos) << listing();
  EXPECT_FALSE(fs::exists(tool_.DataFolder() / "kv")) << "the key that could sign for any site";
  EXPECT_FALSE(fs::exists(tool_.DataFolder() / "fiddler"));
  EXPECT_NE(removed.output.find("kept your rules in " + (local / "lib/veltrox/p.ini").string()), std::string::npos)
      << removed.output;
  EXPECT_EQ(Tree(local), (std::vector<std::string>{"lib", "lib/veltrox", "lib/veltrox/p.ini"})) << "left behind";
}

// Two installs for one user (another folder, the same HOME): while a copy of
// one runs, even with its service stopped, the other's --remove-root takes
// nothing of the user's away: not the root in the browsers' database, not its
// key.
TEST_F(InstalledTest, RemoveRootFromASecondInstallRefusesWhileACopyOfTheFirstRuns) {
  ToolFolder second{VELTROX_PROGRAM, "second-install"};
  tool_.Start({"DISPLAY=" + display_.Name()});
  {
    ToolWindow tool(display_, display_.WaitForWindow("Veltrox工具"));
    ASSERT_TRUE(tool.Ok()) << ReadFileBytes(tool_.Dir() / "stderr.txt");
    const std::string port = std::to_string(testing::FreePort());
    tool.Fill(testing::kPortBox, port);
    tool.Click(testing::kStartButton);
    ASSERT_NE(tool.LogWith("启动成功!").find("端口：" + port + "启动成功!"), std::string::npos);
    tool.Click(testing::kStopButton);
    ASSERT_NE(tool.LogWith("结束成功!").find("结束成功!"), std::string::npos);
  }
  const fs::path database = tool_.Home() / ".pki/nssdb";
  const auto listing = [&] { return Shell("certutil -L -d sql:" + Quoted(database)).output; };
  ASSERT_NE(listing().find("DO_NOT_TRUST_FiddlerRoot"), std::string::npos);
  const std::string key = ReadFileBytes(tool_.DataFolder() / "kv/ssl.key");
  ASSERT_FALSE(key.empty());

  // The second install's program, with the first one's user.
  std::string removeRoot = "env";
  for (const std::string& assignment : tool_.Environment()) removeRoot += " " + Quoted(assignment);
  removeRoot += " " + Quoted(second.Dir() / "veltrox") + " --remove-root";
  const Outcome refused = Shell(removeRoot);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("close its window"), std::string::npos) << refused.output;
  EXPECT_EQ(ReadFileBytes(tool_.DataFolder() / "kv/ssl.key"), key);
  EXPECT_NE(listing().find("DO_NOT_TRUST_FiddlerRoot"), std::string::npos);

  tool_.StopAll();
  const Outcome removed = Shell(removeRoot);
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(fs::exists(tool_.DataFolder() / "kv"));
  EXPECT_EQ(listing().find("DO_NOT_TRUST_FiddlerRoot"), std::string::npos);
}

// Runs in the program's process before it starts: the unpacked package's
// folder becomes read-only for it, for root as well (a read-only bind mount in
// a mount namespace of its own).
bool MakeReadOnly(const std::string& folder) {
  if (geteuid() != 0) return true;  // the test made it unwritable by its permission bits
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
         mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

TEST_F(InstalledTest, DebianPackageRunsFromAFolderItCannotWriteAndKeepsItsRules) {
  testing::TempDir work("deb");
  std::string packing;
  const fs::path deb = BuildPackage(work, packing);
  ASSERT_FALSE(deb.empty()) << packing;
  const std::string depends = Shell("dpkg-deb -f " + Quoted(deb) + " Depends").output;
  for (const char* package : {"libqt6widgets6", "libqt6network6", "qt6-wayland", "libcurl4", "libssl3", "libnss3-tools",
                              "gsettings-desktop-schemas", "libpacparser1"}) {
    EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
  }
  const fs::path root = work / "root";
  ASSERT_EQ(Shell("dpkg-deb -x " + Quoted(deb) + " " + Quoted(root)).status, 0);
  EXPECT_TRUE(fs::exists(root / "usr/share/man/man1/veltrox.1.gz")) << "the manual page";
  const Outcome version = Shell("env -u DISPLAY -u WAYLAND_DISPLAY " + Quoted(VELTROX_PROGRAM) + " --version");
  EXPECT_EQ(version.output, "veltrox " + Shell("dpkg-deb -f " + Quoted(deb) + " Version").output)
      << "--version names the package's version";
  const Outcome valid = Shell("desktop-file-validate " + Quoted(root / "usr/share/applications/veltrox.desktop"));
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_NE(ReadFileBytes(root / "usr/share/applications/veltrox.desktop").find("Exec=\"/usr/lib/veltrox/veltrox\"\n"),
            std::string::npos);
  if (geteuid() != 0) fs::permissions(root / "usr/lib/veltrox", fs::perms::owner_write, fs::perm_options::remove);

  const fs::path runDirectory = tool_.DataFolder() / "veltrox";
  const std::string launcher = (root / "usr/bin/veltrox").string();
  const auto start = [&] {
    tool_.Start({"DISPLAY=" + display_.Name()}, launcher, [&] { return MakeReadOnly(root.string()); });
    const std::string window = display_.WaitForWindow("Veltrox工具");
    EXPECT_FALSE(window.empty()) << ReadFileBytes(tool_.Dir() / "stderr.txt");
    return window;
  };
  {
    ToolWindow tool(display_, start());
    ASSERT_TRUE(tool.Ok());
    for (const char* name : kSupportFiles) EXPECT_TRUE(fs::exists(runDirectory / name)) << name;
    tool.Fill(testing::kSpecifiedBox, "http://localhost:5173/api/user");
    tool.Fill(testing::kTargetBox, "https://api.example.com/v1/user");
    tool.Click(testing::kAddButton);
    EXPECT_NE(tool.LogWith("添加成功!").find("添加成功!"), std::string::npos);
    EXPECT_NE(ReadFileBytes(runDirectory / "p.ini").find("http://localhost:5173/api/user----https://api.example.com/v1/user|"),
              std::string::npos);
    tool_.StopAll();
  }
  EXPECT_EQ(Tree(root / "usr/lib/veltrox"), std::vector<std::string>{"veltrox"}) << "nothing written beside the program";
  {
    // The same rule again is refused: the table came back from p.ini.
    ToolWindow tool(display_, start());
    ASSERT_TRUE(tool.Ok());
    tool.Fill(testing::kSpecifiedBox, "http://localhost:5173/api/user");
    tool.Fill(testing::kTargetBox, "https://api.example.com/v1/other");
    tool.Click(testing::kAddButton);
    EXPECT_NE(tool.LogWith("已存在数据").find("添加失败! 已存在数据"), std::string::npos);
    tool_.StopAll();
  }
  if (geteuid() != 0) fs::permissions(root / "usr/lib/veltrox", fs::perms::owner_write, fs::perm_options::add);
}

TEST(DebianPackageTest, PassesLintianAndAppStreamAndStatesItsSize) {
  testing::TempDir work("lintian");
  std::string packing;
  const fs::path deb = BuildPackage(work, packing);
  ASSERT_FALSE(deb.empty()) << packing;

  // Every tag lintian gives is an info line at most ("I:"; the README says why each stays).
  const Outcome lintian = Shell("lintian --tag-display-limit 0 " + Quoted(deb));
  std::istringstream lines(lintian.output);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ")) << line;
  }
  EXPECT_EQ(lintian.status, 0) << lintian.output;

  const fs::path root = work / "root";
  ASSERT_EQ(Shell("dpkg-deb -x " + Quoted(deb) + " " + Quoted(root)).status, 0);
  const Outcome appstream =
      Shell("appstreamcli validate --no-net " + Quoted(root / "usr/share/metainfo/io.github.veltrox.veltrox.metainfo.xml"));
  EXPECT_EQ(appstream.status, 0) << appstream.output;
  for (const char* document : {"copyright", "changelog.gz", "README.Debian"}) {
    EXPECT_TRUE(fs::exists(root / "usr/share/doc/veltrox" / document)) << document;
  }
  EXPECT_NE(ReadFileBytes(root / "usr/share/doc/veltrox/README.Debian").find("veltrox --remove-root"), std::string::npos);
  const Outcome prerm = Shell("dpkg-deb -I " + Quoted(deb) + " prerm");
  EXPECT_NE(prerm.output.find("veltrox --remove-root"), std::string::npos) << prerm.output;

  // Installed-Size as dpkg counts it: each file's size in KiB rounded up, and a KiB per folder.
  std::uintmax_t kib = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    kib += entry.is_regular_file() && !entry.is_symlink() ? (entry.file_size() + 1023) / 1024 : 1;
  }
  const std::string stated = Shell("dpkg-deb -f " + Quoted(deb) + " Installed-Size").output;
  EXPECT_NEAR(std::stod(stated), static_cast<double>(kib), static_cast<double>(kib) / 50) << stated;
}

TEST_F(InstalledTest, AFolderThatCannotBeWrittenIsNamedWithWhatWasRefused) {
  // Neither the program's folder nor the data folder inside it can be
  // written, and no efd.dll was ever written there.
  const fs::path data = tool_.DataFolder();
  fs::create_directories(data);
  testing::WriteFileBytes(tool_.Dir() / "stderr.txt", "");  // opened before the folder is closed
  if (geteuid() != 0) {
    fs::permissions(tool_.Dir(), fs::perms::owner_write, fs::perm_options::remove);
    fs::permissions(data, fs::perms::owner_write, fs::perm_options::remove);
  }
  const std::string folder = tool_.Dir().string();
  tool_.Start({"DISPLAY=" + display_.Name()}, {}, [&] { return MakeReadOnly(folder); });
  EXPECT_FALSE(display_.WaitForWindow("注意").empty()) << "no message box";
  const std::string refusal = geteuid() == 0 ? "只读文件系统" : "没有权限";
  const std::string text = ReadFileBytes(tool_.Dir() / "stderr.txt");
  EXPECT_NE(text.find("无法加载efd.dll，错误值：126\n[系统] 无法写入 " + folder + "：创建文件被拒绝（" + refusal +
                      "）；改用 " + (data / "veltrox").string() + "：创建文件夹被拒绝（" + refusal + "）\n"),
            std::string::npos)
      << text;
  tool_.StopAll();
  if (geteuid() != 0) {
    fs::permissions(tool_.Dir(), fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(data, fs::perms::owner_write, fs::perm_options::add);
  }
}

TEST_F(InstalledTest, ThePackagedProgramNeverWritesBesideItselfEvenAsRoot) {
  // Root may write anywhere: only the program's own rule keeps it out of /usr/.
  if (geteuid() != 0) GTEST_SKIP() << "only root could write there";
  testing::TempDir work("usr");
  std::string packing;
  const fs::path deb = BuildPackage(work, packing);
  ASSERT_FALSE(deb.empty()) << packing;
  const fs::path root = work / "root";
  ASSERT_EQ(Shell("dpkg-deb -x " + Quoted(deb) + " " + Quoted(root)).status, 0);
  // The program seen at a path below /usr/, in a mount namespace of its own,
  // over a folder that is there on every Debian machine.
  const std::string place = "/usr/local/share";
  const fs::path installed = root / "usr/lib/veltrox";
  tool_.Start({"DISPLAY=" + display_.Name()}, place + "/veltrox", [&] {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(installed.c_str(), place.c_str(), nullptr, MS_BIND, nullptr) == 0;
  });
  EXPECT_FALSE(display_.WaitForWindow("Veltrox工具").empty()) << ReadFileBytes(tool_.Dir() / "stderr.txt");
  for (const char* name : kSupportFiles) EXPECT_TRUE(fs::exists(tool_.DataFolder() / "veltrox" / name)) << name;
  tool_.StopAll();
  EXPECT_EQ(Tree(installed), std::vector<std::string>{"veltrox"}) << "nothing written beside the program";
}

// A headless Wayland compositor of the test's own.
class Weston {
 public:
  Weston() {
    if (runtime_.path().empty()) return;
    chmod(runtime_.path().c_str(), 0700);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      freopen("/dev/null", "w", stdout);
      freopen((runtime_ / "weston.log").c_str(), "w", stderr);
      execlp("weston", "weston", "--backend=headless-backend.so", "--socket=wayland-veltrox", "--idle-time=0",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // The bound only says when to give up.
    for (int i = 0; i < 600 && !fs::exists(runtime_ / "wayland-veltrox"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Weston() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Ok() const { return pid_ > 0 && fs::exists(runtime_ / "wayland-veltrox"); }
  const std::string& RuntimeDir() const { return runtime_.path(); }

 private:
  testing::TempDir runtime_{"wayland"};
  pid_t pid_ = -1;
};

TEST(WaylandTest, TheWindowOpensNativelyUnderAWaylandCompositor) {
  Weston weston;
  ASSERT_TRUE(weston.Ok()) << "weston is installed by scripts/setup.sh --tests";
  ToolFolder tool(VELTROX_PROGRAM, "wayland");
  // As a Wayland session sets it up: no X display at all. The client's
  // protocol trace shows what the program asked of the compositor.
  const pid_t pid = tool.Start({"WAYLAND_DISPLAY=wayland-veltrox", "XDG_RUNTIME_DIR=" + weston.RuntimeDir(),
                                "XDG_SESSION_TYPE=wayland", "WAYLAND_DEBUG=client"});
  std::string trace;
  const auto shown = [&] {
    trace = ReadFileBytes(tool.Dir() / "stderr.txt");
    return trace.find("xdg_toplevel@") != std::string::npos && trace.find("set_title(\"Veltrox工具\")") != std::string::npos &&
           trace.find(".attach(wl_buffer@") != std::string::npos;
  };
  for (int i = 0; i < 600 && !shown() && ToolFolder::Running(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(shown()) << trace.substr(0, 4000);
  EXPECT_NE(trace.find("set_app_id(\"veltrox\")"), std::string::npos) << "the desktop entry names its icon";
  EXPECT_TRUE(ToolFolder::Running(pid));
}

}  // namespace
}  // namespace veltrox
