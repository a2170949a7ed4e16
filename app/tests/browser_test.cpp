// The whole tool end to end with real programs: the built veltrox on a private
// X display, driven through its window from outside; a local development
// server whose page calls its own origin; a remote HTTPS API with its own
// self-signed certificate; and Debian's Chromium, headless, through the proxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chromium.h"
#include "test_support.h"
#include "tool_run.h"
#include "web_driver.h"
#include "x_display.h"

namespace veltrox::testing {
namespace {

namespace fs = std::filesystem;

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.Ok());
    ASSERT_FALSE(testing::ChromiumPath().empty());
  }

  testing::XDisplay display_;
  testing::ToolFolder tool_{VELTROX_PROGRAM, "browser"};
};

// One run of the whole story: the rule added and the service started through
// the window, the page loaded in Chromium through the proxy, the remote's
// answer read from the page and the rewrite read from the log.
void RunStory(const testing::XDisplay& display, testing::ToolFolder& tool, bool httpsPage) {
  StoryServers servers(httpsPage);
  const TestServer& remote = servers.remote;
  const TestServer& dev = servers.dev;
  const std::string api = dev.Url("/api/data");
  const std::string port = std::to_string(testing::FreePort());

  tool.Start(display);
  const ToolWindow window(display, display.WaitForWindow("Veltrox工具"));
  ASSERT_TRUE(window.Ok());
  window.Fill(testing::kSpecifiedBox, api);
  window.Fill(testing::kTargetBox, remote.Url("/v1/data"));
  window.Click(testing::kAddButton);
  ASSERT_NE(window.LogWith("添加成功!").find("添加成功!"), std::string::npos);
  window.Fill(testing::kPortBox, port);
  window.Click(testing::kStartButton);
  ASSERT_NE(window.LogWith("启动成功!").find("端口：" + port + "启动成功!"), std::string::npos);

  // The browser shares the tool's HOME, so it reads the NSS database in which
  // the tool has just trusted its root.
  const std::string dom = testing::ChromiumDumpDom(
      {.url = dev.Url("/"), .proxyServer = "127.0.0.1:" + port, .home = tool.Home().string()});
  EXPECT_NE(dom.find("answer:remote-answer for /v1/data"), std::string::npos) << dom;
  for (const auto& request : dev.Requests()) EXPECT_NE(request.target, "/api/data") << "reached the local server";
  EXPECT_NE(window.LogWith("处理成功!").find(api + " 处理成功!"), std::string::npos);

  window.Click(testing::kStopButton);
  EXPECT_NE(window.LogWith("结束成功!").find("结束成功!"), std::string::npos);
}

TEST_F(BrowserTest, AnHttpPageGetsTheRemoteAnswerSameOrigin) { RunStory(display_, tool_, false); }

TEST_F(BrowserTest, AnHttpsPageIsReadThroughTheTrustedRootAndRewritten) {
  RunStory(display_, tool_, true);
  EXPECT_TRUE(std::filesystem::exists(tool_.DataFolder() / "kv" / "ssl.key")) << "the root was saved";
}

