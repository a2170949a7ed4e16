// Many kept-alive connections through the proxy at once: each is opened and
// makes one request (at most `window` of them being opened at a time), all
// of them stay open, then every one sends a second request at the same moment.

#include <sys/socket.h>

#include <cerrno>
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

// The origin's /small answers these 13 bytes ("hello, world\n").
constexpr long long kSmallBody = 13;
// Generous: a slow answer is measured, not counted as lost.
constexpr std::chrono::seconds kTimeout{600};

// The shared state of one round. Every coroutine of the round runs on the single thread that calls
// io.run(), so `next` (the next slot to hand out) and `done` (slots finished, by success or
// failure) are plain counters that need no lock.
struct Phase {
  std::vector<std::unique_ptr<Connection>>& connections;
  const Target& target;
  Failures& failures;
  std::size_t next = 0;
  std::size_t done = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // With 3000 connections done after 1.2, 2.5 and 3.9 seconds, this reads "1.2 2.5 3.9".
  std::string progress{};  // seconds at every thousandth connection done
};

// Counts one finished connection. On every 1000th it appends the seconds since the round began,
// with a space before every entry but the first.
void Progress(Phase& phase) {
  ++phase.done;
  if (phase.done % 1000 == 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.1f", phase.progress.empty() ? "" : " ", SecondsSince(phase.start));
    phase.progress += text;
  }
}

// Marks connections that the proxy has closed (or sent unasked bytes on)
// while they were held: a read that would block is an open, quiet one.
void CheckHeld(std::vector<std::unique_ptr<Connection>>& connections, Failures& failures) {
  for (auto& c : connections) {
    if (!c || !c->open) continue;
    char probe;
    // MSG_PEEK with MSG_DONTWAIT reads one byte without taking it and without waiting. A quiet
    // open connection fails with EAGAIN or EWOULDBLOCK. A return of 0 is an orderly close, a byte
    // is data the client never asked for, and any other error counts as a reset.
    ssize_t n = ::recv(c->stream.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    failures.Add(n == 0 ? "closed by the proxy while held" : n > 0 ? "unasked bytes while held" : "reset while held");
    c->open = false;
  }
}

// Each of the spawned copies claims the next unused slot until every slot is claimed, so at most
// as many connections are being opened as copies were spawned. On failure the slot keeps a closed
// stream with `open` false. A connect failure is also recorded under "first request: ".
asio::awaitable<void> Open(asio::io_context& io, Phase& phase) {
  while (phase.next < phase.connections.size()) {
    auto& c = phase.connections[phase.next++];
    c = std::make_unique<Connection>(io);
    std::string cause = co_await ConnectToProxy(c->stream, phase.target, kTimeout);
    if (cause.empty()) {
      auto request = MakeRequest(phase.target, "/small");
      // It passes only with a 200, exactly 13 body bytes, and a connection left alive.
      cause = Verdict(co_await Exchange(c->stream, c->buffer, request, kTimeout), kSmallBody);
    }
    if (cause.empty()) {
      c->open = true;
    } else {
      phase.failures.Add("first request: " + cause);
      c->stream.close();
    }
    Progress(phase);
  }
}

// A failure here only clears `open`, so CountOpen afterwards leaves the connection out of
// second_ok.
asio::awaitable<void> Again(Connection& c, Phase& phase) {
  auto request = MakeRequest(phase.target, "/small");
  std::string cause = Verdict(co_await Exchange(c.stream, c.buffer, request, kTimeout), kSmallBody);
  if (!cause.empty()) {
    phase.failures.Add("second request: " + cause);
    c.open = false;
  }
  Progress(phase);
}

// The most the proxy held while `phase` runs, sampled every 100 ms.
asio::awaitable<void> Sample(asio::io_context& io, const Phase& phase, int pid, long long& peakRss,
                             long long& peakThreads) {
  asio::steady_timer timer(io);
  // The loop ends only when `done` reaches the number of slots. Each slot must therefore pass
  // through Progress, or be counted beforehand, or io.run() never returns.
  while (phase.done < phase.connections.size()) {
    peakRss = std::max(peakRss, ProcessStatus(pid, "VmRSS"));
    peakThreads = std::max(peakThreads, ProcessStatus(pid, "Threads"));
    timer.expires_after(std::chrono::milliseconds(100));
    // A failed wait is not thrown; the loop just samples again.
    error_code ec;
    co_await timer.async_wait(redirect_error(use_awaitable, ec));
  }
}

std::size_t CountOpen(const std::vector<std::unique_ptr<Connection>>& connections) {
  std::size_t n = 0;
  for (const auto& c : connections) n += c && c->open ? 1 : 0;
  return n;
}

}  // namespace

