#include "network_clock.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "http_request.h"
#include "internet_time.h"
#include "text_encoding.h"
#include "text_helpers.h"
#include "web_request.h"

namespace veltrox {
namespace {

using Steady = std::chrono::steady_clock;

// Beijing time from a server that reports GMT.
constexpr double kClockOffsetSeconds = 8 * 3600;

// A public site that answers a plain-HTTP HEAD of its root page quickly from
// mainland China, where the tool's users are, and always sends a Date header.
constexpr const char* kDefaultClockAddress = "http://www.baidu.com/";

// At most this many idle clock requests are kept for reuse by NetworkClock:
// enough for the threads that ask at once, few enough not to hoard connections.
constexpr std::size_t kIdleClockRequests = 16;

// What one exchange with the clock's site gave.
struct Exchange {
  bool answered = false;  // the site sent a response
  bool dated = false;     // with a Date header that reads as a date
  DateTime value;         // what NetworkClock makes of it
};

Exchange AskClock(const std::string& url, const std::shared_ptr<HttpRequest>& request) {
  std::string responseHeaders;
  std::int32_t status = 0;
  WebRequestOptions options;
  options.method = 2;  // HEAD
  options.responseHeaders = &responseHeaders;
  options.status = &status;
  // No object could be made: WebRequest then fails the exchange on its own.
  if (request) options.requestObject = request;
  WebRequest(url, options);
  // The first "Date:" anywhere counts, with exact case; the blank behind the colon stays.
  const std::string dateText = TextBetween(responseHeaders, "Date:", "\r\n");
  Exchange exchange;
  exchange.answered = status != 0;
  SystemTime record;
  exchange.dated = exchange.answered && InternetTimeToSystemTime(dateText, &record);
  exchange.value = AddSeconds(ParseInternetTime(dateText), kClockOffsetSeconds);
  return exchange;
}

// What the notice that the next line carries is to say.
enum class Notice { None, Silent, Unreachable, Back };

// A GUI thread's wait, woken through its event loop.
struct GuiWaiter {
  QEventLoop* loop = nullptr;  // set while the loop runs, under the mutex
  bool woken = false;
};

struct ClockState {
  std::mutex mutex;
  std::condition_variable settled;  // an exchange finished, or the clock was given up on
  std::condition_variable wanted;   // for the worker
  std::string address = kDefaultClockAddress;
  std::vector<std::shared_ptr<HttpRequest>> idleRequests;  // NetworkClock's
  LineClockTimings timings;

  // The worker runs one exchange at a time; exchanges are numbered in the
  // order they begin.
  bool workerStarted = false;
  bool exchangeWanted = false;
  std::uint64_t begun = 0;
  std::uint64_t finished = 0;
  Exchange last;  // of exchange `finished`
  // Bumped when the address changes: what older exchanges tell is not about this clock.
  std::uint64_t epoch = 0;

  // The last time the site gave, and when on the steady clock it came.
  std::optional<std::pair<DateTime, Steady::time_point>> known;
  // The site is left alone until then.
  Steady::time_point pausedUntil{};
  std::chrono::milliseconds pause{0};  // the last pause; 0 once the site answered in time
  bool silenceTold = false;            // the log has been told the site is silent
  Notice notice = Notice::None;        // for the next line to carry
  std::chrono::milliseconds noticeWait{0};

