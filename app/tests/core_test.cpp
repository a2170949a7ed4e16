// The program's core without a window: the service, the rule commands and the
// log as text, on a QCoreApplication with a stand-in engine library that
// records every call it receives, and a loopback clock.
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "activity_log.h"
#include "engine_bridge.h"
#include "files.h"
#include "library_loading.h"
#include "proxy_service.h"
#include "rule_commands.h"
#include "rule_table.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_server.h"
#include "text_encoding.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;

const QString kStamp = QStringLiteral("2020/5/27 09:02:03 >> ");

// The log's text view: what a run without a window writes out, kept here.
class CoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engineLibrary_ = LoadLibraryFile(VELTROX_FAKE_ENGINE).handle;
    ASSERT_NE(engineLibrary_, nullptr);
  }
  void SetUp() override {
    clock_.SetReply(testing::ClockReply());
    SetNetworkClockAddress(clock_.Url("/"));
    AttachLogView(&view_, [this](const QString& text) { shown_ += text; });
    Fake<void()>("FakeEngineReset")();
    Fake<void()>("FakeEngineClearCalls")();
  }
  void TearDown() override {
    DetachLogView();
    SetNetworkClockAddress("http://127.0.0.1:9/");
  }

  template <typename Function>
  static Function* Fake(const char* name) {
    return reinterpret_cast<Function*>(FindExport(engineLibrary_, name));
  }
  static std::string Calls() { return Fake<const char*()>("FakeEngineCalls")(); }
  QStringList Lines() const { return shown_.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
  static LogSink ToLog() {
    return [](const std::string& line) { AppendLog(line); };
  }

  static inline void* engineLibrary_ = nullptr;
  testing::TestServer clock_;
  testing::TempDir dir_{"core"};
  testing::ScopedEnv dataHome_{"XDG_DATA_HOME", dir_ / "data"};
  EngineBridge engine_{engineLibrary_};
  QObject view_;
  QString shown_;
};

TEST_F(CoreTest, TheServiceStartsAndStopsAndSaysSoInTheTextLog) {
  ProxyService service(engine_, ToLog());
  ASSERT_TRUE(service.Start("8080"));
  EXPECT_EQ(Calls(),
            "removeCerts;rootCertExists;CreateRootCert;InstCert;sslGetKey;sslGetCert;StartSSL(1);"
            "AutoStartFiddlerProxy(1);SetHookReads(26,1);SetHttp2(1);InitFiddler(8080);");
  EXPECT_EQ(Lines(), QStringList{kStamp + QStringLiteral("端口：8080启动成功!")});
  EXPECT_TRUE(fs::exists(dir_ / "data/kv/ssl.key"));

  Fake<void()>("FakeEngineClearCalls")();
  service.Stop();
  EXPECT_EQ(Calls(), "CloseFiddler;");
  EXPECT_EQ(Lines().back(), kStamp + QStringLiteral("结束成功!"));

  // A start that fails says why on the next line.
  EXPECT_FALSE(service.Start(""));
  const QStringList lines = Lines();
  ASSERT_GE(lines.size(), 2);
  EXPECT_EQ(lines[lines.size() - 2], kStamp + QStringLiteral("端口：启动失败!"));
  EXPECT_EQ(lines.back(), kStamp + QStringLiteral("[系统] 端口必须是 1 到 65535 之间的数"));
}

// The console opens before the engine starts, with the engine relaying its own
// address to it and keeping a record, says where it answers right after the
// start line, and closes with the service.
TEST_F(CoreTest, TheServiceOpensItsFaceBeforeTheEngineAndClosesItAfter) {
  struct Face : ServiceFace {
    std::string Open(std::uint16_t port) override {
      said += "Open(" + std::to_string(port) + "," + Calls() + ");";
      return opens ? "/run/face.sock" : "";
    }
    std::string AddressLine() const override { return Gb(u8"[系统] 控制台: here"); }
    void Close() override { said += "Close(" + Calls() + ");"; }
    bool opens = true;
    std::string said;
  } face;
  ProxyService service(engine_, ToLog(), ProxyService::Desktop::Changed, &face);
  ASSERT_TRUE(service.Start("73728"));  // the engine listens on its low 16 bits: 8192
  EXPECT_THAT(Calls(), ::testing::EndsWith("SetHookReads(26,1);SetHttp2(1);SetOwnPages(/run/face.sock);SetRecord(4194304);InitFiddler(73728);"));
  EXPECT_THAT(face.said, ::testing::StartsWith("Open(8192,"));
  EXPECT_THAT(face.said, ::testing::Not(::testing::HasSubstr("InitFiddler")));
  const QStringList started = Lines();
  const qsizetype at = started.indexOf(kStamp + QStringLiteral("端口：73728启动成功!"));
  ASSERT_NE(at, -1);
  EXPECT_EQ(started.mid(at + 1).filter(QStringLiteral("控制台")), QStringList{kStamp + QStringLiteral("[系统] 控制台: here")});
  face.said.clear();
  service.Stop();
  EXPECT_THAT(face.said, ::testing::StartsWith("Close("));
  EXPECT_THAT(face.said, ::testing::HasSubstr("CloseFiddler"));

  // A face that cannot open leaves the engine's own address alone, and is not named.
  face.opens = false;
  Fake<void()>("FakeEngineClearCalls")();
  ASSERT_TRUE(service.Start("8080"));
  EXPECT_THAT(Calls(), ::testing::HasSubstr("SetOwnPages();SetRecord(0);InitFiddler(8080);"));
  EXPECT_TRUE(Lines().filter(QStringLiteral("控制台: here")).size() == 1) << "only the first start's";
  service.Close();
}

