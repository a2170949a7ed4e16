#include "activity_log.h"

#include <QCoreApplication>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>

#include <algorithm>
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
  int charactersKept = 2000000;              // GUI thread only
};

LogBox& Log() {
  static LogBox* log = new LogBox;  // never destroyed: late lines may still arrive at exit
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

// The box's paragraphs are its lines: QTextCursor makes every CR and every LF
// a paragraph break of its own, so CR LF would show as a line plus an empty
// one. Insert a single break for each CR LF (and for a lone CR or LF).
QString BoxText(std::string_view line) {
  QString text = ToQString(line);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return ShownInBox(text);
}

// Whole lines leave the top of the box until it holds at most the characters
// it keeps; never the text just added. It is trimmed a tenth below the bound,
// so that a full box pays for trimming once in many lines, not on each.
void TrimBox(QTextDocument* document, int keepFrom) {
  const int kept = Log().charactersKept;
  if (document->characterCount() <= kept) return;
  const int excess = document->characterCount() - (kept - kept / 10);
  QTextBlock block = document->firstBlock();
  int removed = 0;
  while (block.isValid() && removed < excess && block.position() + block.length() <= keepFrom) {
    removed += block.length();
    block = block.next();
  }
  if (removed == 0 || !block.isValid()) return;
  QTextCursor top(document);
  top.setPosition(block.position(), QTextCursor::KeepAnchor);
  top.removeSelectedText();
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
  const int insertedAt = cursor.position();
  cursor.insertText(text);
  TrimBox(document, insertedAt);
  document->setUndoRedoEnabled(undo);
  cursor.movePosition(QTextCursor::End);
  box->setTextCursor(cursor);
  box->ensureCursorVisible();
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

void KeepLogCharacters(int characters) { Log().charactersKept = characters; }

std::size_t WaitingLogLines() {
  LogBox& log = Log();
  std::lock_guard lock(log.mutex);
  return log.open ? log.open->lines : 0;
}

void AppendLog(std::string_view message) {
  LogBox& log = Log();
  if (OnGuiThread()) {
    const std::optional<DateTime> stamp = StampForLine(/*serveEvents=*/true);
    if (!stamp) return;  // the application is quitting
    std::shared_ptr<GuiCallChannel> channel;
    {
      std::lock_guard lock(log.mutex);
      channel = log.channel;
    }
    if (!channel) return;
    const QString text = BoxText(WithClockNotice(*stamp, StampedLine(*stamp, message)));
    // Runs at once on this thread.
    channel->Call([&text] { InsertIntoBox(text); });
    return;
  }

  const DateTime stamp = *StampForLine();
  QString text = BoxText(StampedLine(stamp, message));
  std::unique_lock lock(log.mutex);
  if (!log.channel) return;
  // Taken in the order lines join the box: the clock's notice comes before
  // every line stamped without the site, since it was ready before any was.
  if (const std::string notice = TakeClockNotice(); !notice.empty()) text.prepend(BoxText(StampedLine(stamp, notice)));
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