  std::list<GuiWaiter*> guiWaiters;
};

ClockState& State() {
  static auto* state = new ClockState;  // never destroyed: the worker and late lines outlive exit's destructors
  return *state;
}

bool Paused(const ClockState& s, Steady::time_point now) { return now < s.pausedUntil; }

// Lets every waiting line look again. Under the mutex.
void WakeWaiters(ClockState& s) {
  s.settled.notify_all();
  for (GuiWaiter* waiter : s.guiWaiters) {
    waiter->woken = true;
    // Posted under the mutex: the loop cannot go away meanwhile.
    if (waiter->loop != nullptr) QMetaObject::invokeMethod(waiter->loop, &QEventLoop::quit, Qt::QueuedConnection);
  }
}

// The site failed or was too slow: leave it alone for a while, longer each
// time it misses again, and tell the log once. Under the mutex.
void Miss(ClockState& s, Steady::time_point now, Notice why) {
  if (Paused(s, now)) return;
  s.pause = s.pause.count() == 0 ? s.timings.firstPause : std::min(s.pause * 2, s.timings.longestPause);
  s.pausedUntil = now + s.pause;
  // Not asked again until the pause is over; an exchange under way goes on.
  s.exchangeWanted = false;
  if (!s.silenceTold) {
    s.silenceTold = true;
    s.notice = why;
    s.noticeWait = s.timings.wait;
  }
  WakeWaiters(s);
}

// What an exchange of the current clock tells about it. Under the mutex.
void Learn(ClockState& s, const Exchange& exchange, Steady::duration took, Steady::time_point now) {
  if (!exchange.answered) {
    Miss(s, now, Notice::Unreachable);
    return;
  }
  if (exchange.dated) s.known = std::pair{exchange.value, now};
  // A slow answer was given up on by the line that waited for it; the pause
  // that began then runs its course.
  if (took > s.timings.wait) return;
  s.pause = std::chrono::milliseconds{0};
  s.pausedUntil = {};
  if (s.silenceTold) {
    s.silenceTold = false;
    s.notice = Notice::Back;
  }
}

void RunWorker() {
  ClockState& s = State();
  // Kept between exchanges, with its connection to the site.
  std::shared_ptr<HttpRequest> request;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wanted.wait(lock, [&] { return s.exchangeWanted; });
    s.exchangeWanted = false;
    const std::uint64_t number = ++s.begun;
    const std::uint64_t epoch = s.epoch;
    const std::string url = s.address;
    lock.unlock();
    if (!request) request = HttpRequest::Create();
    const Steady::time_point began = Steady::now();
    const Exchange exchange = AskClock(url, request);
    const Steady::time_point ended = Steady::now();
    lock.lock();
    s.finished = number;
    s.last = exchange;
    if (epoch == s.epoch) Learn(s, exchange, ended - began, ended);
    WakeWaiters(s);
  }
}

// Under the mutex. False when the system makes no thread now.
bool EnsureWorker(ClockState& s) {
  if (s.workerStarted) return true;
  try {
    // It lives as long as the process, like the engine's hook threads: an
    // exchange may still be under way when the program ends.
    std::thread(RunWorker).detach();
  } catch (const std::system_error&) {
    return false;
  }
  s.workerStarted = true;
  return true;
}

DateTime FailedClockValue() { return AddSeconds(ParseInternetTime(""), kClockOffsetSeconds); }

// The time without the site: its last answer moved on by the steady clock.
DateTime Reckoned(const ClockState& s, Steady::time_point now) {
  if (!s.known) return FailedClockValue();
  const double elapsed = std::chrono::duration<double>(now - s.known->second).count();
  return AddSeconds(s.known->first, std::floor(elapsed));
}

std::string SecondsText(std::chrono::milliseconds wait) {
  char text[32];
  if (wait.count() % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(wait.count() / 1000));
  } else {
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(wait.count()) / 1000);
  }
  return text;
}

// The notice the next line carries, once. Under the mutex.
std::string TakeNotice(ClockState& s) {
  const Notice notice = std::exchange(s.notice, Notice::None);
  if (notice == Notice::None) return {};
  const std::string site = Gb(u8"[系统] 网络时间站点 ") + s.address;
  if (notice == Notice::Back) return site + Gb(u8" 又有应答了，此后的时间重新取自网络");
  std::string line = site;
  line += notice == Notice::Silent ? Gb(u8" 在 ") + SecondsText(s.noticeWait) + Gb(u8" 秒内没有应答")
                                   : Gb(u8" 无法访问（连不上或没有应答）");
  line += Gb(u8"，日志不再等它：");
  if (s.known) {
    line += Gb(u8"此后的时间是上次取得的网络时间加上本机时钟走过的时间");
  } else {
    line += Gb(u8"还没有取得过网络时间，此后的时间显示为 ") + FormatDateTime(FailedClockValue(), "yyyy/M/d", " hh:mm:ss", 1);
  }
  return line + Gb(u8"，过一会儿再问它");
}

