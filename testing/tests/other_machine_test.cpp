/*
 * Checks that OtherMachine gives code run through RunHere and RunThere two separate network views
 * joined by one wire. Each side sees only its loopback and its own veth interface. The far side
 * reaches HereAddress from ThereAddress, but not this side's loopback. The test process's own
 * interfaces stay the same before, during and after the object's lifetime.
 */
#include "other_machine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

namespace veltrox::testing {
namespace {

// if_nameindex's array ends at an entry with index 0; a null result leaves the set empty.
std::set<std::string> InterfaceNames() {
  std::set<std::string> out;
  if (struct if_nameindex* list = if_nameindex()) {
    for (struct if_nameindex* it = list; it->if_index != 0; ++it) out.insert(it->if_name);
    if_freenameindex(list);
  }
  return out;
}

sockaddr_in At(const std::string& address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &out.sin_addr);
  return out;
}

// A listening socket on `address`, any port; its port in `port`.
int Listen(const std::string& address, std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = At(address, 0);
  socklen_t size = sizeof at;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    close(fd);
    return -1;
  }
  // Binding port 0 lets the kernel pick one; getsockname read the chosen port back into `at`.
  port = ntohs(at.sin_port);
  return fd;
}

bool Connects(const std::string& address, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = At(address, port);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return connected;
}

TEST(OtherMachine, TwoMachinesOnAWireOfTheirOwnAndNothingLeftOfThem) {
  const std::set<std::string> ours = InterfaceNames();
  std::uint16_t port = 0, loopbackPort = 0;
  int listener = -1, loopbackListener = -1;
  {
    OtherMachine machine;
    if (!machine.Supported()) GTEST_SKIP() << machine.Problem();
    ASSERT_TRUE(machine.Ready()) << machine.Problem();
    EXPECT_EQ(InterfaceNames(), ours);
    std::set<std::string> here, there;
    ASSERT_TRUE(machine.RunHere([&] {
      here = InterfaceNames();
      listener = Listen(OtherMachine::HereAddress(), port);
      loopbackListener = Listen("127.0.0.1", loopbackPort);
    }));
    ASSERT_GE(listener, 0);
    ASSERT_GE(loopbackListener, 0);
    EXPECT_EQ(here, (std::set<std::string>{"lo", "veth-here"}));

    // The other machine reaches this one's wire address, from its own, but
    // has a loopback of its own.
    bool reached = false, reachedLoopback = true;
    // reachedLoopback is preset to true, so its EXPECT_FALSE passes only if this lambda runs and
    // that connection is refused.
    machine.RunThere([&] {
      there = InterfaceNames();
      reached = Connects(OtherMachine::HereAddress(), port);
      reachedLoopback = Connects("127.0.0.1", loopbackPort);
    });
    EXPECT_EQ(there, (std::set<std::string>{"lo", "veth-there"}));
    EXPECT_TRUE(reached);
    EXPECT_FALSE(reachedLoopback);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    // The connection made from the other side waits in the listener's backlog; accepting it yields
    // the peer address that shows where it came from.
    const int accepted = accept4(listener, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    close(accepted);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_EQ(text, OtherMachine::ThereAddress());
  }
  // The sockets made inside RunHere outlive the machine object and are closed here, after which
  // the interface list must match the one taken at the start.
  close(listener);
  close(loopbackListener);
  EXPECT_EQ(InterfaceNames(), ours);
}

}  // namespace
}  // namespace veltrox::testing
