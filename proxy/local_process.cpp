#include "local_process.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "proc_tables.h"

namespace veltrox::proxy {
namespace {

// A TCP socket as the kernel knows it: its inode and the user who made it.
struct SocketIdentity {
  unsigned long inode = 0;
  uid_t uid = 0;
};

// Asks the kernel for the one TCP socket whose local end is `local` and
// remote end `remote`: a hash look-up, whatever the number of connections.
// nullopt when the kernel cannot be asked; an inode of 0 when no such socket.
std::optional<SocketIdentity> AskKernelExactly(const tcp::endpoint& local, const tcp::endpoint& remote) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  timeval guard{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  // IPv6 with IPv4-mapped addresses finds IPv4 sockets as well.
  message.request.sdiag_family = AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(local.port());
  message.request.id.idiag_dport = htons(remote.port());
  auto asV6 = [](const asio::ip::address& address) {
    return address.is_v6() ? address.to_v6().to_bytes()
                           : asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  };
  auto src = asV6(local.address());
  auto dst = asV6(remote.address());
  std::memcpy(message.request.id.idiag_src, src.data(), src.size());
  std::memcpy(message.request.id.idiag_dst, dst.data(), dst.size());
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<SocketIdentity> found;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
    if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n))) {
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // A listener on the client's port would answer too; it has no remote end.
        found = SocketIdentity{};
        if (ntohs(diag->id.idiag_dport) == remote.port()) found = SocketIdentity{diag->idiag_inode, diag->idiag_uid};
      } else if (h->nlmsg_type == NLMSG_ERROR &&
                 static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT) {
        found = SocketIdentity{};
      }
    }
  }
  close(fd);
  return found;
}

// The client's end of the connection, asked of the kernel or, where it cannot
// be asked, read from its text tables; nullopt when there is none.
std::optional<SocketIdentity> FindSocket(const tcp::endpoint& clientEnd, const tcp::endpoint& serverEnd) {
  if (std::optional<SocketIdentity> socket = AskKernelExactly(clientEnd, serverEnd)) {
    if (socket->inode == 0) return std::nullopt;
    return socket;
  }
  // For a kernel without socket diagnostics: every connection of the machine is read.
  for (const TcpTableRow& row : ReadTcpTables()) {
    if (row.localPort == clientEnd.port() && row.remotePort == serverEnd.port() && row.inode != 0) {
      return SocketIdentity{row.inode, row.uid};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> LocalClientOwner(const tcp::endpoint& client, const tcp::endpoint& server) {
  const std::optional<SocketIdentity> socket = FindSocket(client, server);
  if (!socket) return std::nullopt;
  return socket->uid;
}

namespace {

std::string NameOf(long pid) { return ProcessName(static_cast<pid_t>(pid)) + ":" + std::to_string(pid); }

// Socket inodes seen while looking through processes' descriptors, with their
// owner. A client that opens many connections at once has the later ones
// open already while the first is looked up, so those need no search.
class SeenSockets {
 public:
  std::optional<long> OwnerOf(unsigned long inode) {
    std::lock_guard lock(mutex_);
    auto it = owners_.find(inode);
    if (it == owners_.end()) return std::nullopt;
    return it->second;
  }
  void Note(unsigned long inode, long pid) {
    std::lock_guard lock(mutex_);
    if (owners_.size() >= kKept) owners_.clear();  // inodes of closed sockets go now and then
    owners_[inode] = pid;
  }

 private:
  static constexpr std::size_t kKept = 4096;  // a burst of new connections, not a history
  std::mutex mutex_;
  std::unordered_map<unsigned long, long> owners_;
};

// Processes that owned recent connections, most recent first.
class RecentOwners {
 public:
  std::deque<long> Snapshot() {
    std::lock_guard lock(mutex_);
    return pids_;
  }
  void Remember(long pid) {
    std::lock_guard lock(mutex_);
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
    pids_.push_front(pid);
    if (pids_.size() > kKept) pids_.pop_back();
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mutex_;
  std::deque<long> pids_;
};

// Never destroyed: hook threads may outlive exit.
SeenSockets& Seen() {
  static auto* seen = new SeenSockets;
  return *seen;
}
RecentOwners& Recent() {
  static auto* recent = new RecentOwners;
  return *recent;
}

// At most this many descriptors are read for one connection, so that the
// cost of a new one stays bounded whatever the machine holds; and at most
// kPerProcess of one process, so that one program with thousands of
// descriptors (a server holding idle connections) leaves the search room to
// reach the client after it. A client's own thousands of connections are
// read whole, and every socket met is noted for the lookups that follow.
constexpr int kLookBudget = 8192;
constexpr int kPerProcess = 4096;

// Descriptors read by every search so far.
std::atomic<std::uint64_t> examined{0};

// True when process `pid` holds socket `inode`. Descriptors are read from the
// highest number down, where a client's newest connection usually is; every
// socket met on the way is noted.
bool Holds(long pid, unsigned long inode, int& budget) {
  int own = kPerProcess;
  for (int number : DescriptorNumbers(static_cast<pid_t>(pid))) {
    if (budget-- <= 0 || own-- <= 0) return false;
    examined.fetch_add(1, std::memory_order_relaxed);
    const std::optional<unsigned long> seen = SocketInodeOf(static_cast<pid_t>(pid), number);
    if (!seen) continue;
    Seen().Note(*seen, pid);
    if (*seen == inode) return true;
  }
  return false;
}

}  // namespace

std::string DescribeLocalProcess(const tcp::endpoint& client, const tcp::endpoint& server) {
  std::optional<SocketIdentity> socket = FindSocket(client, server);
  if (!socket) return {};
  // Another user's descriptors cannot be read unless this process is root.
  if (socket->uid != geteuid() && geteuid() != 0) return {};

  if (std::optional<long> pid = Seen().OwnerOf(socket->inode)) {
    // Noted in an earlier search; the inode is alive, so its owner still holds it.
    Recent().Remember(*pid);
    return NameOf(*pid);
  }
  int budget = kLookBudget;
  // The proxy's own descriptors are the far ends of every client connection,
  // from this machine or another: thousands of them, none of them a client.
  static const long self = getpid();
  std::deque<long> recent = Recent().Snapshot();
  for (long pid : recent) {
    if (pid == self) continue;
    if (Holds(pid, socket->inode, budget)) {
      Recent().Remember(pid);
      return NameOf(pid);
    }
  }
  // The newest processes first: a program that has just connected has most
  // often just started too.
  std::vector<long> pids;
  for (const pid_t pid : ProcessIds()) pids.push_back(pid);
  std::sort(pids.begin(), pids.end(), std::greater<>());
  for (long pid : pids) {
    if (budget <= 0) break;
    if (pid == self || std::find(recent.begin(), recent.end(), pid) != recent.end()) continue;  // ours, or looked at already
    if (ProcessOwner(static_cast<pid_t>(pid)) != socket->uid) continue;     // the socket's maker runs it
    if (Holds(pid, socket->inode, budget)) {
      Recent().Remember(pid);
      return NameOf(pid);
    }
  }
  return {};
}

std::uint64_t DescriptorsExamined() { return examined.load(std::memory_order_relaxed); }

}  // namespace veltrox::proxy
