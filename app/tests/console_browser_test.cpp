// The console as a user meets it: the built veltrox on a private X display,
// its rules added and its service started through the window, and Debian's
// Chromium, driven over WebDriver, using the console at the proxy's own
// address in the same browser that loads the pages the rules rewrite.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "ports.h"
#include "test_support.h"
#include "tool_run.h"
#include "web_driver.h"
#include "x_display.h"

namespace veltrox::testing {
namespace {

using nlohmann::json;

// The cells of every row of one of the console's tables, as the user reads them.
json Rows(WebDriver& browser, const std::string& body) {
  return browser.Execute(
      "return Array.from(document.querySelectorAll('#' + arguments[0] + ' tr'))"
      ".map(r => ({id: r.id, classes: r.className, cells: Array.from(r.cells).map(c => c.textContent)}));",
      {body});
}

// The first request row whose URL cell is `url`, or null.
json RequestRow(WebDriver& browser, const std::string& url) {
  for (const json& row : Rows(browser, "request-rows")) {
    if (row["cells"].size() > 2 && row["cells"][2] == url) return row;
  }
  return nullptr;
}

std::string PIniData(const std::filesystem::path& ini) {
  const std::string bytes = ReadFileBytes(ini);
  const auto at = bytes.find("data=");
  return at == std::string::npos ? std::string() : bytes.substr(at, bytes.find("\r\n", at) - at);
}

class ConsoleBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = WebDriver::Missing(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(display_.Ok());
    tool_.Start(display_);
    window_ = std::make_unique<ToolWindow>(display_, display_.WaitForWindow("Veltrox工具"));
    ASSERT_TRUE(window_->Ok());
    AddRule(api_, servers_.remote.Url("/v1/data"), 1);
    // A target nothing listens on: the request fails, and the console says why.
    AddRule(broken_, "http://127.0.0.1:" + std::to_string(FreePort()) + "/gone", 2);
    window_->Fill(kPortBox, port_);
    window_->Click(kStartButton);
    ASSERT_NE(window_->LogWith("启动成功!").find("启动成功!"), std::string::npos);
    ASSERT_NE(window_->LogWith("控制台").find(console_), std::string::npos) << "the log names the console";
    // The browser shares the tool's HOME, so it trusts the root the tool has just trusted.
    browser_ = std::make_unique<WebDriver>(
        BrowserOptions{.proxyServer = "127.0.0.1:" + port_, .home = tool_.Home().string()});
  }

  void AddRule(const std::string& specified, const std::string& target, std::size_t times) {
    window_->Fill(kSpecifiedBox, specified);
    window_->Fill(kTargetBox, target);
    window_->Click(kAddButton);
    ASSERT_NE(window_->LogWith("添加成功!", times).find("添加成功!"), std::string::npos);
  }

  // The development page's call, as the page's script makes it: its status, or "error".
  std::string PageCall(const std::string& path) {
    return browser_
        ->ExecuteAsync("const done = arguments[arguments.length - 1];"
                       "fetch(arguments[0]).then(r => r.text().then(t => done(r.status + ':' + t)))"
                       ".catch(e => done('error'));",
                       {path})
        .get<std::string>();
  }

  void OpenConsole() {
    browser_->Navigate(console_);
    browser_->WaitForCss("#request-rows");
  }

