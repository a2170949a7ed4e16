/*
 * Serves HTTP on a Unix socket for tests, with one thread per connection. The constructor binds
 * and listens, then starts an accepting thread that records each accepted descriptor in open_ and
 * starts a worker. Each worker reads one request, records it and passes it to the answer callback.
 * The destructor shuts the listener down to end the accept loop, then shuts down every still-open
 * connection, then joins all threads. One mutex guards the request list and the open set.
 */
#include "unix_page_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace veltrox::testing {
namespace {

// The Content-Length of a head, 0 when it has none.
std::size_t DeclaredLength(const std::string& head) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the "\r\ncontent-length:" marker, so the number is parsed from just after
  // the colon. strtoull skips the leading spaces.
  return std::strtoull(head.c_str() + at + 17, nullptr, 10);
}

}  // namespace

UnixPageServer::UnixPageServer()
    : UnixPageServer([](const std::string&, int fd) {
        // The reply declares its body length and Connection: close, so the client knows when the
        // 4-byte body ends.
        Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nConnection: close\r\n\r\npage");
      }) {}

UnixPageServer::UnixPageServer(Answer answer) : path_(folder_ / "pages.sock"), answer_(std::move(answer)) {
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path plus its terminating NUL must fit in sun_path, or the address would be cut short.
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0) {
    throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
  }
  accepter_ = std::thread([this] {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Accepting fails once the destructor shuts down the listener, which ends this thread.
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

UnixPageServer::~UnixPageServer() {
  shutdown(listener_, SHUT_RDWR);
  // The accepting thread is joined before the listener is closed, so it can never accept on a
  // closed or reused descriptor.
  accepter_.join();
  close(listener_);
  {
    // A worker still writing a stream learns that it is over.
    std::lock_guard lock(mutex_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  // Workers are joined only after their sockets are shut down, so a worker blocked in recv or send
  // returns and the joins finish.
  for (std::thread& worker : workers_) worker.join();
}

std::vector<std::string> UnixPageServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool UnixPageServer::Write(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void UnixPageServer::Serve(int fd) {
  std::string request;
  char buffer[16384];
  std::size_t end = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    if (end == std::string::npos && (end = request.find("\r\n\r\n")) != std::string::npos) {
      // The head is cut to end with its last header's CRLF, which DeclaredLength needs in order to
      // find the header. For example, a blank line at 100 with Content-Length 5 gives want = 100 +
      // 4 + 5 = 109.
      want = end + 4 + DeclaredLength(request.substr(0, end + 2));
    }
    if (end != std::string::npos && request.size() >= want) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // If the peer closes early, whatever arrived is still recorded below.
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // A request without a complete head is recorded but not answered.
  if (end != std::string::npos) answer_(request, fd);
  // The descriptor leaves open_ and is closed under the lock, so the destructor never shuts down a
  // descriptor number that has been closed and reused.
  std::lock_guard lock(mutex_);
  open_.erase(fd);
  close(fd);
}

}  // namespace veltrox::testing
