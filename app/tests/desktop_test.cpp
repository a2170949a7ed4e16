// The tool on the desktops it registers with, end to end: the built program on
// a private X display, driven through its window; browsers that follow the
// desktop's own proxy settings (never a proxy on their command line) and read
// the certificate databases the tool trusted its root in; all in a scratch
// HOME, with GNOME's settings in a key file and KDE's kioslaverc in that HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "chromium.h"
#include "other_machine.h"
#include "test_issuer.h"
#include "library_page.h"
#include "test_support.h"
#include "tool_run.h"
#include "x_display.h"
#include "file_bytes.h"

namespace veltrox::testing {
namespace {

using veltrox::testing::ReadFileBytes;
using veltrox::testing::WriteFileBytes;

namespace fs = std::filesystem;



class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.Ok());
    port_ = std::to_string(testing::FreePort());
  }

  std::string Gsettings(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = testing::RunProgram(argv, tool_.Environment());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string IgnoreHosts() const { return Gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"}); }
  std::string GnomeProxy() const {
    return Gsettings({"get", "org.gnome.system.proxy", "mode"}) + " " +
           Gsettings({"get", "org.gnome.system.proxy.http", "host"}) + ":" +
           Gsettings({"get", "org.gnome.system.proxy.http", "port"}) + " " + IgnoreHosts();
  }

  // Starts the tool and returns its window (not Ok() when none opened).
  ToolWindow Open() {
    pid_ = tool_.Start(display_);
    return ToolWindow(display_, display_.WaitForWindow("Veltrox工具"));
  }

  // The rule from the dev server's API to the remote, and the service started.
  void AddRuleAndStart(const ToolWindow& window, const StoryServers& servers) const {
    AddRuleAndStart(window, servers.dev.Url("/api/data"), servers.remote.Url("/v1/data"));
  }
  void AddRuleAndStart(const ToolWindow& window, const std::string& specified, const std::string& target) const {
    window.Fill(testing::kSpecifiedBox, specified);
    window.Fill(testing::kTargetBox, target);
    window.Click(testing::kAddButton);
    ASSERT_NE(window.LogWith("添加成功!").find("添加成功!"), std::string::npos);
    StartService(window);
  }

  void StartService(const ToolWindow& window) const {
    window.Fill(testing::kPortBox, port_);
    window.Click(testing::kStartButton);
    ASSERT_NE(window.LogWith("启动成功!").find("端口：" + port_ + "启动成功!"), std::string::npos);
  }

  // Chromium with the tool's HOME and desktop, told nothing about a proxy.
  std::string ChromiumFollowingTheDesktop(const std::string& url, const std::vector<std::string>& desktop,
                                          int virtualTimeBudgetMs = 5000) const {
    std::vector<std::string> environment = tool_.Environment();
    environment.insert(environment.end(), desktop.begin(), desktop.end());
    return testing::ChromiumDumpDom({.url = url,
                                     .home = tool_.Home().string(),
                                     .environment = environment,
                                     .virtualTimeBudgetMs = virtualTimeBudgetMs,
                                     .extraFlags = {"--disable-background-networking"}});
  }

  void ExpectRewrittenThroughTheProxy(const std::string& outcome, const StoryServers& servers) const {
    EXPECT_NE(outcome.find("answer:remote-answer for /v1/data"), std::string::npos) << outcome;
    EXPECT_FALSE(servers.LocalApiReached()) << "the call went around the proxy";
  }

  // For an http and then an https page: the rule added and the service
  // started, `started` checked, the page loaded in a Chromium that follows
  // `desktop`, the service stopped and `stopped` checked.
  void EachPageThroughTheDesktop(const ToolWindow& window, const std::vector<std::string>& desktop,
                                 const std::function<void()>& started, const std::function<void()>& stopped) const {
    for (bool httpsPage : {false, true}) {
      SCOPED_TRACE(httpsPage ? "https page" : "http page");
      StoryServers servers(httpsPage);
      AddRuleAndStart(window, servers);
      started();
      ExpectRewrittenThroughTheProxy(ChromiumFollowingTheDesktop(servers.dev.Url("/"), desktop), servers);
      window.Click(testing::kStopButton);
      ASSERT_NE(window.LogWith("结束成功!").find("结束成功!"), std::string::npos);
      stopped();
    }
  }

  testing::XDisplay display_;
  ToolFolder tool_{VELTROX_PROGRAM, "desktop"};
  std::string port_;
  pid_t pid_ = -1;
};

TEST_F(DesktopTest, OnGnomeChromiumFollowsTheSettingAndTheUsersBypassListSurvives) {
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "GNOME");
  const std::string prepared = "['intranet.corp', 'localhost', '10.0.0.0/8', '127.0.0.0/8', '::1']";
  Gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", prepared});
  const std::string before = GnomeProxy();

  const ToolWindow window = Open();
  ASSERT_TRUE(window.Ok());
  EachPageThroughTheDesktop(
      window, {"XDG_CURRENT_DESKTOP=GNOME"},
      [&] { EXPECT_EQ(IgnoreHosts(), "['intranet.corp', '10.0.0.0/8', '<-loopback>']"); },
      [&] {
        EXPECT_EQ(GnomeProxy(), before);
        EXPECT_EQ(IgnoreHosts(), prepared) << "exactly the user's list";
      });
}

