#pragma once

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
// serves it from outside (TestServer's `listener`). Root enters the namespaces
// as it is, another user through a user namespace of its own.
class PrivateNetwork {
 public:
  using Files = std::vector<std::pair<std::string, std::string>>;
  explicit PrivateNetwork(const Files& files, std::uint16_t port = 0);
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // In the new process, before it starts the program (ToolFolder::Start's
  // `inChild`).
  bool EnterInChild() const;
  // In the test, once the process has started: the listening socket, or -1
  // when the process could not make one (giving up after `timeoutMs`).
  int TakeListener(int timeoutMs = 60000);

 private:
  TempDir folder_{"netfile"};
  std::vector<std::pair<std::string, std::string>> replacements_;  // (file made here, path it covers)
  std::uint16_t port_;
  int ends_[2] = {-1, -1};  // [0] the test's, [1] the child's
};

}  // namespace veltrox::testing
