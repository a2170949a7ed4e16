// An HTTPS load for a fixed time: N connections, each sending GET requests one
// after the other, either over one kept-alive TLS connection or with a new TCP
// connection, CONNECT and TLS handshake for every request. Through a proxy it
// sends CONNECT and then speaks TLS inside the tunnel, trusting only the given
// CA file (the proxy's root, or the origin's own certificate when direct). No
// TLS session is resumed: each new connection is a full handshake.
//
// Each connection is a thread doing blocking I/O: a 1 MiB body is sixty-four
// TLS records, and blocking reads cost one system call and one decryption per
// record, where composed asynchronous reads cost a dozen handlers each and
// made the client, not the server, the limit.
//
// Every answer must be a 200 with exactly the expected number of body bytes.
// Latency is from the request's write to its body's last byte on a kept-alive
// connection, and from the TCP connect to the body's last byte with a new
// connection; the first byte's time from the same start to the first byte of
// the body, which tells whether a proxy passes a large body on as it comes or
// holds it whole first. A request waiting longer than ten seconds is ended and
// counted as failed. Prints name=value lines: requests, rps, p50_ms, p99_ms,
// first_byte_p50_ms, first_byte_p99_ms, errors, error_causes, stalled
// (requests still waiting at the end that had waited over three seconds).
//   https_load <https url> <ca file> <connections> <seconds> <keep-alive|new> <body bytes> [proxy port]

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "percentile.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Stream = ssl::stream<tcp::socket>;

// A request waiting longer than this is ended and counted as failed.
constexpr std::chrono::seconds kTimeout{10};
// A request still waiting this long when the time is up counts as stalled.
constexpr std::chrono::seconds kStalled{3};

struct Load {
  std::string host;       // "127.0.0.1"
  std::string authority;  // "127.0.0.1:18182"
  std::string path;       // "/png"
  unsigned short originPort = 0;
  unsigned short proxyPort = 0;  // 0: straight to the origin
  bool keepAlive = true;
  std::uint64_t bodyBytes = 0;
  Clock::time_point end;
  ssl::context* context = nullptr;
};

// One connection's thread and what it did. The watchdog reads `begun` and
// `socket` to end a request that waits too long.
struct Worker {
  std::atomic<Clock::rep> begun{0};  // 0: no request waiting
  std::atomic<int> socket{-1};
  std::atomic<bool> timedOut{false};
  std::uint64_t done = 0;
  std::vector<float> latencyMs;
  std::vector<float> firstByteMs;
  std::map<std::string, std::uint64_t> failures;
  std::thread thread;
};

bool ParseUrl(const std::string& url, Load& load) {
  const std::string scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  const std::size_t slash = url.find('/', scheme.size());
  load.authority = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  load.path = slash == std::string::npos ? "/" : url.substr(slash);
  const std::size_t colon = load.authority.rfind(':');
  if (colon == std::string::npos) return false;
  load.host = load.authority.substr(0, colon);
  load.originPort = static_cast<unsigned short>(std::atoi(load.authority.c_str() + colon + 1));
  return load.originPort != 0 && !load.host.empty();
}

std::string Cause(const char* step, const error_code& ec) { return std::string(step) + ": " + ec.message(); }

// A TLS connection to the origin, through the proxy's tunnel when there is
// one; the cause of the failure, or "".
std::string Open(Stream& stream, Worker& worker, const Load& load) {
  error_code ec;
  tcp::socket& socket = stream.next_layer();
  socket.open(tcp::v4(), ec);
  if (ec) return Cause("socket", ec);
  worker.socket = socket.native_handle();
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), load.proxyPort ? load.proxyPort : load.originPort),
                 ec);
  if (ec) return Cause("connect", ec);
  socket.set_option(tcp::no_delay(true), ec);
  if (load.proxyPort) {
    http::request<http::empty_body> connect(http::verb::connect, load.authority, 11);
    connect.set(http::field::host, load.authority);
    http::write(socket, connect, ec);
    if (ec) return Cause("CONNECT write", ec);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    http::read(socket, buffer, parser, ec);
    if (ec) return Cause("CONNECT read", ec);
    if (parser.get().result() != http::status::ok) {
      return "CONNECT status " + std::to_string(parser.get().result_int());
    }
    if (buffer.size() != 0) return "CONNECT: bytes after the answer";
  }
  error_code notAddress;
  asio::ip::make_address(load.host, notAddress);
  // Like browsers, no SNI for an address.
  if (notAddress && !SSL_set_tlsext_host_name(stream.native_handle(), load.host.c_str())) return "SNI";
  stream.set_verify_callback(ssl::host_name_verification(load.host));
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return Cause("handshake", ec);
  return {};
}

// One GET and its answer, the body counted and dropped; the cause of the
// failure, or "". `keptAlive` tells whether the connection may serve another;
// `firstByte` is when the body's first byte was read.
std::string Exchange(Stream& stream, beast::flat_buffer& buffer, std::vector<char>& piece, const Load& load,
                     bool& keptAlive, Clock::time_point& firstByte) {
  error_code ec;
  http::request<http::empty_body> request(http::verb::get, load.path, 11);
  request.set(http::field::host, load.authority);
  request.set(http::field::user_agent, "veltrox-https-load");
  request.keep_alive(load.keepAlive);
  http::write(stream, request, ec);
  if (ec) return Cause("write", ec);
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read_header(stream, buffer, parser, ec);
  if (ec) return Cause("read head", ec);
  std::uint64_t bytes = 0;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    http::read(stream, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return Cause("read body", ec);
    const std::size_t read = piece.size() - parser.get().body().size;
    if (bytes == 0 && read != 0) firstByte = Clock::now();
    bytes += read;
  }
  keptAlive = parser.get().keep_alive();
  if (parser.get().result() != http::status::ok) return "status " + std::to_string(parser.get().result_int());
  if (bytes != load.bodyBytes) {
    return "body of " + std::to_string(bytes) + " bytes, not " + std::to_string(load.bodyBytes);
  }
  if (load.keepAlive && !keptAlive) return "connection not kept alive";
  return {};
}

