#pragma once

// Ports for the listeners that tests open.
//
// The engine never reports a session whose URL holds "443", so a server on a
// port of the kernel's choosing whose digits hold it would make a test wait in
// vain for its events, about one run in a hundred. Every listener a test opens
// draws its port here; a test that binds elsewhere says why the port does not
// matter.

#include <cstdint>

namespace veltrox::testing {

// True when sessions to this port are reported: its digits do not hold "443".
bool ReportablePort(std::uint16_t port);

// A listening IPv4 loopback socket (close-on-exec) for the caller to own.
// With port 0 the kernel chooses, and a port that is not reportable is given
// back for another. Throws std::runtime_error when no socket can be had.
int ListenOnLoopback(std::uint16_t port = 0, int backlog = 1024);
// The same on another IPv4 address of this machine (or of the network
// namespace the calling thread is in).
int ListenOn(const char* ipv4, std::uint16_t port = 0, int backlog = 1024);

// The local port of a bound socket, 0 when it cannot be read.
std::uint16_t LocalPort(int fd);

// A reportable port that was free on every interface a moment ago, for a
// listener that a test starts itself (the proxy, the engine's endpoints).
std::uint16_t FreePort();

}  // namespace veltrox::testing
