// The rule commands a console shows beside the window's (switch a rule off
// and on, edit a row, move it) and the rule tester, on the core alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_size_limit.h"
#include "files.h"
#include "private_profile.h"
#include "rule_commands.h"
#include "rule_table.h"
#include "rule_tester.h"
#include "temp_dir.h"
#include "text_encoding.h"

namespace veltrox {
namespace {

// Each test gets a fresh temporary directory holding p.ini, and a table and a command set built on
// it. The members depend on one another in the order they are declared: iniPath_ is built from
// dir_, rules_ from iniPath_, and commands_ from rules_ and said_. Moving a field above one it
// uses would let it read that field before it is built.
class RuleToolsTest : public ::testing::Test {
 protected:
  // Writes the whole file as one [user] section with CRLF line ends, then reloads it. The table
  // therefore always starts from the file, never from a previous state.
  void Open(const std::string& data) {
    ASSERT_TRUE(WriteFileAtomically(iniPath_, "[user]\r\ndata=" + data + "\r\n"));
    ASSERT_EQ(rules_.LoadRules(), FileProblem::None);
  }
  // What the commands logged since the last call, as UTF-8.
  std::vector<std::string> Said() { return std::exchange(said_, {}); }
  std::string Value(const char* key) { return GetPrivateProfileString("user", key, "<none>", iniPath_); }