bool OnGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

// Waits on the GUI thread until `done` holds or the deadline passes, keeping
// the event loop running without user input. False when the application is
// quitting. Called and returns with the lock held.
template <typename Done>
bool WaitServingEvents(ClockState& s, std::unique_lock<std::mutex>& lock, Steady::time_point deadline, Done done) {
  GuiWaiter waiter;
  s.guiWaiters.push_back(&waiter);
  bool quitting = false;
  while (!done() && Steady::now() < deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    waiter.loop = &loop;
    waiter.woken = false;
    lock.unlock();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    lock.lock();
    waiter.loop = nullptr;
    // Neither woken nor timed out: the application asked every loop to end.
    if (!waiter.woken && timer.isActive()) {
      quitting = true;
      break;
    }
  }
  s.guiWaiters.remove(&waiter);
  return !quitting;
}

}  // namespace

DateTime NetworkClock(const std::optional<std::string>& url) {
  ClockState& s = State();
  std::shared_ptr<HttpRequest> request;
  std::string address;
  {
    std::lock_guard lock(s.mutex);
    address = url ? *url : s.address;
    if (!s.idleRequests.empty()) {
      request = std::move(s.idleRequests.back());
      s.idleRequests.pop_back();
    }
  }
  if (!request) request = HttpRequest::Create();
  const Exchange exchange = AskClock(address, request);
  if (request) {
    std::lock_guard lock(s.mutex);
    if (s.idleRequests.size() < kIdleClockRequests) s.idleRequests.push_back(std::move(request));
  }
  return exchange.value;
}

std::string NetworkClockAddress() {
  ClockState& s = State();
  std::lock_guard lock(s.mutex);
  return s.address;
}

void SetNetworkClockAddress(std::string url) {
  ClockState& s = State();
  std::lock_guard lock(s.mutex);
  s.address = std::move(url);
  ++s.epoch;
  s.known.reset();
  s.pausedUntil = {};
  s.pause = std::chrono::milliseconds{0};
  s.silenceTold = false;
  s.notice = Notice::None;
  // Lines waiting for the old clock stop waiting for it.
  WakeWaiters(s);
}

LineClockTimings CurrentLineClockTimings() {
  ClockState& s = State();
  std::lock_guard lock(s.mutex);
  return s.timings;
}

void SetLineClockTimings(const LineClockTimings& timings) {
  ClockState& s = State();
  std::lock_guard lock(s.mutex);
  s.timings = timings;
}

std::string TakeClockNotice() {
  ClockState& s = State();
  std::lock_guard lock(s.mutex);
  return TakeNotice(s);
}

std::uint64_t LineClockExchanges() {
  ClockState& s = State();
  std::lock_guard lock(s.mutex);
  return s.begun;
}

std::optional<DateTime> StampForLine(bool serveEvents) {
  ClockState& s = State();
  std::unique_lock lock(s.mutex);
  Steady::time_point now = Steady::now();
  if (Paused(s, now)) {
    return Reckoned(s, now);
  }
  // An exchange that begins after this line asked: its answer is no older than the line.
  const std::uint64_t ticket = s.begun + 1;
  const std::uint64_t epoch = s.epoch;
  s.exchangeWanted = true;
  if (!EnsureWorker(s)) {
    s.exchangeWanted = false;
    Miss(s, now, Notice::Unreachable);
    return Reckoned(s, now);
  }
  s.wanted.notify_one();
  const Steady::time_point deadline = now + s.timings.wait;
  auto done = [&] { return s.finished >= ticket || Paused(s, Steady::now()) || s.epoch != epoch; };
  if (serveEvents && OnGuiThread()) {
    if (!WaitServingEvents(s, lock, deadline, done)) return std::nullopt;
  } else {
    s.settled.wait_until(lock, deadline, done);
  }
  now = Steady::now();
  if (s.finished >= ticket && s.last.answered) return s.last.value;
  // Failed (the worker has counted it), or not in time: this line gives up on
  // the site, and so do all the lines after it for a while.
  if (s.finished < ticket && s.epoch == epoch) Miss(s, now, Notice::Silent);
  return Reckoned(s, now);
}

}  // namespace veltrox
