/*
 * Hands out listening sockets and free ports, avoiding kernel-chosen numbers whose digits hold
 * "443". ListenOn binds and listens, then checks a kernel-chosen port through LocalPort and
 * ReportablePort, closing the socket and drawing again on a bad number. FreePort does the same
 * check on a port it binds only to learn its number.
 */
#include "ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace veltrox::testing {

// The decimal text is searched, so 4430, 8443 and 14435 are all unreportable while 4343 passes.
bool ReportablePort(std::uint16_t port) { return std::to_string(port).find("443") == std::string::npos; }

int ListenOnLoopback(std::uint16_t port, int backlog) { return ListenOn("127.0.0.1", port, backlog); }

int ListenOn(const char* ipv4, std::uint16_t port, int backlog) {
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("test listener: no socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4, &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
      close(fd);
      throw std::runtime_error("test listener: cannot listen on " + std::string(ipv4) + " port " +
                               std::to_string(port));
    }
    // A port the caller named is returned even if unreportable; only a kernel-chosen one is
    // redrawn, on a fresh socket each time.
    if (port != 0 || ReportablePort(LocalPort(fd))) return fd;
    close(fd);
  }
}

std::uint16_t LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

std::uint16_t FreePort() {
  for (;;) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    std::uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) port = LocalPort(fd);
    if (fd >= 0) close(fd);
    // A failed socket or bind gives 0 at once instead of looping; the socket is closed before
    // returning, so the port is free only as of that moment.
    if (port == 0 || ReportablePort(port)) return port;
  }
}

}  // namespace veltrox::testing