  testing::TempDir dir_{"ruletools"};
  std::string iniPath_ = dir_ / "p.ini";
  RuleTable rules_{iniPath_};
  std::vector<std::string> said_;
  // The commands report each line here, and it is stored as UTF-8 so that expectations can be
  // written as plain literals. Said() then takes and clears them.
  RuleCommands commands_{rules_, [this](const std::string& line) { said_.push_back(Gb18030ToUtf8(line)); }};
};

// Switching row 1 off leaves data byte for byte as it was. It copies the row's text, with its
// trailing '|', into a separate disabled key, and Route then skips that row.
TEST_F(RuleToolsTest, SwitchingARuleOffKeepsItInDataAndSaysSo) {
  const std::string data = "http://a/*----http://r/all|http://a/x----http://r/x|";
  Open(data);
  // Rows are 0-based here but 1-based in every message, so index 0 is reported as row 1.
  ASSERT_TRUE(commands_.SetSwitchedOff(0, true));
  EXPECT_THAT(Said(), ::testing::ElementsAre("[系统] 第 1 行的规则 http://a/*----http://r/all 已停用（仍保留在 p.ini 中，不再改写请求）"));
  EXPECT_EQ(Value("data"), data);
  EXPECT_EQ(Value("disabled"), "http://a/*----http://r/all|");
  EXPECT_EQ(rules_.Route("http://a/x")->targetAddress, "http://r/x") << "the row below takes what the switched-off one took";
  EXPECT_EQ(rules_.Route("http://a/y"), std::nullopt);

  // Switching it again changes nothing; a load names it, for a run without a
  // window, where no row shows greyed.
  const std::string before = ReadWholeFile(iniPath_).value_or("");
  // A second switch-off must neither rewrite the file nor log the first message again; the file
  // text saved just above is compared after the call.
  ASSERT_TRUE(commands_.SetSwitchedOff(0, true));
  EXPECT_THAT(Said(), ::testing::ElementsAre("[系统] 第 1 行的规则 http://a/*----http://r/all 本来就已停用"));
  EXPECT_EQ(ReadWholeFile(iniPath_).value_or(""), before);
  EXPECT_EQ(commands_.Load(), FileProblem::None);
  EXPECT_THAT(Said(), ::testing::ElementsAre(
                          "[系统] 第 1 行的规则 http://a/*----http://r/all 已停用（列在 p.ini 的 disabled 中），不改写请求"));

  // An upper row that is off takes nothing from a rule added below it.
  ASSERT_TRUE(commands_.Add("http://a/y", "http://r/y"));
  EXPECT_THAT(Said(), ::testing::ElementsAre("添加成功!"));

  // Switching the only disabled row back on removes the disabled key entirely. Route again finds
  // the prefix row above the exact one.
  ASSERT_TRUE(commands_.SetSwitchedOff(0, false));
  EXPECT_THAT(Said(), ::testing::ElementsAre("[系统] 第 1 行的规则 http://a/*----http://r/all 已启用"));
  EXPECT_EQ(Value("disabled"), "<none>");
  EXPECT_EQ(rules_.Route("http://a/x")->targetAddress, "http://r/all");

  // After the Add there are three rows, so index 3 is out of range and is reported as row 4.
  EXPECT_FALSE(commands_.SetSwitchedOff(3, true));
  EXPECT_THAT(Said(), ::testing::ElementsAre("[系统] 停用失败! 没有第 4 行"));

  {
    // A file-size limit makes the write fail as a full disk would, also for root.
    testing::FileSizeLimit limit(8);
    EXPECT_FALSE(commands_.SetSwitchedOff(1, true));
  }
  // Only the first reported line is pinned; any lines after it are left unchecked.
  const std::vector<std::string> failed = Said();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.front(), "停用失败! 无法写入 p.ini");
  EXPECT_FALSE(rules_.SwitchedOff(1)) << "the table shows what the file still holds";
  EXPECT_NE(rules_.Route("http://a/x"), std::nullopt);
}

TEST_F(RuleToolsTest, EditAndMoveCheckAndSayWhatAddingSays) {
  Open("http://a/*----http://r/all|http://a/x----http://r/x|http://b/1----http://r/b1|");
  struct Case {
    const char* name;
    std::function<bool(RuleCommands&)> command;
    bool done;
    std::vector<std::string> lines;
  } cases[] = {
      {"address of another row", [](RuleCommands& c) { return c.Edit(2, "http://a/x", "http://r/new"); }, false,
       {"修改失败! 已存在数据", "[系统] 第 2 行的指定地址已是 http://a/x"}},
      {"empty", [](RuleCommands& c) { return c.Edit(2, "", "http://r/new"); }, false, {"修改失败! 内容不能为空"}},
      {"cannot be stored", [](RuleCommands& c) { return c.Edit(2, "http://b/1|", "http://r/new"); }, false,
       {"修改失败! 地址不能包含 | 或 ----"}},
      {"target picks the server", [](RuleCommands& c) { return c.Edit(2, "http://b/*", "https://*"); }, false,
       {"[系统] 修改失败! 目标地址 https://* 的 * 前面没有完整的 协议://主机[:端口]，请求地址的其余部分会改变目标的主机或端口；"
        "请写成 https://主机/…* 的样子"}},
      {"no such row", [](RuleCommands& c) { return c.Edit(3, "http://c", "http://r/c"); }, false,
       {"[系统] 修改失败! 没有第 4 行"}},
      {"its own address kept, shadowed", [](RuleCommands& c) { return c.Edit(1, "http://a/x", "http://r/x2"); }, true,
       {"修改成功!", "[系统] 第 2 行的规则现在是 http://a/x----http://r/x2",
        "[系统] 第 2 行的规则不会改写任何请求：第 1 行的规则 http://a/* 在它上面，已经接管了它会接管的每个请求"}},
      {"top row up", [](RuleCommands& c) { return c.MoveUp(0); }, false, {"[系统] 移动失败! 第 1 行已在最上面"}},
      {"bottom row down", [](RuleCommands& c) { return c.MoveDown(2); }, false, {"[系统] 移动失败! 第 3 行已在最下面"}},
      {"up above the prefix", [](RuleCommands& c) { return c.MoveUp(1); }, true,
       {"[系统] 第 2 行的规则 http://a/x----http://r/x2 上移到第 1 行"}},
      {"down below it again", [](RuleCommands& c) { return c.MoveDown(0); }, true,
       {"[系统] 第 1 行的规则 http://a/x----http://r/x2 下移到第 2 行",
        "[系统] 第 2 行的规则不会改写任何请求：第 1 行的规则 http://a/* 在它上面，已经接管了它会接管的每个请求"}},
      {"an edit that takes a lower row's URLs",
       [](RuleCommands& c) { return c.Edit(0, "http://b/*", "http://r/b"); }, true,
       {"修改成功!", "[系统] 第 1 行的规则现在是 http://b/*----http://r/b",
        "[系统] 第 3 行的规则不会改写任何请求：第 1 行的规则 http://b/* 在它上面，已经接管了它会接管的每个请求"}},
  };
  // Said() clears the collected lines, so each case compares only the lines its own command
  // produced.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.command(commands_), c.done);
    EXPECT_EQ(Said(), c.lines);
  }
  EXPECT_EQ(Value("data"), "http://b/*----http://r/b|http://a/x----http://r/x2|http://b/1----http://r/b1|");
  EXPECT_EQ(rules_.Route("http://a/x")->targetAddress, "http://r/x2");
  EXPECT_EQ(rules_.Route("http://b/1")->targetAddress, "http://r/b");
}

