/*
 * Exercises RuleTable against a settings file in a temporary directory: loading and saving golden
 * files byte for byte, switching rules off and keeping those switches across outside rewrites of
 * `data`, and the order in which rows take URLs. Each test writes the file with WriteIni, builds a
 * table on that path, calls LoadRules, then checks rows through the Rows() text form,
 * LookUp/Route, or the file bytes. Other tests cover check marks, a large table, a failed save,
 * the single publish of a reload, and the before/after order of publish watchers.
 */
#include "rule_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "files.h"
#include "private_profile.h"
#include "temp_dir.h"
#include "file_size_limit.h"
#include "text_encoding.h"
#include "text_scan.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;

class RuleTableTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE inside a void helper only ends this helper, not the test that called it.
  void WriteIni(const std::string& bytes) { ASSERT_TRUE(WriteFileAtomically(path_, bytes)); }
  // "<missing>" lets a comparison show that the file is absent instead of failing on an empty
  // optional.
  std::string IniBytes() { return ReadWholeFile(path_).value_or("<missing>"); }

  // One line per row, number, specified and target joined by tabs, with "\toff" added for a
  // switched-off row, the same form as the .expected files.
  static std::string Rows(const RuleTable& table) {
    std::string out;
    for (int row = 0; row < table.RowCount(); ++row) {
      out += table.RowText(row, 0) + "\t" + table.RowText(row, 1) + "\t" + table.RowText(row, 2);
      out += table.SwitchedOff(row) ? "\toff\n" : "\n";
    }
    return out;
  }

  veltrox::testing::TempDir dir_{"rules"};
  // Each test gets its own directory, so tests never share a p.ini.
  std::string path_ = dir_ / "p.ini";
};

// Each tests/data/<case>.ini is loaded, compared with <case>.expected (one
// "number TAB specified TAB target" line per row, with "TAB off" for a
// switched-off one), saved with every row checked,
// and the file compared byte for byte with <case>.saved.ini.
TEST_F(RuleTableTest, GoldenFilesLoadAndSaveExactly) {
  const fs::path data = VELTROX_RULES_DATA;
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".expected")) continue;
    const std::string name = file.substr(0, file.size() - std::string(".expected").size());
    SCOPED_TRACE(name);
    ++cases;
    // Removing the file first means a case without a .ini loads from a missing file, which gives
    // an empty table.
    fs::remove(path_);
    if (auto ini = ReadWholeFile((data / (name + ".ini")).string())) WriteIni(*ini);

    RuleTable table(path_);
    table.LoadRules();
    EXPECT_EQ(Rows(table), ReadWholeFile(entry.path().string()).value());

    for (int row = 0; row < table.RowCount(); ++row) table.SetCheckMark(row, true);
    EXPECT_TRUE(table.SaveRules());
    EXPECT_EQ(IniBytes(), ReadWholeFile((data / (name + ".saved.ini")).string()).value());
    for (int row = 0; row < table.RowCount(); ++row) EXPECT_FALSE(table.CheckMark(row));
  }
  EXPECT_GE(cases, 1) << "no golden files found in " << data;
}

// A switched-off rule stays in data byte for byte, takes no URL, and is
// named in a key of its own; switching it back on gives back the same file.
TEST_F(RuleTableTest, SwitchingARuleOffLeavesDataByteForByte) {
  const fs::path data = VELTROX_RULES_DATA;
  const std::string before = ReadWholeFile((data / "switching_off.before.ini").string()).value();
  const std::string after = ReadWholeFile((data / "switching_off.after.ini").string()).value();
  WriteIni(before);
  RuleTable table(path_);
  table.LoadRules();
  const std::string local = Gb(u8"http://本地/2");
  ASSERT_NE(table.LookUp(local), std::nullopt);

  // Row 1 is the one holding `local`; switching it off republishes at once, with no save needed.
  table.SetSwitchedOff(1, true);
  EXPECT_EQ(table.LookUp(local), std::nullopt) << "published at once";
  EXPECT_NE(table.Route("http://a/3"), std::nullopt) << "the rows below still take theirs";
  // The switched-off role is answered in column 2 too, not only in the check column.
  EXPECT_TRUE(table.data(table.index(1, 2), RuleTable::kSwitchedOffRole).toBool());
  EXPECT_FALSE(table.data(table.index(0, 2), RuleTable::kSwitchedOffRole).toBool());
  ASSERT_TRUE(table.SaveRules());
  EXPECT_EQ(IniBytes(), after);
  // Switched-off state here is read back from the `disabled` key by the reload inside SaveRules.
  EXPECT_TRUE(table.SwitchedOff(1)) << "the reload read the switch back";
  EXPECT_EQ(table.LookUp(local), std::nullopt);
  // The `data` value is compared through the profile reader, so only the key's value is compared,
  // not the rest of the file.
  EXPECT_EQ(GetPrivateProfileString("user", "data", "", path_), GetPrivateProfileString("user", "data", "", (data / "switching_off.before.ini").string()));

  table.SetSwitchedOff(1, false);
  ASSERT_TRUE(table.SaveRules());
  // With no row off the `disabled` key is left out, so the file comes back byte for byte as
  // before.
  EXPECT_EQ(IniBytes(), before);
  EXPECT_NE(table.LookUp(local), std::nullopt);
}

