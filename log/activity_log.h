#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "date_time.h"
#include "network_clock.h"

class QPlainTextEdit;
class QString;

namespace veltrox {

// The window's log box, "编辑框_日志". Attach it on the GUI thread when the
// window is made, and detach it there when the window closes; lines that are
// still waiting for the GUI thread, and all later ones, are then dropped. A box
// destroyed without being detached is detached by that.
void AttachLogBox(QPlainTextEdit* box);
void DetachLogBox();

// The box keeps the newest lines, this many (10,000 unless changed; tests
// lower it), and at most this many characters (2,000,000 unless changed): a
// tool left running for days must not grow without bound. Lines beyond either
// bound leave from the top, whole.
void KeepLogLines(int lines);
void KeepLogCharacters(int characters);

// What the box shows for a line: a run of more than 2,000 characters without a
// blank (a URL, mostly) is shown as its first 1,000, "…" and its length, and a
// line still longer than 16,000 characters as its head, "…" and its length.
// Laying out a line of tens of thousands of characters takes the box longer
// than the request it records, and nobody reads it whole there.
QString ShownInBox(const QString& line);

// Stamps the message (StampForLine: at most a short wait for the network
// clock) and appends the line to the log box, as ShownInBox shows it: the
// caret moves to the end and stays in view, and the insertion is not recorded
// for undo. Returns once the line is in the box (or has been dropped because
// there is no box). Any thread; from a thread other than the GUI thread the
// caller waits until the GUI thread has appended its line. Each line goes in
// whole. On the GUI thread the wait for the clock keeps the event loop running
// without user input: the window paints, answers the desktop and takes other
// threads' lines meanwhile, while clicks and keys wait until the line is in.
// Should the application quit during that wait, the line is dropped.
void AppendLog(std::string_view message);

// Lines made on other threads that wait for the GUI thread to take them up.
std::size_t WaitingLogLines();

// The text AppendLog appends for a message: the stamp "yyyy/M/d hh:mm:ss"
// (StampForLine), " >> ", the message unchanged, CR LF; in front of it the
// clock's notice, stamped alike, when this line is the one to carry it.
std::string BuildLogLine(std::string_view message);

}  // namespace veltrox
