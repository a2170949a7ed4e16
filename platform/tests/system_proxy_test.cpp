#include "temp_dir.h"
#include "system_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v gsettings >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "gsettings (libglib2.0-bin) is not installed";
    }
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "data");
    record_ = dir_ / "data/proxy-record.ini";
  }

  std::string Environment() const {
    return "env -u DBUS_SESSION_BUS_ADDRESS GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME=" +
           Quote(dir_ / "config") + " ";
  }

  // `gsettings get` of one key, trimmed ("" when the call fails).
  std::string Get(const std::string& schema, const std::string& key) const {
    std::string command = Environment() + "gsettings get " + schema + " " + key + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
      pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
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

  // Runs `body` in a child with the test's settings backend and `env` added to
  // a proxy-free environment; the child's failures count as this test's.
  void InChild(const std::function<void()>& body,
               const std::map<std::string, std::string>& env = {}) const {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (const char* name : kProxyEnv) unsetenv(name);
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      setenv("GSETTINGS_BACKEND", "keyfile", 1);
      setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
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
    EXPECT_EQ(Proxy(), kOurs);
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
  EXPECT_EQ(Proxy(), kOurs);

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
          // Registered, the answer is the same: what was there before.
          ASSERT_TRUE(proxy.Register(7788));
          UpstreamProxy registered = proxy.Upstream(7788);
          EXPECT_EQ(registered.http, c.http);
          EXPECT_EQ(registered.https, c.https);
          EXPECT_TRUE(proxy.Unregister());
        },
        c.env);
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
