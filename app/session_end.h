#pragma once

class QWidget;

namespace veltrox {

// Ends the program the way closing `window` does (the engine stops and the
// desktop's proxy settings are put back) when the system ends it instead of
// the user: SIGTERM, SIGINT and SIGHUP, the end of the desktop session, and a
// display connection that breaks (Qt then exits the process). Call once,
// after the window exists; the window outlives the event loop.
void EndLikeClosingTheWindow(QWidget& window);

}  // namespace veltrox
