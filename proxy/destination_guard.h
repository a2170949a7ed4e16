#pragma once

// Where an onward connection may go, judged on the addresses its host name
// resolved to rather than on the name as written: "127.1", "2130706433", "0"
// and any name in /etc/hosts or DNS that points here reach this machine just
// as "localhost" does.

#include <cstdint>
#include <vector>

#include "asio.h"
#include "proxy_export.h"

namespace veltrox::proxy {

enum class Destination {
  Allowed,
  ThisProxy,     // one of the proxy's own listening endpoints: a forwarding loop
  LoopbackOnly,  // a loopback service, asked for by a client on another machine
};

// The address as the kernel treats it: an IPv4-mapped IPv6 address is its IPv4 address.
VELTROX_PROXY_API asio::ip::address Unmapped(const asio::ip::address& address);

// The addresses of this machine's network interfaces, read now.
VELTROX_PROXY_API std::vector<asio::ip::address> InterfaceAddresses();

// Judges one resolved endpoint. `ownPorts` are the ports the proxy listens on
// (on every address of the machine); `remoteClient` is true for a client on
// another machine, who may not use the proxy to reach loopback-only services.
// The interface list is read only when the port is one of `ownPorts`.
VELTROX_PROXY_API Destination JudgeDestination(const tcp::endpoint& endpoint,
                                               const std::vector<std::uint16_t>& ownPorts, bool remoteClient);

// True when `host` by itself names this machine's loopback: "localhost" and its
// sub-domains, or an address in any form the resolver reads as one ("127.1",
// "2130706433", "0", "::1", "::ffff:127.0.0.1"). For requests passed to an
// upstream proxy, which resolves the name where this proxy cannot see.
VELTROX_PROXY_API bool NamesLoopback(const std::string& host);

// True for an address where the user's own servers live rather than the
// public's: loopback, private (10/8, 172.16/12, 192.168/16), link-local
// (169.254/16, fe80::/10) and unique-local (fc00::/7).
VELTROX_PROXY_API bool InLocalNetwork(const asio::ip::address& address);

// The same for a host as written, for connections through an upstream proxy,
// which resolves the name where this proxy cannot see: a loopback name, or an
// address literal in one of those ranges.
VELTROX_PROXY_API bool NamesLocalNetwork(const std::string& host);

// True when the user named the server at `connectedTo` as one of their own,
// by `name`: an address in the local network typed as it is, any name that
// led to this machine's loopback, or a name the hosts file (`hostsFile`) gives
// that very address in the local network. A DNS answer that points into the
// LAN never makes a server the user's own: a hostile resolver could point any
// public name there.
VELTROX_PROXY_API bool UsersOwnServer(const std::string& name, const asio::ip::address& connectedTo,
                                      const char* hostsFile = "/etc/hosts");

}  // namespace veltrox::proxy
