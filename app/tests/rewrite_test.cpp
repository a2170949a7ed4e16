// The rewriting hook through the real engine, with the real rule table and the
// real log box: what a user's browser request meets.
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "activity_log.h"
#include "base64.h"
#include "chromium.h"
#include "engine_bridge.h"
#include "files.h"
#include "hook_reach.h"
#include "library_loading.h"
#include "log_box.h"
#include "main_window.h"
#include "rewrite_hook.h"
#include "rule_table.h"
#include "temp_dir.h"
#include "text_encoding.h"
#include "test_support.h"
#include "x_display.h"

namespace veltrox::testing {
namespace {

namespace fs = std::filesystem;

class RewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetReply(ClockReply());
    SetNetworkClockAddress(clock_.Url("/"));
    AttachLogBox(&logBox_);
    rules_ = std::make_unique<RuleTable>(dir_ / "p.ini");
    InstallRewriteDependencies(
        [this](std::string_view url) {
          ++lookups_;
          return rules_->Route(url);
        },
        [](std::string_view message) { AppendLog(message); });
    library_ = LoadLibraryFile(VELTROX_ENGINE_LIBRARY);
    ASSERT_NE(library_.handle, nullptr) << library_.errorCode;
    engine_ = std::make_unique<EngineBridge>(library_.handle);
    // As the program keeps the engine told what its hook acts on.
    KeepHookTakesCurrent(*rules_, *engine_);
    port_ = testing::FreePort();
    // As the program starts it.
    engine_->SetHookReads(kRewriteHookEvents, kRewriteHookWords);
    ASSERT_NE(engine_->InitFiddler(port_, &RewriteHook), 0);
  }

  void TearDown() override {
    if (engine_) {
      engine_->CloseFiddler();
      engine_->StartSSL(false);
      engine_->SetHookReads(kHookEveryEvent, kHookEveryWord);
      engine_->SetHookTakes(std::nullopt);
    }
    InstallRewriteDependencies({}, {});
    DetachLogBox();
  }

  void Rules(const std::string& value) {
    ASSERT_TRUE(WriteFileAtomically(dir_ / "p.ini", "[user]\r\ndata=" + value + "\r\n"));
    rules_->LoadRules();
  }