// While the tool decrypts, the browser trusts its root for every site, so
// the tool must not hide a forged certificate: on a public address a site
// whose certificate no trusted issuer signed is shown to Chromium with a
// certificate it does not trust either, and Chromium refuses it as it would
// without the tool; a valid site opens. The tool, Chromium and the sites' names
// live on one machine of a pair, the sites on the other.
TEST_F(DesktopTest, ChromiumFollowingTheDesktopStillRefusesAForgedSiteWhileTheToolDecrypts) {
  OtherMachine machine;
  if (!machine.Supported()) GTEST_SKIP() << machine.Problem();
  ASSERT_TRUE(machine.Ready()) << machine.Problem();
  const std::string there = OtherMachine::TherePublicAddress();
  ASSERT_TRUE(machine.SetHostsHere("127.0.0.1 localhost\n" + there + " valid.example.com forged.example.com\n"))
      << machine.Problem();
  // The machine's trust store, as the tool reads it: the public CA only.
  const TestIssuer publicCa = NewTestIssuer("Desktop test public CA");
  const std::string bundle = (tool_.Dir() / "public-ca.pem").string();
  WriteFileBytes(bundle, bc::CertToPem(publicCa.cert.get()));
  tool_.SetEnvironment("SSL_CERT_FILE", bundle);
  tool_.SetEnvironment("SSL_CERT_DIR", tool_.Dir().string());
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "GNOME");

  std::map<std::string, std::unique_ptr<TestServer>> sites;
  const TestIssuer attacker = NewTestIssuer("Desktop test attacker");
  for (const auto& [name, presented] : {std::pair{std::string("valid.example.com"), LeafBy(publicCa, "valid.example.com")},
                                        std::pair{std::string("forged.example.com"), LeafBy(attacker, "forged.example.com")}}) {
    machine.RunThere([&, name = name] {
      sites[name] = std::make_unique<TestServer>(
          [name](const RecordedRequest&) { return TextReply("<p id=out>page of " + name + "</p>", "text/html"); },
          ServerOptions{.tls = true, .certificatePem = presented.chainPem, .keyPem = presented.keyPem,
                        .listener = ListenOn(there.c_str())});
    });
  }

  pid_ = tool_.Start({"DISPLAY=" + display_.Name()}, {}, [&] { return machine.EnterHereInChild(); });
  const ToolWindow window(display_, display_.WaitForWindow("Veltrox工具"));
  ASSERT_TRUE(window.Ok());
  StartService(window);

  // Chromium on the same machine, told nothing about a proxy, with a net log
  // that says how each certificate was taken.
  auto open = [&](const std::string& name, std::string& netLog) {
    const std::string url = "https://" + name + ":" + std::to_string(sites.at(name)->Port()) + "/";
    const std::string logFile = (tool_.Dir() / (name + ".netlog.json")).string();
    std::vector<std::string> environment = tool_.Environment();
    environment.push_back("XDG_CURRENT_DESKTOP=GNOME");
    std::string dom;
    machine.RunHere([&] {
      dom = testing::ChromiumDumpDom({.url = url,
                                      .home = tool_.Home().string(),
                                      .environment = environment,
                                      .extraFlags = {"--log-net-log=" + logFile}});
    });
    netLog = ReadFileBytes(logFile);
    return dom;
  };
  std::string validLog, forgedLog;
  EXPECT_NE(open("valid.example.com", validLog).find("page of valid.example.com"), std::string::npos);
  const std::string forgedDom = open("forged.example.com", forgedLog);
  EXPECT_EQ(forgedDom.find("page of forged.example.com"), std::string::npos) << forgedDom;
  // -202: ERR_CERT_AUTHORITY_INVALID, the certificate's issuer is not trusted.
  EXPECT_NE(forgedLog.find("\"net_error\":-202"), std::string::npos);
  EXPECT_EQ(validLog.find("\"net_error\":-202"), std::string::npos);
  EXPECT_EQ(sites.at("forged.example.com")->RequestCount(), 0u);

  const std::string forged = "forged.example.com:" + std::to_string(sites.at("forged.example.com")->Port());
  EXPECT_NE(window.LogWith("证书未通过检查").find("[系统] " + forged + " 的证书未通过检查"), std::string::npos);
}