  XDisplay display_;
  ToolFolder tool_{VELTROX_PROGRAM, "console"};
  StoryServers servers_{false};
  std::string api_ = servers_.dev.Url("/api/data");
  std::string broken_ = servers_.dev.Url("/api/broken");
  std::string port_ = std::to_string(FreePort());
  std::string console_ = "http://127.0.0.1:" + port_ + "/";
  std::unique_ptr<ToolWindow> window_;
  std::unique_ptr<WebDriver> browser_;
};

TEST_F(ConsoleBrowserTest, RequestsShowTheirRuleTargetStatusAndWhyOneFailed) {
  browser_->Navigate(servers_.dev.Url("/"));
  EXPECT_EQ(PageCall("/api/data"), "200:remote-answer for /v1/data");
  EXPECT_NE(PageCall("/api/broken").substr(0, 3), "200");

  OpenConsole();
  json rewritten, failed;
  ASSERT_TRUE(browser_->WaitFor([&] {
    rewritten = RequestRow(*browser_, api_);
    failed = RequestRow(*browser_, broken_);
    return !rewritten.is_null() && !failed.is_null();
  })) << Rows(*browser_, "request-rows").dump(1);
  // time, method, url, rule, target, status, duration, out, in, reason
  EXPECT_EQ(rewritten["cells"][3], "第 1 行");
  EXPECT_EQ(rewritten["cells"][4], servers_.remote.Url("/v1/data"));
  EXPECT_EQ(rewritten["cells"][5], "200");
  EXPECT_NE(rewritten["classes"].get<std::string>().find("rewritten"), std::string::npos);
  EXPECT_EQ(failed["cells"][3], "第 2 行");
  EXPECT_EQ(failed["cells"][9], "连接被拒绝");
  EXPECT_NE(failed["classes"].get<std::string>().find("failed"), std::string::npos);

  // The heads of the rewritten request: it left for the remote, not the page's server.
  browser_->FindById(rewritten["id"].get<std::string>()).Click();
  const std::string out = browser_->WaitForText(browser_->FindById("head-request-out"), "/v1/data");
  EXPECT_NE(out.find("127.0.0.1:" + std::to_string(servers_.remote.Port())), std::string::npos) << out;

  // The failures-only filter leaves the failed request alone.
  browser_->FindById("filter-failed").Click();
  ASSERT_TRUE(browser_->WaitFor([&] { return RequestRow(*browser_, api_).is_null(); }));
  EXPECT_FALSE(RequestRow(*browser_, broken_).is_null());
}

TEST_F(ConsoleBrowserTest, TheTesterNamesTheRowAndTheNearMisses) {
  OpenConsole();
  browser_->FindById("tab-rules").Click();
  const Element url = browser_->WaitForCss("#test-url");
  url.SendKeys(api_);
  browser_->FindById("test-run").Click();
  EXPECT_NE(browser_->WaitForText(browser_->WaitForCss("#test-taken"), "第 1 行").find("第 1 行接管它"),
            std::string::npos);

  // One slash more: no row takes it, and row 1 is named as the near miss, with why.
  url.Clear();
  url.SendKeys(api_ + "/");
  browser_->FindById("test-run").Click();
  browser_->WaitForText(browser_->WaitForCss("#test-taken"), "没有哪一行接管它");
  const std::string misses = browser_->WaitForCss("#test-near-misses").Text();
  EXPECT_NE(misses.find("第 1 行"), std::string::npos) << misses;
  EXPECT_NE(misses.find("/"), std::string::npos) << misses;
}

TEST_F(ConsoleBrowserTest, SwitchingARuleOffStopsItsRewriteAndKeepsTheDataByteForByte) {
  const std::filesystem::path ini = tool_.Dir() / "p.ini";
  const std::string data = PIniData(ini);
  ASSERT_NE(data.find(api_), std::string::npos) << data;

  OpenConsole();
  browser_->FindById("tab-rules").Click();
  browser_->WaitForCss("#rule-switch-1").Click();
  ASSERT_TRUE(browser_->WaitFor([&] { return browser_->FindById("rule-1").Attribute("class").find("off") != std::string::npos; }));
  EXPECT_NE(window_->LogWith("已停用").find(api_), std::string::npos);
  EXPECT_EQ(PIniData(ini), data);
  EXPECT_NE(ReadFileBytes(ini).find("disabled=" + api_ + "----"), std::string::npos) << ReadFileBytes(ini);

  browser_->Navigate(servers_.dev.Url("/"));
  EXPECT_EQ(PageCall("/api/data"), "200:dev-answer");
}

TEST_F(ConsoleBrowserTest, AnImportThatRefusesADuplicateChangesNothing) {
  const std::filesystem::path ini = tool_.Dir() / "p.ini";
  const std::string before = ReadFileBytes(ini);
  const std::filesystem::path file = tool_.Dir() / "import.ini";
  WriteFileBytes(file, "[user]\r\ndata=" + api_ + "----" + servers_.remote.Url("/v1/data") + "|\r\n");

  OpenConsole();
  browser_->FindById("tab-rules").Click();
  browser_->WaitForCss("#import-file").SendKeys(file.string());
  const Element refused = browser_->WaitForCss("#import-refused li");
  EXPECT_NE(refused.Text().find(api_), std::string::npos);
  EXPECT_TRUE(browser_->Execute("return document.querySelectorAll('#import-add li').length;") == 0);
  EXPECT_TRUE(browser_->FindById("import-apply").Property("disabled").get<bool>());
  EXPECT_EQ(ReadFileBytes(ini), before);
}

TEST_F(ConsoleBrowserTest, APageOfAnotherOriginCanNeitherReadTheListNorChangeARule) {
  const std::filesystem::path ini = tool_.Dir() / "p.ini";
  const std::string before = ReadFileBytes(ini);
  browser_->Navigate(servers_.dev.Url("/"));
  PageCall("/api/data");  // something for the list to hold

  // The console open in another tab of the same browser, as a user has it.
  OpenConsole();
  const std::string consoleTab = browser_->WindowHandle();
  browser_->NewTab();
  browser_->Navigate(servers_.dev.Url("/"));
  const json tried = browser_->ExecuteAsync(
      "const [base, done] = [arguments[0], arguments[arguments.length - 1]];"
      "const attempt = (p) => p.then(async r => r.type + ':' + r.status + ':' + (await r.text()).slice(0, 80),"
      "                              e => 'blocked');"
      "const rule = JSON.stringify({specified: 'http://evil.test/a', target: 'http://evil.test/b'});"
      "Promise.all(["
      "  attempt(fetch(base + 'api/records?after=0')),"
      "  attempt(fetch(base)),"
      "  attempt(fetch(base + 'api/rules', {method: 'POST', mode: 'no-cors', body: rule,"
      "                                     headers: {'Content-Type': 'text/plain'}})),"
      "  attempt(fetch(base + 'api/rules/1/off', {method: 'POST', mode: 'no-cors',"
      "                                           body: JSON.stringify({was: {}})})),"
      "]).then(done);",
      {console_});
  ASSERT_EQ(tried.size(), 4u);
  // Neither the list nor the page with its token is readable from here.
  EXPECT_EQ(tried[0], "blocked");
  EXPECT_EQ(tried[1], "blocked");
  // A write that needs no answer to be read is not taken either.
  EXPECT_EQ(ReadFileBytes(ini), before);
  EXPECT_EQ(window_->Log().find("evil.test"), std::string::npos);

  // The console itself, back in its tab, still works.
  browser_->SwitchTo(consoleTab);
  ASSERT_TRUE(browser_->WaitFor([&] { return !RequestRow(*browser_, api_).is_null(); }));
}

}  // namespace
}  // namespace veltrox::testing
