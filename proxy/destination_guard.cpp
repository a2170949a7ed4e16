/*
 * Decides where an onward connection may go, working on resolved addresses with IPv4-mapped IPv6
 * forms reduced to IPv4 first. JudgeDestination flags a loop when a resolved endpoint uses one of
 * the proxy's own ports on loopback, the unspecified address or one of this machine's interface
 * addresses, and keeps remote clients off loopback. The local-network helpers classify addresses
 * and host literals. UsersOwnServer accepts a local address typed as such, any name that reached
 * loopback, or a name the hosts file maps to that exact address, reading the file anew on each
 * call.
 */
#include "destination_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "client_hello.h"
#include "text_scan.h"

namespace veltrox::proxy {

asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::vector<asio::ip::address> InterfaceAddresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, so a loop is then caught only through loopback or the
  // unspecified address.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // s_addr is in network byte order; ntohl gives the host-order integer that address_v4 takes.
      out.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      // The scope id is kept here; SameAddress ignores it when comparing.
      out.push_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

namespace {

// Connecting to the unspecified address reaches this machine's loopback, too.
bool ReachesLoopback(const asio::ip::address& address) { return address.is_loopback() || address.is_unspecified(); }

bool SameAddress(const asio::ip::address& a, const asio::ip::address& b) {
  // Scope ids differ between how an interface lists itself and how a name resolves.
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
}

}  // namespace

Destination JudgeDestination(const tcp::endpoint& endpoint, const std::vector<std::uint16_t>& ownPorts,
                             bool remoteClient) {
  const asio::ip::address address = Unmapped(endpoint.address());
  const bool loopback = ReachesLoopback(address);
  // A port outside ownPorts skips the interface listing altogether.
  if (std::find(ownPorts.begin(), ownPorts.end(), endpoint.port()) != ownPorts.end()) {
    if (loopback) return Destination::ThisProxy;
    for (const auto& own : InterfaceAddresses()) {
      if (SameAddress(Unmapped(own), address)) return Destination::ThisProxy;
    }
  }
  // This comes after the own-port check, so a remote client aiming at the proxy's loopback port
  // gets ThisProxy, not LoopbackOnly.
  if (remoteClient && loopback) return Destination::LoopbackOnly;
  return Destination::Allowed;
}

bool NamesLoopback(const std::string& host) {
  if (EqualsText(host, "localhost", true) || EqualsText(host, "localhost.", true)) return true;
  // The length must exceed 10, so at least one label precedes ".localhost" ("a.localhost" is 11).
  if (host.size() > 10 && EqualsText(std::string_view(host).substr(host.size() - 10), ".localhost", true)) return true;
  in_addr v4{};
  // inet_aton takes shorthand forms such as "127.1" and "2130706433" that make_address rejects.
  if (inet_aton(host.c_str(), &v4) != 0) return ReachesLoopback(asio::ip::address_v4(ntohl(v4.s_addr)));
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  return !ec && ReachesLoopback(Unmapped(address));
}

bool InLocalNetwork(const asio::ip::address& address) {
  const asio::ip::address a = Unmapped(address);
  if (a.is_loopback()) return true;
  if (a.is_v4()) {
    const std::uint32_t v = a.to_v4().to_uint();
    return (v >> 24) == 10 || (v >> 20) == 0xac1 || (v >> 16) == 0xc0a8 || (v >> 16) == 0xa9fe;
  }
  const auto bytes = a.to_v6().to_bytes();
  // Masking with 0xfe matches both fc and fd, which is all of fc00::/7.
  return (bytes[0] & 0xfe) == 0xfc || a.to_v6().is_link_local();
}

bool NamesLocalNetwork(const std::string& host) {
  if (NamesLoopback(host)) return true;
  error_code ec;
  // For example, "[fd00::1]" becomes "fd00::1" before parsing.
  const std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  const auto address = asio::ip::make_address(bare, ec);
  return !ec && InLocalNetwork(address);
}

namespace {

// True when a line of the hosts file gives `name` the address `address`.
bool HostsFileGives(const char* hostsFile, std::string_view name, const asio::ip::address& address) {
  std::ifstream in(hostsFile);
  std::string line;
  while (std::getline(in, line)) {
    // Text after '#' is dropped before the line is split into fields.
    if (std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string written;
    if (!(fields >> written)) continue;
    error_code ec;
    const asio::ip::address listed = asio::ip::make_address(written, ec);
    // A line whose first field is not an address, or is another address, is skipped; an unreadable
    // file yields false.
    if (ec || !SameAddress(Unmapped(listed), address)) continue;
    for (std::string alias; fields >> alias;) {
      if (EqualsText(WithoutFinalDot(alias), name, true)) return true;
    }
  }
  return false;
}

}  // namespace

bool UsersOwnServer(const std::string& name, const asio::ip::address& connectedTo, const char* hostsFile) {
  const asio::ip::address address = Unmapped(connectedTo);
  // Public addresses fail here before the name is looked at.
  if (!InLocalNetwork(address)) return false;
  error_code notAddress;
  const std::string bare = name.size() > 2 && name.front() == '[' ? name.substr(1, name.size() - 2) : name;
  const asio::ip::address written = asio::ip::make_address(bare, notAddress);
  // A typed literal must be the very address connected to.
  if (!notAddress) return SameAddress(Unmapped(written), address);
  // A server on this machine's loopback is one the user runs or reaches
  // through a name that is theirs (localhost, lvh.me for a local sub-domain);
  // nothing on the LAN or beyond answers there.
  if (address.is_loopback()) return true;
  // Only a name leading into the LAN is left, and it needs a hosts-file line.
  return HostsFileGives(hostsFile, WithoutFinalDot(name), address);
}

}  // namespace veltrox::proxy