// A page's EventSource through the proxy, its stream rewritten by a rule or
// not. The server sends the first event and then holds the stream open until
// the page reports, by a second request, that the event has come; only then
// does it send the last one. A proxy that held the stream back would hold it
// until the server gave up waiting, and the page would report too late: the
// test fails however fast or slow the machine.
// Inside the decrypted tunnel the browser speaks HTTP/2 to the tool, as it
// would to the site, and the page's call is still rewritten.
TEST_F(BrowserTest, AnHttpsPageComesOverHttp2AndIsStillRewritten) {
  if (const std::string missing = WebDriver::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  StoryServers servers(/*httpsPage=*/true);
  const std::string port = std::to_string(testing::FreePort());
  tool_.Start(display_);
  const ToolWindow window(display_, display_.WaitForWindow("Veltrox工具"));
  ASSERT_TRUE(window.Ok());
  window.Fill(testing::kSpecifiedBox, servers.dev.Url("/api/data"));
  window.Fill(testing::kTargetBox, servers.remote.Url("/v1/data"));
  window.Click(testing::kAddButton);
  window.Fill(testing::kPortBox, port);
  window.Click(testing::kStartButton);
  ASSERT_NE(window.LogWith("启动成功!").find("启动成功!"), std::string::npos);

  WebDriver browser({.proxyServer = "127.0.0.1:" + port, .home = tool_.Home().string()});
  browser.Navigate(servers.dev.Url("/"));
  browser.WaitForText(browser.FindById("out"), "answer:remote-answer for /v1/data");
  EXPECT_EQ(browser.Execute("return performance.getEntriesByType('navigation')[0].nextHopProtocol;"), "h2");
  EXPECT_EQ(browser.Execute("return performance.getEntriesByType('resource')[0].nextHopProtocol;"), "h2");
}

TEST_F(BrowserTest, AnEventStreamReachesThePageWhileItIsStillOpen) {
  struct Case {
    const char* name;
    const char* page;
    bool rewritten;
  } cases[] = {
      {"from the page's own origin", "/direct", false},
      {"rewritten to a remote stream", "/rewritten", true},
  };
  std::mutex mutex;
  std::condition_variable reported;
  int firstEventsReported = 0;
  int streamsHeldBack = 0;  // the server gave up waiting for the page's report
  auto streamReply = [&](const RecordedRequest&) {
    Reply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    reply.chunked = true;
    reply.body = "data: first\n\n";
    reply.rest = "data: last\n\n";
    const int before = [&] {
      std::lock_guard lock(mutex);
      return firstEventsReported;
    }();
    reply.hold = [&, before] {
      std::unique_lock lock(mutex);
      if (!reported.wait_for(lock, std::chrono::seconds(20), [&] { return firstEventsReported > before; })) {
        ++streamsHeldBack;
      }
    };
    return reply;
  };
  TestServer remote(streamReply);
  TestServer dev([&](const RecordedRequest& request) {
    if (request.target.starts_with("/events")) return streamReply(request);
    Reply reply;
    if (request.target == "/got-first") {
      {
        std::lock_guard lock(mutex);
        ++firstEventsReported;
      }
      reported.notify_all();
      return reply;
    }
    const std::string stream = request.target == "/rewritten" ? "/events-rewritten" : "/events";
    reply.headers = {{"Content-Type", "text/html"}};
    reply.body =
        "<!doctype html><html><body><div id=out>waiting</div><script>"
        "const out = document.getElementById('out');"
        "const source = new EventSource('" + stream + "');"
        "source.onmessage = e => {"
        "  if (e.data === 'first') {"
        "    out.textContent = 'first';"
        "    fetch('/got-first');"
        "  } else {"
        "    out.textContent = 'events: first then ' + e.data;"
        "    source.close();"
        "  }"
        "};"
        "source.onerror = () => { out.textContent = 'error'; source.close(); };"
        "</script></body></html>";
    return reply;
  });
  const std::string port = std::to_string(testing::FreePort());
  tool_.Start(display_);
  const ToolWindow window(display_, display_.WaitForWindow("Veltrox工具"));
  ASSERT_TRUE(window.Ok());
  window.Fill(testing::kSpecifiedBox, dev.Url("/events-rewritten"));
  window.Fill(testing::kTargetBox, remote.Url("/events"));
  window.Click(testing::kAddButton);
  ASSERT_NE(window.LogWith("添加成功!").find("添加成功!"), std::string::npos);
  window.Fill(testing::kPortBox, port);
  window.Click(testing::kStartButton);
  ASSERT_NE(window.LogWith("启动成功!").find("启动成功!"), std::string::npos);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int reportsBefore = [&] {
      std::lock_guard lock(mutex);
      return firstEventsReported;
    }();
    const auto streamsBefore = remote.RequestCount();
    const std::string dom =
        testing::ChromiumDumpDom({.url = dev.Url(c.page), .proxyServer = "127.0.0.1:" + port});
    EXPECT_NE(dom.find("events: first then last"), std::string::npos) << dom;
    std::lock_guard lock(mutex);
    EXPECT_EQ(firstEventsReported, reportsBefore + 1);
    EXPECT_EQ(streamsHeldBack, 0) << "the first event reached the page only with the last";
    EXPECT_EQ(remote.RequestCount() > streamsBefore, c.rewritten);
  }
  EXPECT_NE(window.LogWith("处理成功!").find(dev.Url("/events-rewritten") + " 处理成功!"), std::string::npos);
}

// A remote API that signs a user in, and a development server whose page uses
// it. The remote knows nothing of the page: it sends no CORS headers, takes a
// sign-in only from its own origin, sets its session cookie for its own host
// (127.0.0.1, which the page's host is not) and redirects to itself by
// absolute URL. The page calls the API at `api`, signs in, reads two resources
// and writes every answer, or its error, into the DOM.
struct SignInServers {
  static constexpr const char* kSession = "sid=ann-7f3";

  explicit SignInServers(std::string pageHost = "localhost")
      : pageHost(std::move(pageHost)),
        remote([this](const RecordedRequest& request) { return Answer(request); }, ServerOptions{.tls = true}),
        dev([this](const RecordedRequest& request) {
          if (request.target == "/") return TextReply(Page("/api"), "text/html");
          if (request.target == "/direct") return TextReply(Page(remote.Url("/api")), "text/html");
          return TextReply("dev-answer");
        }) {}