// The Windows edition keeps every rule in data and rewrites only that key:
// whatever it adds or deletes, the switch stays on the rule it was put on.
TEST_F(RuleTableTest, AnEditOfDataByTheWindowsEditionMovesNoSwitch) {
  struct Case {
    const char* name;
    const char* data;  // the value the Windows edition writes
    const char* rows;  // Rows() of the table read back
  } cases[] = {
      {"a row above deleted", "B----2|C----3|", "1\tB\t2\toff\n2\tC\t3\n"},
      {"a rule added above and below", "X----0|A----1|B----2|C----3|Y----4|",
       "1\tX\t0\n2\tA\t1\n3\tB\t2\toff\n4\tC\t3\n5\tY\t4\n"},
      {"the switched-off rule deleted", "A----1|C----3|", "1\tA\t1\n2\tC\t3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from A, B, C with B (row 1) switched off and saved, then only `data` is
    // rewritten.
    WriteIni("[user]\r\ndata=A----1|B----2|C----3|\r\n");
    RuleTable table(path_);
    table.LoadRules();
    table.SetSwitchedOff(1, true);
    ASSERT_TRUE(table.SaveRules());
    ASSERT_TRUE(WritePrivateProfileString("user", "data", c.data, path_));
    table.LoadRules();
    // The switch follows the text B----2 wherever it now stands; when B is gone no row is off.
    EXPECT_EQ(Rows(table), c.rows);
  }
}

// Moving and editing a row change the lookup at once, and the save writes
// the new order: the match order is the order in the file.
TEST_F(RuleTableTest, MovedAndEditedRowsArePublishedAndSavedInTheirNewPlace) {
  // Row 0 is a prefix covering the exact row 2, so the upper prefix wins until the rows are moved.
  WriteIni("[user]\r\ndata=http://a/*----http://all|http://b/x----http://bx|http://a/x----http://ax|\r\n");
  RuleTable table(path_);
  table.LoadRules();
  EXPECT_EQ(table.LookUp("http://a/x"), (RedirectRule{"http://a/*", "http://all"}));
  table.MoveRow(2, 0);
  EXPECT_EQ(table.LookUp("http://a/x"), (RedirectRule{"http://a/x", "http://ax"}));
  table.MoveRow(0, 1);
  // Numbers move with their rows: after MoveRow(0,1) the order is 1, 3, 2 until a reload
  // renumbers.
  EXPECT_EQ(Rows(table), "1\thttp://a/*\thttp://all\n3\thttp://a/x\thttp://ax\n2\thttp://b/x\thttp://bx\n");
  table.SetSwitchedOff(1, true);
  // The switched-off a/x row is moved to the bottom and keeps its switch.
  table.MoveRow(1, 2);
  EXPECT_TRUE(table.SwitchedOff(2)) << "the switch moves with its row";
  table.SetAddresses(1, "http://b/y", "http://by");
  EXPECT_EQ(table.LookUp("http://b/x"), std::nullopt);
  EXPECT_EQ(table.LookUp("http://b/y"), (RedirectRule{"http://b/y", "http://by"}));
  ASSERT_TRUE(table.SaveRules());
  // The file keeps the new order, with the edited b/y row and the switched-off a/x row named under
  // `disabled`.
  EXPECT_EQ(IniBytes(), "[user]\r\ndata=http://a/*----http://all|http://b/y----http://by|http://a/x----http://ax|\r\n"
                        "disabled=http://a/x----http://ax|\r\n");
}

TEST_F(RuleTableTest, FindRuleIsExactAndTheUpperRowWins) {
  WriteIni("[user]\r\ndata=http://a/x----http://t1|http://a/x----http://t2|http://b----http://a/x|\r\n");
  RuleTable table(path_);
  // A table that has not loaded has no rows, so every search gives -1.
  EXPECT_EQ(table.FindRule("http://a/x", 1), -1) << "empty before loading";
  table.LoadRules();
  struct Case {
    const char* text;
    int column;
    int expected;
  };
  const Case cases[] = {
      {"http://a/x", 1, 0},  {"http://A/x", 1, -1}, {"http://a/x/", 1, -1}, {"http://a/", 1, -1},
      {" http://a/x", 1, -1}, {"http://a/x", 2, 2},  {"http://t2", 2, 1},    {"http://t2", 1, -1},
      {"1", 0, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(table.FindRule(c.text, c.column), c.expected) << c.text;
  EXPECT_EQ(table.LookUp("http://a/x"), (RedirectRule{"http://a/x", "http://t1"}));
  EXPECT_EQ(table.LookUp("http://A/x"), std::nullopt);
}

// Plain and prefix rows together: whichever upper row takes the URL wins,
// whatever its kind and however long its stem.
TEST_F(RuleTableTest, LookUpTakesTheUpperRowThatTakesTheUrlPlainOrPrefix) {
  WriteIni("[user]\r\ndata="
           "http://a/api/items/7----http://exact|"
           "http://a/api/*----https://r/v1/*|"
           "http://a/api/items*----http://longer-stem-below|"
           "http://a/api/other----http://exact-below-a-prefix|"
           "http://a/*----http://catch-all|"
           "http://b/x*----http://b-stem|"
           "http://a/api/*----http://same-stem-below|"
           "http://c/4431----http://exact-with-443|"
           "http://c/*----http://c-stem|"
           "http://d/*----https://*|"
           "http://d/*----http://below-a-rule-that-takes-nothing|"
           "http://e/a%2Fb----http://escape|"
           "HTTP://F:80/x----http://as-a-browser-sends-it|\r\n");
  RuleTable table(path_);
  table.LoadRules();
  struct Case {
    const char* url;
    std::optional<RedirectRule> rule;
  } cases[] = {
      {"http://a/api/items/7", RedirectRule{"http://a/api/items/7", "http://exact"}},
      {"http://a/api/items/8", RedirectRule{"http://a/api/*", "https://r/v1/*"}},
      {"http://a/api/items?page=2", RedirectRule{"http://a/api/*", "https://r/v1/*"}},
      {"http://a/api/other", RedirectRule{"http://a/api/*", "https://r/v1/*"}},
      {"http://a/api/", RedirectRule{"http://a/api/*", "https://r/v1/*"}},
      {"http://a/api", RedirectRule{"http://a/*", "http://catch-all"}},
      {"http://a/", RedirectRule{"http://a/*", "http://catch-all"}},
      {"http://a", std::nullopt},
      {"http://A/api/x", std::nullopt},
      {"http://b/x", RedirectRule{"http://b/x*", "http://b-stem"}},
      {"http://b/x/z", RedirectRule{"http://b/x*", "http://b-stem"}},
      {"http://b/x?z", RedirectRule{"http://b/x*", "http://b-stem"}},
      {"http://b/xyz", std::nullopt},
      {"http://b/", std::nullopt},
      {"http://c/4431", RedirectRule{"http://c/*", "http://c-stem"}},
      {"http://d/x", RedirectRule{"http://d/*", "http://below-a-rule-that-takes-nothing"}},
      {"http://e/a%2fb", RedirectRule{"http://e/a%2Fb", "http://escape"}},
      {"http://f/x", RedirectRule{"HTTP://F:80/x", "http://as-a-browser-sends-it"}},
  };
  for (const Case& c : cases) EXPECT_EQ(table.LookUp(c.url), c.rule) << c.url;
  // The rows keep what the user typed, mark and all.
  EXPECT_EQ(table.RowText(1, 1), "http://a/api/*");
  // The stored row keeps the `*` mark, so FindRule matches the text with it and not the stem
  // without it.
  EXPECT_EQ(table.FindRule("http://a/api/*", 1), 1);
  EXPECT_EQ(table.FindRule("http://a/api/", 1), -1);
}

// The hook asks once: the row that takes the URL comes with where it sends
// it and the pair its answer is read back with, as that row alone judges it.
TEST_F(RuleTableTest, RouteGivesTheUpperRowWithWhereItSendsTheUrl) {
  WriteIni("[user]\r\ndata="
           "HTTP://Dev:5173/api/*----https://R/v1/*|"
           "http://a/x----https://R/y|"
           "http://b/*----https://r|\r\n");
  RuleTable table(path_);
  table.LoadRules();
  struct Case {
    const char* url;
    int row;
    std::optional<std::string> destination;
    AddressPair sentBack;
  } cases[] = {
      {"http://dev:5173/api/items?p=1", 0, "https://r/v1/items?p=1", {"http://dev:5173/api/", "https://r/v1/", false}},
      {"http://a/x", 1, "https://r/y", {"http://a/x", "https://r/y", true}},
      {"http://b/z", 2, "https://r/", {"http://b/", "", false}},
      {"http://c/", -1, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<RuleHit> hit = table.Route(c.url);
    // A row of -1 in a case means Route must find nothing.
    ASSERT_EQ(hit.has_value(), c.row >= 0);
    if (!hit) continue;
    EXPECT_EQ(hit->specifiedAddress, table.RowText(c.row, 1));
    EXPECT_EQ(hit->targetAddress, table.RowText(c.row, 2));
    EXPECT_EQ(hit->verdict.destination, c.destination);
    EXPECT_EQ(hit->verdict.sentBack, c.sentBack);
    // JudgeUrl run on the hit's own row must give the same verdict that Route computed from the
    // snapshot.
    const RuleVerdict alone = JudgeUrl(c.url, hit->specifiedAddress, hit->targetAddress);
    EXPECT_EQ(hit->verdict.takenBy, alone.takenBy);
    EXPECT_EQ(hit->verdict.destination, alone.destination);
    EXPECT_EQ(hit->verdict.sentBack, alone.sentBack);
  }
}

TEST_F(RuleTableTest, CheckMarksAreNeitherSavedNorLoaded) {
  WriteIni("[user]\r\ndata=A----B|\r\n");
  RuleTable table(path_);
  table.LoadRules();
  const std::string before = IniBytes();
  table.setData(table.index(0, 0), Qt::Checked, Qt::CheckStateRole);
  EXPECT_TRUE(table.CheckMark(0));
  EXPECT_EQ(table.data(table.index(0, 0), Qt::CheckStateRole).toInt(), Qt::Checked);
  // setData accepts only the check state of column 0; this edit of column 1 is refused and the
  // file is untouched.
  EXPECT_FALSE(table.setData(table.index(0, 1), QStringLiteral("x"), Qt::EditRole)) << "addresses are not editable in place";
  EXPECT_EQ(IniBytes(), before);
  // Reloading clears the mark set before, since marks are never stored.
  table.LoadRules();
  EXPECT_FALSE(table.CheckMark(0));
}

TEST_F(RuleTableTest, ALargeTableLosesNoRule) {
  RuleTable table(path_);
  // Rows are appended without loading, so the save writes exactly these 1000 rows.
  for (int i = 0; i < 1000; ++i) {
    table.AppendRow(std::to_string(i + 1), "http://127.0.0.1:8080/api/" + std::to_string(i),
                    "https://api.example.com/v1/resource/" + std::to_string(i));
  }
  // This confirms the stored value is longer than 10239 bytes before the save runs.
  ASSERT_GT(table.StoredValue().size(), 10239u);
  table.SaveRules();
  ASSERT_EQ(table.RowCount(), 1000);
  // After the save's reload the last row is numbered 1000 and keeps its target.
  EXPECT_EQ(table.RowText(999, 0), "1000");
  EXPECT_EQ(table.RowText(999, 2), "https://api.example.com/v1/resource/999");
}

TEST_F(RuleTableTest, AReloadPublishesOnceAtItsEnd) {
  WriteIni("[user]\r\ndata=old----x|\r\n");
  RuleTable table(path_);
  table.LoadRules();
  WriteIni("[user]\r\ndata=a----1|b----2|c----3|\r\n");

  std::vector<std::size_t> seenDuringLoad;
  // rowsInserted fires for each appended row during LoadRules; at each of those moments the
  // snapshot must still hold only the old single rule.
  QObject::connect(&table, &QAbstractItemModel::rowsInserted,
                   [&] { seenDuringLoad.push_back(table.Snapshot()->rules.size()); });
  table.LoadRules();
  EXPECT_THAT(seenDuringLoad, ::testing::Each(1u)) << "a half-filled table was published";
  EXPECT_THAT(table.Snapshot()->rules, ::testing::ElementsAre(RedirectRule{"a", "1"}, RedirectRule{"b", "2"},
                                                       RedirectRule{"c", "3"}));
  // A snapshot taken earlier stays whole while the table changes.
  RuleSnapshot held = table.Snapshot();
  table.DeleteRow(0);
  EXPECT_EQ(held->rules.size(), 3u);
  EXPECT_EQ(table.Snapshot()->rules.size(), 2u);
  EXPECT_EQ(table.LookUp("a"), std::nullopt);
  EXPECT_EQ(table.LookUp("b"), (RedirectRule{"b", "2"}));
}

// A watcher hears of every publish twice: before it, while lookups still see
// the old rules, and after, once they see the new; a reload counts once.
TEST_F(RuleTableTest, AWatcherHearsOfEachPublishBeforeAndAfterLookupsSeeIt) {
  WriteIni("[user]\r\ndata=http://a.test/----http://x.test/|http://b.test/----http://y.test/|\r\n");
  RuleTable table(path_);
  std::vector<std::string> heard;
  const auto count = [](const RuleSet& set) { return std::to_string(set.rules.size()); };
  table.WatchPublishing({
      .before =
          [&](const RuleSet& now, const RuleSet& next) {
            // Calling Snapshot() inside the watcher shows which set lookups see at that moment.
            heard.push_back("before " + count(now) + "->" + count(next) + " lookups see " +
                            count(*table.Snapshot()));
          },
      .after = [&](const RuleSet& now) { heard.push_back("after " + count(now) + " lookups see " + count(*table.Snapshot())); },
  });
  // The load publishes once (0 to 2), then AppendRow and DeleteRow each publish once, giving three
  // before/after pairs.
  table.LoadRules();
  table.AppendRow("3", "http://c.test/", "http://z.test/");
  table.DeleteRow(0);
  EXPECT_THAT(heard, ::testing::ElementsAre("before 0->2 lookups see 0", "after 2 lookups see 2",
                                            "before 2->3 lookups see 2", "after 3 lookups see 3",
                                            "before 3->2 lookups see 3", "after 2 lookups see 2"));
}

TEST_F(RuleTableTest, FailedSaveKeepsTheOldFileAndShowsWhatItHolds) {
  WriteIni("[user]\r\ndata=A----B|\r\n");
  RuleTable table(path_);
  table.LoadRules();
  table.AppendRow("2", "C", "D");
  {
    // A file-size limit makes the write fail as a full disk would, also for root.
    testing::FileSizeLimit limit(8);
    EXPECT_FALSE(table.SaveRules());
  }
  EXPECT_EQ(IniBytes(), "[user]\r\ndata=A----B|\r\n");
  // The appended C/D row is gone because SaveRules reloaded the unchanged file.
  EXPECT_EQ(Rows(table), "1\tA\tB\n") << "the reload shows what the file still holds";
}

TEST_F(RuleTableTest, ModelShowsHeadersAlignmentAndUtf8Text) {
  WriteIni(Gb(u8"[user]\r\ndata=http://本地/----http://远端/|\r\n"));
  RuleTable table(path_);
  table.LoadRules();
  EXPECT_EQ(table.headerData(0, Qt::Horizontal).toString(), QStringLiteral("序号"));
  EXPECT_EQ(table.headerData(1, Qt::Horizontal).toString(), QStringLiteral("指定地址(本地URL)"));
  EXPECT_EQ(table.headerData(2, Qt::Horizontal).toString(), QStringLiteral("目标地址(外网URL)"));
  // Only the horizontal bits of the alignment are compared, since data() adds vertical centring
  // for column 0.
  EXPECT_EQ(table.headerData(0, Qt::Horizontal, Qt::TextAlignmentRole).toInt() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
  EXPECT_EQ(table.headerData(1, Qt::Horizontal, Qt::TextAlignmentRole).toInt() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
  EXPECT_EQ(table.data(table.index(0, 1)).toString(), QStringLiteral("http://本地/"));
  EXPECT_EQ(table.data(table.index(0, 2)).toString(), QStringLiteral("http://远端/"));
  // Only column 0 carries the user-checkable flag, matching setData's check-state-only rule.
  EXPECT_TRUE(table.flags(table.index(0, 0)) & Qt::ItemIsUserCheckable);
  EXPECT_FALSE(table.flags(table.index(0, 1)) & Qt::ItemIsUserCheckable);
}

}  // namespace
}  // namespace veltrox
