#include "activity_log.h"

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "gui_call.h"
#include "qt_text.h"

namespace veltrox {
namespace {

// Runs without a blank longer than this are shortened to their head.
constexpr qsizetype kLongestRun = 2000;
constexpr qsizetype kRunHead = 1000;
// Lines still longer than this are cut to their head.
constexpr qsizetype kLongestLine = 16000;
constexpr qsizetype kLineHead = 8000;

// Lines of other threads that go to the view's thread in one trip. The first
// line's thread takes the batch there; lines that come while it waits for
// that thread join it, so a busy log costs one wake-up of the GUI thread and
// one insertion for many lines instead of one of each per line.
struct LineBatch {
  QString text;
  std::size_t lines = 0;
  bool done = false;                 // shown, or dropped
  std::condition_variable finished;  // with Log::mutex
};

// The view and the channel to its thread, replaced together.
struct AttachedView {
  std::shared_ptr<GuiCallChannel> channel;
  LogView show;
};

struct Log {
  std::mutex mutex;
  std::shared_ptr<AttachedView> view;  // read by any thread, under the mutex
  std::shared_ptr<LineBatch> open;     // the batch that still takes lines, under the mutex
  std::atomic<int> linesKept = 10000;
  std::atomic<int> charactersKept = 2000000;
};

Log& TheLog() {
  static Log* log = new Log;  // never destroyed: late lines may still arrive at exit
  return *log;
}

// The length a reader counts: characters, not UTF-16 units.
qsizetype Characters(QStringView text) {
  qsizetype count = text.size();
  for (QChar c : text) count -= c.isLowSurrogate() ? 1 : 0;
  return count;
}

// The first `units` UTF-16 units of `text`, not splitting a character.
QStringView Head(QStringView text, qsizetype units) {
  if (units < text.size() && units > 0 && text[units].isLowSurrogate()) --units;
  return text.first(std::min(units, text.size()));
}

QString Shortened(QStringView text, qsizetype head) {
  return Head(text, head).toString() + QStringLiteral("…（共 ") + QString::number(Characters(text)) +
         QStringLiteral(" 个字符）");
}

QString ShownLine(QStringView line) {
  if (line.size() <= kLongestRun) return line.toString();  // nearly every line
  QString shown;
  qsizetype runStart = 0;
  for (qsizetype i = 0; i <= line.size(); ++i) {
    if (i < line.size() && !line[i].isSpace()) continue;
    const QStringView run = line.sliced(runStart, i - runStart);
    shown += run.size() > kLongestRun ? Shortened(run, kRunHead) : run.toString();
    if (i < line.size()) shown += line[i];
    runStart = i + 1;
  }
  return shown.size() > kLongestLine ? Shortened(shown, kLineHead) : shown;
}

// A view's lines end in a single break: a text box makes every CR and every
// LF a paragraph of its own, so CR LF would show as a line plus an empty one.
// One break for each CR LF (and for a lone CR or LF).
QString ViewText(std::string_view line) {
  QString text = ToQString(line);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return ShownInBox(text);
}

bool OnGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

std::string StampedLine(DateTime value, std::string_view message) {
  std::string line = FormatDateTime(value, "yyyy/M/d", " hh:mm:ss", 1);
  line += " >> ";
  line += message;
  line += "\r\n";
  return line;
}

// The clock's notice, when there is one to tell, goes in just before the line.
std::string WithClockNotice(DateTime stamp, std::string line) {
  const std::string notice = TakeClockNotice();
  return notice.empty() ? line : StampedLine(stamp, notice) + line;
}

std::shared_ptr<AttachedView> Replace(std::shared_ptr<AttachedView> view) {
  Log& log = TheLog();
  std::lock_guard lock(log.mutex);
  std::shared_ptr<AttachedView> old = std::move(log.view);
  log.view = std::move(view);
  log.open = nullptr;  // its thread takes it to the old channel, which drops it
  return old;
}

}  // namespace

void AttachLogView(QObject* context, LogView view) {
  std::shared_ptr<AttachedView> attached;
  if (context != nullptr && view) {
    attached = std::make_shared<AttachedView>(AttachedView{std::make_shared<GuiCallChannel>(context), std::move(view)});
  }
  if (const std::shared_ptr<AttachedView> old = Replace(std::move(attached))) old->channel->Close();
}

void DetachLogView() {
  if (const std::shared_ptr<AttachedView> old = Replace(nullptr)) old->channel->Close();
}

void KeepLogLines(int lines) { TheLog().linesKept = lines; }
void KeepLogCharacters(int characters) { TheLog().charactersKept = characters; }
int LogLinesKept() { return TheLog().linesKept; }
int LogCharactersKept() { return TheLog().charactersKept; }

std::string BuildLogLine(std::string_view message) {
  const DateTime stamp = *StampForLine();
  return WithClockNotice(stamp, StampedLine(stamp, message));
}

QString ShownInBox(const QString& line) {
  QString shown;
  qsizetype start = 0;
  while (start <= line.size()) {
    qsizetype end = line.indexOf(QLatin1Char('\n'), start);
    if (end < 0) end = line.size();
    shown += ShownLine(QStringView(line).sliced(start, end - start));
    if (end < line.size()) shown += QLatin1Char('\n');
    start = end + 1;
  }
  return shown;
}

std::size_t WaitingLogLines() {
  Log& log = TheLog();
  std::lock_guard lock(log.mutex);
  return log.open ? log.open->lines : 0;
}

void AppendLog(std::string_view message) {
  Log& log = TheLog();
  if (OnGuiThread()) {
    const std::optional<DateTime> stamp = StampForLine(/*serveEvents=*/true);
    if (!stamp) return;  // the application is quitting
    std::shared_ptr<AttachedView> view;
    {
      std::lock_guard lock(log.mutex);
      view = log.view;
    }
    if (!view) return;
    const QString text = ViewText(WithClockNotice(*stamp, StampedLine(*stamp, message)));
    // Runs at once on this thread.
    view->channel->Call([&] { view->show(text); });
    return;
  }

  const DateTime stamp = *StampForLine();
  QString text = ViewText(StampedLine(stamp, message));
  std::unique_lock lock(log.mutex);
  if (!log.view) return;
  // Taken in the order lines join the view: the clock's notice comes before
  // every line stamped without the site, since it was ready before any was.
  if (const std::string notice = TakeClockNotice(); !notice.empty()) text.prepend(ViewText(StampedLine(stamp, notice)));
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
  const std::shared_ptr<AttachedView> view = log.view;
  lock.unlock();
  view->channel->Call([batch, view] {
    QString lines;
    {
      Log& log = TheLog();
      std::lock_guard lock(log.mutex);
      // From here on new lines start the next batch.
      if (log.open == batch) log.open = nullptr;
      lines = std::move(batch->text);
    }
    view->show(lines);
  });
  // Shown, or dropped with the channel: either way its lines are through.
  lock.lock();
  if (log.open == batch) log.open = nullptr;
  batch->done = true;
  lock.unlock();
  batch->finished.notify_all();
}

}  // namespace veltrox
