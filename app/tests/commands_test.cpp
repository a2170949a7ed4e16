// The window's commands, driven on the real window with a loopback clock and a
// stand-in engine library that records every call it receives.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "activity_log.h"
#include "engine_bridge.h"
#include "file_size_limit.h"
#include "files.h"
#include "held_clock.h"
#include "library_loading.h"
#include "main_window.h"
#include "rule_table.h"
#include "scoped_env.h"
#include "test_server.h"
#include "text_encoding.h"
#include "window_test.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;

// Drives the real window: the base fixture supplies the window, its rule table, the clock server,
// the settings path and a scratch folder, and this fixture adds the engine library plus helpers to
// fill boxes, click buttons and read the log.
class CommandsTest : public testing::WindowTest {
 protected:
  // The library is loaded once for the whole suite and its handle kept in engineLibrary_, so every
  // test shares its recorded state; SetUp resets that state before each test.
  static void SetUpTestSuite() {
    engineLibrary_ = LoadLibraryFile(VELTROX_FAKE_ENGINE).handle;
    ASSERT_NE(engineLibrary_, nullptr);
  }

  // The clock reply is set before Open, as opening the window asks the clock for the time. The
  // settings hold two rules in "specified----target|" form with CRLF line ends, and the call
  // record is cleared after the window opens, so Calls() in a test shows only that test's calls.
  void SetUp() override {
    clock_.SetReply(testing::ClockReply());
    Fake<void()>("FakeEngineReset")();
    Open("[user]\r\ndata=http://a/1----http://r/1|http://a/2----http://r/2|\r\n", engine_, 2);
    Fake<void()>("FakeEngineClearCalls")();
  }

  template <typename Function>
  static Function* Fake(const char* name) {
    // The caller must give the export's real signature: the cast is not checked, and a wrong
    // function type is undefined behaviour.
    return reinterpret_cast<Function*>(FindExport(engineLibrary_, name));
  }
  // The record lists calls each ended by ';', with arguments in parentheses, as the expected
  // strings below show.
  static std::string Calls() { return Fake<const char*()>("FakeEngineCalls")(); }

  QLineEdit* Box(const char* name) { return Find<QLineEdit>(name); }
  QString Log() { return Find<QPlainTextEdit>("编辑框_日志")->toPlainText(); }
  // Empty lines are dropped, so this is the last non-empty line; an empty log gives an empty
  // QString.
  QString LastLine() {
    QStringList lines = Log().split('\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.back();
  }
  void Click(const char* button) { QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton); }

  // Filled in SetUpTestSuite before any fixture object exists, so engine_ below is always built on
  // the loaded handle.
  static inline void* engineLibrary_ = nullptr;
  EngineBridge engine_{engineLibrary_};
  // Points XDG_DATA_HOME into the scratch folder for each test; the start test finds
  // data/kv/ssl.key there.
  testing::ScopedEnv dataHome_{"XDG_DATA_HOME", dir_ / "data"};
};

// Both greeting lines carry the clock's time, and the first of the two clock requests is a HEAD.
// Column 1 of row 1 holds the specified address of the second rule from SetUp.
TEST_F(CommandsTest, GreetsWithNetworkTimeThenShowsTheRules) {
  EXPECT_EQ(Log(), QStringLiteral("2020/5/27 09:02:03 >> [系统] 欢迎使用\n"
                                  "2020/5/27 09:02:03 >> [系统] 端口不能跟项目相同\n"));
  EXPECT_EQ(clock_.RequestCount(), 2u);
  EXPECT_EQ(clock_.Requests()[0].method, "HEAD");
  EXPECT_EQ(rules_->RowText(1, 1), "http://a/2");
}

