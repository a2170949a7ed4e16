#include "session_end.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "engine_bridge.h"

namespace veltrox {
namespace {

int signalPipe[2] = {-1, -1};

// Only what is safe in a signal handler: one byte to the event loop.
void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = write(signalPipe[1], &byte, 1);
}

// A display connection that breaks makes Qt call exit(): the engine still
// stops and puts the desktop's settings back on the way out.
void StopEngineAtExit() {
  if (const EngineBridge* engine = EngineBridge::Instance()) engine->CloseFiddler();
}

}  // namespace

void EndLikeClosingTheWindow(QWidget& window) {
  if (signalPipe[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) == 0) {
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
      char bytes[16];
      while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
      }
      window.close();
      QGuiApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  }
  // The session manager ends the event loop at logout without closing windows.
  QObject::connect(qGuiApp, &QGuiApplication::aboutToQuit, &window, [&window] {
    if (window.isVisible()) window.close();
  });
  std::atexit(StopEngineAtExit);
}

}  // namespace veltrox
