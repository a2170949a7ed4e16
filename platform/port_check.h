#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// What stands in the way of listening on a TCP port: a program that holds it,
// the kernel's list of ports set aside for other programs, the bar on ports
// below the unprivileged start. Asked after a start failed, to tell the user
// why.

namespace veltrox {

struct PortFacts {
  // errno of binding a socket on every interface (IPv6 and IPv4) to the port,
  // as a listener would; 0 when the port could be bound.
  int bindError = 0;
  // A socket of this machine listens on the port.
  bool listening = false;
  // The listening program as "name", and its process id, when this user may
  // look at its descriptors; empty and 0 otherwise.
  std::string holder;
  pid_t holderPid = 0;
  // The port is in net.ipv4.ip_local_reserved_ports.
  bool reserved = false;
  // net.ipv4.ip_unprivileged_port_start: ports below it need privileges.
  int unprivilegedStart = 1024;
};

// Looks at `port` now. `proc` is where the kernel's process and network
// tables are read (/proc; a test gives a folder of its own), the bind is real.
PortFacts ExaminePort(std::uint16_t port, const std::string& proc = "/proc");

// True when `port` is in a list as ip_local_reserved_ports writes it:
// "8080,9000-9010" (empty when nothing is reserved).
bool PortInList(std::uint16_t port, const std::string& list);

}  // namespace veltrox
