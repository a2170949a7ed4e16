// Slow but steady peers: an upload of one byte a second, and a chunked answer
// with a heartbeat every few seconds, both lasting longer than the proxy's
// idle time-out. The origin is this client's own (on loopback, a port of the
// kernel's choosing without "443"): it reads the whole upload before it
// answers, and it writes the heartbeat.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_client.h"

namespace veltrox::bench {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// Filled in by Upload or Beats and printed by Report. A status of 0 means no answer was parsed,
// and an empty failure is printed as "none".
struct Outcome {
  int status = 0;
  double seconds = 0;
  std::string body;
  std::string failure;
};

// The origin: "/upload" answers "received N\n" after the whole body;
// "/beats" sends "beat K\n" every `beat` until `length` has passed.
asio::awaitable<void> Serve(tcp::socket socket, std::chrono::seconds length, std::chrono::seconds beat) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // An upload above 1 MiB makes the read fail, and the connection is dropped without an answer.
    parser.body_limit(1 << 20);
    // Any read error, including the proxy closing the connection, ends this connection. Otherwise
    // the loop serves the next request on the same kept-alive connection.
    co_await http::async_read(stream, buffer, parser, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    const auto& request = parser.get();
    // Only "/upload" gets a fixed-length answer. Every other target falls through to the chunked
    // heartbeat, not just "/beats".
    if (request.target() == "/upload") {
      // The count is the parsed body's length: 30 bytes uploaded give "received 30\n".
      http::response<http::string_body> answer(http::status::ok, 11);
      answer.set(http::field::content_type, "text/plain");
      answer.body() = "received " + std::to_string(request.body().size()) + "\n";
      answer.prepare_payload();
      co_await http::async_write(stream, answer, redirect_error(use_awaitable, ec));
      if (ec) co_return;
      continue;
    }
    // Only the head goes out first, marked chunked with no length, so the answer can stay open for
    // `length` while chunks trickle after it.
    http::response<http::empty_body> head(http::status::ok, 11);
    head.set(http::field::content_type, "text/plain");
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer(head);
    co_await http::async_write_header(stream, serializer, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // With length 65 s and beat 20 s, the waits end near 20, 40 and 60 s, sending beats 1 to 3.
    // The next target is min(65, 80) = 65, which reaches the end, so the loop breaks and the
    // answer closes near 65 s. A length below `beat` sends no beat at all.
    const Clock::time_point end = Clock::now() + length;
    asio::steady_timer timer(stream.get_executor());
    for (int k = 1;; ++k) {
      // Each wait is measured from now, not from the previous target, so the time a write takes
      // adds to the gap.
      const Clock::time_point next = std::min(end, Clock::now() + beat);
      timer.expires_at(next);
      co_await timer.async_wait(redirect_error(use_awaitable, ec));
      if (next >= end) break;
      const std::string text = "beat " + std::to_string(k) + "\n";
      // The chunk framing wraps `text`, which lives in the coroutine frame until the write
      // completes.
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(text)), redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
    // The terminating chunk lets the client's parser finish the answer. The loop then waits for
    // another request on this connection.
    co_await asio::async_write(stream, http::make_chunk_last(), redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

// Keeps one accept pending for as long as the io_context runs, so io.run() would not return on its
// own. Each connection gets its own detached Serve on the acceptor's executor.
asio::awaitable<void> Accept(tcp::acceptor& acceptor, std::chrono::seconds length, std::chrono::seconds beat) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), length, beat), asio::detached);
  }
}

// Reads the answer to what was sent on `c`; no time-out of its own beyond an hour.
asio::awaitable<void> ReadAnswer(Connection& c, Outcome& out) {
  http::response_parser<http::string_body> parser;
  error_code ec;
  // The hour-long expiry keeps the client from cutting off answers that are meant to outlast the
  // proxy's idle time-out.
  c.stream.expires_after(std::chrono::hours(1));
  co_await http::async_read(c.stream, c.buffer, parser, redirect_error(use_awaitable, ec));
  if (ec) {
    out.failure = "read: " + ec.message();
    co_return;
  }
  // Status and body are set only after a complete, error-free read.
  out.status = parser.get().result_int();
  out.body = parser.get().body();
}

