// What one local request costs, each on a connection of its own (the proxy
// names the program behind every new loopback connection): first one after
// another, then a burst of them at once. Run with and without many other
// connections held open on the machine, it shows whether that naming grows
// with what else is open.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "http_client.h"

#include "percentile.h"

namespace veltrox::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The origin's /small answers these 13 bytes ("hello, world\n").
constexpr long long kSmallBody = 13;

struct Tally {
  std::vector<float> latencyMs;
  Failures failures;
  std::size_t done = 0;
};

asio::awaitable<void> OneRequest(asio::io_context& io, const Target& target, Tally& tally,
                                 std::chrono::seconds timeout) {
  const Clock::time_point begun = Clock::now();
  Connection c(io);
  std::string cause = co_await ConnectToProxy(c.stream, target, timeout);
  if (cause.empty()) {
    auto request = MakeRequest(target, "/small");
    cause = Verdict(co_await Exchange(c.stream, c.buffer, request, timeout), kSmallBody);
  }
  error_code ec;
  c.stream.socket().close(ec);
  if (cause.empty()) {
    tally.latencyMs.push_back(std::chrono::duration<float, std::milli>(Clock::now() - begun).count());
  } else {
    tally.failures.Add(cause);
  }
  ++tally.done;
}

asio::awaitable<void> OneAfterAnother(asio::io_context& io, const Target& target, Tally& tally, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) co_await OneRequest(io, target, tally, std::chrono::seconds(30));
}

void Report(const char* name, Tally& tally, double seconds) {
  std::printf("%s_ok=%zu\n%s_seconds=%.2f\n", name, tally.latencyMs.size(), name, seconds);
  std::printf("%s_p50_ms=%.2f\n%s_p99_ms=%.2f\n", name, Percentile(tally.latencyMs, 0.5), name,
              Percentile(tally.latencyMs, 0.99));
  std::printf("%s_errors=%llu\n%s_error_causes=%s\n", name, static_cast<unsigned long long>(tally.failures.Total()),
              name, tally.failures.Text().c_str());
}

}  // namespace

int RunLatency(const Target& target, int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "latency needs the number of requests in turn and of the burst\n");
    return 2;
  }
  const std::size_t count = std::strtoul(argv[0], nullptr, 10);
  const std::size_t burst = std::strtoul(argv[1], nullptr, 10);
  asio::io_context io(1);

  Tally inTurn;
  auto start = Clock::now();
  asio::co_spawn(io, OneAfterAnother(io, target, inTurn, count), asio::detached);
  io.run();
  Report("in_turn", inTurn, SecondsSince(start));

  // Every connection of the burst is opened at once; a step (connecting,
  // sending, the answer) that takes longer than 10 s counts as lost.
  Tally together;
  start = Clock::now();
  io.restart();
  for (std::size_t i = 0; i < burst; ++i) {
    asio::co_spawn(io, OneRequest(io, target, together, std::chrono::seconds(10)), asio::detached);
  }
  io.run();
  Report("burst", together, SecondsSince(start));
  return 0;
}

}  // namespace veltrox::bench
