#include "session_end.h"

#include <QGuiApplication>
#include <QWidget>

#include <cstdlib>

#include "end_signals.h"
#include "engine_bridge.h"

namespace veltrox {
namespace {

// A display connection that breaks makes Qt call exit(): the engine still
// stops and puts the desktop's settings back on the way out.
void StopEngineAtExit() {
  if (const EngineBridge* engine = EngineBridge::Instance()) engine->CloseFiddler();
}

}  // namespace

void EndLikeClosingTheWindow(QWidget& window) {
  OnEndSignals(window, [&window] {
    window.close();
    QGuiApplication::quit();
  });
  // The session manager ends the event loop at logout without closing windows.
  QObject::connect(qGuiApp, &QGuiApplication::aboutToQuit, &window, [&window] {
    if (window.isVisible()) window.close();
  });
  std::atexit(StopEngineAtExit);
}

}  // namespace veltrox