int RunHold(const Target& target, int argc, char** argv) {
  if (argc < 1) {
    std::fprintf(stderr, "hold needs the number of connections\n");
    return 2;
  }
  // A non-numeric count parses as 0. That gives an empty round, whose sampler exits at once.
  const std::size_t count = std::strtoul(argv[0], nullptr, 10);
  const std::size_t window = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  asio::io_context io(1);
  std::vector<std::unique_ptr<Connection>> connections(count);
  long long peakRss = 0;
  long long peakThreads = 0;

  std::printf("rss_before_kib=%lld\n", ProcessStatus(target.proxyPid, "VmRSS"));
  Failures failures;
  Phase first{connections, target, failures};
  // min(window, count) workers share `first`. io.run() returns once they and the sampler have all
  // finished.
  for (std::size_t i = 0; i < std::min(window, count); ++i) asio::co_spawn(io, Open(io, first), asio::detached);
  asio::co_spawn(io, Sample(io, first, target.proxyPid, peakRss, peakThreads), asio::detached);
  io.run();
  const double firstSeconds = SecondsSince(first.start);
  const std::size_t opened = CountOpen(connections);

  // All of them idle and open at once for a moment before the second round.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  CheckHeld(connections, failures);
  const std::size_t held = CountOpen(connections);
  const long long rssHeld = ProcessStatus(target.proxyPid, "VmRSS");
  const long long threadsHeld = ProcessStatus(target.proxyPid, "Threads");

  Phase second{connections, target, failures};
  // Only connections still open get a second request. The others are counted as done at once, so
  // the second sampler's loop can end.
  for (auto& c : connections) {
    if (c && c->open) {
      asio::co_spawn(io, Again(*c, second), asio::detached);
    } else {
      ++second.done;
    }
  }
  // After run() has run out of work, io_context stays stopped until restart(). Without it the
  // second run() would return at once.
  io.restart();
  asio::co_spawn(io, Sample(io, second, target.proxyPid, peakRss, peakThreads), asio::detached);
  io.run();
  const double secondSeconds = SecondsSince(second.start);
  const std::size_t stillOpen = CountOpen(connections);
  const long long rssAfter = ProcessStatus(target.proxyPid, "VmRSS");
  const long long hwm = ProcessStatus(target.proxyPid, "VmHWM");

  std::printf("connections=%zu\nwindow=%zu\n", count, window);
  // The rate counts only the connections that opened, not all that were tried.
  std::printf("first_ok=%zu\nfirst_seconds=%.2f\nfirst_rps=%.0f\n", opened, firstSeconds, opened / firstSeconds);
  std::printf("first_progress=%s\n", first.progress.c_str());
  std::printf("held=%zu\nrss_held_kib=%lld\nthreads_held=%lld\n", held, rssHeld, threadsHeld);
  std::printf("second_ok=%zu\nsecond_seconds=%.2f\nsecond_rps=%.0f\n", stillOpen, secondSeconds,
              stillOpen / secondSeconds);
  std::printf("rss_after_kib=%lld\nrss_peak_sampled_kib=%lld\nhwm_kib=%lld\nthreads_peak=%lld\n", rssAfter, peakRss,
              hwm, peakThreads);
  std::printf("errors=%llu\nerror_causes=%s\n", static_cast<unsigned long long>(failures.Total()),
              failures.Text().c_str());
  return 0;
}

// Like RunHold's first round, with a fixed window of 256 and no sampler. It holds the connections
// for the given seconds, then reports how many the proxy has not closed.
int RunIdle(const Target& target, int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "idle needs the number of connections and seconds to hold them\n");
    return 2;
  }
  const std::size_t count = std::strtoul(argv[0], nullptr, 10);
  const auto seconds = std::chrono::seconds(std::atoi(argv[1]));
  asio::io_context io(1);
  std::vector<std::unique_ptr<Connection>> connections(count);
  Failures failures;
  Phase open{connections, target, failures};
  for (std::size_t i = 0; i < std::min<std::size_t>(256, count); ++i) asio::co_spawn(io, Open(io, open), asio::detached);
  io.run();
  // Whoever waits for the connections reads this line first.
  std::printf("held=%zu\nseconds_to_open=%.2f\nerrors=%llu\nerror_causes=%s\n", CountOpen(connections),
              SecondsSince(open.start), static_cast<unsigned long long>(failures.Total()), failures.Text().c_str());
  // When stdout is a pipe it is fully buffered, so without this flush the line would only appear
  // after the sleep.
  std::fflush(stdout);
  std::this_thread::sleep_for(seconds);
  CheckHeld(connections, failures);
  std::printf("still_held=%zu\n", CountOpen(connections));
  return 0;
}

}  // namespace veltrox::bench
