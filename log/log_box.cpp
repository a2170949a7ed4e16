#include "log_box.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "activity_log.h"

namespace veltrox {
namespace {

// Whole lines leave the top of the box until it holds at most the characters
// it keeps; never the text just added. It is trimmed a tenth below the bound,
// so that a full box pays for trimming once in many lines, not on each.
void TrimBox(QTextDocument* document, int keepFrom) {
  const int kept = LogCharactersKept();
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

void InsertIntoBox(const QPointer<QPlainTextEdit>& attached, const QString& text) {
  QPlainTextEdit* box = attached.data();
  if (box == nullptr) return;
  QTextDocument* document = box->document();
  if (document->maximumBlockCount() != LogLinesKept()) document->setMaximumBlockCount(LogLinesKept());
  QTextCursor cursor = box->textCursor();
  cursor.movePosition(QTextCursor::End);
  box->setTextCursor(cursor);
  box->ensureCursorVisible();
  // Qt keeps no undo history for a document with undo switched off. The log box
  // is read-only to the user, so the history it drops holds nothing of theirs.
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

}  // namespace

void AttachLogBox(QPlainTextEdit* box) {
  if (box == nullptr) {
    DetachLogView();
    return;
  }
  box->document()->setMaximumBlockCount(LogLinesKept());
  AttachLogView(box, [attached = QPointer<QPlainTextEdit>(box)](const QString& text) { InsertIntoBox(attached, text); });
}

void DetachLogBox() { DetachLogView(); }

}  // namespace veltrox