// A run in CI points its own browser at the proxy: no certificate store and no
// desktop proxy setting is touched, yet the root is made once and kept, so that
// the browser that trusts it keeps trusting it.
TEST_F(CoreTest, AServiceThatLeavesTheDesktopAloneTrustsNothingAndSetsNoProxy) {
  ProxyService service(engine_, ToLog(), ProxyService::Desktop::LeftAlone);
  ASSERT_TRUE(service.Start("7788"));
  const std::string first = Calls();
  EXPECT_EQ(first, "CreateRootCert;sslGetKey;sslGetCert;StartSSL(1);AutoStartFiddlerProxy(0);"
                   "SetHookReads(26,1);SetHttp2(1);InitFiddler(7788);");
  const std::string savedKey = ReadWholeFile(dir_ / "data/kv/ssl.key").value_or("");
  EXPECT_FALSE(savedKey.empty());

  Fake<void()>("FakeEngineRestart")();
  Fake<void()>("FakeEngineClearCalls")();
  ASSERT_TRUE(service.Start("7788"));
  const std::string second = Calls();
  EXPECT_EQ(second.rfind("sslSetKey(", 0), 0u) << "the saved root goes back first: " << second;
  for (const char* call : {"CreateRootCert", "InstCert", "removeCerts", "AutoStartFiddlerProxy(1)"}) {
    EXPECT_EQ(second.find(call), std::string::npos) << call << " in " << second;
  }
  EXPECT_EQ(ReadWholeFile(dir_ / "data/kv/ssl.key").value_or(""), savedKey);
}

TEST_F(CoreTest, RuleCommandsChangeTheTableAndItsFileAndReportInTheLog) {
  const std::string iniPath = dir_ / "p.ini";
  ASSERT_TRUE(WriteFileAtomically(iniPath, "[user]\r\ndata=http://a/1----http://r/1|\r\n"));
  RuleTable rules(iniPath);
  std::vector<std::string> said;
  RuleCommands commands(rules, [&said](const std::string& line) { said.push_back(Gb18030ToUtf8(line)); });
  EXPECT_EQ(commands.Load(), FileProblem::None);
  EXPECT_EQ(rules.RowCount(), 1);

  struct Case {
    const char* name;
    std::string specified, target;
    bool added;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", "http://r/2", false, {"添加失败! 内容不能为空"}},
      {"address in use", "http://a/1", "http://r/2", false, {"添加失败! 已存在数据", "[系统] 第 1 行的指定地址已是 http://a/1"}},
      {"cannot be stored", "http://a/2|", "http://r/2", false, {"添加失败! 地址不能包含 | 或 ----"}},
      {"added", "http://a/2", "http://r/2", true, {"添加成功!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    said.clear();
    EXPECT_EQ(commands.Add(Utf8ToGb18030(c.specified), Utf8ToGb18030(c.target)), c.added);
    EXPECT_EQ(said, c.lines);
  }
  EXPECT_NE(ReadWholeFile(iniPath).value_or("").find("http://a/2----http://r/2|"), std::string::npos);

  commands.CheckAll(true);
  commands.DeleteChecked();
  EXPECT_EQ(rules.RowCount(), 0);
  EXPECT_EQ(ReadWholeFile(iniPath).value_or("").find("http://a/"), std::string::npos);

  // What Load answers tells a run without a window whether there were rules to read.
  RuleTable missing(dir_ / "none/p.ini");
  EXPECT_EQ(RuleCommands(missing, [](const std::string&) {}).Load(), FileProblem::Missing);
  RuleTable folder(dir_.path());
  EXPECT_EQ(RuleCommands(folder, [](const std::string&) {}).Load(), FileProblem::NotRegular);
}

// Lines of many threads reach the text view whole, stamped, one break each,
// and a very long URL shortened as the window's box shows it.
TEST_F(CoreTest, TheTextLogTakesWholeStampedLinesFromAnyThread) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> done = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &done] {
      AppendLog("thread " + std::to_string(t) + "\r\nsecond line");
      ++done;
    });
  }
  while (done < kThreads) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  for (std::thread& thread : threads) thread.join();
  const QStringList lines = Lines();
  ASSERT_EQ(lines.size(), 2 * kThreads) << shown_.toStdString();
  for (int t = 0; t < kThreads; ++t) {
    const qsizetype at = lines.indexOf(kStamp + QStringLiteral("thread ") + QString::number(t));
    ASSERT_GE(at, 0) << t;
    EXPECT_EQ(lines[at + 1], QStringLiteral("second line"));
  }

  shown_.clear();
  AppendLog("http://127.0.0.1/?q=" + std::string(5000, 'x'));
  EXPECT_EQ(shown_, kStamp + QStringLiteral("http://127.0.0.1/?q=") + QString(980, QLatin1Char('x')) +
                        QStringLiteral("…（共 5020 个字符）\n"));

  // Once the view is detached, lines go nowhere and nobody waits for them.
  DetachLogView();
  shown_.clear();
  std::thread late([] { AppendLog("late"); });
  late.join();
  AppendLog("late too");
  EXPECT_TRUE(shown_.isEmpty());
}

}  // namespace
}  // namespace veltrox