  std::string RemoteOrigin() const { return "https://127.0.0.1:" + std::to_string(remote.Port()); }
  std::string DevUrl(const std::string& path) const {
    return "http://" + pageHost + ":" + std::to_string(dev.Port()) + path;
  }

  Reply Answer(const RecordedRequest& request) const {
    const bool signedIn = request.Header("Cookie").find(kSession) != std::string::npos;
    Reply reply = TextReply("");
    if (request.method == "POST" && request.target == "/api/login") {
      if (request.Header("Origin") != RemoteOrigin()) {
        reply.status = 403, reply.reason = "Forbidden";
        reply.body = "refused: origin " + request.Header("Origin");
        return reply;
      }
      reply.status = 302, reply.reason = "Found";
      reply.headers.emplace_back("Location", remote.Url("/api/me"));
      reply.headers.emplace_back("Set-Cookie", std::string(kSession) +
                                                   "; Domain=127.0.0.1; Path=/; Secure; HttpOnly; SameSite=None");
      reply.body = "signed in";
    } else if (request.target == "/") {
      return TextReply(Page("/api"), "text/html");
    } else if (request.method == "GET" && request.target.starts_with("/api/") && signedIn) {
      reply.body = "ann saw " + request.method + " " + request.target;
    } else if (request.method == "GET" && request.target.starts_with("/api/")) {
      reply.status = 401, reply.reason = "Unauthorized";
      reply.body = "no session";
    } else {
      reply.status = 404, reply.reason = "Not Found";
      reply.body = "no such route";
    }
    return reply;
  }

  static std::string Page(const std::string& api) {
    return "<!doctype html><html><body><pre id=out>waiting</pre><script>"
           "const api = '" + api + "';"
           "const lines = [];"
           "const show = () => { document.getElementById('out').textContent = lines.join('\\n'); };"
           "async function step(name, path, init) {"
           "  try {"
           "    const r = await fetch(api + path, { credentials: 'include', ...init });"
           "    lines.push(name + ': ' + r.status + ' ' + r.url + ' ' + await r.text());"
           "  } catch (e) { lines.push(name + ': error ' + e); }"
           "  show();"
           "}"
           "(async () => {"
           "  await step('login', '/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },"
           "                                  body: '{\"user\":\"ann\"}' });"
           "  await step('page2', '/items?page=2');"
           "  await step('item7', '/items/7');"
           "  lines.push('done');"
           "  show();"
           "})();"
           "</script></body></html>";
  }

  // What the page shows when every step worked with the API at `api` ("<origin>/api/").
  static std::string SignedIn(const std::string& api) {
    return "login: 200 " + api + "me ann saw GET /api/me\n"
           "page2: 200 " + api + "items?page=2 ann saw GET /api/items?page=2\n"
           "item7: 200 " + api + "items/7 ann saw GET /api/items/7\n"
           "done";
  }

  // What the page wrote, out of its dumped DOM (whose script holds the same words).
  static std::string Shown(const std::string& dom) {
    const std::string open = "<pre id=\"out\">";
    const std::size_t from = dom.find(open);
    if (from == std::string::npos) return {};
    return dom.substr(from + open.size(), dom.find("</pre>", from) - from - open.size());
  }

  std::string pageHost;  // the name the browser reaches the development server by
  TestServer remote;
  TestServer dev;
};

