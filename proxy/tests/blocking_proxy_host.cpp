// A proxy whose request handler blocks until a pipe closes, in a process of
// its own, for tests that confine that process (a task limit) and watch it.
//
//   blocking_proxy_host <release fd> <report fd>
//
// Writes the listening port (two bytes, host order) to <report fd>, then
// serves until it is killed. Every handler reads <release fd> until it ends.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "proxy.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int release = std::atoi(argv[1]);
  const int report = std::atoi(argv[2]);
  veltrox::proxy::Settings settings;
  settings.allowRemoteClients = false;
  settings.ioThreads = 1;
  veltrox::proxy::Handlers handlers;
  handlers.beforeRequest = [release](veltrox::proxy::Session&) {
    char byte;
    while (read(release, &byte, 1) < 0 && errno == EINTR) {
    }
  };
  veltrox::proxy::Proxy proxy;
  if (!proxy.Start(settings, handlers)) return 4;
  const std::uint16_t port = proxy.Port();
  if (write(report, &port, sizeof port) != sizeof port) return 5;
  close(report);
  for (;;) pause();
}