// A page as web developers make them, of megabytes of scripts, styles, a web
// font and a picture, every byte of it decrypted and encrypted again by the
// tool, and its three.js fetched from elsewhere by a rule.
TEST_F(DesktopTest, OnGnomeChromiumLoadsAPageOfDebiansWebLibrariesWholeThroughTheTool) {
  if (Nginx::Path().empty()) GTEST_SKIP() << "nginx is installed by scripts/setup.sh --tests";
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "GNOME");
  const LibraryPage page;
  ASSERT_TRUE(page.Ok()) << page.Errors();
  const ToolWindow window = Open();
  ASSERT_TRUE(window.Ok());
  AddRuleAndStart(window, page.Specified(), page.Target());
  // Virtual time stands still while the page waits for the network; the
  // budget only covers its own timers, so a generous one costs nothing.
  const std::string dom = ChromiumFollowingTheDesktop(page.Url(), {"XDG_CURRENT_DESKTOP=GNOME"}, 60000);
  page.ExpectWhole(LibraryPage::FromDom(dom));
}

TEST_F(DesktopTest, OnlyTheNewerChromiumDatabaseIsUsedAndTheLegacyOneNotMade) {
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "GNOME");
  // ~/.local/share/pki/nssdb, or where XDG_DATA_HOME moves it, as Chromium reads it.
  const fs::path shared = tool_.DataFolder() / "pki/nssdb";
  fs::create_directories(shared);
  ASSERT_EQ(testing::RunProgram({"sh", "-c", "certutil -N --empty-password -d sql:" + shared.string() + " && echo ok"}),
            "ok\n");
  StoryServers servers(true);
  const ToolWindow window = Open();
  ASSERT_TRUE(window.Ok());
  AddRuleAndStart(window, servers);
  EXPECT_NE(testing::RunProgram({"certutil", "-L", "-d", "sql:" + shared.string()}).find("DO_NOT_TRUST_FiddlerRoot"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(tool_.Home() / ".pki/nssdb")) << "it would hide the newer database from Chromium";
  ExpectRewrittenThroughTheProxy(ChromiumFollowingTheDesktop(servers.dev.Url("/"), {"XDG_CURRENT_DESKTOP=GNOME"}), servers);
}

TEST_F(DesktopTest, OnKdeChromiumFollowsKioslavercWhichIsPutBackByteForByte) {
  // As on a Plasma machine: the default config folder, and no GNOME settings to fall back on.
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "KDE");
  tool_.SetEnvironment("KDE_SESSION_VERSION", "5");
  tool_.SetEnvironment("XDG_CONFIG_HOME", (tool_.Home() / ".config").string());
  tool_.SetEnvironment("GSETTINGS_BACKEND", "memory");
  const fs::path kioslaverc = tool_.Home() / ".config/kioslaverc";
  const std::string prepared =
      "[$Version]\nupdate_info=kioslave.upd:change_proxy\n\n[Proxy Settings]\nNoProxyFor=localhost,127.0.0.1,intranet\n"
      "ProxyType=0\n";
  WriteFileBytes(kioslaverc, prepared);

  const ToolWindow window = Open();
  ASSERT_TRUE(window.Ok());
  EachPageThroughTheDesktop(
      window, {"XDG_CURRENT_DESKTOP=KDE", "KDE_SESSION_VERSION=5"},
      [&] {
        EXPECT_NE(ReadFileBytes(kioslaverc).find("NoProxyFor=intranet,<-loopback>\n"), std::string::npos) << ReadFileBytes(kioslaverc);
      },
      [&] { EXPECT_EQ(ReadFileBytes(kioslaverc), prepared); });
}

