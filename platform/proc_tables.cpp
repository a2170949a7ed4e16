/*
 * Reads process and TCP socket facts from a folder laid out like /proc, with the caller naming the
 * folder. Rows of net/tcp and net/tcp6 become ports, state, uid and inode. Process ids and
 * descriptor numbers come from directory listings kept to decimal names. A descriptor's link text
 * gives a socket inode that can be set against a row's inode. Every reader returns empty or
 * nothing when its file or folder cannot be read, so a process that ends between calls only yields
 * empty results.
 */
#include "proc_tables.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "files.h"
#include "text_scan.h"

namespace veltrox {
namespace {

// A whole decimal number of at most `most`, as /proc names its entries; nothing otherwise.
std::optional<long> Number(const char* text, long most) {
  // A leading sign, blank or empty name is refused here, though strtol would accept the first two.
  if (*text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Trailing text such as "12a" is refused. An overflowing value comes back as LONG_MAX, so it
  // fails the `most` bound.
  if (*end != '\0' || value > most) return std::nullopt;
  return value;
}

// The port of an address as the tables write it ("0100007F:1E6C"), in hex.
std::optional<std::uint16_t> PortOf(const std::string& address) {
  // The last colon separates the port, e.g. "0100007F:1E6C" gives 0x1E6C, which is 7788.
  const std::size_t colon = address.rfind(':');
  // An empty port is refused, since strtoul would read "" as 0.
  if (colon == std::string::npos || colon + 1 == address.size()) return std::nullopt;
  char* end = nullptr;
  const unsigned long port = std::strtoul(address.c_str() + colon + 1, &end, 16);
  if (*end != '\0' || port > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Rows of one table: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
void ReadTcpTable(const std::string& path, std::vector<TcpTableRow>& rows) {
  // An unreadable table becomes empty text and adds no rows.
  std::istringstream in(ReadWholeFile(path).value_or(std::string()));
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    // A row with fewer than ten fields, or a non-numeric uid or inode, is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const std::optional<std::uint16_t> localPort = PortOf(local);
    const std::optional<std::uint16_t> remotePort = PortOf(remote);
    if (!localPort || !remotePort) continue;
    TcpTableRow row;
    row.localPort = *localPort;
    row.remotePort = *remotePort;
    // The state is hex, e.g. "0A" is 10, which is kTcpListen.
    row.state = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
    row.uid = static_cast<uid_t>(uid);
    row.inode = inode;
    rows.push_back(row);
  }
}

std::string ProcessFolder(pid_t pid, const std::string& proc) { return proc + "/" + std::to_string(pid); }

}  // namespace

std::vector<TcpTableRow> ReadTcpTables(const std::string& proc) {
  std::vector<TcpTableRow> rows;
  // Both tables append to the same vector, IPv4 rows first.
  ReadTcpTable(proc + "/net/tcp", rows);
  ReadTcpTable(proc + "/net/tcp6", rows);
  return rows;
}

std::vector<pid_t> ProcessIds(const std::string& proc) {
  std::vector<pid_t> pids;
  DIR* folder = opendir(proc.c_str());
  if (folder == nullptr) return pids;
  while (const dirent* entry = readdir(folder)) {
    // Non-numeric entries such as "self" or "net" are dropped, and "0" is excluded by the check
    // below.
    const std::optional<long> pid = Number(entry->d_name, 0x7FFFFFFF);
    if (pid && *pid > 0) pids.push_back(static_cast<pid_t>(*pid));
  }
  closedir(folder);
  return pids;
}

std::vector<int> DescriptorNumbers(pid_t pid, const std::string& proc) {
  std::vector<int> numbers;
  DIR* folder = opendir((ProcessFolder(pid, proc) + "/fd").c_str());
  if (folder == nullptr) return numbers;
  while (const dirent* entry = readdir(folder)) {
    if (const std::optional<long> number = Number(entry->d_name, 0x7FFFFFFF)) numbers.push_back(static_cast<int>(*number));
  }
  closedir(folder);
  // Highest descriptor first.
  std::sort(numbers.begin(), numbers.end(), std::greater<>());
  return numbers;
}

std::optional<unsigned long> SocketInodeOf(pid_t pid, int fd, const std::string& proc) {
  char target[64];
  const std::string link = ProcessFolder(pid, proc) + "/fd/" + std::to_string(fd);
  // readlink adds no terminating NUL, so only the returned length `n` is read.
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  const std::string_view text(target, static_cast<std::size_t>(n));
  constexpr std::string_view kBefore = "socket:[";
  if (!text.starts_with(kBefore) || !text.ends_with(']')) return std::nullopt;
  // "socket:[12345]" leaves the digits "12345".
  const std::string digits(text.substr(kBefore.size(), text.size() - kBefore.size() - 1));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::strtoul(digits.c_str(), nullptr, 10);
}

std::string ProcessName(pid_t pid, const std::string& proc) {
  const std::string text = ReadWholeFile(ProcessFolder(pid, proc) + "/comm").value_or(std::string());
  // comm ends in a newline. When none is found, npos keeps the whole text.
  return text.substr(0, text.find('\n'));
}

std::vector<std::string> ProcessArguments(pid_t pid, const std::string& proc) {
  const std::string text = ReadWholeFile(ProcessFolder(pid, proc) + "/cmdline").value_or(std::string());
  std::vector<std::string> arguments;
  for (std::size_t at = 0; at < text.size();) {
    // When the last argument has no closing NUL, find gives npos and min clamps it. "a\0bc" yields
    // "a" and "bc". A trailing NUL adds no empty argument, because `at` then equals the size.
    const std::size_t end = std::min(text.find('\0', at), text.size());
    arguments.emplace_back(text, at, end - at);
    at = end + 1;
  }
  return arguments;
}

std::optional<uid_t> ProcessOwner(pid_t pid, const std::string& proc) {
  struct stat info {};
  if (stat(ProcessFolder(pid, proc).c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}

std::string ProcessStartTime(pid_t pid, const std::string& proc) {
  std::optional<std::string> stat = ReadWholeFile(ProcessFolder(pid, proc) + "/stat");
  if (!stat) return {};
  // Field 22; the name in parentheses may hold blanks, so count after its ')'.
  std::size_t close = stat->rfind(')');
  // `close` + 2 skips ") ", where the state field begins.
  if (close == std::string::npos || close + 2 > stat->size()) return {};
  std::vector<std::string> fields = SplitText(stat->substr(close + 2), " ");
  // fields[0] is the third field, the state; "Z" is a zombie and "X" is dead.
  if (fields.empty() || fields[0] == "Z" || fields[0] == "X") return {};
  // fields[19] is field 22, since counting starts at field 3.
  return fields.size() > 19 ? fields[19] : std::string();
}

}  // namespace veltrox