void Run(Worker& worker, const Load& load) {
  asio::io_context io;
  std::unique_ptr<Stream> stream;
  // Beast reads as much as the buffer has room for: without room reserved a
  // read takes 512 bytes, and a TLS record of 16 KiB many reads.
  beast::flat_buffer buffer;
  buffer.reserve(256 * 1024);
  std::vector<char> piece(256 * 1024);
  while (Clock::now() < load.end) {
    const Clock::time_point begun = Clock::now();
    worker.begun = begun.time_since_epoch().count();
    std::string cause;
    if (!stream) {
      stream = std::make_unique<Stream>(io, *load.context);
      buffer.consume(buffer.size());
      cause = Open(*stream, worker, load);
    }
    const Clock::time_point sent = Clock::now();
    bool keptAlive = false;
    Clock::time_point firstByte;
    if (cause.empty()) cause = Exchange(*stream, buffer, piece, load, keptAlive, firstByte);
    const Clock::time_point finished = Clock::now();
    worker.begun = 0;
    if (finished >= load.end) break;  // past the time: neither counted nor failed
    if (worker.timedOut.exchange(false)) cause += " (ended after " + std::to_string(kTimeout.count()) + " s)";
    if (cause.empty()) {
      ++worker.done;
      const Clock::time_point from = load.keepAlive ? sent : begun;
      worker.latencyMs.push_back(std::chrono::duration<float, std::milli>(finished - from).count());
      // An empty body has no first byte: its head is where it begins.
      if (firstByte == Clock::time_point{}) firstByte = finished;
      worker.firstByteMs.push_back(std::chrono::duration<float, std::milli>(firstByte - from).count());
    } else {
      ++worker.failures[cause];
    }
    if (!cause.empty() || !load.keepAlive || !keptAlive) {
      worker.socket = -1;
      error_code ignored;
      stream->next_layer().close(ignored);
      stream.reset();
    }
  }
}

// Ends the request of every worker whose request began before `before`;
// how many there were.
int EndWaiting(std::vector<std::unique_ptr<Worker>>& workers, Clock::time_point before) {
  int ended = 0;
  for (auto& worker : workers) {
    const Clock::rep begun = worker->begun;
    if (begun == 0 || Clock::time_point(Clock::duration(begun)) >= before) continue;
    worker->timedOut = true;
    const int fd = worker->socket;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    ++ended;
  }
  return ended;
}

using veltrox::bench::Percentile;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s <https url> <ca file> <connections> <seconds> <keep-alive|new> <body bytes> [proxy port]\n",
                 argv[0]);
    return 2;
  }
  Load load;
  if (!ParseUrl(argv[1], load)) {
    std::fprintf(stderr, "not an https://host:port/path URL: %s\n", argv[1]);
    return 2;
  }
  const int connections = std::atoi(argv[3]);
  const double seconds = std::strtod(argv[4], nullptr);
  load.keepAlive = std::string(argv[5]) != "new";
  load.bodyBytes = std::strtoull(argv[6], nullptr, 10);
  load.proxyPort = static_cast<unsigned short>(argc > 7 ? std::atoi(argv[7]) : 0);
  if (connections <= 0 || seconds <= 0) return 2;

  ssl::context context(ssl::context::tls_client);
  error_code ec;
  context.load_verify_file(argv[2], ec);
  if (ec) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[2], ec.message().c_str());
    return 2;
  }
  context.set_verify_mode(ssl::verify_peer);
  load.context = &context;

  const Clock::time_point start = Clock::now();
  load.end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int c = 0; c < connections; ++c) {
    workers.push_back(std::make_unique<Worker>());
    Worker& worker = *workers.back();
    worker.thread = std::thread([&worker, &load] { Run(worker, load); });
  }
  while (Clock::now() < load.end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EndWaiting(workers, Clock::now() - kTimeout);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const int stalled = EndWaiting(workers, load.end - kStalled);
  EndWaiting(workers, Clock::time_point::max());  // what is left lets its thread go
  for (auto& worker : workers) worker->thread.join();

  std::uint64_t done = 0, failed = 0;
  std::vector<float> latencyMs, firstByteMs;
  std::map<std::string, std::uint64_t> failures;
  for (auto& worker : workers) {
    done += worker->done;
    latencyMs.insert(latencyMs.end(), worker->latencyMs.begin(), worker->latencyMs.end());
    firstByteMs.insert(firstByteMs.end(), worker->firstByteMs.begin(), worker->firstByteMs.end());
    for (const auto& [cause, count] : worker->failures) {
      failures[cause] += count;
      failed += count;
    }
  }
  std::string causes;
  for (const auto& [cause, count] : failures) {
    causes += (causes.empty() ? "" : "; ") + cause + " x " + std::to_string(count);
  }
  std::printf(
      "requests=%llu\nrps=%.1f\np50_ms=%.2f\np99_ms=%.2f\nfirst_byte_p50_ms=%.2f\nfirst_byte_p99_ms=%.2f\n"
      "errors=%llu\nerror_causes=%s\nstalled=%d\n",
      static_cast<unsigned long long>(done), done / elapsed, Percentile(latencyMs, 0.5), Percentile(latencyMs, 0.99),
      Percentile(firstByteMs, 0.5), Percentile(firstByteMs, 0.99), static_cast<unsigned long long>(failed),
      causes.empty() ? "none" : causes.c_str(), stalled);
  return 0;
}
