#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace veltrox::testing {

// A DNS server of the test's own: answers A queries over UDP from a table the
// test may change at any time (a name that answers one address, then another,
// is a rebinding), every answer with a TTL of 0; NXDOMAIN for a name it does
// not hold; an empty answer for any other query type of a name it holds. It
// binds in the network namespace of the thread that makes it, on `address`
// port 53, so that an /etc/resolv.conf there can name it.
class NameServer {
 public:
  explicit NameServer(const char* address = "127.0.0.1");
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // False when the socket could not be made.
  bool Ready() const { return fd_ >= 0; }
  // From now on `name` (any letter case) resolves to the IPv4 `address`.
  void Set(const std::string& name, const std::string& address);
  // Queries answered so far for `name`.
  int QueriesFor(const std::string& name) const;

 private:
  void Serve();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> names_;
  std::map<std::string, int> queries_;
  std::thread thread_;
};

}  // namespace veltrox::testing
