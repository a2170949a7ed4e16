#include "activity_log.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QString>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "gui_call.h"
#include "http_request.h"
#include "qt_text.h"
#include "text_encoding.h"
#include "text_helpers.h"
#include "web_request.h"

namespace veltrox {
namespace {

// Beijing time from a server that reports GMT.
constexpr double kClockOffsetSeconds = 8 * 3600;

// A public site that answers a plain-HTTP HEAD of its root page quickly from
// mainland China, where the tool's users are, and always sends a Date header.
constexpr const char* kDefaultClockAddress = "http://www.baidu.com/";

// At most this many idle clock requests are kept for reuse: enough for the
// hook threads that log at once, few enough not to hoard connections.
constexpr std::size_t kIdleClockRequests = 16;

// Lines of other threads that go to the GUI thread in one trip. The first
// line's thread takes the batch there; lines that come while it waits for the
// GUI thread join it, so a busy log costs one wake-up of the GUI thread and
// one insertion for many lines instead of one of each per line.
struct LineBatch {
  QString text;
  std::size_t lines = 0;
  bool done = false;                 // in the box, or dropped
  std::condition_variable finished;  // with LogBox::mutex
};

struct LogBox {
  std::mutex mutex;
  std::shared_ptr<GuiCallChannel> channel;  // read by any thread, under the mutex
  std::shared_ptr<LineBatch> open;          // the batch that still takes lines, under the mutex
  QPointer<QPlainTextEdit> box;             // GUI thread only
  int linesKept = 10000;                     // GUI thread only
  std::string clockAddress = kDefaultClockAddress;
  // Request objects of finished clock requests, under the mutex. Each keeps
  // its connection to the clock's server, so a line costs one request on an
  // open connection instead of a new connection.
  std::vector<std::shared_ptr<HttpRequest>> idleClockRequests;
};

LogBox& Log() {
  static LogBox* log = new LogBox;  // never destroyed: late lines may still arrive at exit
  return *log;
}

// The box's paragraphs are its lines: QTextCursor makes every CR and every LF
// a paragraph break of its own, so CR LF would show as a line plus an empty
// one. Insert a single break for each CR LF (and for a lone CR or LF).
QString BoxText(std::string_view line) {
  QString text = ToQString(line);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

void InsertIntoBox(const QString& text) {
  QPlainTextEdit* box = Log().box.data();
  if (box == nullptr) return;
  QTextCursor cursor = box->textCursor();
  cursor.movePosition(QTextCursor::End);
  box->setTextCursor(cursor);
  box->ensureCursorVisible();
  // Qt keeps no undo history for a document with undo switched off. The log box
  // is read-only to the user, so the history it drops holds nothing of theirs.
  QTextDocument* document = box->document();
  const bool undo = document->isUndoRedoEnabled();
  document->setUndoRedoEnabled(false);
  cursor.insertText(text);
  document->setUndoRedoEnabled(undo);
  box->setTextCursor(cursor);
  box->ensureCursorVisible();
}

bool OnGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

// A line whose stamp is being fetched on a helper thread for the GUI thread.
struct PendingLine {
  std::mutex mutex;
  bool done = false;
  std::string line;
  QEventLoop* waiter = nullptr;  // cleared before the loop goes away
};

// The stamp of a line logged on the GUI thread costs a network request that
// may take its full time-outs. The request runs on a helper thread while the
// GUI thread keeps serving its events: the window paints, answers the
// desktop's pings and takes in the lines of hook threads. User input waits in
// its queue until the line is in, so no command starts in between and every
// command's effects and lines keep their order. Empty when the application is
// quitting before the stamp came back: the window is going away with it.
std::optional<std::string> BuildLogLineServingEvents(std::string_view message) {
  auto pending = std::make_shared<PendingLine>();
  std::thread fetcher;
  try {
    fetcher = std::thread([pending, message = std::string(message)] {
      std::string line = BuildLogLine(message);
      std::lock_guard lock(pending->mutex);
      pending->line = std::move(line);
      pending->done = true;
      // Posted under the mutex, so the loop cannot be destroyed meanwhile.
      if (pending->waiter != nullptr) QMetaObject::invokeMethod(pending->waiter, &QEventLoop::quit, Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    // The system makes no more threads now (a task limit): the stamp is
    // fetched here, the window waiting for it, rather than the program ending.
    return BuildLogLine(message);
  }

  QEventLoop loop;
  {
    std::unique_lock lock(pending->mutex);
    if (!pending->done) {
      pending->waiter = &loop;
      lock.unlock();
      loop.exec(QEventLoop::ExcludeUserInputEvents);
      lock.lock();
      pending->waiter = nullptr;
    }
    if (!pending->done) {
      // The application is quitting while the request may still take its
      // time-outs. The helper finds no waiter and never touches Qt again.
      lock.unlock();
      fetcher.detach();
      return std::nullopt;
    }
  }
  // The helper has only to return. Waiting for it lets Qt's data for the
  // thread (made when it posted to the loop) go with it, not at process exit.
  fetcher.join();
  return std::move(pending->line);
}

}  // namespace

void AttachLogBox(QPlainTextEdit* box) {
  LogBox& log = Log();
  std::shared_ptr<GuiCallChannel> old;
  auto channel = box != nullptr ? std::make_shared<GuiCallChannel>(box) : nullptr;
  {
    std::lock_guard lock(log.mutex);
    old = std::move(log.channel);
    log.channel = std::move(channel);
    log.open = nullptr;  // its thread takes it to the old channel, which drops it
  }
  if (old) old->Close();
  log.box = box;
  if (box != nullptr) box->document()->setMaximumBlockCount(log.linesKept);
}

void KeepLogLines(int lines) {
  LogBox& log = Log();
  log.linesKept = lines;
  if (QPlainTextEdit* box = log.box.data()) box->document()->setMaximumBlockCount(lines);
}

void DetachLogBox() {
  LogBox& log = Log();
  std::shared_ptr<GuiCallChannel> old;
  {
    std::lock_guard lock(log.mutex);
    old = std::move(log.channel);
    log.open = nullptr;
  }
  if (old) old->Close();
  log.box = nullptr;
}

std::string NetworkClockAddress() {
  LogBox& log = Log();
  std::lock_guard lock(log.mutex);
  return log.clockAddress;
}

void SetNetworkClockAddress(std::string url) {
  LogBox& log = Log();
  std::lock_guard lock(log.mutex);
  log.clockAddress = std::move(url);
}

DateTime NetworkClock(const std::optional<std::string>& url) {
  LogBox& log = Log();
  std::shared_ptr<HttpRequest> request;
  {
    std::lock_guard lock(log.mutex);
    if (!log.idleClockRequests.empty()) {
      request = std::move(log.idleClockRequests.back());
      log.idleClockRequests.pop_back();
    }
  }
  if (!request) request = HttpRequest::Create();
  std::string responseHeaders;
  WebRequestOptions options;
  options.method = 2;  // HEAD
  options.responseHeaders = &responseHeaders;
  // No object could be made: WebRequest then fails the exchange on its own.
  if (request) options.requestObject = request;
  WebRequest(url ? *url : NetworkClockAddress(), options);
  if (request) {
    std::lock_guard lock(log.mutex);
    if (log.idleClockRequests.size() < kIdleClockRequests) log.idleClockRequests.push_back(std::move(request));
  }
  // The first "Date:" anywhere counts, with exact case; the blank behind the colon stays.
  const std::string dateText = TextBetween(responseHeaders, "Date:", "\r\n");
  return AddSeconds(ParseInternetTime(dateText), kClockOffsetSeconds);
}

std::string BuildLogLine(std::string_view message) {
  std::string line = FormatDateTime(NetworkClock(), "yyyy/M/d", " hh:mm:ss", 1);
  line += " >> ";
  line += message;
  line += "\r\n";
  return line;
}

std::size_t WaitingLogLines() {
  LogBox& log = Log();
  std::lock_guard lock(log.mutex);
  return log.open ? log.open->lines : 0;
}

void AppendLog(std::string_view message) {
  LogBox& log = Log();
  if (OnGuiThread()) {
    const std::optional<std::string> line = BuildLogLineServingEvents(message);
    if (!line) return;
    const QString text = BoxText(*line);
    std::shared_ptr<GuiCallChannel> channel;
    {
      std::lock_guard lock(log.mutex);
      channel = log.channel;
    }
    // Runs at once on this thread.
    if (channel) channel->Call([&text] { InsertIntoBox(text); });
    return;
  }

  const QString text = BoxText(BuildLogLine(message));
  std::unique_lock lock(log.mutex);
  if (!log.channel) return;
  if (log.open) {
    const std::shared_ptr<LineBatch> batch = log.open;
    batch->text += text;
    ++batch->lines;
    batch->finished.wait(lock, [&] { return batch->done; });
    return;
  }
  auto batch = std::make_shared<LineBatch>();
  batch->text = text;
  batch->lines = 1;
  log.open = batch;
  const std::shared_ptr<GuiCallChannel> channel = log.channel;
  lock.unlock();
  channel->Call([batch] {
    QString lines;
    {
      LogBox& log = Log();
      std::lock_guard lock(log.mutex);
      // From here on new lines start the next batch.
      if (log.open == batch) log.open = nullptr;
      lines = std::move(batch->text);
    }
    InsertIntoBox(lines);
  });
  // Taken into the box, or dropped with the channel: either way its lines are through.
  lock.lock();
  if (log.open == batch) log.open = nullptr;
  batch->done = true;
  lock.unlock();
  batch->finished.notify_all();
}

}  // namespace veltrox
