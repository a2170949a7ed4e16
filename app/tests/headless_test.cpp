// The built program run without a window and without a display (--headless),
// as a CI job runs it: the README's recipe end to end with Debian's Chromium,
// the desktop it changes and puts back, and the starts it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chromium.h"
#include "file_bytes.h"
#include "ports.h"
#include "run_within.h"
#include "test_support.h"
#include "tool_run.h"
#include "x_display.h"

namespace veltrox::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One run of the folder's program with `arguments`, with no display, no
// session bus and no localhost TLS endpoint (tests run side by side); its
// standard output and error are read as they come.
class HeadlessRun {
 public:
  HeadlessRun(const ToolFolder& tool, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = tool.Environment();
    all.insert(all.end(), {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS",
                           "VELTROX_LOCALHOST_TLS_PORT=0"});
    all.insert(all.end(), environment.begin(), environment.end());
    std::vector<std::string> argv = {(tool.Dir() / "veltrox").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      ApplyEnvironment(all);
      if (chdir(tool.Dir().c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { Read(outFd, errFd); });
  }
  ~HeadlessRun() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t Pid() const { return pid_; }
  std::string Out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  // Standard output once it holds `text`, or as it stands when the run ended
  // or after two minutes.
  std::string OutWith(const std::string& text) const {
    const auto giveUp = Clock::now() + std::chrono::minutes(2);
    while (Clock::now() < giveUp) {
      {
        std::lock_guard lock(mutex_);
        if (out_.find(text) != std::string::npos || ended_) return out_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Out();
  }
  // The exit code once it ended on its own (-1 when it was killed at the bound
  // or by a signal).
  int Wait() {
    int status = 0;
    const auto giveUp = Clock::now() + std::chrono::minutes(2);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > giveUp) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Terminate(int signal = SIGTERM) {
    kill(pid_, signal);
    return Wait();
  }

 private:
  void Read(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0 && poll(fds, 2, -1) > 0) {
      for (pollfd& fd : fds) {
        if (fd.fd < 0 || fd.revents == 0) continue;
        const ssize_t got = read(fd.fd, buffer, sizeof buffer);
        if (got <= 0) {
          close(fd.fd);
          fd.fd = -1;
          --open;
          continue;
        }
        std::lock_guard lock(mutex_);
        (fd.fd == outFd ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string out_, err_;
  bool ended_ = false;
};

// A rules file of one rule, as the window writes p.ini.
std::string OneRule(const fs::path& file, const std::string& specified, const std::string& target) {
  fs::create_directories(file.parent_path());
  WriteFileBytes(file.string(), "[user]\r\ndata=" + specified + "----" + target + "|\r\n");
  return file.string();
}

// Each line stamped as the window stamps its log.
void ExpectStampedLines(const std::string& out) {
  const std::regex stamped(R"(^\d{4}/\d{1,2}/\d{1,2} \d{2}:\d{2}:\d{2} >> .*$)");
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  }
  EXPECT_EQ(start, out.size()) << "a line without its end";
}

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(ChromiumPath().empty()); }

  std::string Gsettings(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = RunProgram(argv, tool_.Environment());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string GnomeProxy() const {
    return Gsettings({"get", "org.gnome.system.proxy", "mode"}) + " " +
           Gsettings({"get", "org.gnome.system.proxy.http", "host"}) + ":" +
           Gsettings({"get", "org.gnome.system.proxy.http", "port"});
  }

  ToolFolder tool_{VELTROX_PROGRAM, "headless"};
};

// The README's recipe: the root from --print-root trusted in a fresh NSS
// database, the proxy started with --no-system-proxy, and Chromium pointed at
// it by hand. An HTTPS page's call to its own origin reaches the remote HTTPS
// API, the log line is on standard output, and SIGTERM ends the run with 0,
// the desktop (a GNOME one here) never touched.
TEST_F(HeadlessTest, TheCiRecipeRewritesChromiumsCallsWithTheDesktopLeftAlone) {
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "GNOME");
  const std::string desktopBefore = GnomeProxy();
  StoryServers servers(/*httpsPage=*/true);
  const std::string api = servers.dev.Url("/api/data");
  const std::string rules = OneRule(tool_.Dir() / "rules.ini", api, servers.remote.Url("/v1/data"));
  const std::string port = std::to_string(FreePort());

  HeadlessRun printRoot(tool_, {"--print-root"});
  ASSERT_EQ(printRoot.Wait(), 0) << printRoot.Err();
  const std::string pem = printRoot.Out();
  ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----")) << pem;

  HeadlessRun run(tool_, {"--headless", "--no-system-proxy", "--port", port, "--rules", rules});
  ASSERT_NE(run.OutWith("启动成功!").find("端口：" + port + "启动成功!"), std::string::npos)
      << run.Out() << run.Err();

  // The browser's own HOME, with a database that trusts the root and nothing else of the tool's.
  const fs::path browserHome = tool_.Dir() / "browser";
  const std::string nssdb = "sql:" + (browserHome / ".pki" / "nssdb").string();
  fs::create_directories(browserHome / ".pki" / "nssdb");
  WriteFileBytes((tool_.Dir() / "root.pem").string(), pem);
  const ProgramResult made = RunWithin(std::chrono::minutes(1), {"certutil", "-N", "-d", nssdb, "--empty-password"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const ProgramResult trusted = RunWithin(
      std::chrono::minutes(1),
      {"certutil", "-A", "-d", nssdb, "-n", "veltrox", "-t", "C,,", "-i", (tool_.Dir() / "root.pem").string()});
  ASSERT_EQ(trusted.exitCode, 0) << trusted.err;

  const std::string dom =
      ChromiumDumpDom({.url = servers.dev.Url("/"), .proxyServer = "127.0.0.1:" + port, .home = browserHome.string()});
  EXPECT_NE(dom.find("answer:remote-answer for /v1/data"), std::string::npos) << dom;
  EXPECT_FALSE(servers.LocalApiReached());
  EXPECT_NE(run.OutWith(api + " 处理成功!").find(api + " 处理成功!"), std::string::npos) << run.Out();

  EXPECT_EQ(run.Terminate(), 0) << run.Err();
  const std::string out = run.Out();
  EXPECT_NE(out.find(" >> 结束成功!\n"), std::string::npos) << out;
  ExpectStampedLines(out);
  // Nothing of the desktop changed: no proxy setting, no store of the user's.
  EXPECT_EQ(GnomeProxy(), desktopBefore);
  EXPECT_FALSE(fs::exists(tool_.ConfigFolder() / "glib-2.0" / "settings" / "keyfile")) << "GNOME's settings were written";
  EXPECT_FALSE(fs::exists(tool_.Home() / ".pki")) << "the user's NSS database was touched";
}

// Without --no-system-proxy a run on a desktop points the desktop at itself, as
// the window does, and SIGTERM or SIGINT (Ctrl+C) puts the desktop back before
// it exits with 0.
TEST_F(HeadlessTest, OnADesktopTheProxyIsSetWhileItRunsAndPutBackWhenItIsEnded) {
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "GNOME");
  const std::string before = GnomeProxy();
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string port = std::to_string(FreePort());
    HeadlessRun run(tool_, {"--headless", "--port", port});
    ASSERT_NE(run.OutWith("启动成功!").find("端口：" + port + "启动成功!"), std::string::npos) << run.Err();
    EXPECT_EQ(GnomeProxy(), "'manual' '127.0.0.1':" + port);
    EXPECT_EQ(run.Terminate(signal), 0) << run.Err();
    EXPECT_NE(run.Out().find(" >> 结束成功!\n"), std::string::npos) << run.Out();
    EXPECT_EQ(GnomeProxy(), before);
  }
}

// A rule switched off in the rules file is kept but takes nothing: the row
// below it that takes the same URL does, and the log names the switched-off
// one, as no greyed row can here.
TEST_F(HeadlessTest, ASwitchedOffRuleInTheFileTakesNothing) {
  StoryServers servers(/*httpsPage=*/false);
  const std::string api = servers.dev.Url("/api/data");
  const std::string off = api + "----" + servers.remote.Url("/v1/off");
  const fs::path file = tool_.Dir() / "switched" / "rules.ini";
  fs::create_directories(file.parent_path());
  WriteFileBytes(file.string(), "[user]\r\ndata=" + off + "|" + api + "----" + servers.remote.Url("/v1/data") +
                                    "|\r\ndisabled=" + off + "|\r\n");
  const std::string port = std::to_string(FreePort());
  HeadlessRun run(tool_, {"--headless", "--no-system-proxy", "--port", port, "--rules", file.string()});
  ASSERT_NE(run.OutWith("启动成功!").find("启动成功!"), std::string::npos) << run.Out() << run.Err();
  EXPECT_NE(run.Out().find("[系统] 第 1 行的规则 " + off + " 已停用"), std::string::npos) << run.Out();

  const ProgramResult got = RunWithin(std::chrono::minutes(1), {"curl", "-s", "-x", "http://127.0.0.1:" + port, api});
  EXPECT_EQ(got.out, "remote-answer for /v1/data") << got.err;
  EXPECT_EQ(run.Terminate(), 0) << run.Err();
}

// The console answers at the proxy's own address and the log names it; with
// --no-console that address is the proxy's own again (508) and nothing is recorded.
TEST_F(HeadlessTest, TheConsoleAnswersUnlessTheRunSaysNoConsole) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string status;  // of the console's page, straight to the port
    bool named;          // the log names the console
  };
  const Case cases[] = {
      {"with the console", {}, "200", true},
      {"--no-console", {"--no-console"}, "508", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tool_.Dir() / "console" / c.name / "p.ini";
    const std::string rules = OneRule(file, "http://a/1", "http://r/1");
    const std::string port = std::to_string(FreePort());
    std::vector<std::string> arguments = {"--headless", "--no-system-proxy", "--port", port, "--rules", rules};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    HeadlessRun run(tool_, arguments);
    ASSERT_NE(run.OutWith("启动成功!").find("启动成功!"), std::string::npos) << run.Out() << run.Err();
    const ProgramResult got = RunWithin(std::chrono::minutes(1), {"curl", "-s", "-o", "/dev/null", "-w",
                                                                  "%{http_code}", "http://127.0.0.1:" + port + "/"});
    EXPECT_EQ(got.out, c.status) << got.err;
    EXPECT_EQ(run.Out().find("控制台: http://127.0.0.1:" + port + "/") != std::string::npos, c.named) << run.Out();
    EXPECT_EQ(run.Terminate(), 0) << run.Err();
  }
}

// Starts that cannot serve end at once with 1 and the reason on standard
// error, and leave the copy that runs alone.
TEST_F(HeadlessTest, AStartThatCannotServeSaysWhyAndEndsWithOne) {
  // The running copy's rules lie in a folder of their own: the other starts
  // use the p.ini beside the program unless they name a file.
  const fs::path ci = tool_.Dir() / "ci";
  const std::string rules = OneRule(ci / "rules.ini", "http://a/1", "http://r/1");
  const int held = ListenOnLoopback();
  const std::string heldPort = std::to_string(LocalPort(held));
  HeadlessRun first(tool_, {"--headless", "--no-system-proxy", "--port", std::to_string(FreePort()), "--rules", rules});
  ASSERT_NE(first.OutWith("启动成功!").find("启动成功!"), std::string::npos) << first.Err();

  const std::string missing = (tool_.Dir() / "none.ini").string();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> reasons;  // in standard error, in this order
  } cases[] = {
      {"a second copy on the same rules",
       {"--headless", "--no-system-proxy", "--port", std::to_string(FreePort()), "--rules", rules},
       {"veltrox: another copy (process " + std::to_string(first.Pid()) + ") runs on " + ci.string() +
        "; not starting a second one on the same rules\n"}},
      // The start line the window would show, then what holds the port.
      {"the port is held",
       {"--headless", "--no-system-proxy", "--port", heldPort},
       {"veltrox: the service did not start on port " + heldPort + "\n", "端口：" + heldPort + "启动失败!\n[系统] "}},
      {"a rules file that is not there",
       {"--headless", "--no-system-proxy", "--rules", missing},
       {"veltrox: cannot read the rules in " + missing + ": there is no such file\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessRun refused(tool_, c.arguments);
    EXPECT_EQ(refused.Wait(), 1) << refused.Err();
    const std::string err = refused.Err();
    std::size_t at = 0;
    for (const std::string& reason : c.reasons) {
      at = err.find(reason, at);
      ASSERT_NE(at, std::string::npos) << reason << "\nnot in\n" << err;
    }
  }
  close(held);

  EXPECT_EQ(waitpid(first.Pid(), nullptr, WNOHANG), 0) << "the running copy ended";
  EXPECT_EQ(first.Terminate(), 0) << first.Err();
}

// The window started on the folder of a headless run's p.ini says at once
// that a run without a window holds it; there is no window to bring forward.
TEST_F(HeadlessTest, TheWindowStartedOnAHeadlessRunsRulesNamesThatRun) {
  HeadlessRun first(tool_, {"--headless", "--no-system-proxy", "--port", std::to_string(FreePort())});
  ASSERT_NE(first.OutWith("启动成功!").find("启动成功!"), std::string::npos) << first.Err();

  HeadlessRun window(tool_, {}, {"QT_QPA_PLATFORM=offscreen"});
  EXPECT_EQ(window.Wait(), 1) << window.Err();
  const std::string expected = "veltrox: another copy (process " + std::to_string(first.Pid()) + ") runs on " +
                               tool_.Dir().string() +
                               " without a window (--headless); end it to open the window on the same rules\n";
  EXPECT_NE(window.Err().find(expected), std::string::npos) << window.Err();

  EXPECT_EQ(first.Terminate(), 0) << first.Err();
}

}  // namespace
}  // namespace veltrox::testing
