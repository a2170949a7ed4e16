// The load client of bench/reliability: many kept-alive connections held at
// once through the proxy, or a steady mixed load for minutes. Prints its
// figures as name=value lines for run.sh.
//   load_client hold <proxy port> <origin host:port> <proxy pid> <connections> [connect window]
//   load_client soak <proxy port> <origin host:port> <proxy pid> <minutes> <requests/s> [workers]
//   load_client idle <proxy port> <origin host:port> <proxy pid> <connections> <seconds>
//   load_client latency <proxy port> <origin host:port> <proxy pid> <requests> <burst>
//   load_client noread <proxy port> <origin host:port> <proxy pid> <clients> <path> <body bytes> <seconds>
//   load_client slow <proxy port> - <proxy pid> <seconds> [seconds between beats]

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "http_client.h"
#include "proc_tables.h"

namespace veltrox::bench {

using asio::redirect_error;
using asio::use_awaitable;

http::request<http::string_body> MakeRequest(const Target& target, const std::string& path, std::string body) {
  http::request<http::string_body> request(body.empty() ? http::verb::get : http::verb::post,
                                           "http://" + target.origin + path, 11);
  request.set(http::field::host, target.origin);
  request.set(http::field::user_agent, "veltrox-load");
  if (!body.empty()) {
    request.set(http::field::content_type, "application/octet-stream");
    request.body() = std::move(body);
  }
  // Sets the length headers to match the body.
  request.prepare_payload();
  return request;
}

asio::awaitable<std::string> ConnectToProxy(beast::tcp_stream& stream, const Target& target,
                                            std::chrono::seconds timeout) {
  error_code ec;
  // The deadline covers only the connect. expires_never() then clears it so that it cannot cut off
  // a later read or write on the same stream.
  stream.expires_after(timeout);
  co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target.proxyPort),
                                redirect_error(use_awaitable, ec));
  stream.expires_never();
  if (ec) co_return "connect: " + ec.message();
  // Turns off delayed sending so each small request leaves at once. An error here is not checked.
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return std::string();
}

// On failure the reply keeps status 0 and gives the cause, prefixed "write: " or "read: ", in
// `failure`.
asio::awaitable<Reply> Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                http::request<http::string_body>& request, std::chrono::seconds timeout) {
  Reply reply;
  error_code ec;
  stream.expires_after(timeout);
  co_await http::async_write(stream, request, redirect_error(use_awaitable, ec));
  if (ec) {
    stream.expires_never();
    reply.failure = "write: " + ec.message();
    co_return reply;
  }
  http::response_parser<http::string_body> parser;
  // 1 << 24 bytes is 16 MiB. A longer body makes the read fail.
  parser.body_limit(std::uint64_t{1} << 24);
  stream.expires_after(timeout);
  // `buffer` belongs to the connection, so bytes read past this answer stay there for the next
  // exchange.
  co_await http::async_read(stream, buffer, parser, redirect_error(use_awaitable, ec));
  stream.expires_never();
  if (ec) {
    reply.failure = "read: " + ec.message();
    co_return reply;
  }
  reply.status = parser.get().result_int();
  reply.bodyBytes = parser.get().body().size();
  reply.keepAlive = parser.get().keep_alive();
  co_return reply;
}

// The checks run in a fixed order and the first that fails is reported. For example, a 200 with 12
// bytes when 13 are expected gives "body of 12 bytes, not 13".
std::string Verdict(const Reply& reply, long long expectedBody) {
  if (!reply.failure.empty()) return reply.failure;
  if (reply.status != 200) return "status " + std::to_string(reply.status);
  if (expectedBody >= 0 && reply.bodyBytes != static_cast<std::size_t>(expectedBody)) {
    return "body of " + std::to_string(reply.bodyBytes) + " bytes, not " + std::to_string(expectedBody);
  }
  if (!reply.keepAlive) return "connection not kept alive";
  return {};
}

// The map keeps causes sorted, giving text such as "read: ... x 2; status 502 x 1".
std::string Failures::Text() const {
  if (total_ == 0) return "none";
  std::string out;
  for (const auto& [cause, count] : byCause_) {
    if (!out.empty()) out += "; ";
    out += cause + " x " + std::to_string(count);
  }
  return out;
}

long long ProcessStatus(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The name must be followed directly by ':', so "Threads" does not match a longer field that
    // merely starts with it.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      // For "VmRSS:   12345 kB" the stream skips the blanks, reads 12345 and stops at the unit.
      std::istringstream value(line.substr(field.size() + 1));
      long long n = -1;
      value >> n;
      return n;
    }
  }
  // An unreadable status file or a missing field both end here.
  return -1;
}

std::size_t ConnectionsTo(std::uint16_t port) {
  std::size_t n = 0;
  for (const TcpTableRow& row : ReadTcpTables()) {
    if (row.state == kTcpEstablished && row.localPort == port) ++n;
  }
  return n;
}

}  // namespace veltrox::bench

int main(int argc, char** argv) {
  using namespace veltrox::bench;
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s hold <proxy port> <origin host:port> <proxy pid> <connections> [connect window]\n"
                 "       %s soak <proxy port> <origin host:port> <proxy pid> <minutes> <requests/s> [workers]\n"
                 "       %s idle <proxy port> <origin host:port> <proxy pid> <connections> <seconds>\n"
                 "       %s latency <proxy port> <origin host:port> <proxy pid> <requests> <burst>\n"
                 "       %s noread <proxy port> <origin host:port> <proxy pid> <clients> <path> <body bytes> <seconds>\n"
                 "       %s slow <proxy port> - <proxy pid> <seconds> [seconds between beats]\n",
                 argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
    return 2;
  }
  // Every held connection is a descriptor here as well.
  rlimit limit{};
  // Raises the soft limit on open descriptors to the hard limit. If setrlimit fails, the run goes
  // on with the lower limit.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  Target target;
  // A non-numeric port becomes 0.
  target.proxyPort = static_cast<std::uint16_t>(std::atoi(argv[2]));
  target.origin = argv[3];
  target.proxyPid = std::atoi(argv[4]);
  std::string mode = argv[1];
  if (mode == "hold") return RunHold(target, argc - 5, argv + 5);
  if (mode == "idle") return RunIdle(target, argc - 5, argv + 5);
  if (mode == "soak") return RunSoak(target, argc - 5, argv + 5);
  if (mode == "latency") return RunLatency(target, argc - 5, argv + 5);
  if (mode == "noread") return RunNoRead(target, argc - 5, argv + 5);
  if (mode == "slow") return RunSlow(target, argc - 5, argv + 5);
  // An unknown mode exits with 2, the same status as a short command line.
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