// A page signs in to a remote HTTPS API and reads from it through one prefix
// rule, as if the API were its own: the sign-in's Origin, the redirect to the
// remote's own URL and the cookie set for the remote's host are all brought
// to the page's origin, and the remote sees its own origin only. On
// localhost the browser keeps the cookie Secure; on a name of the local
// network (reached through a second rule, below the first, for the page
// itself) plain http is no secure context, and the cookie comes without
// Secure and SameSite=None.
TEST_F(BrowserTest, APrefixRuleLetsAPageSignInToARemoteApiAsItsOwn) {
  struct Case {
    const char* name;
    SignInServers servers;
    bool pageRule;
  } cases[] = {
      {"a page on localhost", SignInServers("localhost"), false},
      {"a page on a name of the local network", SignInServers("devbox.test"), true},
  };
  const std::string port = std::to_string(testing::FreePort());

  tool_.Start(display_);
  const ToolWindow window(display_, display_.WaitForWindow("Veltrox工具"));
  ASSERT_TRUE(window.Ok());
  auto add = [&](const std::string& specified, const std::string& target) {
    window.Fill(testing::kSpecifiedBox, specified);
    window.Fill(testing::kTargetBox, target);
    window.Click(testing::kAddButton);
  };
  std::size_t rules = 0;
  for (const Case& c : cases) {
    add(c.servers.DevUrl("/api/*"), c.servers.remote.Url("/api/*"));
    ++rules;
    if (c.pageRule) {
      add(c.servers.DevUrl("/*"), c.servers.dev.Url("/*"));
      ++rules;
    }
  }
  window.LogWith("添加成功!", rules);  // every rule is in before the service starts
  window.Fill(testing::kPortBox, port);
  window.Click(testing::kStartButton);
  ASSERT_NE(window.LogWith("启动成功!").find("端口：" + port + "启动成功!"), std::string::npos);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string api = c.servers.DevUrl("/api/");
    const std::string shown = SignInServers::Shown(testing::ChromiumDumpDom(
        {.url = c.servers.DevUrl("/"), .proxyServer = "127.0.0.1:" + port, .home = tool_.Home().string()}));
    EXPECT_EQ(shown, SignInServers::SignedIn(api));

    for (const RecordedRequest& request : c.servers.dev.Requests()) {
      EXPECT_FALSE(request.target.starts_with("/api/")) << "reached the development server: " << request.target;
    }
    for (const RecordedRequest& request : c.servers.remote.Requests()) {
      for (const auto& [name, value] : request.headers) {
        EXPECT_EQ(value.find(c.servers.pageHost), std::string::npos)
            << "the remote learnt of the page's origin: " << request.target << " " << name << ": " << value;
      }
    }
    // Each line is written before its request goes on, and the page asks for
    // items/7 last, so once its line is in the log every other one is too.
    const std::string log = window.LogWith(api + "items/7 处理成功!");
    for (const char* path : {"login", "me", "items?page=2", "items/7"}) {
      EXPECT_NE(log.find(api + path + " 处理成功!"), std::string::npos) << path << "\n" << log;
    }
  }

  window.Click(testing::kStopButton);
  EXPECT_NE(window.LogWith("结束成功!").find("结束成功!"), std::string::npos);
}

// The same page and the same browser without the tool, the page calling the
// remote by its own URLs, as a developer would without a rule: the browser
// reaches the remote but keeps its answers from the page and signs nobody in.
// The page itself is sound: served from the remote's own origin it signs in.
// (The remote's certificate is let pass, as a real API's would be.)
TEST_F(BrowserTest, WithoutTheToolTheBrowserKeepsTheRemoteApiFromThePage) {
  const std::vector<std::string> trustTheRemote = {"--ignore-certificate-errors"};
  {
    SignInServers own;
    EXPECT_EQ(SignInServers::Shown(testing::ChromiumDumpDom({.url = own.remote.Url("/"), .extraFlags = trustTheRemote})),
              SignInServers::SignedIn(own.remote.Url("/api/")))
        << "the page fails on the remote's own origin too";
  }

  SignInServers servers;
  const std::string shown = SignInServers::Shown(
      testing::ChromiumDumpDom({.url = servers.DevUrl("/direct"), .extraFlags = trustTheRemote}));
  EXPECT_TRUE(shown.ends_with("\ndone")) << shown;
  for (const char* step : {"login: error ", "\npage2: error ", "\nitem7: error "}) {
    EXPECT_NE(shown.find(step), std::string::npos) << step << "\n" << shown;
  }
  EXPECT_GT(servers.remote.RequestCount(), 0u) << "the browser never reached the remote";
  for (const RecordedRequest& request : servers.remote.Requests()) {
    EXPECT_FALSE(request.method == "POST" && request.Header("Origin") == servers.RemoteOrigin()) << "signed in";
    EXPECT_EQ(request.Header("Cookie").find(SignInServers::kSession), std::string::npos) << request.target;
  }
}

TEST_F(BrowserTest, APortBeyond16BitsListensOnItsLow16Bits) {
  TestServer origin;
  tool_.Start(display_);
  const ToolWindow window(display_, display_.WaitForWindow("Veltrox工具"));
  ASSERT_TRUE(window.Ok());
  window.Fill(testing::kPortBox, std::to_string(65536 + 7788));
  window.Click(testing::kStartButton);
  ASSERT_NE(window.LogWith("启动成功!").find("端口：73324启动成功!"), std::string::npos);
  // The line the tool has always written, and the port that really listens.
  EXPECT_NE(window.LogWith("实际监听").find("端口：73324启动成功!\n"), std::string::npos);
  EXPECT_NE(window.Log().find(" >> [系统] 实际监听的端口是 7788：所填的 73324 不在 1 到 65535 之间"), std::string::npos);
  EXPECT_EQ(testing::RunProgram({"curl", "-s", "--max-time", "20", "-x", "http://127.0.0.1:7788", origin.Url("/")}),
            "ok");
}

}  // namespace
}  // namespace veltrox::testing
