#include "temp_dir.h"
#include "system_proxy.h"
#include "kde_config.h"
#include "x_display.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <sstream>

// GIO picks its settings backend once per process, from the environment it
// finds at its first call. So each step that touches the settings runs in a
// forked child that sets GSETTINGS_BACKEND=keyfile and XDG_CONFIG_HOME to this
// test's folder first; this process itself never calls GIO. The settings are
// observed from outside with the `gsettings` tool, as another program would
// see them.

namespace veltrox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProxyEnv[] = {"http_proxy",  "https_proxy", "HTTPS_PROXY", "all_proxy",
                                     "ALL_PROXY",   "no_proxy",    "NO_PROXY",    "HTTP_PROXY"};

using TempDir = veltrox::testing::TempDir;

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What a shell command prints, without its last line break (errors unseen).
std::string OutputOf(const std::string& command) {
  std::string out = testing::RunProgram({"sh", "-c", command});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v gsettings >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "gsettings (libglib2.0-bin) is not installed";
    }
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "home");
    record_ = dir_ / "data/proxy-record.ini";
  }

  std::string Environment() const {
    return "env -u DBUS_SESSION_BUS_ADDRESS GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME=" +
           Quote(dir_ / "config") + " ";
  }

  // `gsettings get` of one key, trimmed ("" when the call fails).
  std::string Get(const std::string& schema, const std::string& key) const {
    return OutputOf(Environment() + "gsettings get " + schema + " " + key);
  }

  void Set(const std::string& schema, const std::string& key, const std::string& value) const {
    std::string command =
        Environment() + "gsettings set " + schema + " " + key + " " + Quote(value);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Every key registration touches, as the desktop sees it.
  std::map<std::string, std::string> Proxy() const {
    return {
        {"mode", Get("org.gnome.system.proxy", "mode")},
        {"ignore-hosts", Get("org.gnome.system.proxy", "ignore-hosts")},
        {"http.host", Get("org.gnome.system.proxy.http", "host")},
        {"http.port", Get("org.gnome.system.proxy.http", "port")},
        {"https.host", Get("org.gnome.system.proxy.https", "host")},
        {"https.port", Get("org.gnome.system.proxy.https", "port")},
    };
  }

  std::string KeyfileText() const {
    std::ifstream in(dir_ / "config/glib-2.0/settings/keyfile");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // In a new child: the test's settings backend and `env` added to a
  // proxy-free environment.
  void EnterTestEnvironment(const std::map<std::string, std::string>& env) const {
    for (const char* name : kProxyEnv) unsetenv(name);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("KDE_FULL_SESSION");
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    // Firefox profiles are looked for in HOME: the test's, never the machine's.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  }

  // A copy of the tool in a process of its own that stays running: it
  // registers on `port` when it starts, and withdraws when told to, or is
  // killed. Each step's outcome comes back through a pipe.
  struct Copy {
    pid_t pid = -1;
    int tell = -1;   // the test's end of the command pipe
    int hear = -1;   // the test's end of the answer pipe
  };
  Copy StartCopy(std::uint16_t port, const std::map<std::string, std::string>& env = {}) const {
    int commands[2], answers[2];
    EXPECT_EQ(pipe(commands), 0);
    EXPECT_EQ(pipe(answers), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    Copy copy;
    copy.pid = fork();
    if (copy.pid == 0) {
      close(commands[1]);
      close(answers[0]);
      EnterTestEnvironment(env);
      char ok = SystemProxy(record_).Register(port) ? 'y' : 'n';
      if (write(answers[1], &ok, 1) != 1) _exit(1);
      char command = 0;
      if (read(commands[0], &command, 1) != 1) _exit(1);
      ok = SystemProxy(record_).Withdraw() ? 'y' : 'n';
      if (write(answers[1], &ok, 1) != 1) _exit(1);
      _exit(0);
    }
    close(commands[0]);
    close(answers[1]);
    copy.tell = commands[1];
    copy.hear = answers[0];
    char registered = 0;
    EXPECT_EQ(read(copy.hear, &registered, 1), 1);
    EXPECT_EQ(registered, 'y') << "registration on " << port;
    return copy;
  }
  static bool Withdraw(Copy& copy) {
    char done = 0;
    const bool told = write(copy.tell, "w", 1) == 1 && read(copy.hear, &done, 1) == 1;
    waitpid(copy.pid, nullptr, 0);
    close(copy.tell);
    close(copy.hear);
    return told && done == 'y';
  }
  static void Kill(Copy& copy) {
    kill(copy.pid, SIGKILL);
    waitpid(copy.pid, nullptr, 0);
    close(copy.tell);
    close(copy.hear);
  }

  // Runs `body` in a child with the test's settings backend and `env` added to
  // a proxy-free environment; the child's failures count as this test's.
  void InChild(const std::function<void()>& body,
               const std::map<std::string, std::string>& env = {}) const {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      EnterTestEnvironment(env);
      body();
      std::fflush(stdout);
      // exit(), not _exit(): under the sanitizer build the leak check runs here.
      std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child step failed (its messages are above)";
  }

  const std::map<std::string, std::string> kOurs = {
      {"mode", "'manual'"},           {"ignore-hosts", "['<-loopback>']"},
      {"http.host", "'127.0.0.1'"},   {"http.port", "7788"},
      {"https.host", "'127.0.0.1'"},  {"https.port", "7788"},
  };

  void SetCorporateProxy() const {
    Set("org.gnome.system.proxy", "mode", "manual");
    Set("org.gnome.system.proxy.http", "host", "proxy.corp");
    Set("org.gnome.system.proxy.http", "port", "3128");
    Set("org.gnome.system.proxy.https", "host", "secure.corp");
    Set("org.gnome.system.proxy.https", "port", "3129");
    Set("org.gnome.system.proxy", "ignore-hosts", "['intranet', '10.0.0.0/8']");
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir_{"proxy"};
  std::string record_;
};

TEST_F(SystemProxyTest, RegistrationPointsTheDesktopAtUsAndUnregistrationPutsEverythingBack) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"all defaults", [] {}},
      {"a corporate manual proxy", [&] { SetCorporateProxy(); }},
      {"automatic configuration", [&] {
         Set("org.gnome.system.proxy", "mode", "auto");
         Set("org.gnome.system.proxy", "autoconfig-url", "http://wpad.corp/proxy.pac");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config");
    c.arrange();
    const auto before = Proxy();
    const std::string autoconfig = Get("org.gnome.system.proxy", "autoconfig-url");

    InChild([&] {
      SystemProxy proxy(record_);
      EXPECT_FALSE(proxy.Registered());
      EXPECT_TRUE(proxy.Register(7788));
      EXPECT_TRUE(proxy.Registered());
    });
    auto ours = kOurs;
    // The user's own bypass entries stay, loopback goes through the tool.
    if (std::string(c.name) == "a corporate manual proxy") {
      ours["ignore-hosts"] = "['intranet', '10.0.0.0/8', '<-loopback>']";
    }
    EXPECT_EQ(Proxy(), ours);
    EXPECT_FALSE(fs::exists(dir_ / "config/kioslaverc")) << "not a KDE session";
    ASSERT_TRUE(fs::exists(record_));
    EXPECT_EQ(fs::status(record_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    InChild([&] { EXPECT_TRUE(SystemProxy(record_).Unregister()); });
    EXPECT_EQ(Proxy(), before);
    EXPECT_EQ(Get("org.gnome.system.proxy", "autoconfig-url"), autoconfig);
    EXPECT_FALSE(fs::exists(record_));
    if (std::string(c.name) == "all defaults") {
      // Keys that were at their defaults are reset, not pinned to today's default.
      EXPECT_EQ(KeyfileText().find("mode="), std::string::npos) << KeyfileText();
      EXPECT_EQ(KeyfileText().find("host="), std::string::npos) << KeyfileText();
    }

    // With nothing registered, unregistering is a no-op that succeeds.
    InChild([&] { EXPECT_TRUE(SystemProxy(record_).Unregister()); });
    EXPECT_EQ(Proxy(), before);
  }
}

TEST_F(SystemProxyTest, ARegistrationLeftByACrashIsUndoneBeforeRegisteringAgain) {
  SetCorporateProxy();
  const auto before = Proxy();

  // The first run registers and dies without unregistering.
  InChild([&] { EXPECT_TRUE(SystemProxy(record_).Register(7788)); });
  EXPECT_EQ(Proxy()["http.port"], "7788");
  EXPECT_EQ(Proxy()["ignore-hosts"], "['intranet', '10.0.0.0/8', '<-loopback>']");

  // The next run, on another port, must not mistake the dead run's settings
  // for the user's.
  InChild([&] {
    SystemProxy proxy(record_);
    EXPECT_TRUE(proxy.Register(9000));
    UpstreamProxy upstream = proxy.Upstream(9000);
    ASSERT_TRUE(upstream.http);
    EXPECT_EQ(*upstream.http, (ProxyAddress{"proxy.corp", 3128}));
  });
  EXPECT_EQ(Proxy()["http.port"], "9000");

  InChild([&] { EXPECT_TRUE(SystemProxy(record_).Unregister()); });
  EXPECT_EQ(Proxy(), before);
}

TEST_F(SystemProxyTest, AnUnreadableRecordFallsBackToDefaultsInsteadOfADeadProxy) {
  Set("org.gnome.system.proxy", "mode", "manual");
  Set("org.gnome.system.proxy.http", "host", "127.0.0.1");
  Set("org.gnome.system.proxy.http", "port", "7788");
  for (const char* garbage : {"not a key file\n", "[record]\nversion=7\n"}) {
    SCOPED_TRACE(garbage);
    std::ofstream(record_) << garbage;
    InChild([&] { EXPECT_TRUE(SystemProxy(record_).Unregister()); });
    EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_EQ(Get("org.gnome.system.proxy.http", "host"), "''");
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_TRUE(fs::exists(record_ + ".unreadable"));
  }
}

TEST_F(SystemProxyTest, NoRecordNoRegistration) {
  SetCorporateProxy();
  const auto before = Proxy();
  std::ofstream(dir_ / "file") << "x";
  InChild([&] {
    // The record cannot be created beneath a regular file.
    SystemProxy proxy(dir_ / "file/record.ini");
    EXPECT_FALSE(proxy.Register(7788));
    EXPECT_FALSE(proxy.Registered());
    EXPECT_FALSE(SystemProxy(record_).Register(0)) << "port 0 is nobody";
  });
  EXPECT_EQ(Proxy(), before);
}

TEST_F(SystemProxyTest, WithoutUsableSettingsRegistrationIsSkipped) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"in-memory backend", {{"GSETTINGS_BACKEND", "memory"}}},
      {"dconf without a session bus",
       {{"GSETTINGS_BACKEND", "dconf"}, {"XDG_RUNTIME_DIR", dir_ / "runtime"}}},
      {"schema not installed",
       {{"XDG_DATA_DIRS", dir_ / "no-data"}, {"XDG_DATA_HOME", dir_ / "no-data-home"},
        {"GSETTINGS_SCHEMA_DIR", dir_ / "no-schemas"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InChild(
        [&] {
          EXPECT_FALSE(SystemProxySettingsAvailable());
          SystemProxy proxy(record_);
          EXPECT_FALSE(proxy.Register(7788));
          EXPECT_TRUE(proxy.Unregister());
          // The environment still names the upstream.
          UpstreamProxy upstream = proxy.Upstream(7788);
          ASSERT_TRUE(upstream.http);
          EXPECT_EQ(upstream.http->host, "env.proxy");
        },
        [&] {
          auto env = c.env;
          env["http_proxy"] = "http://env.proxy:8080";
          return env;
        }());
    EXPECT_FALSE(fs::exists(record_));
  }
}

TEST_F(SystemProxyTest, TheUpstreamIsTheSystemProxyFromBeforeAndNeverUs) {
  using Env = std::map<std::string, std::string>;
  using Opt = std::optional<ProxyAddress>;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> gnome;  // "schema key" -> value
    Env env;
    Opt http;
    Opt https;
    std::vector<std::string> bypass;
    std::string pac = {};
  } cases[] = {
      {"gnome manual",
       {{"org.gnome.system.proxy mode", "manual"},
        {"org.gnome.system.proxy.http host", "proxy.corp"},
        {"org.gnome.system.proxy.http port", "3128"},
        {"org.gnome.system.proxy.https host", "secure.corp"},
        {"org.gnome.system.proxy.https port", "3129"},
        {"org.gnome.system.proxy ignore-hosts", "['intranet']"}},
       {{"http_proxy", "http://ignored.env:1"}},
       ProxyAddress{"proxy.corp", 3128}, ProxyAddress{"secure.corp", 3129}, {"intranet"}},
      {"gnome manual, one proxy for all",
       {{"org.gnome.system.proxy mode", "manual"},
        {"org.gnome.system.proxy.http host", "proxy.corp"},
        {"org.gnome.system.proxy.http port", "3128"}},
       {},
       ProxyAddress{"proxy.corp", 3128}, ProxyAddress{"proxy.corp", 3128},
       {"localhost", "127.0.0.0/8", "::1"}},
      {"gnome none, environment",
       {},
       {{"http_proxy", "http://user:secret@env.proxy:8080/"},
        {"HTTPS_PROXY", "[2001:db8::5]:8443"},
        {"no_proxy", " a.test, .b.test ,,"}},
       ProxyAddress{"env.proxy", 8080}, ProxyAddress{"2001:db8::5", 8443}, {"a.test", ".b.test"}},
      {"all_proxy for both, curl's default port",
       {}, {{"all_proxy", "gateway.corp"}},
       ProxyAddress{"gateway.corp", 1080}, ProxyAddress{"gateway.corp", 1080}, {}},
      {"capital HTTP_PROXY is not trusted",
       {}, {{"HTTP_PROXY", "http://injected:1"}}, std::nullopt, std::nullopt, {}},
      {"a socks proxy cannot be chained",
       {}, {{"all_proxy", "socks5://socks.corp:1080"}}, std::nullopt, std::nullopt, {}},
      {"gnome pointing at us, as a crash without a record leaves it",
       {{"org.gnome.system.proxy mode", "manual"},
        {"org.gnome.system.proxy.http host", "127.0.0.1"},
        {"org.gnome.system.proxy.http port", "7788"},
        {"org.gnome.system.proxy.https host", "localhost"},
        {"org.gnome.system.proxy.https port", "7788"}},
       {{"https_proxy", "http://env.proxy:3128"}},
       std::nullopt, ProxyAddress{"env.proxy", 3128}, {}},
      {"environment pointing at us",
       {}, {{"http_proxy", "http://[::1]:7788"}, {"https_proxy", "http://127.0.0.1:7789"}},
       std::nullopt, ProxyAddress{"127.0.0.1", 7789}, {}},
      {"nothing at all", {}, {}, std::nullopt, std::nullopt, {}},
      {"gnome's proxy auto-config file",
       {{"org.gnome.system.proxy mode", "auto"},
        {"org.gnome.system.proxy autoconfig-url", " http://wpad.corp/proxy.pac "}},
       {{"http_proxy", "http://ignored.env:1"}},
       std::nullopt, std::nullopt, {}, "http://wpad.corp/proxy.pac"},
      {"gnome auto without a file is WPAD, which is not looked for",
       {{"org.gnome.system.proxy mode", "auto"}}, {{"http_proxy", "http://env.proxy:8080"}},
       ProxyAddress{"env.proxy", 8080}, std::nullopt, {}},
      {"gnome manual, its file unused",
       {{"org.gnome.system.proxy mode", "manual"},
        {"org.gnome.system.proxy.http host", "proxy.corp"},
        {"org.gnome.system.proxy.http port", "3128"},
        {"org.gnome.system.proxy autoconfig-url", "http://wpad.corp/proxy.pac"}},
       {}, ProxyAddress{"proxy.corp", 3128}, ProxyAddress{"proxy.corp", 3128},
       {"localhost", "127.0.0.0/8", "::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config");
    for (const auto& [where, value] : c.gnome) {
      std::size_t space = where.find(' ');
      Set(where.substr(0, space), where.substr(space + 1), value);
    }
    InChild(
        [&] {
          SystemProxy proxy(record_);
          UpstreamProxy plain = proxy.Upstream(7788);
          EXPECT_EQ(plain.http, c.http);
          EXPECT_EQ(plain.https, c.https);
          EXPECT_EQ(plain.bypass, c.bypass);
          EXPECT_EQ(plain.autoConfigUrl, c.pac);
          // Registered, the answer is the same: what was there before.
          ASSERT_TRUE(proxy.Register(7788));
          UpstreamProxy registered = proxy.Upstream(7788);
          EXPECT_EQ(registered.http, c.http);
          EXPECT_EQ(registered.https, c.https);
          EXPECT_EQ(registered.autoConfigUrl, c.pac);
          EXPECT_TRUE(proxy.Unregister());
        },
        c.env);
  }
}

TEST(OwnBypassListTest, KeepsTheUsersEntriesDropsLoopbackAndEndsWithTheLoopbackRule) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    List user;
    List registered;
  } cases[] = {
      {"GNOME's defaults", {"localhost", "127.0.0.0/8", "::1"}, {"<-loopback>"}},
      {"empty", {}, {"<-loopback>"}},
      {"an intranet and a corporate range kept in order",
       {"intranet.corp", "localhost", "10.0.0.0/8", "*.internal"},
       {"intranet.corp", "10.0.0.0/8", "*.internal", "<-loopback>"}},
      {"every spelling of loopback",
       {"LOCALHOST", "127.0.0.1", "127.1.2.3", "[::1]", "::1/128", "*.localhost", ".localhost", "dev.localhost",
        " 127.0.0.0/8 "},
       {"<-loopback>"}},
      {"the rule already present moves to the end", {"<-loopback>", "intranet"}, {"intranet", "<-loopback>"}},
      {"near misses stay",
       {"localhost.example", "128.0.0.1", "::2", "<local>", "mylocalhost"},
       {"localhost.example", "128.0.0.1", "::2", "<local>", "mylocalhost", "<-loopback>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(OwnBypassList(c.user), c.registered) << c.name;
}

TEST(IsLoopbackHostTest, LocalhostItsNamesAndLoopbackAddressesOnly) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},        {"LocalHost", true},        {"dev.localhost", true}, {"DEV.LOCALHOST", true},
      {"127.0.0.1", true},        {"127.255.0.9", true},      {"::1", true},           {"[::1]", true},
      {"localhost.example", false}, {"mylocalhost", false}, {".localhost", false},   {"128.0.0.1", false},
      {"::2", false},             {"::ffff:127.0.0.1", false}, {"", false},          {"[]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST_F(SystemProxyTest, KdeSettingsArePointedAtUsAndPutBackByteForByte) {
  const std::string kioslaverc = dir_ / "config/kioslaverc";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the file, or none
    std::string noProxyWhileRunning;
  } cases[] = {
      {"no file yet", std::nullopt, "<-loopback>"},
      {"Plasma's own file with a proxy switched off",
       "[$Version]\nupdate_info=kioslave.upd:change_proxy\n\n[Proxy Settings]\nNoProxyFor=localhost,127.0.0.1,intranet.corp\n"
       "ProxyType=0\nReversedException=false\nhttpProxy=http://old.corp 3128\n# a comment\n\n[Other]\nkey=value\n",
       "intranet.corp,<-loopback>"},
      {"other groups only, no final newline", "[Cache]\nMaxCacheSize=5120", "<-loopback>"},
      {"locked and localised keys beside ours",
       "[Proxy Settings]\nProxyType[$i]=0\nhttpProxy[de]=x\nNoProxyFor = 10.0.0.0/8 , ::1\n",
       "10.0.0.0/8,<-loopback>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config");
    fs::create_directories(dir_ / "config");
    if (c.before) std::ofstream(kioslaverc, std::ios::binary) << *c.before;
    InChild([&] { EXPECT_TRUE(SystemProxy(record_).Register(7788)); }, {{"XDG_CURRENT_DESKTOP", "KDE"}});
    const std::string running = Slurp(kioslaverc);
    EXPECT_EQ(KConfigValue(running, "Proxy Settings", "ProxyType"), "1") << running;
    EXPECT_EQ(KConfigValue(running, "Proxy Settings", "httpProxy"), "http://127.0.0.1 7788");
    EXPECT_EQ(KConfigValue(running, "Proxy Settings", "httpsProxy"), "http://127.0.0.1 7788");
    EXPECT_EQ(KConfigValue(running, "Proxy Settings", "ReversedException"), "false");
    EXPECT_EQ(KConfigValue(running, "Proxy Settings", "NoProxyFor"), c.noProxyWhileRunning);
    // KDE's own reader agrees.
    if (std::system("command -v kreadconfig5 >/dev/null 2>&1") == 0) {
      auto kread = [&](const std::string& key) {
        return OutputOf("kreadconfig5 --file " + Quote(kioslaverc) + " --group 'Proxy Settings' --key " + key);
      };
      EXPECT_EQ(kread("httpProxy"), "http://127.0.0.1 7788");
      EXPECT_EQ(kread("NoProxyFor"), c.noProxyWhileRunning);
    }
    if (c.before && c.before->find("[Other]\nkey=value\n") != std::string::npos) {
      EXPECT_NE(running.find("# a comment\n\n[Other]\nkey=value\n"), std::string::npos) << "other lines stay";
    }
    // GNOME's keys were written as well: both desktops' settings apply.
    EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'manual'");

    InChild([&] { EXPECT_TRUE(SystemProxy(record_).Unregister()); });
    if (c.before) {
      EXPECT_EQ(Slurp(kioslaverc), *c.before);
    } else {
      EXPECT_FALSE(fs::exists(kioslaverc));
    }
  }
}

TEST_F(SystemProxyTest, KdesProxyAutoConfigFileIsTheUpstreamWhileRegistered) {
  const std::string kioslaverc = dir_ / "config/kioslaverc";
  struct Case {
    const char* name;
    std::string file;
    std::string pac;
  } cases[] = {
      {"use proxy configuration URL",
       "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad.corp/kde.pac\n", "http://wpad.corp/kde.pac"},
      {"a manual proxy with a script left from before",
       "[Proxy Settings]\nProxyType=1\nProxy Config Script=http://wpad.corp/kde.pac\n", ""},
      {"the type without a script", "[Proxy Settings]\nProxyType=2\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config");
    fs::create_directories(dir_ / "config");
    std::ofstream(kioslaverc, std::ios::binary) << c.file;
    InChild(
        [&] {
          SystemProxy proxy(record_);
          EXPECT_EQ(proxy.Upstream(7788).autoConfigUrl, c.pac);
          ASSERT_TRUE(proxy.Register(7788));
          // The file says ProxyType=1 now: the record knows what it said.
          EXPECT_EQ(proxy.Upstream(7788).autoConfigUrl, c.pac);
          EXPECT_TRUE(proxy.Unregister());
        },
        {{"XDG_CURRENT_DESKTOP", "KDE"}});
    EXPECT_EQ(Slurp(kioslaverc), c.file);
  }
}

// A session bus of the test's own, and a monitor that writes what crosses it to a file.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::string& monitorLog) {
    int out[2];
    if (pipe(out) != 0) return;
    daemon_ = fork();
    if (daemon_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
      address_.append(buffer, static_cast<std::size_t>(n));
      if (address_.find('\n') != std::string::npos) break;
    }
    close(out[0]);
    address_ = address_.substr(0, address_.find('\n'));
    if (address_.empty()) return;
    monitor_ = fork();
    if (monitor_ == 0) {
      int file = open(monitorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(file, STDOUT_FILENO);
      execlp("dbus-monitor", "dbus-monitor", "--address", address_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PrivateSessionBus() {
    for (pid_t pid : {monitor_, daemon_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t daemon_ = -1;
  pid_t monitor_ = -1;
  std::string address_;
};

TEST_F(SystemProxyTest, KioIsToldToReadItsSettingsAgainWhenThereIsASessionBus) {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1 && command -v dbus-monitor >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "dbus-daemon and dbus-monitor (dbus) are not installed";
  }
  const std::string log = dir_ / "monitor.log";
  PrivateSessionBus bus(log);
  ASSERT_FALSE(bus.address().empty());
  auto signals = [&](std::size_t count) {
    // The monitor writes as the bus delivers; wait for it, however slow the machine.
    std::size_t seen = 0;
    for (int attempt = 0; attempt < 600; ++attempt) {
      const std::string text = Slurp(log);
      const std::string kSignal = "path=/KIO/Scheduler; interface=org.kde.KIO.Scheduler; member=reparseSlaveConfiguration";
      seen = 0;
      for (std::size_t at = text.find(kSignal); at != std::string::npos; at = text.find(kSignal, at + 1)) ++seen;
      if (seen >= count) break;
      usleep(100000);
    }
    return seen;
  };
  // The monitor is listening once it has reported its own arrival.
  for (int attempt = 0; attempt < 600 && Slurp(log).find("NameAcquired") == std::string::npos; ++attempt) usleep(100000);
  const std::map<std::string, std::string> kde = {{"XDG_CURRENT_DESKTOP", "KDE"},
                                                  {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  InChild([&] { EXPECT_TRUE(SystemProxy(record_).Register(7788)); }, kde);
  EXPECT_EQ(signals(1), 1u) << Slurp(log);
  InChild([&] { EXPECT_TRUE(SystemProxy(record_).Unregister()); }, kde);
  EXPECT_EQ(signals(2), 2u) << Slurp(log);
}

TEST_F(SystemProxyTest, AKdeFileChangedMeanwhileGetsOnlyOurKeysBack) {
  const std::string kioslaverc = dir_ / "config/kioslaverc";
  std::ofstream(kioslaverc, std::ios::binary) << "[Proxy Settings]\nProxyType=0\nNoProxyFor=intranet\n";
  InChild([&] { EXPECT_TRUE(SystemProxy(record_).Register(7788)); }, {{"XDG_CURRENT_DESKTOP", "KDE"}});
  // Meanwhile Plasma wrote another group, and the user chose another HTTPS proxy.
  std::string text = Slurp(kioslaverc);
  text = WithKConfigValue(text, "Proxy Settings", "httpsProxy", std::string("http://mine 8080"));
  text += "\n[Cache]\nMaxCacheSize=1\n";
  std::ofstream(kioslaverc, std::ios::binary) << text;

  InChild([&] { EXPECT_TRUE(SystemProxy(record_).Unregister()); });
  const std::string after = Slurp(kioslaverc);
  EXPECT_EQ(KConfigValue(after, "Proxy Settings", "ProxyType"), "0");
  EXPECT_EQ(KConfigValue(after, "Proxy Settings", "NoProxyFor"), "intranet");
  EXPECT_EQ(KConfigValue(after, "Proxy Settings", "httpProxy"), std::nullopt) << "absent before, absent after";
  EXPECT_EQ(KConfigValue(after, "Proxy Settings", "ReversedException"), std::nullopt);
  EXPECT_EQ(KConfigValue(after, "Proxy Settings", "httpsProxy"), "http://mine 8080") << "the user's choice stays";
  EXPECT_EQ(KConfigValue(after, "Cache", "MaxCacheSize"), "1");
}

TEST_F(SystemProxyTest, FirefoxProfilesLetLoopbackThroughWhileRegisteredAndGetTheirFilesBack) {
  const std::string home = dir_ / "home";
  const std::string withUserJs = home + "/.mozilla/firefox/a.default-release";
  const std::string without = home + "/snap/firefox/common/.mozilla/firefox/b.default";
  const std::string xdg = dir_ / "config/mozilla/firefox/c.default-esr";
  for (const std::string& profile : {withUserJs, without, xdg}) {
    fs::create_directories(profile);
    std::ofstream(profile + "/prefs.js") << "// prefs\n";
  }
  const std::string userJs = "user_pref(\"browser.startup.page\", 3);";  // no final newline
  std::ofstream(withUserJs + "/user.js", std::ios::binary) << userJs;
  const std::string line = "user_pref(\"network.proxy.allow_hijacking_localhost\", true);\n";

  // Also where no desktop setting can be written: a manual proxy in Firefox needs it too.
  for (const char* backend : {"keyfile", "memory"}) {
    SCOPED_TRACE(backend);
    InChild([&] { EXPECT_EQ(SystemProxy(record_).Register(7788), std::string(backend) == "keyfile"); },
            {{"GSETTINGS_BACKEND", backend}});
    EXPECT_EQ(Slurp(withUserJs + "/user.js"), userJs + "\n" + line);
    EXPECT_EQ(Slurp(without + "/user.js"), line);
    EXPECT_EQ(Slurp(xdg + "/user.js"), line);
    InChild([&] { EXPECT_TRUE(SystemProxy(record_).Unregister()); }, {{"GSETTINGS_BACKEND", backend}});
    EXPECT_EQ(Slurp(withUserJs + "/user.js"), userJs);
    EXPECT_FALSE(fs::exists(without + "/user.js"));
    EXPECT_FALSE(fs::exists(xdg + "/user.js"));
  }

  // A user.js the user edited meanwhile loses only our line.
  InChild([&] { EXPECT_TRUE(SystemProxy(record_).Register(7788)); });
  std::ofstream(without + "/user.js", std::ios::app) << "user_pref(\"mine\", 1);\n";
  InChild([&] { EXPECT_TRUE(SystemProxy(record_).Unregister()); });
  EXPECT_EQ(Slurp(without + "/user.js"), "user_pref(\"mine\", 1);\n");
}

TEST_F(SystemProxyTest, FirefoxsOwnCopyOfThePreferenceGoesWhenItIsNotRunning) {
  const std::string profile = dir_ / "home/.mozilla/firefox/p.default";
  const std::string copied = "user_pref(\"network.proxy.allow_hijacking_localhost\", true);\n";
  const std::string prefs = "user_pref(\"a\", 1);\nuser_pref(\"b\", 2);\n";
  struct Case {
    const char* name;
    std::string prefsBefore;
    bool running;
    bool copyStays;
  } cases[] = {
      {"closed since: Firefox's copy goes", prefs, false, false},
      {"still running: its prefs.js is its own until it ends", prefs, true, true},
      {"the user had set it: it stays", prefs + copied, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "home");
    fs::create_directories(profile);
    std::ofstream(profile + "/prefs.js", std::ios::binary) << c.prefsBefore;
    InChild([&] { EXPECT_TRUE(SystemProxy(record_).Register(7788)); });
    // Firefox ran with the tool's user.js and wrote its preferences.
    const std::string whileRunning = c.prefsBefore.find(copied) == std::string::npos ? prefs + copied : c.prefsBefore;
    std::ofstream(profile + "/prefs.js", std::ios::binary) << whileRunning;
    if (c.running) fs::create_symlink("127.0.0.1:+" + std::to_string(getpid()), profile + "/lock");
    InChild([&] { EXPECT_TRUE(SystemProxy(record_).Unregister()); });
    EXPECT_EQ(Slurp(profile + "/prefs.js"), c.copyStays ? whileRunning : prefs);
    EXPECT_FALSE(fs::exists(profile + "/user.js"));
  }
}

TEST_F(SystemProxyTest, OnlyARecordWhoseRunHasEndedIsLeftBehind) {
  InChild([&] {
    SystemProxy proxy(record_);
    EXPECT_FALSE(proxy.LeftBehind()) << "no record";
    EXPECT_TRUE(proxy.Register(7788));
    EXPECT_FALSE(proxy.LeftBehind()) << "this very run";
  });
  // The child that registered has ended now.
  InChild([&] { EXPECT_TRUE(SystemProxy(record_).LeftBehind()); });
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'manual'");
  InChild([&] { EXPECT_TRUE(SystemProxy(record_).Unregister()); });
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'none'");
}

// Killed with kill -9 and not yet reaped by its parent, a run is a zombie: it
// keeps its id and start time but runs no more, and its settings are to be
// put back.
TEST_F(SystemProxyTest, ARunKilledButNotYetReapedIsLeftBehind) {
  InChild([&] {
    const pid_t registrar = fork();
    if (registrar == 0) _exit(SystemProxy(record_).Register(7788) ? 0 : 1);
    auto zombie = [&] {
      std::ifstream stat("/proc/" + std::to_string(registrar) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const std::size_t close = text.rfind(')');
      return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
    };
    for (int i = 0; i < 30000 && !zombie(); ++i) usleep(1000);
    ASSERT_TRUE(zombie());
    EXPECT_TRUE(SystemProxy(record_).LeftBehind());
    int status = 0;
    waitpid(registrar, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(SystemProxy(record_).Unregister());
  });
}

// Two installs side by side register one after the other: the desktop follows
// the copy started last, goes back to the other when that one withdraws (or
// is killed), stays with a copy that still runs when the other withdraws, and
// gets back what was there before both when the last one goes.
TEST_F(SystemProxyTest, CopiesSideBySideHandTheDesktopToTheOneThatStillRuns) {
  const std::string kioslaverc = dir_ / "config/kioslaverc";
  const std::string kdeBefore = "[Proxy Settings]\nNoProxyFor=intranet\nProxyType=0\n";
  std::ofstream(kioslaverc, std::ios::binary) << kdeBefore;
  SetCorporateProxy();
  const auto before = Proxy();
  const std::map<std::string, std::string> kde = {{"XDG_CURRENT_DESKTOP", "KDE"}};
  auto desktop = [&] {
    const std::string kdeText = Slurp(kioslaverc);
    return Proxy()["http.port"] + " " + Proxy()["https.port"] + " " +
           KConfigValue(kdeText, "Proxy Settings", "httpProxy").value_or("-") + " " + Proxy()["ignore-hosts"];
  };
  auto at = [](int port) {
    const std::string p = std::to_string(port);
    return p + " " + p + " http://127.0.0.1 " + p + " ['intranet', '10.0.0.0/8', '<-loopback>']";
  };
  auto holder = [&] {
    long pid = 0;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    InChild([&] {
      const std::optional<ProxyCopy> copy = SystemProxy(record_).Settle();
      const long named = copy ? copy->pid : 0;
      EXPECT_EQ(write(fds[1], &named, sizeof named), static_cast<ssize_t>(sizeof named));
    });
    EXPECT_EQ(read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    close(fds[0]);
    close(fds[1]);
    return pid;
  };

  Copy first = StartCopy(7788, kde);
  EXPECT_EQ(desktop(), at(7788));
  Copy second = StartCopy(9000, kde);
  EXPECT_EQ(desktop(), at(9000)) << "the copy started last";
  EXPECT_EQ(holder(), second.pid);
  ASSERT_TRUE(Withdraw(second));
  EXPECT_EQ(desktop(), at(7788)) << "handed back to the copy that still runs";
  EXPECT_EQ(holder(), first.pid);
  InChild([&] { EXPECT_FALSE(SystemProxy(record_).LeftBehind()); });

  // The first withdraws while the second has the desktop: it stays there.
  second = StartCopy(9001, kde);
  ASSERT_TRUE(Withdraw(first));
  EXPECT_EQ(desktop(), at(9001));
  ASSERT_TRUE(Withdraw(second));
  EXPECT_EQ(Proxy(), before) << "the last one puts back what was there before both";
  EXPECT_EQ(Slurp(kioslaverc), kdeBefore) << "byte for byte";
  EXPECT_FALSE(fs::exists(record_));

  // The copy the desktop points at is killed: the desktop goes back to the
  // one that runs as soon as that one looks.
  first = StartCopy(7788, kde);
  second = StartCopy(9000, kde);
  Kill(second);
  EXPECT_EQ(holder(), first.pid);
  EXPECT_EQ(desktop(), at(7788));
  ASSERT_TRUE(Withdraw(first));
  EXPECT_EQ(Proxy(), before);
  EXPECT_EQ(Slurp(kioslaverc), kdeBefore);
}

TEST(KConfigTextTest, SettingAndRemovingTouchesOnlyThatLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {"empty file", "", "1", "[Proxy Settings]\nProxyType=1\n"},
      {"other group, no final newline", "[A]\nx=1", "1", "[A]\nx=1\n\n[Proxy Settings]\nProxyType=1\n"},
      {"replaced in place", "[Proxy Settings]\nA=1\nProxyType = 0\nB=2\n", "1",
       "[Proxy Settings]\nA=1\nProxyType=1\nB=2\n"},
      {"added after the group's last key, before the next group", "[Proxy Settings]\nA=1\n\n[B]\nc=3\n", "1",
       "[Proxy Settings]\nA=1\nProxyType=1\n\n[B]\nc=3\n"},
      {"the same key in another group is not ours", "[Other]\nProxyType=0\n", "1",
       "[Other]\nProxyType=0\n\n[Proxy Settings]\nProxyType=1\n"},
      {"a locked key is a different line", "[Proxy Settings]\nProxyType[$i]=0\n", "1",
       "[Proxy Settings]\nProxyType[$i]=0\nProxyType=1\n"},
      {"removed", "[Proxy Settings]\nA=1\nProxyType=0\nB=2\n", std::nullopt, "[Proxy Settings]\nA=1\nB=2\n"},
      {"removing what is absent changes nothing", "[A]\nx=1", std::nullopt, "[A]\nx=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithKConfigValue(c.text, "Proxy Settings", "ProxyType", c.value), c.expected) << c.name;
    EXPECT_EQ(KConfigValue(c.expected, "Proxy Settings", "ProxyType"), c.value) << c.name;
  }
}

TEST(BypassTest, HostsMatchEntriesInTheSystemsNotations) {
  UpstreamProxy upstream;
  upstream.bypass = {"intranet", ".corp.test", "*.wild.test", "10.0.0.0/8", "2001:db8::/32",
                     "192.168.1.7", "<local>", "<-loopback>", " Spaced.Test "};
  struct Case {
    const char* host;
    bool bypass;
  } cases[] = {
      {"intranet", true},          {"wiki.intranet", true},   {"notintranet.example", false},
      {"intranet.example", false}, {"dotless", true}, {"corp.test", true},       {"a.corp.test", true},
      {"xcorp.test", false},       {"a.wild.test", true},     {"wild.test", false},
      {"10.1.2.3", true},          {"11.1.2.3", false},       {"[2001:db8::1]", true},
      {"2001:db9::1", false},      {"192.168.1.7", true},     {"192.168.1.70", false},
      {"spaced.test", true},       {"SPACED.TEST.", true},    {"example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(BypassesUpstream(upstream, c.host), c.bypass) << c.host;

  UpstreamProxy everything;
  everything.bypass = {"*"};
  EXPECT_TRUE(BypassesUpstream(everything, "any.host"));
  EXPECT_FALSE(BypassesUpstream(UpstreamProxy{}, "any.host"));
}

}  // namespace
}  // namespace veltrox
