/*
 * Finds out why a TCP port cannot be listened on. It makes a real bind attempt as the listener
 * would, then scans the kernel's TCP tables under `proc` for sockets listening on that port. It
 * maps each listening socket's inode to a process by walking process descriptors, and reads the
 * reserved-port list and the unprivileged-port start from sysctl files. All file reads go through
 * `proc`, so a test can supply its own tree.
 */
#include "port_check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "files.h"
#include "proc_tables.h"

namespace veltrox {
namespace {

// Binds like the proxy's listener: [::] taking IPv4 too, with SO_REUSEADDR, so
// that only a listener or another program's bound socket is in the way.
int TryBind(std::uint16_t port) {
  // Returns the errno of the bind, or 0 when the port could be bound.
  int error = 0;
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With V6ONLY off, the [::] socket also covers IPv4, so a conflict on either family shows up.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error = errno;
    close(fd);
    // IPv4 is tried only when the IPv6 socket could not be made, or when the bind failed with
    // EAFNOSUPPORT or EADDRNOTAVAIL. Any other result, 0 included, is final.
    if (error != EAFNOSUPPORT && error != EADDRNOTAVAIL) return error;
  }
  // A machine without IPv6: the listener takes every IPv4 interface instead.
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  error = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ? errno : 0;
  close(fd);
  return error;
}

// The process among `proc`'s that holds socket `inode`, or nothing.
std::optional<pid_t> HolderOf(const std::string& proc, unsigned long inode) {
  for (const pid_t pid : ProcessIds(proc)) {
    // Another user's descriptors cannot be read, unless we are root.
    for (const int fd : DescriptorNumbers(pid, proc)) {
      // The first process found holding the inode is returned, in the order ProcessIds gives.
      if (SocketInodeOf(pid, fd, proc) == inode) return pid;
    }
  }
  return std::nullopt;
}

// An unreadable file yields "", and text without a newline is returned whole.
std::string FirstLine(const std::string& path) {
  std::string text = ReadWholeFile(path).value_or(std::string());
  return text.substr(0, text.find('\n'));
}

}  // namespace

bool PortInList(std::uint16_t port, const std::string& list) {
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string item(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    unsigned long low = 0, high = 0;
    char dash = 0;
    // "9005" reads 1 field, "9000-9010" reads 3 with dash '-'. An empty or malformed item reads
    // differently and is skipped.
    const int read = std::sscanf(item.c_str(), " %lu %c %lu", &low, &dash, &high);
    if (read == 1) high = low;
    if (read != 1 && !(read == 3 && dash == '-')) continue;
    if (port >= low && port <= high) return true;
  }
  return false;
}

// `listening` can be true while `holder` stays empty, when no holding process can be found.
PortFacts ExaminePort(std::uint16_t port, const std::string& proc) {
  PortFacts facts;
  facts.bindError = TryBind(port);
  std::vector<unsigned long> listeners;
  for (const TcpTableRow& row : ReadTcpTables(proc)) {
    if (row.state == kTcpListen && row.localPort == port) listeners.push_back(row.inode);
  }
  facts.listening = !listeners.empty();
  for (const unsigned long inode : listeners) {
    if (std::optional<pid_t> pid = HolderOf(proc, inode)) {
      facts.holderPid = *pid;
      facts.holder = ProcessName(*pid, proc);
      break;
    }
  }
  facts.reserved = PortInList(port, FirstLine(proc + "/sys/net/ipv4/ip_local_reserved_ports"));
  const std::string start = FirstLine(proc + "/sys/net/ipv4/ip_unprivileged_port_start");
  // An empty file keeps the default of 1024; otherwise atoi's result is used.
  if (!start.empty()) facts.unprivilegedStart = std::atoi(start.c_str());
  return facts;
}

}  // namespace veltrox
