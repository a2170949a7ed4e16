#pragma once

#include <functional>

class QObject;

namespace veltrox {

// Runs `end` on the event loop's thread when the system asks the program to
// end: SIGTERM, SIGINT or SIGHUP. The handler itself only writes a byte to a
// socket the event loop watches, which is all that is safe in a handler. Call
// once, with a QCoreApplication; `context` (which owns the watch) outlives
// the event loop.
void OnEndSignals(QObject& context, std::function<void()> end);

}  // namespace veltrox