  // GETs `url` through the proxy while the GUI thread keeps serving the hook's
  // log lines; the body, or "<failed>".
  // With `throughTunnel`, curl asks for a CONNECT tunnel and sends the request
  // inside it, as Chromium sends a ws:// handshake through a proxy.
  std::string Get(const std::string& url, const std::vector<std::string>& headers = {}, bool throughTunnel = false) {
    auto reply = std::async(std::launch::async, [&] {
      std::vector<std::string> args = {"curl", "-s", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(port_)};
      if (throughTunnel) args.push_back("--proxytunnel");
      for (const std::string& header : headers) args.insert(args.end(), {"-H", header});
      args.push_back(url);
      return testing::RunProgram(args);
    });
    while (reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return reply.get();
  }

  // The page Chromium shows for `url` through the proxy, while the GUI thread
  // keeps serving the hook's log lines. Only the test's own names (".test"
  // and its IDNA form ".测试") go to the proxy; whatever else the browser asks
  // for by itself goes to a closed port, so that nothing leaves the machine.
  std::string Browse(const std::string& url) {
    const std::string pac =
        "function FindProxyForURL(url, host) {"
        " if (shExpMatch(host, '*.test') || shExpMatch(host, '*.xn--0zwm56d')) return 'PROXY 127.0.0.1:" +
        std::to_string(port_) + "'; return 'PROXY 127.0.0.1:9'; }";
    const std::string pacUrl = "data:application/x-ns-proxy-autoconfig;base64," + Base64Encode(pac);
    auto page = std::async(std::launch::async, [&] {
      return testing::ChromiumDumpDom({.url = url, .extraFlags = {"--proxy-pac-url=" + pacUrl}});
    });
    while (page.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return page.get();
  }

  QStringList LogLines() { return logBox_.toPlainText().split('\n', Qt::SkipEmptyParts); }

  TestServer clock_;
  TestServer local_{[](const RecordedRequest& r) { return TextReply("local " + r.target); }};
  TestServer remote_{[](const RecordedRequest& r) { return TextReply("remote " + r.target); }};
  QPlainTextEdit logBox_;
  testing::TempDir dir_{"rewrite"};
  std::unique_ptr<RuleTable> rules_;
  LoadedLibrary library_;
  std::unique_ptr<EngineBridge> engine_;
  std::uint16_t port_ = 0;
  std::atomic<int> lookups_{0};  // calls of the hook's rule lookup
};

TEST_F(RewriteTest, AnExactMatchGoesToTheTargetAndIsLogged) {
  const std::string specified = local_.Url("/api/user");
  Rules(specified + "----" + remote_.Url("/v1/user") + "|");
  EXPECT_EQ(Get(specified), "remote /v1/user");
  EXPECT_EQ(local_.RequestCount(), 0u);
  ASSERT_EQ(remote_.RequestCount(), 1u);
  EXPECT_EQ(remote_.Requests()[0].Header("Host"), "127.0.0.1:" + std::to_string(remote_.Port()));
  ASSERT_EQ(LogLines().size(), 1) << "one line for the request, none for its response";
  EXPECT_EQ(LogLines()[0], QString::fromStdString("2020/5/27 09:02:03 >> " + specified + " 处理成功!"));
}

TEST_F(RewriteTest, ARewrittenRequestThatGetsNoAnswerFromItsTargetSaysWhyAfterItsLine) {
  const std::uint16_t closed = testing::FreePort();  // nothing listens there
  struct Case {
    const char* name;
    std::string target;
    const char* why;  // a word of the reason
  } cases[] = {
      {"a target that cannot be resolved", "http://nowhere.invalid/v1", "resolve"},
      {"a target that refuses", "http://127.0.0.1:" + std::to_string(closed) + "/v1", "connect"},
      {"a target the engine does not send to", "http://user@127.0.0.1:" + std::to_string(remote_.Port()) + "/v1",
       "engine"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logBox_.clear();
    const std::string specified = local_.Url("/api/" + std::to_string(++row));
    Rules(specified + "----" + c.target + "|");
    Get(specified);
    const QStringList lines = LogLines();
    const qsizetype done = lines.indexOf(QString::fromStdString("2020/5/27 09:02:03 >> " + specified + " 处理成功!"));
    ASSERT_GE(done, 0) << lines.join('\n').toStdString();
    ASSERT_GT(lines.size(), done + 1) << lines.join('\n').toStdString();
    const std::string next = lines[done + 1].toStdString();
    EXPECT_THAT(next, ::testing::StartsWith("2020/5/27 09:02:03 >> [系统] 改写后的请求没有得到目标的应答: " + c.target));
    EXPECT_THAT(next, ::testing::HasSubstr(c.why));
  }
  EXPECT_EQ(remote_.RequestCount(), 0u);
}

TEST_F(RewriteTest, OnlyTheWholeUrlMatches) {
  Rules(local_.Url("/api/user") + "----" + remote_.Url("/v1/user") + "|");
  const std::string others[] = {local_.Url("/API/user"), local_.Url("/api/user/1"), local_.Url("/api/user?q=1"),
                                local_.Url("/api/use")};
  for (const std::string& url : others) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Get(url).rfind("local ", 0), 0u);
  }
  EXPECT_EQ(remote_.RequestCount(), 0u);
  EXPECT_TRUE(LogLines().isEmpty());
}

// "443" turns up in ids, page numbers, UUIDs and cache-busters: a prefix rule
// takes every URL under its stem whatever the rest holds; an exact address
// holding it is still never taken.
TEST_F(RewriteTest, APrefixRuleTakesUrlsHolding443) {
  Rules(local_.Url("/api/*") + "----" + remote_.Url("/v1/*") + "|" + local_.Url("/exact/4431") + "----" +
        remote_.Url("/exact") + "|");
  struct Case {
    const char* name;
    std::string rest;
  } cases[] = {
      {"an id", "items/4431"},
      {"a page number", "list?page=443"},
      {"a UUID", "doc/5f0c443e-9b1d-4c3a-8e2f-0a1b2c3d4e5f"},
      {"a cache-buster", "data?_=1716443122000"},
      {"a timestamp in the path", "log/20240514T144359Z"},
      {"a bare query", "?443"},
  };
  int lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = local_.Url("/api/" + c.rest);
    EXPECT_EQ(Get(url), "remote /v1/" + c.rest);
    ASSERT_EQ(LogLines().size(), ++lines);
    EXPECT_TRUE(LogLines().back().endsWith(QString::fromStdString(" >> " + url + " 处理成功!")));
  }
  EXPECT_EQ(Get(local_.Url("/exact/4431")), "local /exact/4431") << "an exact address keeps the old rule";
  EXPECT_EQ(LogLines().size(), lines);
}

