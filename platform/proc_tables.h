#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The kernel's process and socket tables as /proc shows them, read in one
// place. Every reader takes the folder to read: /proc, or a folder of a test's
// own laid out the same way (net/tcp, <pid>/fd/<n> links, <pid>/comm).

namespace veltrox {

// One row of net/tcp or net/tcp6.
struct TcpTableRow {
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  unsigned state = 0;  // the kernel's TCP state (kTcpEstablished, kTcpListen, ...)
  uid_t uid = 0;       // the user who made the socket
  unsigned long inode = 0;
};
inline constexpr unsigned kTcpEstablished = 0x01;
inline constexpr unsigned kTcpListen = 0x0A;

// Every well-formed row of net/tcp, then of net/tcp6 (IPv4 first, as the
// kernel numbers its families). A table that cannot be read adds none.
std::vector<TcpTableRow> ReadTcpTables(const std::string& proc = "/proc");

// The ids of the processes under `proc`, in no particular order.
std::vector<pid_t> ProcessIds(const std::string& proc = "/proc");

// The numbers of the descriptors process `pid` holds, highest first; none
// when they cannot be read (the process is gone, or is another user's and
// this process is not root).
std::vector<int> DescriptorNumbers(pid_t pid, const std::string& proc = "/proc");

// The inode of the socket that descriptor `fd` of process `pid` is; nothing
// when it is no socket or is gone.
std::optional<unsigned long> SocketInodeOf(pid_t pid, int fd, const std::string& proc = "/proc");

// The name the process runs under (its comm); "" when it is gone.
std::string ProcessName(pid_t pid, const std::string& proc = "/proc");

// The arguments the process was started with, its program first; empty when
// it is gone.
std::vector<std::string> ProcessArguments(pid_t pid, const std::string& proc = "/proc");

// The user the process runs as (the owner of its folder); nothing when it is gone.
std::optional<uid_t> ProcessOwner(pid_t pid, const std::string& proc = "/proc");

// The start time of a process in clock ticks since boot, which together with
// its id names it uniquely; "" when it is not running. A zombie (killed, not
// yet reaped by its parent) runs no more.
std::string ProcessStartTime(pid_t pid, const std::string& proc = "/proc");

}  // namespace veltrox
