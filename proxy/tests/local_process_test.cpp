// Naming the local program behind a client connection stays cheap however many
// connections the proxy itself holds (from this machine or another).

#include "local_process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ports.h"
#include "raw_client.h"

namespace veltrox::proxy {
namespace {

using veltrox::engine::testing::RawClient;
using veltrox::engine::testing::RawListener;

tcp::endpoint End(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (peer) {
    getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
  } else {
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  return tcp::endpoint(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)), ntohs(v4->sin_port));
}

TEST(LocalProcessTest, ThousandsOfConnectionsHeldByTheProxyCostALookUpNothing) {
  constexpr int kHeld = 3000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 2 * kHeld + 256) GTEST_SKIP() << "too few descriptors allowed";
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  // Both ends of many idle connections in this process, where the proxy's
  // own ends would be.
  RawListener listener;
  std::vector<RawClient> held;
  held.reserve(2 * kHeld);
  for (int i = 0; i < kHeld; ++i) {
    held.emplace_back(listener.Port());
    held.push_back(listener.Accept());
  }

  // One connection from another program, which stays until told to go; and
  // an older program of the same user that holds thousands of socket
  // descriptors (copies of ours, as a forking server's children do).
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  auto holdingProgram = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      close(hold[1]);
      char byte;
      (void)!read(hold[0], &byte, 1);  // until the test lets go
      _exit(0);
    }
    return pid;
  };
  const pid_t older = holdingProgram();
  const std::string port = std::to_string(listener.Port());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(hold[0], 0);
    close(hold[1]);
    execlp("python3", "python3", "-c",
           "import socket,sys; s=socket.create_connection(('127.0.0.1', int(sys.argv[1]))); sys.stdin.read()",
           port.c_str(), nullptr);
    _exit(127);
  }
  RawClient accepted = listener.Accept();
  ASSERT_TRUE(accepted.Connected());
  close(hold[0]);

  const std::uint64_t before = DescriptorsExamined();
  const std::string name = DescribeLocalProcess(End(accepted.Fd(), true), End(accepted.Fd(), false));
  const std::uint64_t read = DescriptorsExamined() - before;
  close(hold[1]);
  int status = 0;
  for (pid_t pid : {child, older}) waitpid(pid, &status, 0);

  EXPECT_EQ(name, "python3:" + std::to_string(child));
  EXPECT_LT(read, 1000u) << "descriptors read to find one client";
}

}  // namespace
}  // namespace veltrox::proxy
