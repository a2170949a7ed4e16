// Peers that bend the protocol to hold or mislead the proxy: a Connection
// header that names fields the request cannot lose, CONNECT with a body,
// servers that trickle interim answers, WebSocket frames masked the wrong
// way, and a burst that leaves the hook pool larger than it rests at.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "hook_pool.h"
#include "proxy.h"
#include "raw_client.h"
#include "test_server.h"
#include "websocket_frame.h"

namespace veltrox::proxy {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using veltrox::engine::testing::RawClient;
using veltrox::engine::testing::RawListener;
using veltrox::testing::TestServer;
using namespace std::chrono_literals;

Settings LoopbackSettings() {
  Settings s;
  s.allowRemoteClients = false;
  return s;
}

class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(proxy_.Start(LoopbackSettings(), {})); }

  TestServer origin_;
  Proxy proxy_;
};

TEST_F(HardeningTest, ConnectionHeaderCannotRemoveTheFieldsThatCarryTheRequest) {
  RawClient client(proxy_.Port());
  const std::string host = "127.0.0.1:" + std::to_string(origin_.Port());
  client.Send("POST " + origin_.Url("/form") + " HTTP/1.1\r\nHost: " + host +
              "\r\nConnection: Host, Content-Type, Authorization, Cookie, Content-Encoding, X-Hop, close\r\n"
              "Content-Type: application/json\r\nAuthorization: Bearer t\r\nCookie: a=1\r\nContent-Encoding: identity\r\n"
              "X-Hop: only to the next hop\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_THAT(client.ReadAll(), StartsWith("HTTP/1.1 200 "));
  ASSERT_EQ(origin_.RequestCount(), 1u);
  const auto request = origin_.Requests()[0];
  struct Case {
    const char* name;
    const char* value;  // nullptr: must be gone
  } cases[] = {
      {"Host", nullptr},
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer t"},
      {"Cookie", "a=1"},
      {"Content-Encoding", "identity"},
      {"X-Hop", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "Host") {
      EXPECT_EQ(request.HeaderCount("Host"), 1u);
      EXPECT_EQ(request.Header("Host"), host);
    } else if (c.value == nullptr) {
      EXPECT_FALSE(request.HasHeader(c.name));
    } else {
      EXPECT_EQ(request.Header(c.name), c.value);
    }
  }
  EXPECT_EQ(request.body, "{}");
}

TEST_F(HardeningTest, ConnectWithABodyGets400AndOpensNothing) {
  const std::string target = "127.0.0.1:" + std::to_string(origin_.Port());
  struct Case {
    const char* name;
    std::string framing;
  } cases[] = {
      {"Content-Length", "Content-Length: 18\r\n\r\nGET / HTTP/1.1\r\n\r\n"},
      {"zero Content-Length", "Content-Length: 0\r\n\r\n"},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n12\r\nGET / HTTP/1.1\r\n\r\n\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy_.Port());
    client.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + c.framing);
    const std::string answer = client.ReadAll();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 "));
    EXPECT_THAT(answer, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
  }
  EXPECT_EQ(origin_.ConnectionCount(), 0u);
}

// A server that answers every request with interim answers only, `gap` apart,
// until the connection goes or `count` are sent.
class InterimServer {
 public:
  InterimServer(int count, std::chrono::milliseconds gap) {
    thread_ = std::thread([this, count, gap] {
      RawClient peer = listener_.Accept();
      if (!peer.Connected() || peer.ReadHeader().empty()) return;
      for (int i = 0; i < count && !stop_.load(); ++i) {
        if (!peer.Send("HTTP/1.1 102 Processing\r\n\r\n")) return;
        std::this_thread::sleep_for(gap);
      }
      peer.ReadAll();  // until the proxy lets go
    });
  }
  ~InterimServer() {
    stop_ = true;
    listener_.Shut();
    thread_.join();
  }
  std::uint16_t Port() const { return listener_.Port(); }

