/*
 * Exercises WebDriver against a TestServer that serves one small page. It covers typing, clicking
 * and reading text, sync and async scripts, tabs and windows on two origins, and dialogs. It also
 * checks the error each failing command throws, waiting for late elements, proxy and environment
 * settings reaching the browser process, and the end of driver and browser with the object. Each
 * test gets its own server through the fixture and is skipped when WebDriver::Missing reports
 * something absent.
 */
#include "web_driver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "temp_dir.h"
#include "test_server.h"

namespace veltrox::testing {
namespace {

// A page with a field, a button that greets what was typed, one that asks
// for a confirmation, and a script that counts the page's loads.
constexpr const char* kPage = R"(<!doctype html><title>form</title>
<input id=name><button id=go>go</button><button id=ask>ask</button><div id=out></div>
<script>
document.getElementById('go').onclick = () => {
  fetch('/greet?name=' + encodeURIComponent(document.getElementById('name').value))
    .then(r => r.text()).then(t => { document.getElementById('out').textContent = t; });
};
document.getElementById('ask').onclick = () => {
  document.getElementById('out').textContent = confirm('sure?') ? 'yes' : 'no';
};
</script>)";

// Serves the page for every target except "/greet?name=...", whose query text is echoed after
// "hello, " without decoding, so "Ada" gives "hello, Ada".
Reply Page(const RecordedRequest& request) {
  Reply reply;
  // rfind from position 0 can match only at the start, making this a prefix test; 12 is the length
  // of "/greet?name=".
  if (request.target.rfind("/greet?name=", 0) == 0) {
    reply.body = "hello, " + request.target.substr(12);
  } else {
    reply.headers = {{"Content-Type", "text/html"}};
    reply.body = kPage;
  }
  return reply;
}

class WebDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = WebDriver::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  }

  // A fresh server per test, answering every request with Page.
  TestServer site_{Page};
};

TEST_F(WebDriverTest, TypesClicksAndReadsWhatThePageShows) {
  WebDriver browser;
  browser.Navigate(site_.Url("/"));
  EXPECT_EQ(browser.Title(), "form");
  const Element field = browser.FindById("name");
  field.SendKeys("wrong");
  field.Clear();
  field.SendKeys("Ada");
  EXPECT_EQ(field.Property("value"), "Ada");
  browser.FindById("go").Click();
  // The answer comes from the server, after the click: read it once it is there.
  EXPECT_EQ(browser.WaitForText(browser.FindById("out"), "hello"), "hello, Ada");
  // At least two requests, the page load and the greeting fetch, must have arrived.
  EXPECT_TRUE(site_.WaitForRequests(2, std::chrono::seconds(10)));
  EXPECT_EQ(site_.Requests().back().target, "/greet?name=Ada");
  EXPECT_EQ(browser.FindByCss("input").Attribute("id"), "name");
  EXPECT_EQ(browser.FindByCss("input").Attribute("placeholder"), "") << "absent attribute";
  EXPECT_NE(browser.PageSource().find("id=\"out\">hello, Ada</div>"), std::string::npos) << browser.PageSource();
}

TEST_F(WebDriverTest, RunsScriptsWithArgumentsAndReturnsTheirJson) {
  WebDriver browser;
  browser.Navigate(site_.Url("/"));
  const Element out = browser.FindById("out");
  // out.ToJson() passes the element itself as arguments[0], so the script changes the same node
  // that `out` reads afterwards.
  EXPECT_EQ(browser.Execute("arguments[0].textContent = arguments[1]; return arguments[0].id;",
                            {out.ToJson(), "set by script"}),
            "out");
  EXPECT_EQ(out.Text(), "set by script");
  EXPECT_EQ(browser.Execute("return {n: 1 + 1, list: [true, null], s: location.pathname};"),
            (nlohmann::json{{"n", 2}, {"list", {true, nullptr}}, {"s", "/"}}));
  // An async script receives a callback as its last argument, and the value passed to it becomes
  // the result.
  EXPECT_EQ(browser.ExecuteAsync("const done = arguments[0]; setTimeout(() => done('later'), 10);"), "later");
  EXPECT_EQ(browser.Execute("return document.querySelectorAll('button').length;"), 2);
  EXPECT_EQ(browser.FindAllByCss("button").size(), 2u);
  EXPECT_TRUE(browser.FindAllByCss("table").empty());
}

