/*
 * Puts a started program in network and mount namespaces of its own and passes sockets made there
 * back to the test over a Unix socket pair. The constructor writes each replacement file into a
 * temporary folder and opens the pair. EnterInChild runs in the forked child: it bind-mounts the
 * files, brings loopback up, and sends the name-server socket and then the listener over ends_[1].
 * The test receives them from ends_[0] in that same order. SocketsIn passes sockets back the same
 * way from a helper that joins another process's namespaces.
 */
#include "private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace veltrox::testing {

PrivateNetwork::PrivateNetwork(const Files& files, std::uint16_t port, NameServer nameServer)
    : port_(port), nameServer_(nameServer) {
  for (const auto& [path, content] : files) {
    const std::string file = folder_ / std::to_string(replacements_.size());
    // A file that cannot be written is skipped, so its path keeps its usual content in the child;
    // the rest are named by their index in replacements_.
    if (!(std::ofstream(file) << content)) continue;
    replacements_.emplace_back(file, path);
  }
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_);
}

PrivateNetwork::~PrivateNetwork() {
  for (int fd : ends_) {
    if (fd >= 0) close(fd);
  }
  if (nameServerSocket_ >= 0) close(nameServerSocket_);
}

namespace {

bool WriteTo(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Root as it is; anyone else becomes root of a user namespace of their own,
// which may set up network and mounts for itself.
bool EnterNamespaces() {
  // Root needs no user namespace; the mount namespace is made along with the network one so that
  // the bind mounts stay in the child.
  if (geteuid() == 0) return unshare(CLONE_NEWNET | CLONE_NEWNS) == 0;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // Inside, root maps only to the caller's own ids: for example, uid 1000 writes "0 1000 1".
  // setgroups must be set to "deny" before an unprivileged process may write gid_map.
  return unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) == 0 &&
         WriteTo("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         WriteTo("/proc/self/setgroups", "deny") && WriteTo("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

// One byte with room for one descriptor beside it: what goes over the socket
// pair, both ways.
struct DescriptorMessage {
  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = room;
    message.msg_controllen = sizeof room;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 'L';
  iovec data{&byte, 1};
  // The space and alignment fit exactly one SCM_RIGHTS header holding one int. The one data byte
  // is there because a descriptor must travel with at least one byte of real data.
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
};

bool SendDescriptor(int over, int fd) {
  DescriptorMessage out;
  cmsghdr* header = CMSG_FIRSTHDR(&out.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  return sendmsg(over, &out.message, 0) == 1;
}

// The next descriptor sent over `from`, or -1 when none comes in time.
int ReceiveDescriptor(int from, int timeoutMs) {
  pollfd ready{from, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) != 1) return -1;
  DescriptorMessage in;
  // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec, so it does not pass into
  // programs the test starts later.
  if (recvmsg(from, &in.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&in.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

bool EnterNamespaceOf(pid_t pid, const char* kind, int type) {
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = fd >= 0 && setns(fd, type) == 0;
  if (fd >= 0) close(fd);
  return entered;
}

}  // namespace

bool PrivateNetwork::EnterInChild() const {
  if (ends_[1] < 0) return false;
  if (!EnterNamespaces()) return false;
  // Making every mount private first keeps the bind mounts below from propagating back to the
  // parent's mounts.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const auto& [file, path] : replacements_) {
    // Each target path must already exist for a bind mount, and one failure fails the whole entry.
    if (mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  // A new network namespace starts with its loopback down.
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (control < 0 || ioctl(control, SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(control, SIOCSIFFLAGS, &request) != 0) return false;
  close(control);
  // This is sent before the listener, so the test must take it first. Being bound before the
  // program starts, the socket leaves queries unanswered rather than refused.
  if (nameServer_ == NameServer::Silent) {
    const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(53);
    if (silent < 0 || bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    const bool sent = SendDescriptor(ends_[1], silent);
    close(silent);
    if (!sent) return false;
  }
  // Here port 0 means no listener is wanted, unlike ListenOn where 0 lets the kernel choose.
  if (port_ == 0) return true;

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    return false;
  }
  // Hand the socket over; it keeps belonging to this namespace.
  const bool sent = SendDescriptor(ends_[1], listener);
  close(listener);
  return sent;
}

int PrivateNetwork::TakeListener(int timeoutMs) {
  // Once the test's copy of the child's end is closed, a child that exits without sending makes
  // the receive fail at once rather than wait out the timeout.
  if (ends_[1] >= 0) {
    close(ends_[1]);  // the child holds its own copy
    ends_[1] = -1;
  }
  return ReceiveDescriptor(ends_[0], timeoutMs);
}

bool PrivateNetwork::TakeNameServer(int timeoutMs) {
  if (ends_[1] >= 0) {
    close(ends_[1]);
    ends_[1] = -1;
  }
  // Repeated calls keep the first socket rather than receiving again.
  if (nameServerSocket_ < 0) nameServerSocket_ = ReceiveDescriptor(ends_[0], timeoutMs);
  return nameServerSocket_ >= 0;
}

std::vector<int> PrivateNetwork::SocketsIn(pid_t pid, std::size_t count) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    // Another user reaches the process's network through the user namespace it entered.
    if (geteuid() != 0 && !EnterNamespaceOf(pid, "user", CLONE_NEWUSER)) _exit(2);
    // The user namespace is joined first, because a non-root caller gets its rights over that
    // network namespace only from inside it.
    if (!EnterNamespaceOf(pid, "net", CLONE_NEWNET)) _exit(3);
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || !SendDescriptor(ends[1], fd)) _exit(4);
      close(fd);
    }
    _exit(0);
  }
  // Closing the parent's copy of the helper's end makes a helper that dies early end the loop
  // below at once.
  close(ends[1]);
  std::vector<int> sockets;
  while (child > 0 && sockets.size() < count) {
    const int fd = ReceiveDescriptor(ends[0], 60000);
    if (fd < 0) break;
    sockets.push_back(fd);
  }
  close(ends[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  // All or nothing: a partial set is closed and an empty vector returned. Count 0 returns an empty
  // vector without waiting for any socket.
  if (sockets.size() == count) return sockets;
  for (int fd : sockets) close(fd);
  return {};
}

}  // namespace veltrox::testing