TEST_F(CommandsTest, AddRuleRefusesOrAddsAsTheInputDeserves) {
  struct Case {
    const char* name;
    const char* specified;
    const char* target;
    const char* message;
    bool added;
  };
  // A rule needs both boxes non-empty, though blanks count as content; a specified address is
  // compared with specified addresses only and a target with targets only, letter case included;
  // '|' and '----' are refused as they separate rules in p.ini; a specified address may not end in
  // '-'. The last case, a bar within a character by its name, is accepted.
  const Case cases[] = {
      {"specified empty", "", "http://r/9", "添加失败! 内容不能为空", false},
      {"target empty", "http://a/9", "", "添加失败! 内容不能为空", false},
      {"blanks are not empty", " ", " ", "添加成功!", true},
      {"specified in use", "http://a/1", "http://r/9", "添加失败! 已存在数据", false},
      {"target in use", "http://a/9", "http://r/2", "添加失败! 已存在数据", false},
      {"specified equal to another target", "http://r/1", "http://r/8", "添加成功!", true},
      {"letter case differs", "http://A/1", "http://R/1", "添加成功!", true},
      {"bar in an address", "http://a/x|y", "http://r/7", "添加失败! 地址不能包含 | 或 ----", false},
      {"dashes in an address", "http://a/7", "http://r/----", "添加失败! 地址不能包含 | 或 ----", false},
      {"specified ending in a dash", "http://a/7-", "http://r/7", "添加失败! 指定地址不能以 - 结尾", false},
      {"bar inside a character", "http://a/亅", "http://r/亅", "添加成功!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each add: a success reloads the table and clears it, a refusal leaves it, as the
    // two branches check.
    rules_->SetCheckMark(0, true);
    const int rowsBefore = rules_->RowCount();
    const std::string iniBefore = Ini();
    const qsizetype linesBefore = Log().split('\n', Qt::SkipEmptyParts).size();
    Box("编辑框_指定地址")->setText(QString::fromUtf8(c.specified));
    Box("编辑框_目标地址")->setText(QString::fromUtf8(c.target));
    Click("按钮4");
    // The outcome comes first; a "[系统]" line may follow it.
    const QString outcome = Log().split('\n', Qt::SkipEmptyParts).value(linesBefore);
    // value(linesBefore) is the first line the click added; if none was added it is an empty
    // QString and the check fails instead of reading past the list.
    EXPECT_TRUE(outcome.endsWith(QStringLiteral(" >> ") + QString::fromUtf8(c.message))) << outcome.toStdString();
    if (c.added) {
      ASSERT_EQ(rules_->RowCount(), rowsBefore + 1);
      // Column 0 holds the 1-based row number: with 2 rows before, the new row has index 2 and
      // shows "3".
      EXPECT_EQ(rules_->RowText(rowsBefore, 0), std::to_string(rowsBefore + 1));
      // Cells hold GB18030 text, so they are turned back into UTF-8 to compare with what was
      // typed.
      EXPECT_EQ(QString::fromStdString(Gb18030ToUtf8(rules_->RowText(rowsBefore, 1))), QString::fromUtf8(c.specified));
      EXPECT_EQ(QString::fromStdString(Gb18030ToUtf8(rules_->RowText(rowsBefore, 2))), QString::fromUtf8(c.target));
      // A success empties both boxes; a refusal keeps the text, as the other branch checks.
      EXPECT_TRUE(Box("编辑框_指定地址")->text().isEmpty());
      EXPECT_TRUE(Box("编辑框_目标地址")->text().isEmpty());
      EXPECT_FALSE(rules_->CheckMark(0)) << "the save reloads the table";
      EXPECT_NE(Ini(), iniBefore);
    } else {
      EXPECT_EQ(rules_->RowCount(), rowsBefore);
      EXPECT_EQ(Box("编辑框_指定地址")->text(), QString::fromUtf8(c.specified));
      EXPECT_EQ(Box("编辑框_目标地址")->text(), QString::fromUtf8(c.target));
      EXPECT_TRUE(rules_->CheckMark(0));
      // A refusal writes nothing: p.ini stays byte for byte.
      EXPECT_EQ(Ini(), iniBefore);
    }
  }
}

TEST_F(CommandsTest, ARuleThatCanNeverApplyIsAddedAndSaidToBeSo) {
  struct Case {
    const char* name;
    const char* specified;
    const char* note;  // the line after "添加成功!", "" for none
  };
  const Case cases[] = {
      {"443 anywhere", "http://localhost:5173/v1/4431", "注意: 此规则不会生效，指定地址含有 443，含 443 的请求不经过本工具"},
      {"a prefix takes URLs holding 443", "http://localhost:4431/v1/*", ""},
      {"an ordinary rule", "http://localhost:5173/api", ""},
  };
  // Gives each target its own number, so no case is refused as a duplicate target.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int rowsBefore = rules_->RowCount();
    Box("编辑框_指定地址")->setText(QString::fromUtf8(c.specified));
    Box("编辑框_目标地址")->setText(QStringLiteral("https://api.example.com/") + QString::number(++n));
    Click("按钮4");
    EXPECT_EQ(rules_->RowCount(), rowsBefore + 1) << "accepted as typed";
    QStringList lines = Log().split('\n', Qt::SkipEmptyParts);
    // With no note the success line is the last line; with one, the note must directly follow the
    // success line. The prefix case holds 4431 in its port yet gets no note.
    if (*c.note == '\0') {
      EXPECT_TRUE(lines.back().endsWith(QStringLiteral(" >> 添加成功!"))) << lines.back().toStdString();
    } else {
      ASSERT_GE(lines.size(), 2);
      EXPECT_TRUE(lines[lines.size() - 2].endsWith(QStringLiteral(" >> 添加成功!")));
      EXPECT_TRUE(lines.back().endsWith(QStringLiteral(" >> ") + QString::fromUtf8(c.note))) << lines.back().toStdString();
    }
  }
}

