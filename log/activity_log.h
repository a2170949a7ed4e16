#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "date_time.h"
#include "network_clock.h"

class QObject;
class QString;

namespace veltrox {

// The activity log as text: each message stamped with the network clock's
// time and handed, as the lines a reader sees, to the one view attached (the
// window's log box, or standard output for a run without a window). Nothing
// here knows a widget.

// Shows lines: `text` holds one or more whole lines, each ending in "\n", as
// ShownInBox shows them. Runs on the thread of the view's context object.
using LogView = std::function<void(const QString& text)>;

// Attach the view on its context's thread (the GUI thread), and detach it
// there before the context goes; lines that are still waiting for that
// thread, and all later ones, are then dropped. A context destroyed without
// being detached is detached by that.
void AttachLogView(QObject* context, LogView view);
void DetachLogView();

// A view that keeps lines keeps the newest, this many (10,000 unless changed;
// tests lower it), and at most this many characters (2,000,000 unless
// changed): a tool left running for days must not grow without bound. Lines
// beyond either bound leave from the top, whole; the newest line stays
// however long it is. A view that passes lines on (standard output) keeps none.
void KeepLogLines(int lines);
void KeepLogCharacters(int characters);
int LogLinesKept();
int LogCharactersKept();

// What a view shows for a line: a run of more than 2,000 characters without a
// blank (a URL, mostly) is shown as its first 1,000, "…" and its length, and a
// line still longer than 16,000 characters as its head, "…" and its length.
// Laying out a line of tens of thousands of characters takes a box longer
// than the request it records, and nobody reads it whole there.
QString ShownInBox(const QString& line);

// Stamps the message (StampForLine: at most a short wait for the network
// clock) and hands the line to the view, as ShownInBox shows it, with one
// "\n" for each CR LF. Returns once the view has it (or it has been dropped
// because there is no view). Any thread; from a thread other than the view's
// the caller waits until the view's thread has taken its line, and lines that
// wait together go there as one batch. Each line goes in whole. On the view's
// thread the wait for the clock keeps the event loop running without user
// input: a window paints, answers the desktop and takes other threads' lines
// meanwhile, while clicks and keys wait until the line is in. Should the
// application quit during that wait, the line is dropped.
void AppendLog(std::string_view message);

// Lines made on other threads that wait for the view's thread to take them up.
std::size_t WaitingLogLines();

// The text AppendLog stamps for a message: the stamp "yyyy/M/d hh:mm:ss"
// (StampForLine), " >> ", the message unchanged, CR LF; in front of it the
// clock's notice, stamped alike, when this line is the one to carry it.
std::string BuildLogLine(std::string_view message);

}  // namespace veltrox