TEST_F(WebDriverTest, TwoOriginsInTwoTabsOfOneBrowser) {
  TestServer other(Page);
  WebDriver browser;
  browser.Navigate(site_.Url("/"));
  browser.FindById("name").SendKeys("kept");
  const std::string first = browser.WindowHandle();
  const std::string second = browser.NewTab();
  EXPECT_NE(second, first);
  EXPECT_EQ(browser.WindowHandles().size(), 2u);
  browser.Navigate(other.Url("/"));
  // Url("") is the origin without a trailing slash, the form location.origin returns; the two
  // servers differ in port and so in origin.
  const std::string otherOrigin = other.Url("");
  EXPECT_EQ(browser.Execute("return location.origin;"), otherOrigin);
  EXPECT_EQ(browser.CurrentUrl(), other.Url("/"));
  EXPECT_EQ(browser.FindById("name").Property("value"), "");

  browser.SwitchTo(first);
  EXPECT_EQ(browser.Execute("return location.origin;"), site_.Url(""));
  // The first tab still holds the typed value, so NewTab and the second Navigate acted only on the
  // new tab.
  EXPECT_EQ(browser.FindById("name").Property("value"), "kept") << "the first tab kept its page";

  browser.SwitchTo(second);
  browser.CloseTab();
  browser.SwitchTo(first);
  EXPECT_EQ(browser.WindowHandles(), std::vector<std::string>{first});
  const std::string window = browser.NewWindow();
  EXPECT_EQ(browser.WindowHandle(), window);
  EXPECT_EQ(browser.WindowHandles().size(), 2u);
}

TEST_F(WebDriverTest, ADialogIsReadAndAnsweredAndBlocksUntilThen) {
  WebDriver browser;
  browser.Navigate(site_.Url("/"));
  // The same click runs twice: confirm returns true when accepted and false when dismissed, and
  // the page writes "yes" or "no".
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "dismissed");
    browser.FindById("ask").Click();
    EXPECT_EQ(browser.DialogText(), "sure?");
    // While the dialog is open, another command must throw "unexpected alert open" instead of
    // answering.
    try {
      browser.Title();
      ADD_FAILURE() << "a command went past an open dialog";
    } catch (const WebDriverError& error) {
      EXPECT_EQ(error.error(), "unexpected alert open") << error.what();
    }
    accept ? browser.AcceptDialog() : browser.DismissDialog();
    EXPECT_EQ(browser.FindById("out").Text(), accept ? "yes" : "no");
  }
}

