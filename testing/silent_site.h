#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ports.h"

namespace veltrox::testing {

// A site that takes connections and never answers: the kernel completes every
// handshake into a loopback listening socket's queue, and nobody reads. What
// waits in the queue counts the connections made to it.
class SilentSite {
 public:
  SilentSite() : fd_(ListenOnLoopback()), port_(LocalPort(fd_)) {}
  ~SilentSite() {
    for (int fd : taken_) close(fd);
    close(fd_);
  }
  SilentSite(const SilentSite&) = delete;
  SilentSite& operator=(const SilentSite&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Connections made to it so far. They are taken out of the queue, and kept
  // open and unanswered.
  std::size_t Connections() {
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    for (int accepted; (accepted = accept(fd_, nullptr, nullptr)) >= 0;) taken_.push_back(accepted);
    return taken_.size();
  }

 private:
  int fd_;
  std::uint16_t port_;
  std::vector<int> taken_;
};

}  // namespace veltrox::testing