TEST_F(DesktopTest, AKilledOrTerminatedToolLeavesNoSettingPointingAtItself) {
  // GNOME's settings and kioslaverc both apply on this desktop.
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "KDE");
  const fs::path kioslaverc = tool_.ConfigFolder() / "kioslaverc";
  const std::string prepared = "[Proxy Settings]\nProxyType=0\nNoProxyFor=intranet\n";
  WriteFileBytes(kioslaverc, prepared);
  Gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['intranet', 'localhost']"});
  const std::string before = GnomeProxy();

  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "kill -9, then a new start" : "SIGTERM");
    {
      const ToolWindow window = Open();
      ASSERT_TRUE(window.Ok());
      StartService(window);
    }
    ASSERT_NE(GnomeProxy(), before);
    ASSERT_NE(ReadFileBytes(kioslaverc), prepared);
    kill(pid_, signal);
    const int status = tool_.Wait(pid_);
    if (signal == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status)) << "ended as if its window had been closed";
    } else {
      // The next start puts things back before its window opens, without 启动服务.
      ASSERT_TRUE(Open().Ok());
    }
    EXPECT_EQ(GnomeProxy(), before);
    EXPECT_EQ(ReadFileBytes(kioslaverc), prepared);
    tool_.StopAll();
  }
}

// Two installs side by side for one user, each on a display of its own: the
// desktop follows the copy whose service started last, goes back to the other
// when that one stops or is killed, and each window says which copy the
// desktop uses; the last stop puts back what was there before both.
TEST_F(DesktopTest, TwoCopiesSideBySideHandTheDesktopToTheOneThatStillRuns) {
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "GNOME");
  ToolFolder second{VELTROX_PROGRAM, "desktop-second"};
  for (const std::string& assignment : tool_.Environment()) {
    const std::size_t equals = assignment.find('=');
    second.SetEnvironment(assignment.substr(0, equals), assignment.substr(equals + 1));
  }
  testing::XDisplay secondDisplay;
  ASSERT_TRUE(secondDisplay.Ok());
  const std::string before = GnomeProxy();
  const auto pointsAt = [&](const std::string& port) {
    return GnomeProxy().starts_with("'manual' '127.0.0.1':" + port + " ");
  };
  // The bound only says when to give up.
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
  };

  const ToolWindow first = Open();
  ASSERT_TRUE(first.Ok());
  StartService(first);
  const std::string firstPort = port_;
  const std::string secondPort = std::to_string(testing::FreePort());
  const std::string firstCopy = "另一个副本（" + tool_.Dir().string() + "，127.0.0.1:" + firstPort + "）";
  const std::string secondCopy = "另一个副本（" + second.Dir().string() + "，127.0.0.1:" + secondPort + "）";
  const std::string secondNow = "[系统] 系统代理现由" + secondCopy + "使用";
  const std::string firstAgain = "[系统] 系统代理现由本副本使用（127.0.0.1:" + firstPort + "）";

  for (const char* ending : {"stopped", "killed"}) {
    SCOPED_TRACE(ending);
    const pid_t secondPid = second.Start(secondDisplay);
    const ToolWindow other(secondDisplay, secondDisplay.WaitForWindow("Veltrox工具"));
    ASSERT_TRUE(other.Ok()) << ReadFileBytes(second.Dir() / "stderr.txt");
    other.Fill(testing::kPortBox, secondPort);
    other.Click(testing::kStartButton);
    ASSERT_NE(other.LogWith("启动成功!").find("端口：" + secondPort + "启动成功!"), std::string::npos);
    EXPECT_TRUE(pointsAt(secondPort)) << GnomeProxy();
    const std::string took = "[系统] 系统代理现由本副本使用（127.0.0.1:" + secondPort + "）；本副本停止后交还给" + firstCopy;
    EXPECT_NE(other.LogWith(took).find(took), std::string::npos);
    const std::size_t round = std::string(ending) == "stopped" ? 1 : 2;
    EXPECT_NE(first.LogWith(secondNow, round).find(secondNow), std::string::npos);

    if (std::string(ending) == "stopped") {
      other.Click(testing::kStopButton);
      const std::string handedBack = "[系统] 系统代理交还给" + firstCopy;
      const std::string log = other.LogWith(handedBack);
      EXPECT_NE(log.find("结束成功!\n"), std::string::npos) << log;
      EXPECT_NE(log.find(handedBack, log.find("结束成功!")), std::string::npos) << log;
      EXPECT_TRUE(pointsAt(firstPort)) << "the first copy still runs: " << GnomeProxy();
    } else {
      kill(secondPid, SIGKILL);
      second.Wait(secondPid);
      EXPECT_TRUE(eventually([&] { return pointsAt(firstPort); })) << "taken back by the copy that runs: " << GnomeProxy();
    }
    EXPECT_NE(first.LogWith(firstAgain, round).find(firstAgain), std::string::npos);
    second.StopAll();
  }

  first.Click(testing::kStopButton);
  ASSERT_NE(first.LogWith("结束成功!").find("结束成功!"), std::string::npos);
  EXPECT_EQ(GnomeProxy(), before);
}

