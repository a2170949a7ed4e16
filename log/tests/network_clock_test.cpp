// The stamps of log lines when the clock's site is silent, fails or comes
// back: a line never waits long, the site is asked once for many lines, and
// the log says what the stamps mean meanwhile.
#include "network_clock.h"

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity_log.h"
#include "silent_site.h"
#include "test_server.h"
#include "text_encoding.h"

namespace veltrox {
namespace {

using Steady = std::chrono::steady_clock;
using testing::Reply;
using testing::SilentSite;
using testing::TestServer;

constexpr const char* kDate = "Wed, 27 May 2020 01:02:03 GMT";  // stamped 2020/5/27 09:02:03

// A clock that answers with a Date until the test makes it silent: from then
// on every request is held until the clock goes, as a site behind a firewall
// that drops its answers.
class FallingSilentClock {
 public:
  FallingSilentClock()
      : server_([this](const testing::RecordedRequest&) {
          std::unique_lock lock(mutex_);
          if (silent_) changed_.wait(lock, [this] { return ending_; });
          Reply reply;
          if (ending_) reply.cut = Reply::Cut::WithoutAnswer;
          reply.headers = {{"Date", kDate}};
          return reply;
        }) {}
  ~FallingSilentClock() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
  }
  void Silence() {
    std::lock_guard lock(mutex_);
    silent_ = true;
  }
  void Answer() {
    std::lock_guard lock(mutex_);
    silent_ = false;
  }
  TestServer& Server() { return server_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool silent_ = false;
  bool ending_ = false;
  TestServer server_;  // last: it stops, and waits for its handlers, first
};

class LineClock : public ::testing::Test {
 protected:
  void SetUp() override {
    AttachLogView(&view_, [this](const QString& text) { shown_ += text; });
  }
  void TearDown() override {
    DetachLogView();
    SetLineClockTimings({});
    SetNetworkClockAddress("http://127.0.0.1:9/");
  }
  QStringList Lines() const { return shown_.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

  QObject view_;
  QString shown_;  // what the log showed, on this thread
};

// Serves the GUI thread until `done` holds; the bound only says when to give up.
template <typename Done>
bool ServeUntil(Done done) {
  const auto giveUp = Steady::now() + std::chrono::seconds(120);
  while (!done()) {
    if (Steady::now() > giveUp) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// The seconds of a stamp "yyyy/M/d hh:mm:ss" of 27 May 2020 since 09:02:03 that
// day; -1 for any other day.
int SecondsAfterKnown(const QString& line) {
  if (!line.startsWith(QStringLiteral("2020/5/27 "))) return -1;
  const QStringList clock = line.mid(10, 8).split(QLatin1Char(':'));
  if (clock.size() != 3) return -1;
  return clock[0].toInt() * 3600 + clock[1].toInt() * 60 + clock[2].toInt() - (9 * 3600 + 2 * 60 + 3);
}

TEST_F(LineClock, ManyLinesAtOnceWaitBrieflyForASilentSiteAndAskItOnce) {
  SilentSite site;
  SetNetworkClockAddress(site.Url());
  // Forty hook threads log at once, as forty rewritten requests would.
  constexpr int kThreads = 40;
  std::atomic<int> returned{0};
  const Steady::time_point began = Steady::now();
  std::vector<std::thread> hooks;
  for (int i = 0; i < kThreads; ++i) {
    hooks.emplace_back([i, &returned] {
      AppendLog("http://a/" + std::to_string(i) + Gb(u8" 处理成功!"));
      ++returned;
    });
  }
  ASSERT_TRUE(ServeUntil([&] { return returned.load() == kThreads; }));
  const double seconds = std::chrono::duration<double>(Steady::now() - began).count();
  for (auto& hook : hooks) hook.join();
  // A line waits about 2 s; the request's own time-outs are 15 s. Only a
  // stall of many seconds fails this.
  EXPECT_LT(seconds, 8.0) << "the lines waited for the silent site";

  // And now, on the window's thread: the site is left alone, so it goes in at once.
  AppendLog(Gb(u8"[系统] 欢迎使用"));
  EXPECT_EQ(site.Connections(), 1u) << "one exchange for all the lines";

  const QStringList lines = Lines();
  ASSERT_EQ(lines.size(), kThreads + 2) << shown_.toStdString();
  // Told once, before the first line that shows it: no time was ever known.
  EXPECT_EQ(lines[0], QStringLiteral("0100/1/1 08:00:00 >> [系统] 网络时间站点 ") + QString::fromStdString(site.Url()) +
                          QStringLiteral(" 在 2 秒内没有应答，日志不再等它：还没有取得过网络时间，此后的时间显示为 "
                                         "0100/1/1 08:00:00，过一会儿再问它"));
  for (const QString& line : lines) EXPECT_TRUE(line.startsWith(QStringLiteral("0100/1/1 08:00:00 >> "))) << line.toStdString();
  EXPECT_EQ(lines.filter(QStringLiteral("网络时间站点")).size(), 1);
}

TEST_F(LineClock, ASiteThatFallsSilentIsReckonedFromItsLastAnswer) {
  FallingSilentClock clock;
  SetNetworkClockAddress(clock.Server().Url());
  AppendLog("answered");
  clock.Silence();
  AppendLog("waited");
  AppendLog("at once");
  EXPECT_EQ(clock.Server().RequestCount(), 2u) << "the site is left alone after it was too slow";

  const QStringList lines = Lines();
  ASSERT_EQ(lines.size(), 4) << shown_.toStdString();
  EXPECT_EQ(lines[0], QStringLiteral("2020/5/27 09:02:03 >> answered"));
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" 在 2 秒内没有应答，日志不再等它：此后的时间是上次取得的网络时间加上本机"
                                               "时钟走过的时间，过一会儿再问它")))
      << lines[1].toStdString();
  // The last answer moved on by the steady clock: at least the 2 s the line
  // waited; the bound only keeps a wrong day or year out.
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(lines[i].toStdString());
    EXPECT_GE(SecondsAfterKnown(lines[i]), 2);
    EXPECT_LT(SecondsAfterKnown(lines[i]), 600);
  }
  EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" >> waited")));
  EXPECT_GE(SecondsAfterKnown(lines[3]), SecondsAfterKnown(lines[2]));
}