// `bytes` bytes, one a second, after a head that announces them all.
asio::awaitable<void> Upload(asio::io_context& io, const Target& target, std::size_t bytes, Outcome& out) {
  // Taken before connecting, so the reported seconds include the connect.
  const Clock::time_point start = Clock::now();
  Connection c(io);
  out.failure = co_await ConnectToProxy(c.stream, target, std::chrono::seconds(10));
  if (!out.failure.empty()) co_return;
  // The absolute-form target is what a proxy expects. The host is the local origin set in RunSlow.
  http::request<http::empty_body> head(http::verb::post, "http://" + target.origin + "/upload", 11);
  head.set(http::field::host, target.origin);
  head.set(http::field::content_type, "application/octet-stream");
  // The full length is announced up front, so the origin's parser waits for every byte before it
  // answers.
  head.content_length(bytes);
  http::request_serializer<http::empty_body> serializer(head);
  error_code ec;
  // A failed head write leaves `ec` set, which skips the loop below and is reported as a write
  // failure.
  co_await http::async_write_header(c.stream, serializer, redirect_error(use_awaitable, ec));
  asio::steady_timer timer(io);
  // Byte i is due at start + (i + 1) s, counted from the start rather than from the last write, so
  // delays don't accumulate. Three bytes go out about 1, 2 and 3 s after the start.
  for (std::size_t i = 0; i < bytes && !ec; ++i) {
    timer.expires_at(start + std::chrono::seconds(i + 1));
    co_await timer.async_wait(redirect_error(use_awaitable, ec));
    co_await asio::async_write(c.stream, asio::buffer("u", 1), redirect_error(use_awaitable, ec));
  }
  if (ec) {
    out.failure = "write: " + ec.message();
  } else {
    co_await ReadAnswer(c, out);
  }
  out.seconds = SecondsSince(start);
}

asio::awaitable<void> Beats(asio::io_context& io, const Target& target, Outcome& out) {
  const Clock::time_point start = Clock::now();
  Connection c(io);
  out.failure = co_await ConnectToProxy(c.stream, target, std::chrono::seconds(10));
  if (out.failure.empty()) {
    auto request = MakeRequest(target, "/beats");
    error_code ec;
    co_await http::async_write(c.stream, request, redirect_error(use_awaitable, ec));
    if (ec) {
      out.failure = "write: " + ec.message();
    } else {
      co_await ReadAnswer(c, out);
    }
  }
  out.seconds = SecondsSince(start);
}

// Flattens the body onto one line so each key=value pair stays on one output line. "beat 1\nbeat
// 2\n" becomes "beat 1 beat 2".
void Report(const char* name, const Outcome& out) {
  std::string body = out.body;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  for (char& ch : body) ch = ch == '\n' ? ' ' : ch;
  std::printf("%s_status=%d\n%s_seconds=%.1f\n%s_body=%s\n%s_failure=%s\n", name, out.status, name, out.seconds, name,
              body.c_str(), name, out.failure.empty() ? "none" : out.failure.c_str());
}

}  // namespace

int RunSlow(const Target& given, int argc, char** argv) {
  if (argc < 1) {
    std::fprintf(stderr, "slow needs the seconds each of the two lasts\n");
    return 2;
  }
  // `atoi` gives 0 for text that isn't a number. The same count is the upload's byte count, one
  // byte per second.
  const auto length = std::chrono::seconds(std::atoi(argv[0]));
  const auto beat = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 20);
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  // Binds loopback port 0 again and again until the kernel's port has no "443" among its digits.
  for (;;) {  // the proxy leaves a URL holding "443" unreported
    acceptor = tcp::acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (std::to_string(acceptor.local_endpoint().port()).find("443") == std::string::npos) break;
  }
  Target target = given;
  // Requests through the proxy are addressed to this process's own origin.
  target.origin = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  asio::co_spawn(io, Accept(acceptor, length, beat), asio::detached);

  Outcome upload, beats;
  int left = 2;
  // Called when Upload or Beats finishes, whether normally or with an exception, which is ignored.
  // The second call stops the io_context, which is needed because Accept would keep run() going.
  auto done = [&](std::exception_ptr) {
    if (--left == 0) io.stop();
  };
  asio::co_spawn(io, Upload(io, target, static_cast<std::size_t>(length.count()), upload), done);
  asio::co_spawn(io, Beats(io, target, beats), done);
  io.run();

  std::printf("seconds=%lld\nbeat_seconds=%lld\n", static_cast<long long>(length.count()),
              static_cast<long long>(beat.count()));
  Report("upload", upload);
  Report("beats", beats);
  // A negative VmRSS reading from the proxy's pid is taken to mean the proxy is gone.
  std::printf("proxy_alive=%s\n", ProcessStatus(given.proxyPid, "VmRSS") >= 0 ? "yes" : "no");
  return 0;
}

}  // namespace veltrox::bench