// A rules file with one row for each way a rule may nearly take a URL.
constexpr const char* kTesterRules =
    "http://localhost:3000/api/*----https://api.example.com/v1/*|"  // 1
    "http://localhost:3000/api/users----https://exact.example.com/users|"  // 2: shadowed by 1
    "https://app.test/page----https://r.test/page|"  // 3
    "http://app.test:8080/x/----https://r.test/x|"  // 4
    "http://app.test/q?a=1----https://r.test/q|"  // 5
    "http://app.test/Case----https://r.test/case|"  // 6
    "http://c.test/4431----https://r.test/c|"  // 7: 443
    "http://off.test/*----https://r.test/off/*|"  // 8: switched off below
    "http://join.test/*----https://r.test|"  // 9: sends every URL to one address
    "http://flaw.test/x*----https://*|";  // 10: its target takes nothing

// Row 8 is switched off on the table directly, so no message is logged. Expected rows in the cases
// are 1-based with 0 for none, while TestUrl gives a 0-based row with -1 for none; hence c.row -
// 1.
TEST_F(RuleToolsTest, TheTesterNamesTheRowTakingAUrlAndWhyNearRowsDoNot) {
  Open(kTesterRules);
  rules_.SetSwitchedOff(7, true);
  using R = MissReason;
  // The defaulted comparison makes the vector check match rows and reasons element by element,
  // order included.
  struct Miss {
    int row;
    std::vector<MissReason> reasons;
    bool operator==(const Miss&) const = default;
  };
  struct Case {
    const char* name;
    const char* url;
    int row;  // 1-based, 0 for none
    std::optional<std::string> destination;
    std::vector<Miss> misses;  // rows 1-based
  } cases[] = {
      {"prefix before the exact row below", "http://localhost:3000/api/users", 1,
       "https://api.example.com/v1/users", {{2, {R::kUpperRowFirst}}}},
      {"scheme", "http://app.test/page", 0, std::nullopt, {{3, {R::kScheme}}}},
      {"port", "https://app.test:8000/page", 0, std::nullopt, {{3, {R::kPort}}}},
      {"host", "https://www.app.test/page", 0, std::nullopt, {{3, {R::kHost}}}},
      {"trailing slash", "http://app.test:8080/x", 0, std::nullopt, {{4, {R::kTrailingSlash}}}},
      {"query", "http://app.test/q?a=2", 0, std::nullopt, {{5, {R::kQuery}}}},
      {"query where the rule has none", "https://app.test/page?x=1", 0, std::nullopt, {{3, {R::kQuery}}}},
      {"letter case", "http://app.test/case", 0, std::nullopt, {{6, {R::kLetterCase}}}},
      {"443", "http://c.test/4431", 0, std::nullopt, {{7, {R::k443}}}},
      {"switched off", "http://off.test/a", 0, std::nullopt, {{8, {R::kSwitchedOff}}}},
      {"switched off and the host differs", "http://of.test/a", 0, std::nullopt, {{8, {R::kHost, R::kSwitchedOff}}}},
      {"a target that takes nothing", "http://flaw.test/x/1", 0, std::nullopt, {{10, {R::kTargetTakesNothing}}}},
      {"taken, sent where the target says", "http://join.test/a?b", 9, "https://r.test/", {}},
      {"far from every row", "ftp://x/", 0, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UrlTest test = TestUrl(rules_, c.url);
    EXPECT_EQ(test.row, c.row - 1);
    EXPECT_EQ(test.destination, c.destination);
    std::vector<Miss> misses;
    for (const NearMiss& miss : test.nearMisses) {
      EXPECT_FALSE(miss.why.empty());
      // A near miss whose first reason is an upper row must point at the very row that took the
      // URL.
      if (miss.reasons.front() == R::kUpperRowFirst) {
        EXPECT_EQ(miss.upperRow, test.row);
      }
      // A host that differs makes every whole-origin prefix a near miss; the
      // table names only the ones that matter to each case.
      const bool named = std::any_of(c.misses.begin(), c.misses.end(), [&](const Miss& m) { return m.row == miss.row + 1; });
      // Near misses whose first reason is kHost are kept only when the case names that row. For
      // example, in "switched off and the host differs" row 8 is named, so its kHost and
      // kSwitchedOff pair is checked. In "far from every row" every host-only miss is dropped,
      // leaving none.
      if (named || miss.reasons.front() != R::kHost) misses.push_back({miss.row + 1, miss.reasons});
    }
    EXPECT_EQ(misses, c.misses);
  }
  const UrlTest scheme = TestUrl(rules_, "http://app.test/page");
  ASSERT_FALSE(scheme.nearMisses.empty());
  // The first near miss for this URL is row 3, so its text names both schemes.
  EXPECT_EQ(Gb18030ToUtf8(scheme.nearMisses[0].why), "协议不同：规则是 https，请求是 http");
  const UrlTest first = TestUrl(rules_, "http://localhost:3000/api/users");
  ASSERT_FALSE(first.nearMisses.empty());
  EXPECT_EQ(Gb18030ToUtf8(first.nearMisses[0].why), "第 1 行在它上面，先接管了这个请求");
}

// The tester judges row by row; the hook looks the URL up in the published
// index. On every URL they name the same rule and the same destination.
TEST_F(RuleToolsTest, TheTesterAgreesWithTheHooksLookUp) {
  Open(std::string(kTesterRules) + "http://localhost:3000/*----https://all.example.com/*|http://app.test/*----https://r.test/app/*|");
  const char* urls[] = {
      "http://localhost:3000/api/users", "http://localhost:3000/api", "http://localhost:3000/apix",
      "http://localhost:3000/api/%7e?x", "http://localhost:3000/", "http://localhost:3000", "http://app.test/page",
      "https://app.test/page", "https://app.test/page?x=1", "http://app.test:8080/x/", "http://app.test:8080/x",
      "http://app.test/q?a=1", "http://app.test/q?a=2", "http://app.test/Case", "http://app.test/case",
      "http://c.test/4431", "http://off.test/a", "http://join.test/a", "http://flaw.test/x/1", "ftp://x/", "",
      "http://app.test/", "http://app.test/%E4%B8%AD", "ws://localhost:3000/api/socket",
  };
  // The first pass switches rows 1 and 8 on and the second switches them off. Route must skip
  // switched-off rows exactly as the tester does.
  for (bool offToo : {false, true}) {
    rules_.SetSwitchedOff(0, offToo);
    rules_.SetSwitchedOff(7, offToo);
    for (const char* url : urls) {
      SCOPED_TRACE(std::string(url) + (offToo ? " (rows 1 and 8 off)" : ""));
      const UrlTest test = TestUrl(rules_, url);
      const std::optional<RuleHit> hit = rules_.Route(url);
      // A tester row of -1 means no rule takes the URL, so Route must return nothing for it too.
      ASSERT_EQ(hit.has_value(), test.row != -1);
      if (!hit) continue;
      // Columns 1 and 2 of the tester's row must hold the same specified and target addresses that
      // the hook's hit carries.
      EXPECT_EQ(hit->specifiedAddress, rules_.RowText(test.row, 1));
      EXPECT_EQ(hit->targetAddress, rules_.RowText(test.row, 2));
      EXPECT_EQ(hit->verdict.destination, test.destination);
    }
  }
}

TEST_F(RuleToolsTest, ShadowedRowsAreThoseAnUpperSwitchedOnRowTakesWhole) {
  Open("http://a/*----http://r/all|http://a/x*----http://r/xs|http://a/x----http://r/x|http://b/*----https://*|"
       "http://b/1----http://r/b1|");
  EXPECT_EQ(ShadowedRows(rules_), (std::vector<ShadowedRow>{{1, 0}, {2, 0}}))
      << "a row whose target takes nothing shadows nothing";
  rules_.SetSwitchedOff(0, true);
  EXPECT_EQ(ShadowedRows(rules_), (std::vector<ShadowedRow>{{2, 1}}));
}

}  // namespace
}  // namespace veltrox