TEST_F(LineClock, AfterItsPauseTheSiteIsAskedAgainAndItsAnswersStampExactly) {
  // The first exchange is cut without an answer, as a refused or reset one.
  std::atomic<int> asked{0};
  TestServer site([&](const testing::RecordedRequest&) {
    Reply reply;
    reply.headers = {{"Date", kDate}};
    if (asked++ == 0) reply.cut = Reply::Cut::WithoutAnswer;
    return reply;
  });
  SetNetworkClockAddress(site.Url());
  LineClockTimings timings;
  timings.firstPause = std::chrono::milliseconds(3000);
  SetLineClockTimings(timings);

  AppendLog("failed");
  // The pause began before that line was in.
  const Steady::time_point pausedBy = Steady::now();
  AppendLog("paused");
  EXPECT_EQ(asked.load(), 1) << "not asked again during the pause";
  std::this_thread::sleep_until(pausedBy + timings.firstPause + std::chrono::milliseconds(100));
  AppendLog("answered");
  AppendLog("answered again");
  EXPECT_EQ(asked.load(), 3);

  const std::string url = site.Url();
  const QStringList lines = Lines();
  ASSERT_EQ(lines.size(), 6) << shown_.toStdString();
  EXPECT_EQ(lines[0], QStringLiteral("0100/1/1 08:00:00 >> [系统] 网络时间站点 ") + QString::fromStdString(url) +
                          QStringLiteral(" 无法访问（连不上或没有应答），日志不再等它：还没有取得过网络时间，此后的时间显示为 "
                                         "0100/1/1 08:00:00，过一会儿再问它"));
  EXPECT_EQ(lines[1], QStringLiteral("0100/1/1 08:00:00 >> failed"));
  EXPECT_EQ(lines[2], QStringLiteral("0100/1/1 08:00:00 >> paused"));
  EXPECT_EQ(lines[3], QStringLiteral("2020/5/27 09:02:03 >> [系统] 网络时间站点 ") + QString::fromStdString(url) +
                          QStringLiteral(" 又有应答了，此后的时间重新取自网络"));
  EXPECT_EQ(lines[4], QStringLiteral("2020/5/27 09:02:03 >> answered"));
  EXPECT_EQ(lines[5], QStringLiteral("2020/5/27 09:02:03 >> answered again"));
}

// A site that answers in time is asked for every line, as it always was.
TEST_F(LineClock, APromptSiteIsAskedForEveryLine) {
  FallingSilentClock clock;
  SetNetworkClockAddress(clock.Server().Url());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(BuildLogLine("m"), "2020/5/27 09:02:03 >> m\r\n");
  EXPECT_EQ(clock.Server().RequestCount(), 5u);
}

}  // namespace
}  // namespace veltrox