// A path may never pick the host or the port of where a rule sends it: each
// row's URL would reach the remote server on the old raw-text prefixes.
TEST_F(RewriteTest, APathNeverPicksTheServerARuleSendsTo) {
  const std::string local = "http://127.0.0.1:" + std::to_string(local_.Port());
  const std::string remotePort = std::to_string(remote_.Port());
  struct Case {
    const char* name;
    std::string rule;  // as stored
    std::string url;
  } cases[] = {
      {"the stem's rest goes on naming the port", local + "/pre*----http://127.0.0.1*|",
       local + "/pre:" + remotePort + "/steal"},
      {"a target of the server alone behind a stem ending in '/'", local + "/pre/*----http://127.0.0.1*|",
       local + "/pre/:" + remotePort + "/steal"},
      {"a target of every host", local + "/pre/*----http://*|", local + "/pre/127.0.0.1:" + remotePort + "/steal"},
      {"the host goes on", "http://127.0.0*----" + remote_.Url("/*") + "|", local + "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules(c.rule);
    const std::string body = Get(c.url);
    EXPECT_EQ(body.rfind("local ", 0), 0u) << body;
    EXPECT_EQ(remote_.RequestCount(), 0u);
    EXPECT_TRUE(LogLines().isEmpty()) << LogLines().join('\n').toStdString();
  }
}

// What Chromium puts on the wire for the address a user typed: an IDNA host,
// a path and query escaped in UTF-8, a lower-case host, no default port. The
// rule as typed takes it. (The hosts never resolve: only the rule's target is
// reached.)
TEST_F(RewriteTest, ARuleTakesWhatChromiumSendsForTheAddressTyped) {
  ASSERT_FALSE(testing::ChromiumPath().empty());
  struct Case {
    const char* name;
    std::string specified;  // as typed, UTF-8 here
    std::string loaded;     // what the user then opens
  } cases[] = {
      {"a Chinese host and path", "http://中文.测试/接口?q=中文", "http://中文.测试/接口?q=中文"},
      {"a Chinese path", "http://dev.test/文档/页面", "http://dev.test/文档/页面"},
      {"a prefix with a Chinese stem", "http://api.test/接口/*", "http://api.test/接口/列表?页=2"},
      {"an escape in the other case", "http://dev.test/a%2fb", "http://dev.test/a%2Fb"},
      {"a host in capitals", "http://DEV.TEST/Page", "http://DEV.TEST/Page"},
      {"the default port written", "http://dev.test:80/port", "http://dev.test:80/port"},
      {"full-width letters in the host", "http://ｄｅｖ．ｔｅｓｔ/wide", "http://ｄｅｖ．ｔｅｓｔ/wide"},
      {"a blank and quotes", "http://dev.test/a b/\"q\"?x='y' z", "http://dev.test/a b/\"q\"?x='y' z"},
      // ('|' cannot be stored in p.ini.)
      {"marks Chromium escapes", "http://dev.test/p{a}b^c`d<e>?q={a}b^c`d<e>\"",
       "http://dev.test/p{a}b^c`d<e>?q={a}b^c`d<e>\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string there = std::to_string(++n);
    const bool prefix = c.specified.ends_with("*");
    Rules(Utf8ToGb18030(c.specified) + "----" + remote_.Url("/v1/" + there + (prefix ? "/*" : "")) + "|");
    const std::string page = Browse(c.loaded);
    EXPECT_NE(page.find("remote /v1/" + there), std::string::npos) << page;
    ASSERT_EQ(LogLines().size(), n);
  }
}

// A WebSocket handshake is an http request to the ws address's http form; a
// ws:// rule takes it (a client that asks the proxy directly, as ws libraries
// do, sends it so).
TEST_F(RewriteTest, AWebSocketRuleTakesTheHandshake) {
  const std::string local = "ws://127.0.0.1:" + std::to_string(local_.Port());
  const std::string remote = "ws://127.0.0.1:" + std::to_string(remote_.Port());
  Rules(local + "/socket----" + remote + "/echo|" + local + "/live/*----" + remote + "/v2/live/*|");
  for (const bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "inside a CONNECT tunnel" : "straight to the proxy");
    if (tunnel) {
      // As the program starts the engine: tunnels are read, not relayed unread.
      engine_->StartSSL(true);
      ASSERT_NE(engine_->InitFiddler(port_, &RewriteHook), 0);
    }
    for (const auto& [asked, reached] :
         {std::pair{"/socket", "/echo"}, std::pair{"/live/room?id=7", "/v2/live/room?id=7"}}) {
      SCOPED_TRACE(asked);
      const std::size_t before = remote_.RequestCount();
      const std::string body = Get(local_.Url(asked),
                                   {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
                                   tunnel);
      EXPECT_EQ(body, std::string("remote ") + reached);
      ASSERT_EQ(remote_.RequestCount(), before + 1);
      EXPECT_EQ(remote_.Requests().back().Header("Upgrade"), "websocket");
    }
  }
}

TEST_F(RewriteTest, TheUpperOfTwoEqualRulesWins) {
  TestServer other([](const RecordedRequest& r) { return TextReply("other " + r.target); });
  const std::string specified = local_.Url("/x");
  Rules(specified + "----" + remote_.Url("/first") + "|" + specified + "----" + other.Url("/second") + "|");
  EXPECT_EQ(Get(specified), "remote /first");
  EXPECT_EQ(other.RequestCount(), 0u);
}

TEST_F(RewriteTest, ARuleOntoItselfStillWritesTheEditAndTheLine) {
  const std::string specified = local_.Url("/same");
  Rules(specified + "----" + specified + "|");
  EXPECT_EQ(Get(specified), "local /same");
  ASSERT_EQ(LogLines().size(), 1);
  EXPECT_TRUE(LogLines()[0].endsWith(QString::fromStdString(specified + " 处理成功!")));
}

TEST_F(RewriteTest, RuleChangesApplyToTheNextRequest) {
  const std::string specified = local_.Url("/live");
  Rules("");
  EXPECT_EQ(Get(specified), "local /live") << "an empty table changes nothing";
  rules_->AppendRow("1", specified, remote_.Url("/added"));
  EXPECT_EQ(Get(specified), "remote /added");
  rules_->DeleteRow(0);
  EXPECT_EQ(Get(specified), "local /live");
  EXPECT_EQ(LogLines().size(), 1);
}

// A rule added while the service runs takes the very next request, a request
// that no rule can take never reaches the hook (no lookup is made for it),
// and a deleted rule's URLs stop reaching it too. Prefix rules whose stem is a
// server alone or a bare scheme still take what they always took.
TEST_F(RewriteTest, OnlyRequestsARuleCanTakeReachTheHook) {
  const std::string local = "http://127.0.0.1:" + std::to_string(local_.Port());
  const std::string remote = "http://127.0.0.1:" + std::to_string(remote_.Port());
  struct Case {
    const char* name;
    std::string specified, target, asked, answer;
    // A URL the rule cannot take and its answer ("" when it takes every http URL).
    std::string untaken, untakenAnswer;
  } cases[] = {
      {"a whole address", local + "/api/user", remote + "/v1/user", local + "/api/user", "remote /v1/user",
       local + "/api/other", "local /api/other"},
      {"a stem that is a server alone", local + "*", remote + "*", local + "/page?q=1", "remote /page?q=1",
       remote + "/page", "remote /page"},
      {"a bare scheme", "http://*", remote + "/via/*", local + "/page",
       "remote /via/127.0.0.1:" + std::to_string(local_.Port()) + "/page", "", ""},
  };
  Rules("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules_->AppendRow("1", c.specified, c.target);
    EXPECT_EQ(Get(c.asked), c.answer) << "the rule added while running missed the next request";
    if (!c.untaken.empty()) {
      const int before = lookups_.load();
      EXPECT_EQ(Get(c.untaken), c.untakenAnswer);
      EXPECT_EQ(lookups_.load(), before) << "a request no rule can take reached the hook";
    }
    rules_->DeleteRow(0);
    const int before = lookups_.load();
    EXPECT_EQ(Get(c.asked), "local " + c.asked.substr(local.size()));
    EXPECT_EQ(lookups_.load(), before) << "the deleted rule's URL still reached the hook";
  }
}

TEST_F(RewriteTest, ARequestThatMatchesNoRuleNeverWaitsForTheWindow) {
  std::string value;
  for (int i = 0; i < 1000; ++i) value += local_.Url("/rule/" + std::to_string(i)) + "----" + remote_.Url("/r") + "|";
  Rules(value);
  // The GUI thread is held in this call: a lookup that needed it would hang.
  const std::string body = testing::RunProgram(
      {"curl", "-s", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(port_), local_.Url("/none")});
  EXPECT_EQ(body, "local /none");
}

// Closing the window while hook calls wait to log: the engine stops, the
// waiting lines are dropped, and every request ends; nothing hangs or crashes.
TEST_F(RewriteTest, ClosingTheWindowWhileHooksLogNeitherHangsNorCrashes) {
  DetachLogBox();  // the window brings its own log box
  const std::string specified = local_.Url("/busy");
  Rules(specified + "----" + remote_.Url("/busy") + "|");
  MainWindow window(*rules_, *engine_);
  window.show();
  std::vector<std::future<std::string>> requests;
  for (int i = 0; i < 6; ++i) {
    requests.push_back(std::async(std::launch::async, [&] {
      return testing::RunProgram(
          {"curl", "-s", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(port_), specified});
    }));
  }
  // The GUI thread serves nothing meanwhile, so the hooks' lines wait for it.
  while (WaitingLogLines() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  window.close();
  for (auto& request : requests) {
    ASSERT_EQ(request.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a request hung";
    request.get();
  }
  EXPECT_EQ(WaitingLogLines(), 0u);
}

// A listening socket inherited by a program the tool starts (certutil, say)
// would go on taking connections after the engine has stopped.
TEST_F(RewriteTest, TheEnginesListeningSocketsStayOutOfChildProcesses) {
  int listening = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || !accepting) continue;
    ++listening;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "listening socket " << fd;
  }
  EXPECT_GE(listening, 1);
}

}  // namespace
}  // namespace veltrox::testing
