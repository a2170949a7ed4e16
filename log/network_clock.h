#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "date_time.h"

// The network clock and the stamps of log lines.
//
// NetworkClock asks the clock's site once and waits for it, whatever it takes.
// A log line must not wait like that: a site that takes the connection and
// never answers would hold every line (and the request a hook logs for) for
// the request's whole time-outs. StampForLine therefore shares one exchange
// with the site among all the lines that want a stamp at the same time, waits
// for it a short while only, and otherwise reckons the time from the last
// answer and the machine's steady clock while the exchange goes on in the
// background. After the site failed or was slow it is left alone for a while.

namespace veltrox {

// The Date header of a HEAD request for `url` (the clock's address when
// absent), plus 8 hours. Every call asks the server and waits for its answer
// or the request's time-outs; only the connection to it is kept open for
// later calls.
DateTime NetworkClock(const std::optional<std::string>& url = std::nullopt);

// The clock's address: an http:// URL whose path is "/". Setting it also
// forgets what the line clock knew of the old one (its time, its silence).
std::string NetworkClockAddress();
void SetNetworkClockAddress(std::string url);

// How long a line waits for the clock, and how long the clock is left alone
// after it failed or was slow: the pause starts at `firstPause` and doubles
// with every further miss up to `longestPause`; an answer in time ends it.
struct LineClockTimings {
  std::chrono::milliseconds wait{2000};
  std::chrono::milliseconds firstPause{30000};
  std::chrono::milliseconds longestPause{600000};
};
LineClockTimings CurrentLineClockTimings();
// Tests change them; lines already waiting keep the wait they began with.
void SetLineClockTimings(const LineClockTimings& timings);

// The stamp for a line made now. One exchange with the clock's site runs at a
// time, begun after the line asked, on a thread of the clock's own; every
// line that asks meanwhile takes the same answer. When it answers within the
// wait, its value is NetworkClock's. Otherwise - it failed, it was too slow,
// or the clock is being left alone - the stamp is the last time the site gave
// plus the time elapsed since on the steady clock, or, when it never gave
// one, the stamp a failed exchange gives (1 January 100, 08:00:00).
//
// On the GUI thread, pass `serveEvents`: the wait then keeps the event loop
// running without user input, and should the application quit during it,
// nothing is returned (the line is to be dropped).
std::optional<DateTime> StampForLine(bool serveEvents = false);

// A "[系统]" line (GB18030) for the log to show before the next line it takes
// in: the clock's site stopped answering and what the stamps show meanwhile,
// or that it answers again. Each change of the site's state is told once,
// and is ready before any line stamped without the site is; "" for nearly
// every line.
std::string TakeClockNotice();

// Exchanges with the clock's site begun by StampForLine so far (tests and
// benchmarks).
std::uint64_t LineClockExchanges();

}  // namespace veltrox
