// Rewritten requests through the real engine and rewriting hook, each logged
// into a real log box, with the log's clock prompt, silent (its site takes
// connections and never answers) and unresolvable (its name server takes
// every question and answers none). For each clock:
//   - 400 requests at once on a clock just set (not yet given up on): their
//     latency, how many exchanges with the clock's site they caused, and the
//     process's threads at the peak;
//   - then 200 requests one after another (the first argument changes the count).
// The process enters a network namespace of its own first (as root, or
// through a user namespace), so the name server and everything else is on its
// own loopback; without one the unresolvable row is left out.
//
//   build/bench/log/rewrite_clock_bench [requests in turn]
#include <QApplication>
#include <QMetaObject>
#include <QPlainTextEdit>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity_log.h"
#include "engine_bridge.h"
#include "library_loading.h"
#include "log_box.h"
#include "ports.h"
#include "private_network.h"
#include "rewrite_hook.h"
#include "silent_site.h"
#include "test_server.h"

namespace {

using Steady = std::chrono::steady_clock;
using veltrox::testing::Reply;
using veltrox::testing::SilentSite;
using veltrox::testing::TestServer;

double Milliseconds(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// `count` GETs of `url` through the proxy at once, from this one thread (so
// the client adds no threads): the latency of each, in completion order; a
// request that failed or got no "remote" answer counts in `failures`.
std::vector<double> RequestsAtOnce(std::uint16_t proxyPort, const std::string& url, std::size_t count, int& failures) {
  struct Client {
    int fd = -1;
    std::string answer;
    bool done = false;
  };
  std::vector<Client> clients(count);
  const std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const Steady::time_point began = Steady::now();
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  proxy.sin_port = htons(proxyPort);
  for (Client& client : clients) {
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Blocking connect and send: the proxy takes both at once; the wait is in the answer.
    if (client.fd < 0 || connect(client.fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0 ||
        send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      client.done = true;
    }
  }
  std::vector<double> latencies;
  failures = 0;
  std::size_t open = count;
  for (const Client& client : clients) open -= client.done ? 1 : 0;
  failures += static_cast<int>(count - open);
  while (open > 0) {
    std::vector<pollfd> waiting;
    std::vector<Client*> owners;
    for (Client& client : clients) {
      if (client.done) continue;
      waiting.push_back({client.fd, POLLIN, 0});
      owners.push_back(&client);
    }
    // The bound only says when to give up.
    if (poll(waiting.data(), waiting.size(), 120000) <= 0) break;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = recv(waiting[i].fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        owners[i]->answer.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      owners[i]->done = true;
      --open;
      latencies.push_back(Milliseconds(Steady::now() - began));
      if (owners[i]->answer.find("remote") == std::string::npos) ++failures;
    }
  }
  for (Client& client : clients) {
    if (client.fd >= 0) close(client.fd);
    if (!client.done) ++failures;
  }
  return latencies;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

struct Clock {
  const char* name;
  std::string url;
  std::function<std::size_t()> connections;  // made to the clock's site so far; none to count: empty
};

void Measure(const Clock& clock, std::uint16_t proxyPort, const std::string& url, int inTurnCount) {
  // 400 at once on a clock just set, with the threads sampled meanwhile.
  veltrox::SetNetworkClockAddress(clock.url);
  const std::uint64_t exchangesBefore = veltrox::LineClockExchanges();
  const std::size_t connectionsBefore = clock.connections ? clock.connections() : 0;
  const int threadsBefore = ProcessThreads();
  std::atomic<bool> sampling{true};
  std::atomic<int> threadsPeak{threadsBefore};
  std::thread sampler([&] {
    while (sampling) {
      threadsPeak = std::max(threadsPeak.load(), ProcessThreads());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int failures = 0;
  const Steady::time_point began = Steady::now();
  const std::vector<double> burst = RequestsAtOnce(proxyPort, url, 400, failures);
  const double burstSeconds = Milliseconds(Steady::now() - began) / 1000;
  int failed = failures;
  sampling = false;
  sampler.join();
  const std::uint64_t exchanges = veltrox::LineClockExchanges() - exchangesBefore;
  const std::string connections =
      clock.connections ? std::to_string(clock.connections() - connectionsBefore) : std::string("-");
  // Then one after another, as a page's calls come when nobody is in a hurry.
  std::vector<double> inTurn;
  for (int i = 0; i < inTurnCount; ++i) {
    const std::vector<double> one = RequestsAtOnce(proxyPort, url, 1, failures);
    failed += failures;
    if (!one.empty()) inTurn.push_back(one[0]);
  }
  // The sampler itself is not counted.
  std::printf("| %s | %.2f | %.1f / %.1f | %llu / %s | %d / %d | %.2f / %.2f | %d |\n", clock.name, burstSeconds,
              Percentile(burst, 0.5), Percentile(burst, 0.99), static_cast<unsigned long long>(exchanges),
              connections.c_str(), threadsBefore, threadsPeak.load() - 1, Percentile(inTurn, 0.5),
              Percentile(inTurn, 0.99), failed);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A network of its own, before any thread exists: its loopback, and a name
  // server there that takes every question and answers none.
  veltrox::testing::PrivateNetwork network(
      {{"/etc/hosts", "127.0.0.1 localhost\n"}, {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"}},
      0, veltrox::testing::PrivateNetwork::NameServer::Silent);
  const bool ownNetwork = network.EnterInChild() && network.TakeNameServer(1000);
  // The rule's target runs in a process of its own, so that the threads
  // counted here are the engine's, the hook's and the log's.
  int toTarget[2], fromTarget[2];
  if (pipe(toTarget) != 0 || pipe(fromTarget) != 0) return 1;
  const pid_t targetProcess = fork();
  if (targetProcess == 0) {
    close(toTarget[1]);
    close(fromTarget[0]);
    TestServer target([](const veltrox::testing::RecordedRequest& r) {
      Reply reply;
      reply.body = "remote " + r.target;
      return reply;
    });
    const std::uint16_t port = target.Port();
    (void)!write(fromTarget[1], &port, sizeof port);
    char end;
    (void)!read(toTarget[0], &end, 1);  // until the bench closes its end
    _exit(0);
  }
  close(toTarget[0]);
  close(fromTarget[1]);
  std::uint16_t targetPort = 0;
  if (read(fromTarget[0], &targetPort, sizeof targetPort) != sizeof targetPort) return 1;

  const int inTurn = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QPlainTextEdit box;
  box.setReadOnly(true);
  veltrox::AttachLogBox(&box);

  const std::string specified = "http://127.0.0.1:1/api/user";
  const std::string targetUrl = "http://127.0.0.1:" + std::to_string(targetPort) + "/v1/user";
  veltrox::InstallRewriteDependencies(
      [&](std::string_view url) -> std::optional<veltrox::RuleHit> {
        if (url == specified) return veltrox::HitOf(url, specified, targetUrl);
        return std::nullopt;
      },
      [](std::string_view message) { veltrox::AppendLog(message); });
  const veltrox::LoadedLibrary library = veltrox::LoadLibraryFile(VELTROX_ENGINE_LIBRARY);
  if (library.handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %d\n", VELTROX_ENGINE_LIBRARY, library.errorCode);
    return 1;
  }
  veltrox::EngineBridge engine(library.handle);
  engine.SetHookReads(veltrox::kRewriteHookEvents, veltrox::kRewriteHookWords);
  const std::uint16_t proxyPort = veltrox::testing::FreePort();
  if (engine.InitFiddler(proxyPort, &veltrox::RewriteHook) == 0) {
    std::fprintf(stderr, "the engine did not start on %u\n", proxyPort);
    return 1;
  }

  Reply dated;
  dated.headers = {{"Date", "Wed, 27 May 2020 01:02:03 GMT"}};
  TestServer prompt;
  prompt.SetReply(dated);
  auto silent = std::make_unique<SilentSite>();

  std::thread runner([&] {
    std::printf("Rewritten requests through the engine and its hook, each logged with a stamp from the clock "
                "(%s network namespace). A request's time runs from when its burst began to be sent.\n\n",
                ownNetwork ? "in a" : "NOT in a");
    std::printf("| clock | 400 at once: all answered after s | their p50 / p99 ms | exchanges with the clock / "
                "connections to its site | process threads before / peak | then %d in turn: p50 / p99 ms | failed |\n",
                inTurn);
    std::printf("|---|---|---|---|---|---|---|\n");
    Measure({"prompt (loopback, answers with a Date)", prompt.Url("/"), [&] { return prompt.RequestCount(); }},
            proxyPort, specified, inTurn);
    Measure({"silent (takes connections, never answers)", silent->Url(),
             [&] { return silent->Connections(); }},
            proxyPort, specified, inTurn);
    // Its exchange, still under way, ends: the clock asks one site at a time.
    silent.reset();
    if (ownNetwork) {
      Measure({"name never resolves (silent name server)", "http://clock.veltrox.test/", {}},
              proxyPort, specified, inTurn);
    } else {
      std::printf("| name never resolves | not run: no network namespace of its own could be made | | | | | |\n");
    }
    QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  const int status = app.exec();
  runner.join();
  engine.CloseFiddler();
  veltrox::InstallRewriteDependencies({}, {});
  veltrox::DetachLogBox();
  close(toTarget[1]);
  waitpid(targetProcess, nullptr, 0);
  return status;
}
