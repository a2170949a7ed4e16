/*
 * Turns SIGTERM, SIGINT and SIGHUP into a callback on the event loop: the handler writes a byte to
 * one end of a socket pair, and a notifier on the other end drains it and runs the callback.
 */
#include "end_signals.h"

#include <QObject>
#include <QSocketNotifier>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace veltrox {
namespace {

int signalPipe[2] = {-1, -1};

// Only what is safe in a signal handler: one byte to the event loop.
void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = write(signalPipe[1], &byte, 1);
}

}  // namespace

void OnEndSignals(QObject& context, std::function<void()> end) {
  // A second call, or a failed socketpair, returns before any handler is installed.
  if (signalPipe[0] >= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &context);
  QObject::connect(notifier, &QSocketNotifier::activated, &context, [end = std::move(end)] {
    char bytes[16];
    while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    end();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace veltrox
