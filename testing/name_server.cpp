/*
 * Runs a small UDP DNS responder on a thread of its own. The constructor binds port 53 and starts
 * Serve, which polls the socket and a wake pipe, reads one question per datagram and answers from
 * names_. Set and QueriesFor share names_ and queries_ with that thread under mutex_. The
 * destructor writes one byte to the pipe so Serve's poll returns, joins the thread, then closes
 * the descriptors. Names are lowercased on every path, so letter case in a query or a Set never
 * matters.
 */
#include "name_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string_view>

namespace veltrox::testing {
namespace {

constexpr std::uint16_t kTypeA = 1;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The question's name as dotted text and the offset just past it; nothing
// for a name that does not end inside the message or uses compression.
bool ReadName(std::string_view message, std::size_t& at, std::string& name) {
  while (at < message.size()) {
    const auto length = static_cast<unsigned char>(message[at++]);
    if (length == 0) return true;
    if (length > 63 || at + length > message.size()) return false;
    if (!name.empty()) name += '.';
    name.append(message.substr(at, length));
    at += length;
  }
  return false;
}

void PutShort(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

}  // namespace

NameServer::NameServer(const char* address) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(53);
  inet_pton(AF_INET, address, &where.sin_addr);
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close(fd_);
    fd_ = -1;
  }
  // Without a bound socket or the wake pipe no thread starts, so the destructor has nothing to
  // join.
  if (fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { Serve(); });
}

NameServer::~NameServer() {
  if (thread_.joinable()) {
    const char bye = 0;
    [[maybe_unused]] ssize_t n = write(wake_[1], &bye, 1);
    thread_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void NameServer::Set(const std::string& name, const std::string& address) {
  std::lock_guard lock(mutex_);
  names_[Lower(name)] = address;
}

int NameServer::QueriesFor(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = queries_.find(Lower(name));
  return found == queries_.end() ? 0 : found->second;
}

void NameServer::Serve() {
  char buffer[1500];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A byte on the wake pipe, or a poll error, ends the loop.
    if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Anything shorter than the 12-byte header is dropped without a reply.
    if (n < 12) continue;
    const std::string_view query(buffer, static_cast<std::size_t>(n));
    std::size_t at = 12;
    std::string name;
    // The name must be followed by its 2-byte type and 2-byte class, or the datagram is dropped.
    if (!ReadName(query, at, name) || at + 4 > query.size()) continue;
    const std::uint16_t type = static_cast<std::uint16_t>((static_cast<unsigned char>(query[at]) << 8) |
                                                          static_cast<unsigned char>(query[at + 1]));
    const std::size_t questionEnd = at + 4;
    std::string address;
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      auto found = names_.find(Lower(name));
      known = found != names_.end();
      if (known) address = found->second;
      // Every parsed query counts, known or not and of any type.
      ++queries_[Lower(name)];
    }
    in_addr v4{};
    // Only an A query for a held name whose address parses as IPv4 gets an answer record. A held
    // name asked with another type gets a success reply with zero answers.
    const bool answers = known && type == kTypeA && inet_pton(AF_INET, address.c_str(), &v4) == 1;
    std::string reply(query.substr(0, 2));        // the query's id
    PutShort(reply, known ? 0x8180 : 0x8183);     // an answer, recursion available; NXDOMAIN when unknown
    PutShort(reply, 1);                           // the question, as asked
    PutShort(reply, answers ? 1 : 0);
    PutShort(reply, 0);
    PutShort(reply, 0);
    // Echoes the question section as received, from the name through the class.
    reply.append(query.substr(12, questionEnd - 12));
    if (answers) {
      // 0xc00c points back to offset 12, where the echoed question name starts.
      PutShort(reply, 0xc00c);  // the question's name
      PutShort(reply, kTypeA);
      PutShort(reply, 1);  // IN
      PutShort(reply, 0);  // TTL 0: nothing may keep it
      PutShort(reply, 0);
      // The data length is 4: the IPv4 address, already in network order from inet_pton.
      PutShort(reply, 4);
      reply.append(reinterpret_cast<const char*>(&v4.s_addr), 4);
    }
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  }
}

}  // namespace veltrox::testing