// What a test gets when a command fails: the driver's reason, never a value
// that looks like an answer.
TEST_F(WebDriverTest, AFailedCommandThrowsTheDriversReason) {
  // Each case names a command, the expected error code and text the message must contain; an empty
  // `mentions` is always found, so those cases check only the code.
  struct Case {
    const char* name;
    std::function<void(WebDriver&)> command;
    std::string error;
    std::string mentions;
  };
  const Case cases[] = {
      {"missing element", [](WebDriver& b) { b.FindById("nothing"); }, "no such element", "nothing"},
      {"script throws", [](WebDriver& b) { b.Execute("throw new Error('boom');"); }, "javascript error", "boom"},
      {"no dialog open", [](WebDriver& b) { b.AcceptDialog(); }, "no such alert", ""},
      {"unknown tab", [](WebDriver& b) { b.SwitchTo("no-such-tab"); }, "no such window", ""},
      {"element never comes", [](WebDriver& b) { b.WaitForCss("#late", std::chrono::milliseconds(200)); },
       "timeout", "#late"},
      {"text never comes",
       [](WebDriver& b) { b.WaitForText(b.FindById("out"), "never", std::chrono::milliseconds(200)); }, "timeout",
       "never"},
  };
  WebDriver browser;
  browser.Navigate(site_.Url("/"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Reaching the next line means the command returned normally, which counts as a failure.
      c.command(browser);
      ADD_FAILURE() << "no error";
    } catch (const WebDriverError& error) {
      EXPECT_EQ(error.error(), c.error) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
  }
}

TEST_F(WebDriverTest, WaitsForAnElementThatComesLater) {
  WebDriver browser;
  browser.Navigate(site_.Url("/"));
  // The element appears 300 ms after the script returns, so only a waiting lookup finds it.
  browser.Execute(
      "setTimeout(() => { const p = document.createElement('p'); p.id = 'late'; p.textContent = 'here';"
      " document.body.append(p); }, 300);");
  EXPECT_EQ(browser.WaitForCss("#late").Text(), "here");
}

// Reads a NUL-separated /proc file of the browser's main process (the one
// with our profile and no --type).
std::string BrowserProcFile(const std::string& profile, const char* name) {
  // Entries of /proc that are not processes have no cmdline, read as empty and skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), {});
    // The main process is the one whose command line names this profile and carries no --type=
    // flag; the first such match is read.
    if (line.find("--user-data-dir=" + profile) == std::string::npos || line.find("--type=") != std::string::npos) {
      continue;
    }
    std::ifstream file(entry.path() / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
  }
  return {};
}

// The proxy's flags reach the browser, loopback included, and HOME and the
// environment reach it through the driver.
TEST_F(WebDriverTest, TheBrowserUsesTheGivenProxyHomeAndEnvironment) {
  TempDir home("webdriver-home");
  // The page's server doubles as the proxy, so a request for origin.test reaches it with the
  // absolute URL as its target.
  WebDriver browser({.proxyServer = "127.0.0.1:" + std::to_string(site_.Port()),
                     .home = home.path(),
                     .environment = {"VELTROX_MARK=seen"}});
  browser.Navigate("http://origin.test/");
  EXPECT_EQ(browser.Title(), "form");
  // The browser sends requests of its own as well; ours is the page's.
  bool asked = false;
  // Scans every recorded request, since the browser may add requests of its own.
  for (const RecordedRequest& request : site_.Requests()) asked |= request.target == "http://origin.test/";
  EXPECT_TRUE(asked) << "the proxy was asked for the absolute URL";
  const std::string environ = BrowserProcFile(browser.Profile(), "environ");
  // environ entries are NUL-separated, so the trailing '\0' demands the exact value rather than a
  // prefix of a longer one.
  EXPECT_NE(environ.find(std::string("HOME=") + home.path() + '\0'), std::string::npos);
  EXPECT_NE(environ.find(std::string("VELTROX_MARK=seen") + '\0'), std::string::npos);
}

// True when something accepts a TCP connection on that loopback port.
bool Answers(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// A process whose command line names `text`.
bool ProcessNames(const std::string& text) {
  // Matches anywhere in the NUL-separated command line of any readable process.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), {});
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A test that fails half way still leaves no driver or browser behind.
TEST_F(WebDriverTest, TheDriverAndItsBrowserEndWithTheObject) {
  std::uint16_t port = 0;
  std::string profile;
  // The lookup of a missing element throws and unwinds out of the try, destroying browser; the
  // checks after it then expect the driver's port closed and no process left with the profile.
  try {
    WebDriver browser;
    browser.Navigate(site_.Url("/"));
    port = browser.Port();
    profile = browser.Profile();
    // Before the failure, the driver's port answers and a browser process uses the profile.
    ASSERT_TRUE(Answers(port));
    ASSERT_TRUE(ProcessNames("--user-data-dir=" + profile));
    browser.FindById("nothing");
  } catch (const WebDriverError&) {
  }
  EXPECT_FALSE(Answers(port));
  EXPECT_FALSE(ProcessNames("--user-data-dir=" + profile));
}

}  // namespace
}  // namespace veltrox::testing