TEST_F(DesktopTest, WhenTheDisplayGoesAtTheSessionsEndTheSettingsComeBack) {
  // A logout that never closes the window: the display server ends under the tool.
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "GNOME");
  const std::string before = GnomeProxy();
  auto session = std::make_unique<testing::XDisplay>();
  ASSERT_TRUE(session->Ok());
  const pid_t pid = tool_.Start(*session);
  {
    const ToolWindow window(*session, session->WaitForWindow("Veltrox工具"));
    ASSERT_TRUE(window.Ok());
    StartService(window);
  }
  ASSERT_NE(GnomeProxy(), before);
  session.reset();
  tool_.Wait(pid);
  EXPECT_EQ(GnomeProxy(), before);
}

TEST_F(DesktopTest, ADatabaseThatRefusesTheRootIsNamedInTheLogAndTheStartGoesOn) {
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "GNOME");
  // A Firefox profile whose database has a master password the tool does not know.
  const fs::path locked = tool_.Home() / ".mozilla/firefox/locked.default";
  fs::create_directories(locked);
  WriteFileBytes(tool_.Dir() / "password", "secret\n");
  ASSERT_EQ(testing::RunProgram({"sh", "-c",
                                 "certutil -N -d sql:" + locked.string() + " -f " + (tool_.Dir() / "password").string() +
                                     " && echo ok"}),
            "ok\n");
  const ToolWindow window = Open();
  ASSERT_TRUE(window.Ok());
  StartService(window);
  const std::string note = "[系统] 根证书未能加入：" + locked.string();
  const std::string log = window.LogWith(note);
  const std::size_t start = log.find("端口：" + port_ + "启动成功!");
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_NE(log.find(note, start), std::string::npos) << log;
  EXPECT_NE(testing::RunProgram({"certutil", "-L", "-d", "sql:" + (tool_.Home() / ".pki/nssdb").string()})
                .find("DO_NOT_TRUST_FiddlerRoot"),
            std::string::npos)
      << "Chromium's database has the root all the same";
}

TEST_F(DesktopTest, WithoutAWritableDesktopSettingTheLogSaysHowToSetTheBrowser) {
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "XFCE");
  tool_.SetEnvironment("GSETTINGS_BACKEND", "memory");
  const ToolWindow window = Open();
  ASSERT_TRUE(window.Ok());
  StartService(window);
  const std::string note = "[系统] 未能设置系统代理，请将浏览器代理设为 127.0.0.1:" + port_;
  const std::string log = window.LogWith(note);
  const std::string startLine = "端口：" + port_ + "启动成功!\n";
  const std::size_t start = log.find(startLine);
  ASSERT_NE(start, std::string::npos) << log;
  const std::string next = log.substr(start + startLine.size());
  EXPECT_EQ(next.substr(0, next.find('\n')).find(" >> " + note), next.find(" >> ")) << "the line right after: " << log;
  EXPECT_NE(next.find(note), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(tool_.ConfigFolder() / "kioslaverc"));
}

