// Clients that ask for a large body and never read it. The proxy's memory and
// its connections with them are sampled until it has let every one of them go
// (or the time given has passed); then each client reads what it is still
// given, which shows whether the proxy closed it before the body's end, and a
// fresh request shows that the proxy still serves.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "http_client.h"

namespace veltrox::bench {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

struct Silent {
  std::vector<std::unique_ptr<Connection>> clients;
  std::size_t asked = 0;
  Failures failures;
};

asio::awaitable<void> Ask(Connection& c, const Target& target, const std::string& path, Silent& silent) {
  std::string cause = co_await ConnectToProxy(c.stream, target, std::chrono::seconds(30));
  if (cause.empty()) {
    auto request = MakeRequest(target, path);
    error_code ec;
    c.stream.expires_after(std::chrono::seconds(30));
    co_await http::async_write(c.stream, request, redirect_error(use_awaitable, ec));
    c.stream.expires_never();
    if (ec) cause = "write: " + ec.message();
  }
  if (cause.empty()) {
    c.open = true;
  } else {
    silent.failures.Add(cause);
  }
  ++silent.asked;
}

// Reads until the proxy ends the connection or `timeout` passes; the bytes
// read and whether it ended.
asio::awaitable<void> Drain(Connection& c, std::uint64_t& bytes, bool& ended, std::chrono::seconds timeout) {
  std::vector<char> room(1 << 16);
  bytes = 0;
  ended = false;
  c.stream.expires_after(timeout);
  for (;;) {
    error_code ec;
    const std::size_t n = co_await c.stream.async_read_some(asio::buffer(room), redirect_error(use_awaitable, ec));
    bytes += n;
    if (ec) {
      ended = ec != beast::error::timeout;
      break;
    }
  }
}

struct Sample {
  long long rssPeak = 0;
  long long threadsPeak = 0;
  std::size_t connectionsPeak = 0;
  double closedAfter = -1;  // seconds from the last request sent to no connection left
};

}  // namespace

int RunNoRead(const Target& target, int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "noread needs clients, a path, its body's bytes and seconds to wait\n");
    return 2;
  }
  const std::size_t count = std::strtoul(argv[0], nullptr, 10);
  const std::string path = argv[1];
  const std::uint64_t bodyBytes = std::strtoull(argv[2], nullptr, 10);
  const double waitSeconds = std::strtod(argv[3], nullptr);
  const long long rssBefore = ProcessStatus(target.proxyPid, "VmRSS");

  asio::io_context io(1);
  Silent silent;
  for (std::size_t i = 0; i < count; ++i) {
    silent.clients.push_back(std::make_unique<Connection>(io));
    asio::co_spawn(io, Ask(*silent.clients.back(), target, path, silent), asio::detached);
  }
  io.run();
  const auto asked = std::chrono::steady_clock::now();

  // Nothing is read from here on: the proxy's side is watched every 200 ms.
  Sample sample;
  while (SecondsSince(asked) < waitSeconds) {
    sample.rssPeak = std::max(sample.rssPeak, ProcessStatus(target.proxyPid, "VmRSS"));
    sample.threadsPeak = std::max(sample.threadsPeak, ProcessStatus(target.proxyPid, "Threads"));
    const std::size_t connections = ConnectionsTo(target.proxyPort);
    sample.connectionsPeak = std::max(sample.connectionsPeak, connections);
    if (connections == 0) {
      sample.closedAfter = SecondsSince(asked);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const long long hwm = ProcessStatus(target.proxyPid, "VmHWM");

  // What each client still gets once it reads: a body cut short and the end
  // of the connection when the proxy gave up on it.
  std::vector<std::uint64_t> got(count);
  std::vector<char> ended(count);
  io.restart();
  for (std::size_t i = 0; i < count; ++i) {
    if (!silent.clients[i]->open) continue;
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          bool end = false;
          co_await Drain(*silent.clients[i], got[i], end, std::chrono::seconds(20));
          ended[i] = end;
        },
        asio::detached);
  }
  io.run();
  std::size_t cut = 0, whole = 0, open = 0;
  std::uint64_t most = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!silent.clients[i]->open) continue;
    most = std::max(most, got[i]);
    if (!ended[i]) {
      ++open;
    } else if (got[i] < bodyBytes) {
      ++cut;
    } else {
      ++whole;
    }
  }

  // The proxy still serves.
  Connection fresh(io);
  Reply control;
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        control.failure = co_await ConnectToProxy(fresh.stream, target, std::chrono::seconds(10));
        if (!control.failure.empty()) co_return;
        auto request = MakeRequest(target, "/small");
        control = co_await Exchange(fresh.stream, fresh.buffer, request, std::chrono::seconds(10));
      },
      asio::detached);
  io.run();

  std::printf("clients=%zu\nasked=%zu\nrss_before_kib=%lld\nrss_peak_kib=%lld\nhwm_kib=%lld\nthreads_peak=%lld\n", count,
              count - static_cast<std::size_t>(silent.failures.Total()), rssBefore, sample.rssPeak, hwm,
              sample.threadsPeak);
  std::printf("connections_peak=%zu\nclosed_after_s=%.1f\n", sample.connectionsPeak, sample.closedAfter);
  std::printf("cut=%zu\nwhole=%zu\nstill_open=%zu\nmost_bytes_read=%llu\n", cut, whole, open,
              static_cast<unsigned long long>(most));
  std::printf("control=%s\n", Verdict(control, -1).empty() ? "200" : Verdict(control, -1).c_str());
  std::printf("errors=%llu\nerror_causes=%s\n", static_cast<unsigned long long>(silent.failures.Total()),
              silent.failures.Text().c_str());
  return 0;
}

}  // namespace veltrox::bench