// A rule that looks right and can never take a request, and a duplicate, each
// get a "[系统]" line that says why and names the row concerned.
TEST_F(CommandsTest, ARuleThatCanNeverTakeARequestIsNamedWithItsRow) {
  struct Case {
    const char* name;
    const char* specified;
    const char* target;
    std::vector<const char*> lines;  // after the time stamps
  } cases[] = {
      {"a path alone", "/api", "https://r/a",
       {"添加成功!", "[系统] 第 3 行的规则不会改写任何请求：指定地址不是浏览器会请求的完整地址（要以 http://、https://、ws:// 或 "
                     "wss:// 开头，后接主机名）"}},
      {"no scheme", "localhost:5173/api/*", "https://r/b/*",
       {"添加成功!", "[系统] 第 4 行的规则不会改写任何请求：指定地址的 * 前面不是完整的 协议://主机[:端口]（请求地址都以 "
                     "http://、https:// 开头，ws:// 和 wss:// 也可以），没有请求的地址会以它开头"}},
      {"garbled text", "锟斤拷烫烫烫", "https://r/c",
       {"添加成功!", "[系统] 第 5 行的规则不会改写任何请求：指定地址不是浏览器会请求的完整地址（要以 http://、https://、ws:// 或 "
                     "wss:// 开头，后接主机名）"}},
      {"a fragment", "http://localhost:5173/#/home", "https://r/d",
       {"添加成功!", "[系统] 第 6 行的规则不会改写任何请求：指定地址含有 #，浏览器不会把 # 和它后面的部分发出"}},
      {"under an upper prefix", "http://a/*", "https://r/e/*", {"添加成功!"}},
      {"shadowed by the prefix above", "http://a/api/users?id=1", "https://r/f",
       {"添加成功!", "[系统] 第 8 行的规则不会改写任何请求：第 7 行的规则 http://a/* 在它上面，已经接管了它会接管的每个请求"}},
      {"a longer stem below a shorter", "http://a/api/*", "https://r/g/*",
       {"添加成功!", "[系统] 第 9 行的规则不会改写任何请求：第 7 行的规则 http://a/* 在它上面，已经接管了它会接管的每个请求"}},
      {"the same server as a browser sends it", "HTTP://A:80/x", "https://r/h",
       {"添加成功!"}},  // the typed form also takes a URL spelt so, which no upper row takes
      {"another host is not shadowed", "http://b/api", "https://r/i", {"添加成功!"}},
      {"a duplicate address", "http://a/2", "https://r/j", {"添加失败! 已存在数据", "[系统] 第 2 行的指定地址已是 http://a/2"}},
      {"a duplicate target", "http://a/9", "https://r/e/*",
       {"添加失败! 已存在数据", "[系统] 第 7 行的目标地址已是 https://r/e/*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qsizetype before = Log().split('\n', Qt::SkipEmptyParts).size();
    Box("编辑框_指定地址")->setText(QString::fromUtf8(c.specified));
    Box("编辑框_目标地址")->setText(QString::fromUtf8(c.target));
    Click("按钮4");
    QStringList lines = Log().split('\n', Qt::SkipEmptyParts).mid(before);
    // The held clock gives every line the same stamp; with it removed the messages are compared
    // whole and in order, so an extra line fails too.
    for (QString& line : lines) line.remove(QStringLiteral("2020/5/27 09:02:03 >> "));
    QStringList expected;
    for (const char* line : c.lines) expected << QString::fromUtf8(line);
    EXPECT_EQ(lines, expected);
  }
}

// A target that lets the rest of a URL choose the host or port would send the
// page's requests wherever a URL says: refused with the reason, nothing saved.
TEST_F(CommandsTest, ATargetThatLetsAUrlChooseTheServerIsRefused) {
  struct Case {
    const char* name;
    const char* specified;
    const char* target;
    const char* line;
  } cases[] = {
      {"every host", "http://localhost:5173/api/*", "https://*",
       "[系统] 添加失败! 目标地址 https://* 的 * 前面没有完整的 协议://主机[:端口]，请求地址的其余部分会改变目标的主机或端口；"
       "请写成 https://主机/…* 的样子"},
      {"a rest that joins the host", "http://dev.test:5173/pre/*", "https://api.example.com*",
       "[系统] 添加失败! 目标地址 https://api.example.com* 的 * 紧跟在主机或端口后面，而指定地址的 * 前面以 /、? 或 = "
       "结尾，请求地址的其余部分会接到主机名上；请在目标地址的 * 前面加上 /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string iniBefore = Ini();
    Box("编辑框_指定地址")->setText(QString::fromUtf8(c.specified));
    Box("编辑框_目标地址")->setText(QString::fromUtf8(c.target));
    Click("按钮4");
    // The reason is the last line, behind the fixed stamp.
    EXPECT_EQ(LastLine(), QStringLiteral("2020/5/27 09:02:03 >> ") + QString::fromUtf8(c.line));
    // Still only the two rules of SetUp, and p.ini unchanged: nothing was saved.
    EXPECT_EQ(rules_->RowCount(), 2);
    EXPECT_EQ(Ini(), iniBefore);
    EXPECT_EQ(Box("编辑框_目标地址")->text(), QString::fromUtf8(c.target)) << "what was typed stays to be mended";
  }
  // The same server written whole is taken.
  Box("编辑框_指定地址")->setText(QStringLiteral("http://dev.test:5173/pre/*"));
  // With a '/' before its '*', the target names the server whole, and the same rule is taken.
  Box("编辑框_目标地址")->setText(QStringLiteral("https://api.example.com/*"));
  Click("按钮4");
  EXPECT_TRUE(LastLine().endsWith(QStringLiteral(" >> 添加成功!"))) << LastLine().toStdString();
}

TEST_F(CommandsTest, RulesThatCanNeverApplyAreNamedOnceAtStartUp) {
  const std::string value =
      "http://a/1----http://r/1|https://localhost:443/x----http://r/2|http://localhost:80/y----http://r/3|"
      "http://a/4----http://r/4|http://a/5/*----https://*|";
  ASSERT_TRUE(WriteFileAtomically(iniPath_, "[user]\r\ndata=" + value + "\r\n"));
  // The window goes before the table it was built on is replaced, then is rebuilt on the new
  // table.
  window_.reset();
  rules_ = std::make_unique<RuleTable>(iniPath_);
  window_ = std::make_unique<MainWindow>(*rules_, engine_);
  window_->show();
  // The creation handler has run to its end once the rules are in.
  QTRY_COMPARE(rules_->RowCount(), 5);
  EXPECT_EQ(Log(), QStringLiteral("2020/5/27 09:02:03 >> [系统] 欢迎使用\n"
                                  "2020/5/27 09:02:03 >> [系统] 端口不能跟项目相同\n"
                                  "2020/5/27 09:02:03 >> 注意: 规则 https://localhost:443/x 不会生效，指定地址含有 443，"
                                  "含 443 的请求不经过本工具\n"
                                  "2020/5/27 09:02:03 >> [系统] 第 5 行的规则 http://a/5/*----https://* 不会改写任何请求"
                                  "（仍保留在 p.ini 中）：目标地址 https://* 的 * 前面没有完整的 协议://主机[:端口]，"
                                  "请求地址的其余部分会改变目标的主机或端口；请写成 https://主机/…* 的样子\n"));
  // Row 5 stays in the table yet takes no URL under its prefix.
  EXPECT_EQ(rules_->LookUp("http://a/5/x"), std::nullopt) << "it takes nothing";
  // Kept byte for byte through the next save.
  Box("编辑框_指定地址")->setText(QStringLiteral("http://a/6"));
  Box("编辑框_目标地址")->setText(QStringLiteral("http://r/6"));
  Click("按钮4");
  // The save writes the five rules back as read, row 5 included, and appends the new one.
  EXPECT_EQ(Ini(), "[user]\r\ndata=" + value + "http://a/6----http://r/6|\r\n");
}

// A p.ini that is a FIFO or a link to a device neither freezes the window nor
// fills memory, is named with the reason, and is never replaced.
TEST_F(CommandsTest, ASettingsFileThatIsNoRegularFileIsNamedAndLeftAlone) {
  struct Case {
    const char* name;
    void (*make)(const std::string&);
    const char* reason;
  } cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "不是普通文件"},
      {"link to the zero device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "不是普通文件"},
      {"too large", [](const std::string& p) {
         ASSERT_TRUE(WriteFileAtomically(p, "[user]\r\ndata=http://a/1----http://r/1|\r\n"));
         // 16u << 20 is 16777216 bytes; one more byte is just past the 16 MB limit the reason
         // names. resize_file pads with zero bytes.
         fs::resize_file(p, (16u << 20) + 1);
       }, "大于 16 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window is dropped first, as it was built on the table about to be replaced.
    window_.reset();
    fs::remove(iniPath_);
    c.make(iniPath_);
    // symlink_status does not follow a link, so the link case records a symlink, and the last
    // check shows the link itself was not replaced by a file.
    const fs::file_type type = fs::symlink_status(iniPath_).type();
    rules_ = std::make_unique<RuleTable>(iniPath_);
    window_ = std::make_unique<MainWindow>(*rules_, engine_);
    window_->show();
    const QString named = QStringLiteral("2020/5/27 09:02:03 >> [系统] p.ini ") + QString::fromUtf8(c.reason) +
                          QStringLiteral("，规则没有载入，也不会写入它: ") + QString::fromStdString(iniPath_);
    // Polled, as the line is logged once the window's start-up has run.
    QTRY_COMPARE(LastLine(), named);
    EXPECT_EQ(rules_->RowCount(), 0);
    Box("编辑框_指定地址")->setText(QStringLiteral("http://a/9"));
    Box("编辑框_目标地址")->setText(QStringLiteral("http://r/9"));
    Click("按钮4");
    // With nothing loaded, an add is refused rather than writing over the file.
    EXPECT_TRUE(LastLine().endsWith(QStringLiteral(" >> 添加失败! 无法写入 p.ini"))) << LastLine().toStdString();
    EXPECT_EQ(fs::symlink_status(iniPath_).type(), type);
  }
}

TEST_F(CommandsTest, ASettingsFolderThatTakesNoFileIsNamedAfterTheFailedSave) {
  // Nothing can be made in /proc, whoever runs the test.
  const std::string folder = "/proc/veltrox-gone";
  window_.reset();
  rules_ = std::make_unique<RuleTable>(folder + "/p.ini");
  window_ = std::make_unique<MainWindow>(*rules_, engine_);
  window_->show();
  QTRY_VERIFY(Log().contains(QStringLiteral("端口不能跟项目相同")));
  // Only the message up to the opening bracket is fixed; the detail after it is not checked.
  const QString why = QStringLiteral(" >> [系统] 无法写入 ") + QString::fromStdString(folder) + QStringLiteral("：创建文件被拒绝（");
  Box("编辑框_指定地址")->setText(QStringLiteral("http://a/9"));
  Box("编辑框_目标地址")->setText(QStringLiteral("http://r/9"));
  Click("按钮4");
  QStringList lines = Log().split('\n', Qt::SkipEmptyParts);
  // Guards the index below.
  ASSERT_GE(lines.size(), 2);
  EXPECT_TRUE(lines[lines.size() - 2].endsWith(QStringLiteral(" >> 添加失败! 无法写入 p.ini"))) << Log().toStdString();
  EXPECT_TRUE(lines.back().contains(why)) << Log().toStdString();
  // Delete, called directly, tries a save too and fails the same way, its reason again on the line
  // after.
  window_->DeleteChecked();
  lines = Log().split('\n', Qt::SkipEmptyParts);
  EXPECT_TRUE(lines[lines.size() - 2].endsWith(QStringLiteral(" >> 删除失败! 无法写入 p.ini"))) << Log().toStdString();
  EXPECT_TRUE(lines.back().contains(why)) << Log().toStdString();
}

TEST_F(CommandsTest, SaveOntoAFullDiskSaysSoAndLosesNothing) {
  const std::string iniBefore = Ini();
  Box("编辑框_指定地址")->setText(QStringLiteral("http://a/9"));
  Box("编辑框_目标地址")->setText(QStringLiteral("http://r/9"));
  {
    // The limit lifts when the block ends.
    testing::FileSizeLimit limit(8);  // writes fail as on a full disk, also for root
    Click("按钮4");
    EXPECT_TRUE(LastLine().endsWith(QStringLiteral(" >> 添加失败! 无法写入 p.ini"))) << LastLine().toStdString();
    EXPECT_EQ(Ini(), iniBefore);
    EXPECT_EQ(rules_->RowCount(), 2) << "the table shows what the file holds";
    // The boxes keep their text, so the same click can retry later.
    EXPECT_EQ(Box("编辑框_指定地址")->text(), QStringLiteral("http://a/9"));
    EXPECT_EQ(Box("编辑框_目标地址")->text(), QStringLiteral("http://r/9"));

    // A row is checked so the delete has something to remove and must attempt a save.
    rules_->SetCheckMark(0, true);
    window_->DeleteChecked();
    EXPECT_TRUE(LastLine().endsWith(QStringLiteral(" >> 删除失败! 无法写入 p.ini"))) << LastLine().toStdString();
    EXPECT_EQ(Ini(), iniBefore);
    EXPECT_EQ(rules_->RowCount(), 2);
  }
  // Once there is room again the same add goes through.
  Click("按钮4");
  EXPECT_TRUE(LastLine().endsWith(QStringLiteral(" >> 添加成功!"))) << LastLine().toStdString();
  EXPECT_EQ(rules_->RowCount(), 3);
  EXPECT_NE(Ini().find("http://a/9----http://r/9|"), std::string::npos);
}

TEST_F(CommandsTest, StartHandsThePortToTheEngineAndLogsTheBoxText) {
  struct Case {
    const char* box;
    const char* port;
    const char* outcome;
    const char* listened;  // the line after a start whose text does not name the port plainly
  };
  // Fullwidth digits count as 8080; "80abc" starts on its leading 80; an empty box hands 0 and
  // fails; 73324 is handed whole, and the log names 7788, which is 73324 − 65536, as the port that
  // listens.
  const Case cases[] = {
      {"8080", "8080", "启动成功!", ""},
      {"８０８０", "8080", "启动成功!", ""},
      {"80abc", "80", "启动成功!", "[系统] 实际监听的端口是 80：所填的“80abc”只有开头的数算数"},
      {"", "0", "启动失败!", ""},
      {"73324", "73324", "启动成功!",
       "[系统] 实际监听的端口是 7788：所填的 73324 不在 1 到 65535 之间，端口取的是它的低 16 位（除以 65536 的余数）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    Fake<void()>("FakeEngineClearCalls")();
    Box("编辑框_端口")->setText(QString::fromUtf8(c.box));
    Click("按钮1");
    EXPECT_NE(Calls().find(std::string("InitFiddler(") + c.port + ")"), std::string::npos) << Calls();
    QStringList lines = Log().split('\n', Qt::SkipEmptyParts);
    // A failed start is followed by the reason, a start on a port the text
    // does not name plainly by the port that listens.
    const bool failed = std::string_view(c.outcome) == "启动失败!";
    // A failed start, and a start on a port the text does not name plainly, each add a second
    // line, so the start line is then second from last.
    const bool followed = failed || *c.listened != '\0';
    ASSERT_GE(lines.size(), followed ? 2 : 1);
    const QString startLine = lines[lines.size() - (followed ? 2 : 1)];
    // The start line repeats the box text as typed, e.g. "80abc", not the port handed on.
    EXPECT_TRUE(startLine.endsWith(QStringLiteral(" >> 端口：") + QString::fromUtf8(c.box) + QString::fromUtf8(c.outcome)))
        << startLine.toStdString();
    if (failed) {
      EXPECT_TRUE(LastLine().endsWith(QStringLiteral(" >> [系统] 端口必须是 1 到 65535 之间的数"))) << LastLine().toStdString();
    }
    if (*c.listened != '\0') {
      EXPECT_TRUE(LastLine().endsWith(QStringLiteral(" >> ") + QString::fromUtf8(c.listened))) << LastLine().toStdString();
    }
  }
}

TEST_F(CommandsTest, StartMakesARootOnlyWhenNoneIsTrusted) {
  // No port is typed, so the port box's own text is used, 7788 by the expected calls.
  Click("按钮1");
  EXPECT_EQ(Calls(),
            "removeCerts;rootCertExists;CreateRootCert;InstCert;sslGetKey;sslGetCert;StartSSL(1);"
            "AutoStartFiddlerProxy(1);SetHookReads(26,1);SetHttp2(1);InitFiddler(7788);")
      << "first start on a new machine";
  EXPECT_TRUE(LastLine().endsWith(QStringLiteral(" >> 端口：7788启动成功!")));
  // The new root's key is saved under XDG_DATA_HOME, here the scratch folder.
  EXPECT_TRUE(fs::exists(dir_ / "data/kv/ssl.key"));

  Fake<void()>("FakeEngineRestart")();
  Click("按钮1");
  const std::string second = Calls();
  EXPECT_EQ(second.find("CreateRootCert"), std::string::npos) << second;
  EXPECT_EQ(second.find("InstCert"), std::string::npos) << second;
  // rfind(x, 0) == 0 means the record starts with x: the saved key goes to the engine before any
  // other call.
  EXPECT_EQ(second.rfind("sslSetKey(", 0), 0u) << "the saved root goes back first: " << second;

  // A store appears that lacks the root (a new browser profile): it gets the
  // same root, and no second root is made and trusted beside the first.
  const std::string savedKey = ReadWholeFile(dir_ / "data/kv/ssl.key").value_or("");
  Fake<void()>("FakeEngineRestart")();
  // With the trust forgotten, the start must install the root again yet create none.
  Fake<void()>("FakeEngineForgetTrust")();
  Click("按钮1");
  const std::string third = Calls();
  EXPECT_EQ(third.find("CreateRootCert"), std::string::npos) << third;
  EXPECT_NE(third.find("InstCert"), std::string::npos) << third;
  EXPECT_EQ(ReadWholeFile(dir_ / "data/kv/ssl.key").value_or(""), savedKey);
}

TEST_F(CommandsTest, StopAlwaysSucceedsAndClosingStopsTheEngine) {
  Click("按钮2");
  // Stop makes one engine call and succeeds even with nothing started.
  EXPECT_EQ(Calls(), "CloseFiddler;");
  EXPECT_TRUE(LastLine().endsWith(QStringLiteral(" >> 结束成功!")));
  // Started again so closing has a running engine; the record is then cleared so only the close's
  // calls remain.
  Click("按钮1");
  Fake<void()>("FakeEngineClearCalls")();
  window_->close();
  EXPECT_EQ(Calls(), "CloseFiddler;");
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    // Returning false lets every event, paints included, go on to the window.
    return false;
  }
};

TEST_F(CommandsTest, TheWindowKeepsServingWhileALineWaitsForTheClock) {
  struct Case {
    const char* name;
    std::function<void()> command;
    // Seen while the line waits: the command's effect is in place.
    std::function<bool()> effectDone;
    // The lines the command leaves, in their order.
    QStringList lines;
  };
  const QString stamp = QStringLiteral("2020/5/27 09:02:03 >> ");
  // Each command runs while the clock holds its answer, so the lines it writes wait; effectDone
  // checks the command's effect already shows, and the watcher below checks the window still
  // paints and takes a line from another thread meanwhile.
  const Case cases[] = {
      {"the window opens",
       [this] {
         window_.reset();
         rules_ = std::make_unique<RuleTable>(iniPath_);
         window_ = std::make_unique<MainWindow>(*rules_, engine_);
         window_->show();
       },
       [this] { return rules_->RowCount() == 0; },  // the rules come after both lines
       {stamp + QStringLiteral("[系统] 欢迎使用"), stamp + QStringLiteral("[系统] 端口不能跟项目相同")}},
      {"添加",
       [this] {
         Box("编辑框_指定地址")->setText(QStringLiteral("http://a/9"));
         Box("编辑框_目标地址")->setText(QStringLiteral("http://r/9"));
         Click("按钮4");
       },
       [this] { return rules_->RowCount() == 3 && Ini().find("http://a/9") != std::string::npos; },
       {stamp + QStringLiteral("添加成功!")}},
      {"启动服务", [this] { Click("按钮1"); },
       [] { return Calls().find("InitFiddler(7788)") != std::string::npos; },
       {stamp + QStringLiteral("端口：7788启动成功!")}},
      {"结束服务", [this] { Click("按钮2"); },
       [] { return Calls().find("CloseFiddler") != std::string::npos; },
       {stamp + QStringLiteral("结束成功!")}},
  };
  // The line waits as long as the clock holds its answer: the test lets it go.
  LineClockTimings patient;
  // Two minutes outlasts the test's own release, so the line waits for the release, not a timeout.
  patient.wait = std::chrono::minutes(2);
  SetLineClockTimings(patient);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh held clock for each case, answering once released; the clock server hands it every
    // request.
    testing::HeldClock clock(testing::HeldClock::AfterRelease::Answer);
    clock_.SetHandler(clock.Handler());
    Fake<void()>("FakeEngineClearCalls")();
    // Cleared so the count below sees only this case's lines.
    Find<QPlainTextEdit>("编辑框_日志")->clear();
    QString logAtLoad;
    // -1 stays if the watcher never reached its first holding tick.
    int rowsWhileWaiting = -1;
    bool effectWhileWaiting = false;
    int paintsWhileWaiting = 0;
    std::thread hook;
    PaintCounter painted;

    // Runs from the event loop that serves the window during the wait: a hook
    // thread logs, the window is asked to repaint, and only once it has
    // painted does the clock answer.
    QTimer watcher;
    watcher.setInterval(5);
    // On the first tick while the clock holds, state is recorded, paints are counted, a repaint is
    // asked for and a thread appends a log line; on later ticks, once a paint has been counted,
    // the clock is released. If the window blocked during the wait, no tick would run and the poll
    // below would time out.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      // Ticks before the clock holds, or after the release, do nothing.
      if (!clock.Holding()) return;
      if (!hook.joinable()) {
        rowsWhileWaiting = rules_->RowCount();
        effectWhileWaiting = c.effectDone();
        window_->installEventFilter(&painted);
        window_->update();
        // The line is logged from a thread other than the window's.
        hook = std::thread([] { AppendLog("http://a/1 " + Gb(u8"处理成功!")); });
        return;
      }
      if (painted.paints > 0) {
        paintsWhileWaiting = painted.paints;
        clock.Release();
      }
    });
    watcher.start();
    // The watcher is already ticking when the command's first line starts to wait.
    c.command();
    // Connected after the command, because the window-opening case replaces rules_; the first
    // insert captures the log as it stood when the rules loaded.
    QObject::connect(rules_.get(), &QAbstractItemModel::rowsInserted, [&] {
      if (logAtLoad.isEmpty()) logAtLoad = Log();
    });
    // The bound only says when to give up on a window that froze.
    QTRY_VERIFY_WITH_TIMEOUT(Log().count('\n') >= c.lines.size() + 1, 120000);
    watcher.stop();
    // Joined before the checks; its append is done once its line is counted.
    hook.join();
    window_->removeEventFilter(&painted);

    EXPECT_TRUE(effectWhileWaiting) << "each line comes after its command's effect";
    EXPECT_GT(paintsWhileWaiting, 0) << "the window painted while its line waited";
    QStringList lines = Log().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), c.lines.size() + 1) << Log().toStdString();
    // The hook's line waited for the clock too, and went in with the same
    // stamp; the command's own lines keep their order.
    EXPECT_EQ(lines.removeAll(stamp + QStringLiteral("http://a/1 处理成功!")), 1) << Log().toStdString();
    EXPECT_EQ(lines, c.lines);
    // Only the opening case: no rows while its line waited, both lines were in the log when the
    // first rule went in, and the two rules of p.ini arrive afterwards.
    if (std::string(c.name) == "the window opens") {
      EXPECT_EQ(rowsWhileWaiting, 0);
      EXPECT_TRUE(logAtLoad.endsWith(c.lines.back() + "\n")) << "the rules load after both lines";
      QTRY_COMPARE(rules_->RowCount(), 2);
    }
  }
  // Restores the default line timings and a clock handler that returns a default Reply, so no
  // later test is held.
  SetLineClockTimings({});
  clock_.SetHandler([](const testing::RecordedRequest&) { return testing::Reply{}; });
}

}  // namespace
}  // namespace veltrox