 private:
  RawListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(HardeningTest, InterimAnswersNeitherExtendTheTimeOutNorGoOnForever) {
  struct Case {
    const char* name;
    int count;
    std::chrono::milliseconds gap;
    const char* want;
  } cases[] = {
      // Far more than the proxy takes, as fast as they go.
      {"a flood", 1000, 0ms, "HTTP/1.1 502 "},
      // Each one well inside the time-out, together far beyond it.
      {"a trickle", 1000, 250ms, "HTTP/1.1 504 "},
  };
  Settings settings = LoopbackSettings();
  settings.responseTimeout = 1000ms;
  ASSERT_TRUE(proxy_.Start(settings, {}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterimServer server(c.count, c.gap);
    RawClient client(proxy_.Port());
    client.Send("GET http://127.0.0.1:" + std::to_string(server.Port()) + "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = client.ReadAll();
    EXPECT_THAT(answer, StartsWith(c.want));
    EXPECT_FALSE(client.TimedOut());
  }
}

// A WebSocket server that upgrades at once and then sends what the test gives it.
TEST_F(HardeningTest, WronglyMaskedFramesFailTheWebSocketWith1002BothWays) {
  const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
  struct Case {
    const char* name;
    std::string fromClient, fromServer;
    const char* reason;
  } cases[] = {
      {"unmasked client frame", EncodeWebSocketFrame(true, 0, 1, "hi", std::nullopt), "", "unmasked"},
      {"masked server frame", "", EncodeWebSocketFrame(true, 0, 1, "hi", mask), "masked"},
  };
  // The close frame `side` got, unmasked: its code and reason.
  auto closeOf = [](const std::string& bytes, bool masked) -> std::string {
    bool bad = false;
    auto header = ParseWebSocketFrameHeader(bytes, bad);
    if (!header || header->opcode != 8 || header->masked != masked) return "no close frame: " + bytes;
    std::string payload = bytes.substr(header->headerLength, header->payloadLength);
    if (masked) ApplyWebSocketMask(payload, header->mask);
    return payload;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener listener;
    std::promise<std::string> serverGot;
    std::thread server([&] {
      RawClient peer = listener.Accept();
      peer.ReadHeader();
      peer.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
      if (!c.fromServer.empty()) peer.Send(c.fromServer);
      serverGot.set_value(peer.ReadAll());
    });
    RawClient client(proxy_.Port());
    const std::string authority = "127.0.0.1:" + std::to_string(listener.Port());
    client.Send("GET http://" + authority + "/ws HTTP/1.1\r\nHost: " + authority +
                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ASSERT_THAT(client.ReadHeader(), StartsWith("HTTP/1.1 101 "));
    if (!c.fromClient.empty()) client.Send(c.fromClient);
    const std::string clientGot = client.ReadAll();
    const std::string toServer = serverGot.get_future().get();
    server.join();
    const std::string toClient = closeOf(clientGot, false);
    const std::string atServer = closeOf(toServer, true);
    EXPECT_THAT(toClient, StartsWith("\x03\xea"));
    EXPECT_THAT(toClient, HasSubstr(c.reason));
    EXPECT_THAT(atServer, StartsWith("\x03\xea"));
    // The offending frame reached neither side.
    EXPECT_THAT(clientGot, ::testing::Not(HasSubstr("hi")));
    EXPECT_THAT(toServer.substr(0, 2), ::testing::Not(StartsWith("\x81")));
  }
}

TEST(HookPoolTest, ThreadsOfABurstRetireWhileALightLoadGoesOn) {
  SetHookThreadIdleLife(300ms);
  // A burst of handlers that all block at once: one thread each.
  constexpr int kBurst = 32;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < kBurst; ++i) {
    RunOnHookThread([&] {
      ++started;
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  }
  for (int i = 0; i < 30000 && started.load() < kBurst; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started.load(), kBurst);
  EXPECT_GE(HookThreadCount(), static_cast<std::size_t>(kBurst));
  release = true;
  // Then one handler at a time, far more often than the idle life: the pool
  // must come down to the four threads it keeps although work never stops.
  bool rested = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !rested && std::chrono::steady_clock::now() < until;) {
    std::promise<void> done;
    RunOnHookThread([&] { done.set_value(); });
    done.get_future().wait();
    std::this_thread::sleep_for(2ms);
    rested = HookThreadCount() <= 4;
  }
  EXPECT_TRUE(rested) << HookThreadCount() << " threads";
}

TEST(HookPoolTest, PastItsLimitTasksWaitTheirTurnAndAllRun) {
  SetHookThreadLimit(8);
  constexpr int kTasks = 50;
  std::atomic<int> running{0}, most{0}, done{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kTasks; ++i) {
    RunOnHookThread([&, released] {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      released.wait();
      --running;
      ++done;
    });
  }
  for (int i = 0; i < 30000 && running.load() < 8; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_LE(HookThreadCount(), 8u);
  release.set_value();
  for (int i = 0; i < 30000 && done.load() < kTasks; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(most.load(), 8);
  SetHookThreadLimit(256);
}

// A pids cgroup of its own for this process's child, or nothing where this
// user may not make one.
class PidsCgroup {
 public:
  PidsCgroup() {
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      const std::string dir = std::string(root) + "/veltrox-test-" + std::to_string(getpid());
      if (mkdir(dir.c_str(), 0755) == 0 && access((dir + "/pids.max").c_str(), W_OK) == 0) {
        dir_ = dir;
        return;
      }
      rmdir(dir.c_str());
    }
  }
  ~PidsCgroup() {
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  bool Made() const { return !dir_.empty(); }
  bool Limit(int tasks) const { return Write("/pids.max", std::to_string(tasks)); }
  // The file that takes a process in; "0" written to it stands for the writer.
  std::string Procs() const { return dir_ + "/cgroup.procs"; }
  // How often a thread or process could not be made for the limit.
  int Refusals() const {
    std::ifstream in(dir_ + "/pids.events");
    std::string word;
    int count = 0;
    in >> word >> count;
    return word == "max" ? count : 0;
  }

 private:
  bool Write(const std::string& file, const std::string& text) const {
    std::ofstream out(dir_ + file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }
  std::string dir_;
};

// Under a task limit (as systemd sets one per user) a burst of requests whose
// handlers block asks for more threads than the system will make. The proxy
// must neither end nor drop a request: the tasks wait for the threads there are.
TEST(HookPoolTest, ABurstUnderATaskLimitEndsNothingAndLosesNothing) {
  PidsCgroup cgroup;
  if (!cgroup.Made()) GTEST_SKIP() << "no pids cgroup can be made here";
  TestServer origin;
  int release[2], port[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(port, O_CLOEXEC), 0);
  // The child is a program of its own: a forked copy of this one would share
  // the state of threads that it does not have.
  // Room for the I/O thread, its name lookups, the resting hook threads and a few more.
  ASSERT_TRUE(cgroup.Limit(12));
  const std::string procs = cgroup.Procs(), releaseFd = std::to_string(release[0]), portFd = std::to_string(port[1]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // nothing here may allocate: other threads of the parent may hold malloc's lock
    const int in = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (in < 0 || write(in, "0", 1) != 1) _exit(3);
    fcntl(release[0], F_SETFD, 0);
    fcntl(port[1], F_SETFD, 0);
    execl(BLOCKING_PROXY_HOST, "blocking_proxy_host", releaseFd.c_str(), portFd.c_str(), nullptr);
    _exit(127);
  }
  close(release[0]);
  close(port[1]);
  std::uint16_t proxyPort = 0;
  ASSERT_EQ(read(port[0], &proxyPort, sizeof proxyPort), static_cast<ssize_t>(sizeof proxyPort));
  close(port[0]);

  constexpr int kBurst = 40;
  std::vector<RawClient> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.emplace_back(proxyPort);
    clients.back().Send("GET " + origin.Url("/" + std::to_string(i)) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(origin.Port()) + "\r\nConnection: close\r\n\r\n");
  }
  // The burst has met the limit once a thread was refused.
  for (int i = 0; i < 30000 && cgroup.Refusals() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GT(cgroup.Refusals(), 0);
  close(release[1]);  // every handler returns
  int answered = 0;
  for (RawClient& client : clients) answered += client.ReadAll().starts_with("HTTP/1.1 200 ");
  EXPECT_EQ(answered, kBurst);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the proxy's process ended";
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
}

}  // namespace
}  // namespace veltrox::proxy
