#pragma once

class QPlainTextEdit;

namespace veltrox {

// The window's log box, "编辑框_日志", as the view of the activity log
// (activity_log.h): each line goes in at the end, the caret moves there and
// stays in view, the insertion is not recorded for undo, and whole lines leave
// the top beyond the log's bounds (KeepLogLines, KeepLogCharacters). Attach it
// on the GUI thread when the window is made, and detach it there when the
// window closes; a box destroyed without being detached is detached by that.
void AttachLogBox(QPlainTextEdit* box);
void DetachLogBox();

}  // namespace veltrox
