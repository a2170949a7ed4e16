#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace veltrox::testing {

// An HTTP server on a Unix socket in a folder of its own, as a host serves
// its own pages: one request per connection. It reads each request (head and
// a body of Content-Length), records it as the bytes that came, and hands it
// to the test's `answer`, which writes what it likes to the connection (all
// at once, in pieces, or nothing) and returns; the connection is then closed.
class UnixPageServer {
 public:
  using Answer = std::function<void(const std::string& request, int fd)>;

  // Answers every request with 200 and the body "page".
  UnixPageServer();
  explicit UnixPageServer(Answer answer);
  ~UnixPageServer();
  UnixPageServer(const UnixPageServer&) = delete;
  UnixPageServer& operator=(const UnixPageServer&) = delete;

  const std::string& Path() const { return path_; }
  // The requests received so far, each as it came (head and body).
  std::vector<std::string> Requests() const;

  // Writes all of `bytes` to `fd`; false when the peer has gone.
  static bool Write(int fd, const std::string& bytes);

 private:
  void Serve(int fd);

  TempDir folder_{"pages"};
  std::string path_;
  int listener_ = -1;
  Answer answer_;
  std::thread accepter_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace veltrox::testing