// Firefox ESR, headless, in profiles made beforehand in each place a Firefox keeps them.
class FirefoxTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is installed by scripts/setup.sh";
  }

  // A profile with its certificate database, following the system proxy.
  static void MakeProfile(const fs::path& profile) {
    fs::create_directories(profile);
    ASSERT_EQ(testing::RunProgram({"sh", "-c", "certutil -N --empty-password -d sql:" + profile.string() + " && echo ok"}),
              "ok\n");
    std::string prefs;
    for (const char* pref : {
             "\"network.proxy.type\", 5",
             "\"browser.shell.checkDefaultBrowser\", false",
             "\"app.update.auto\", false",
             "\"datareporting.policy.dataSubmissionEnabled\", false",
             "\"toolkit.telemetry.reportingpolicy.firstRun\", false",
             "\"browser.safebrowsing.malware.enabled\", false",
             "\"browser.safebrowsing.phishing.enabled\", false",
             "\"network.captive-portal-service.enabled\", false",
             "\"network.connectivity-service.enabled\", false",
             "\"browser.startup.homepage_override.mstone\", \"ignore\"",
             "\"browser.aboutwelcome.enabled\", false",
             "\"extensions.update.enabled\", false",
         }) {
      prefs += std::string("user_pref(") + pref + ");\n";
    }
    std::ofstream(profile / "prefs.js") << prefs;
  }

  static bool HoldsTheRoot(const fs::path& profile) {
    const std::string listing = testing::RunProgram({"certutil", "-L", "-d", "sql:" + profile.string()});
    const std::size_t at = listing.find("DO_NOT_TRUST_FiddlerRoot");
    return at != std::string::npos && listing.find("C,,", at) != std::string::npos;
  }

  // Firefox on the page until it reported (what `report` waits for), then closed.
  std::string LoadInFirefox(const fs::path& profile, const std::string& url,
                            const std::function<std::string()>& report) const {
    std::vector<std::string> environment = tool_.Environment();
    environment.push_back("XDG_CURRENT_DESKTOP=GNOME");
    environment.push_back("MOZ_HEADLESS=1");
    const pid_t firefox = fork();
    if (firefox == 0) {
      for (const std::string& assignment : environment) putenv(const_cast<char*>(assignment.c_str()));
      setpgid(0, 0);
      execl("/usr/bin/firefox-esr", "firefox-esr", "--headless", "--no-remote", "--profile", profile.c_str(),
            url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string reported = report();
    kill(-firefox, SIGKILL);
    waitpid(firefox, nullptr, 0);
    return reported;
  }
};


TEST_F(FirefoxTest, AProfileFollowingTheSystemProxyLoadsTheHttpsLoopbackPageThroughTheTool) {
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "GNOME");
  // GNOME's own default bypass list (localhost, 127.0.0.0/8, ::1) stays in place.
  const fs::path classic = tool_.Home() / ".mozilla/firefox/test.default-esr";
  const fs::path xdg = tool_.ConfigFolder() / "mozilla/firefox/xdg.default-esr";
  const fs::path snap = tool_.Home() / "snap/firefox/common/.mozilla/firefox/snap.default";
  for (const fs::path& profile : {classic, xdg, snap}) MakeProfile(profile);
  WriteFileBytes(tool_.Home() / ".mozilla/firefox/profiles.ini",
        "[Profile0]\nName=test\nIsRelative=1\nPath=test.default-esr\nDefault=1\n\n[General]\nStartWithLastProfile=1\n");

  StoryServers servers(true);
  const ToolWindow window = Open();
  ASSERT_TRUE(window.Ok());
  AddRuleAndStart(window, servers);
  for (const fs::path& profile : {classic, xdg, snap}) EXPECT_TRUE(HoldsTheRoot(profile)) << profile;
  EXPECT_NE(ReadFileBytes(classic / "user.js").find("\"network.proxy.allow_hijacking_localhost\", true"), std::string::npos);

  ExpectRewrittenThroughTheProxy(
      Unescape(LoadInFirefox(classic, servers.dev.Url("/"), [&] { return servers.Report(); })), servers);

  window.Click(testing::kStopButton);
  ASSERT_NE(window.LogWith("结束成功!").find("结束成功!"), std::string::npos);
  for (const fs::path& profile : {classic, xdg, snap}) EXPECT_FALSE(fs::exists(profile / "user.js")) << profile;
}

TEST_F(FirefoxTest, AProfileFollowingTheSystemProxyLoadsAPageOfDebiansWebLibrariesWholeThroughTheTool) {
  if (Nginx::Path().empty()) GTEST_SKIP() << "nginx is installed by scripts/setup.sh --tests";
  tool_.SetEnvironment("XDG_CURRENT_DESKTOP", "GNOME");
  const fs::path profile = tool_.Home() / ".mozilla/firefox/test.default-esr";
  MakeProfile(profile);
  WriteFileBytes(tool_.Home() / ".mozilla/firefox/profiles.ini",
        "[Profile0]\nName=test\nIsRelative=1\nPath=test.default-esr\nDefault=1\n\n[General]\nStartWithLastProfile=1\n");
  const LibraryPage page;
  ASSERT_TRUE(page.Ok()) << page.Errors();
  const ToolWindow window = Open();
  ASSERT_TRUE(window.Ok());
  AddRuleAndStart(window, page.Specified(), page.Target());
  page.ExpectWhole(LoadInFirefox(profile, page.Url(), [&] { return page.Reported(); }));
}

}  // namespace
}  // namespace veltrox::testing
