// Bad input and failing servers get clear answers, and the engine keeps serving.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "engine_harness.h"
#include "preferences.h"
#include "raw_client.h"
#include "scoped_env.h"
#include "test_server.h"

namespace veltrox::engine::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using veltrox::testing::RecordedRequest;
using veltrox::testing::Reply;
using veltrox::testing::TestServer;


const std::uintptr_t kHook = reinterpret_cast<std::uintptr_t>(&HookRecorder::Hook);

class FaultTest : public RunningEngineTest {
 protected:
  // The proxy still answers a plain request after whatever came before.
  void ExpectServing() {
    CurlResult r = Curl(port_, {healthy_.Url("/after")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }

  OriginServer healthy_;
};

// Each way a server fails, as the clients of a reported and of an unreported
// session see it.
TEST_F(FaultTest, FailingServerGetsAClearAnswer) {
  std::string closed;
  {
    OriginServer gone;
    closed = "127.0.0.1:" + std::to_string(gone.Port());
  }
  struct Case {
    const char* name;
    std::string unreachable;  // an authority nothing answers at; empty: a server that cuts its answer
    Reply::Cut cut;
    bool reset;               // the cut is a reset instead of an orderly close
    bool headerReached;       // the client has the status line when the cut comes
    std::string heldCause;    // the held answer's body names it, when given
    int streamedExit;         // curl's exit code for the cut stream, when given
  } cases[] = {
      {"refusing server", closed, {}, false, false, "cannot connect to " + closed, 0},
      {"unresolvable host", "veltrox-test.invalid", {}, false, false, "cannot resolve veltrox-test.invalid", 0},
      {"closes before answering", "", Reply::Cut::WithoutAnswer, false, false, "", 0},
      {"resets before answering", "", Reply::Cut::WithoutAnswer, true, false, "", 0},
      {"closes in the middle of the header", "", Reply::Cut::MidHeader, false, false, "", 0},
      {"resets in the middle of the header", "", Reply::Cut::MidHeader, true, false, "", 0},
      {"closes after the header", "", Reply::Cut::AfterHeaders, false, true, "", 0},
      {"resets after the header", "", Reply::Cut::AfterHeaders, true, true, "", 0},
      // curl's 18: transfer closed with data outstanding.
      {"closes in the middle of the body", "", Reply::Cut::MidBody, false, true, "in the middle of the response body",
       18},
      {"resets in the middle of the body", "", Reply::Cut::MidBody, true, true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<OriginServer> origin;
    std::string authority = c.unreachable;
    if (authority.empty()) {
      origin.emplace([&](const RecordedRequest&) {
        Reply r;
        r.body = std::string(100000, 'b');
        r.cut = c.cut;
        r.reset = c.reset;
        return r;
      });
      authority = "127.0.0.1:" + std::to_string(origin->Port());
    }
    // A reported session holds the response, so every failure is a clear 502.
    CurlResult held = Curl(port_, {"http://" + authority + "/held"});
    EXPECT_EQ(held.status, 502);
    if (!c.heldCause.empty()) {
      EXPECT_THAT(held.body, HasSubstr(c.heldCause));
    }
    // An unreported one streams: once the header has gone to the client,
    // the client sees the cut as a short body.
    CurlResult streamed = Curl(port_, {"http://" + authority + "/4431/streamed"});
    if (c.headerReached) {
      EXPECT_EQ(streamed.status, 200);
      if (c.streamedExit != 0) {
        EXPECT_EQ(streamed.exitCode, c.streamedExit);
      } else {
        EXPECT_NE(streamed.exitCode, 0);
      }
      EXPECT_LT(streamed.body.size(), 100000u);
    } else {
      EXPECT_EQ(streamed.status, 502);
    }
    ExpectServing();
  }
}

TEST_F(FaultTest, ServerThatNeverAnswersGets504) {
  // Read once at start: the engine starts again with a short wait, still long
  // enough for the healthy server's answer that ends the test.
  {
    veltrox::testing::ScopedEnv wait("VELTROX_RESPONSE_TIMEOUT_MS", "1500");
    port_ = StartEngine();
  }
  OriginServer origin([](const RecordedRequest&) {
    Reply r;
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  CurlResult r = Curl(port_, {origin.Url("/slow")});
  EXPECT_EQ(r.status, 504);
  EXPECT_THAT(r.body, HasSubstr("no answer from 127.0.0.1:" + std::to_string(origin.Port())));
  ExpectServing();
}

TEST_F(FaultTest, MalformedRequestsGetClearAnswers) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"garbage", "\x16\x03\x01 garbage\r\n\r\n", "HTTP/1.1 400 "},
      {"no host anywhere", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"oversized header", "GET http://127.0.0.1:1/ HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"length and chunked", "POST " + healthy_.Url("/s") +
                                 " HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"chunked and length", "POST " + healthy_.Url("/s") +
                                 " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"another coding and length", "POST " + healthy_.Url("/s") +
                                        " HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 "},
      {"two lengths", "POST " + healthy_.Url("/s") + " HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
       "HTTP/1.1 400 "},
      {"a target that is this proxy", "GET http://127.0.0.1:" + std::to_string(port_) + "/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 508 "},
      {"a tunnel to this proxy", "CONNECT localhost:" + std::to_string(port_) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 508 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Connected());
    client.Send(c.request);
    EXPECT_THAT(client.ReadAll(), StartsWith(c.status));
  }
  EXPECT_EQ(healthy_.RequestCount(), 0u);  // nothing of it was forwarded
  ExpectServing();
}

TEST_F(FaultTest, ClientThatAbortsMidUpload) {
  {
    // Under the memory cap the body is held until it is whole: nothing goes on.
    OriginServer origin;
    {
      RawClient client(port_);
      client.Send("POST " + origin.Url("/upload") + " HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
                  std::string(1000, 'u'));
    }
    ExpectServing();
    EXPECT_EQ(origin.RequestCount(), 0u);
  }
  // Past the memory cap the body is already streaming to the server; the
  // client's abort cuts the server's connection too.
  RawListener server;
  const std::string authority = "127.0.0.1:" + std::to_string(server.Port());
  constexpr std::size_t kDeclared = 40000000;
  auto upload = std::async(std::launch::async, [&] {
    RawClient client(port_);
    client.Send("POST http://" + authority + "/upload HTTP/1.1\r\nHost: " + authority +
                "\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n" + std::string(17 << 20, 'u'));
  });
  RawClient upstream = server.Accept();
  ASSERT_TRUE(upstream.Connected());
  upload.get();
  std::string received = upstream.ReadAll();  // until the proxy hangs up
  EXPECT_THAT(received, StartsWith("POST /upload HTTP/1.1\r\n"));
  EXPECT_LT(received.size(), kDeclared) << "the server connection outlived the client";
  EXPECT_FALSE(upstream.TimedOut()) << "the proxy kept the server connection open";
  ExpectServing();
}

// The highest descriptor number this process has open.
int HighestOpenDescriptor() {
  int highest = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
  closedir(dir);
  return highest;
}

TEST_F(FaultTest, OutOfDescriptorsTurnsClientsAwayAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime needs descriptors of its own (UndefinedBehaviorSanitizer
  // probes memory through a pipe before it trusts a vtable) and reports false
  // faults while the process has none; the normal build runs this test.
  GTEST_SKIP() << "descriptors cannot be exhausted under the sanitizers";
#endif
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
  rlimit low = previous;
  low.rlim_cur = std::min<rlim_t>(previous.rlim_cur, static_cast<rlim_t>(HighestOpenDescriptor()) + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor the process may still open, but one for the client.
  std::vector<int> taken;
  auto takeAll = [&] {
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  };
  takeAll();
  // Descriptors that earlier tests' connections still held may free late: take those too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  takeAll();
  ASSERT_FALSE(taken.empty());
  close(taken.back());
  taken.pop_back();
  std::string answer;
  {
    RawClient client(port_);
    ASSERT_TRUE(client.Connected());
    client.Send("GET " + healthy_.Url("/busy") + " HTTP/1.1\r\n\r\n");
    answer = client.ReadAll();
  }
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &previous);
  // Told at once, instead of waiting in the listen queue.
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(answer, HasSubstr("no file descriptors left"));
  EXPECT_EQ(healthy_.RequestCount(), 0u);
  ExpectServing();
}

TEST_F(FaultTest, BlockedHookDelaysNoOtherSession) {
  OriginServer origin;
  Gate release;
  std::atomic<bool> slowSeen{false};
  Recorder().Reset([&](const Event& e, Word) {
    if (e.Url().find("/slow") != std::string::npos && e.type == 1) {
      slowSeen = true;
      release.Wait();
    }
  });
  auto slow = std::async(std::launch::async, [&] { return Curl(port_, {origin.Url("/slow")}); });
  while (!slowSeen) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Fifty requests on their own connections complete while that hook still waits.
  std::vector<std::future<CurlResult>> others;
  for (int i = 0; i < 50; ++i) {
    others.push_back(std::async(std::launch::async, [&, i] {
      return Curl(port_, {origin.Url("/fast/" + std::to_string(i))});
    }));
  }
  for (auto& other : others) EXPECT_EQ(other.get().body, "ok");
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.Open();
  EXPECT_EQ(slow.get().body, "ok");
}

TEST_F(FaultTest, CloseWhileAHookIsBlocked) {
  OriginServer origin;
  Gate release;
  Gate entered;
  Recorder().Reset([&](const Event& e, Word slots) {
    if (e.Url().find("/stuck") == std::string::npos || e.type != 1) return;
    entered.Open();
    release.Wait();
    PutEdit(slots, 0, 10, origin.Url("/late"));  // a late edit must do no harm
  });
  auto stuck = std::async(std::launch::async, [&] { return Curl(port_, {origin.Url("/stuck")}); });
  ASSERT_TRUE(entered.Wait());
  auto closing = std::async(std::launch::async, [] { Efd().CloseFiddler(); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "CloseFiddler waited for the hook";
  // The client's connection is closed, not left hanging on the hook.
  CurlResult r = stuck.get();
  EXPECT_NE(r.exitCode, 0);
  release.Open();

  Recorder().Reset();
  std::uint16_t port = FreePort();
  ASSERT_EQ(Efd().InitFiddler(port, kHook), 1);
  EXPECT_EQ(Curl(port, {origin.Url("/again")}).body, "ok");
  EXPECT_EQ(Recorder().EventsOfType(1).size(), 1u);
  EXPECT_EQ(origin.RequestCount(), 1u);
}

// A raw TCP echo, for tunnels.
class EchoServer {
 public:
  EchoServer() {
    thread_ = std::thread([this] {
      RawClient peer = listener_.Accept();
      for (std::string bytes; !(bytes = peer.ReadSome()).empty();) peer.Send(bytes);
    });
  }
  ~EchoServer() {
    listener_.Shut();
    thread_.join();
  }
  std::uint16_t Port() const { return listener_.Port(); }

 private:
  RawListener listener_;
  std::thread thread_;
};

TEST_F(FaultTest, ConnectTunnelRelaysBytesUntouched) {
  EchoServer echo;
  std::string authority = "127.0.0.1:" + std::to_string(echo.Port());
  RawClient client(port_);
  client.Send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  EXPECT_THAT(client.ReadHeader(), StartsWith("HTTP/1.1 200 "));
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += "GET / HTTP/1.1\r\n\r\n";  // looks like HTTP, stays bytes
  client.Send(bytes);
  EXPECT_EQ(client.ReadAtLeast(bytes.size()), bytes);
  auto sends = Recorder().EventsOfType(1);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].Url(), authority);
  EXPECT_THAT(sends[0].words[1], StartsWith("CONNECT " + authority + " HTTP/1.1\r\n"));
  client.Close();
  ExpectServing();
}

}  // namespace
}  // namespace veltrox::engine::testing
