#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace veltrox::testing {

// A network of a started program's own, so that it can be given servers for
// names it looks up itself (the network clock's public site, say) without
// anything leaving the machine. The program's process enters new network and
// mount namespaces: only loopback, up, and each of `files` (path, content),
// such as /etc/hosts, replaced by the test's content. With a `port`, it makes a
// listening socket on 127.0.0.1:`port` there and hands it to the test, which
// serves it from outside (TestServer's `listener`). With a silent name server,
// it also binds 127.0.0.1:53 for UDP there, and the test holds that socket
// and never answers: a name server that takes every question and answers none
// (point /etc/resolv.conf at 127.0.0.1 through `files`). Root enters the
// namespaces as it is, another user through a user namespace of its own.
class PrivateNetwork {
 public:
  using Files = std::vector<std::pair<std::string, std::string>>;
  enum class NameServer { None, Silent };
  explicit PrivateNetwork(const Files& files, std::uint16_t port = 0, NameServer nameServer = NameServer::None);
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // In the new process, before it starts the program (ToolFolder::Start's
  // `inChild`).
  bool EnterInChild() const;
  // In the test, once the process has started: the listening socket, or -1
  // when the process could not make one (giving up after `timeoutMs`). With a
  // silent name server, call TakeNameServer first.
  int TakeListener(int timeoutMs = 60000);
  // The silent name server's socket, which this object keeps until it goes;
  // false when the process could not make one. The socket is bound from
  // before the program starts, also while it is being handed over.
  bool TakeNameServer(int timeoutMs = 60000);

  // `count` TCP sockets, neither bound nor connected, made inside the network
  // namespace of the running process `pid` (for a test to serve a port there,
  // or to connect to one); empty when they could not be made. They stay in
  // that namespace whoever uses them.
  static std::vector<int> SocketsIn(pid_t pid, std::size_t count);

 private:
  TempDir folder_{"netfile"};
  std::vector<std::pair<std::string, std::string>> replacements_;  // (file made here, path it covers)
  std::uint16_t port_;
  NameServer nameServer_;
  int nameServerSocket_ = -1;
  int ends_[2] = {-1, -1};  // [0] the test's, [1] the child's
};

}  // namespace veltrox::testing
