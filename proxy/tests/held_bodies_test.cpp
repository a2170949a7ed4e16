// Time and memory around bodies: a body that moves slowly but steadily is never
// cut, and clients that never read hold no more than the budget for held
// bodies, and only until their writes time out.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy.h"
#include "raw_client.h"
#include "session.h"
#include "test_server.h"

namespace veltrox::proxy {
namespace {

using veltrox::engine::testing::RawClient;
using veltrox::engine::testing::RawListener;
using veltrox::testing::Reply;
using veltrox::testing::TestServer;
using namespace std::chrono_literals;

// A second is far longer than any gap between two bytes below, and far
// shorter than the whole of each body.
constexpr auto kIdle = 1000ms;
constexpr auto kGap = 200ms;
constexpr int kBeats = 12;

Settings Quick() {
  Settings s;
  s.allowRemoteClients = false;
  s.idleTimeout = kIdle;
  return s;
}

Handlers HoldingEveryResponse() {
  Handlers h;
  h.beforeRequest = [](Session& s) { s.bufferResponse = true; };
  h.beforeResponse = [](Session&) {};
  return h;
}

TEST(SlowBodiesTest, ABodyThatKeepsMovingIsNeverCut) {
  Proxy proxy;
  ASSERT_TRUE(proxy.Start(Quick(), HoldingEveryResponse()));

  // An upload of one byte at a time.
  TestServer origin([](const veltrox::testing::RecordedRequest& r) {
    Reply reply;
    reply.body = "got " + std::to_string(r.body.size());
    return reply;
  });
  RawClient uploader(proxy.Port());
  uploader.Send("POST " + origin.Url("/up") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                std::to_string(kBeats) + "\r\n\r\n");
  for (int i = 0; i < kBeats; ++i) {
    std::this_thread::sleep_for(kGap);
    uploader.Send("u");
  }
  const std::string uploaded = uploader.ReadAll();
  EXPECT_TRUE(uploaded.starts_with("HTTP/1.1 200 ")) << uploaded;
  EXPECT_TRUE(uploaded.ends_with("got " + std::to_string(kBeats))) << uploaded;

  // A response whose chunks come as a heartbeat.
  RawListener beating;
  std::thread server([&] {
    RawClient peer = beating.Accept();
    peer.ReadHeader();
    peer.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < kBeats; ++i) {
      std::this_thread::sleep_for(kGap);
      peer.Send("1\r\nb\r\n");
    }
    peer.Send("0\r\n\r\n");
  });
  RawClient reader(proxy.Port());
  reader.Send("GET http://127.0.0.1:" + std::to_string(beating.Port()) +
              "/beat HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string beats = reader.ReadAll();
  server.join();
  EXPECT_TRUE(beats.starts_with("HTTP/1.1 200 ")) << beats;
  EXPECT_NE(beats.find(std::string(kBeats, 'b')), std::string::npos) << beats;
}

// Clients that ask for large responses and then read nothing. Without a
// budget each would make the proxy hold a whole body; without a write time-out
// it would hold it for as long as the client stays.
TEST(HeldMemoryTest, ClientsThatNeverReadHoldOnlyTheBudgetAndOnlyUntilTheirWritesTimeOut) {
  // More than the kernel can buffer between a proxy and a client that reads
  // nothing (the proxy's send buffer grows to the largest of tcp_wmem, the
  // client's receive buffer is kept small), so the first exchange cannot end
  // by its body having been written: only by the write's time-out.
  constexpr std::size_t kBody = 12u << 20;
  std::size_t sendBufferMost = 0;
  {
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0, initial = 0;
    wmem >> low >> initial >> sendBufferMost;
  }
  if (sendBufferMost == 0 || sendBufferMost > kBody / 2) GTEST_SKIP() << "tcp_wmem allows " << sendBufferMost;
  Settings settings = Quick();
  settings.heldBodiesLimit = 14u << 20;  // room for one body, not two
  std::mutex mutex;
  std::vector<bool> streamed;
  Handlers handlers = HoldingEveryResponse();
  handlers.beforeResponse = [&](Session& s) {
    std::lock_guard lock(mutex);
    streamed.push_back(s.responseBodyStreamed);
  };
  Proxy proxy;
  ASSERT_TRUE(proxy.Start(settings, handlers));
  TestServer origin([&](const veltrox::testing::RecordedRequest&) {
    Reply reply;
    reply.body.assign(kBody, 'z');
    return reply;
  });
  auto answered = [&](std::size_t count) {
    for (int i = 0; i < 30000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (streamed.size() >= count) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  auto stalledClient = [&] {
    RawClient client(proxy.Port());
    const int small = 4096;
    setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client.Send("GET " + origin.Url("/big") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return client;
  };

  RawClient first = stalledClient();
  ASSERT_TRUE(answered(1));
  RawClient second = stalledClient();
  ASSERT_TRUE(answered(2));
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(streamed[0]) << "the first body fits the budget and is held";
    EXPECT_TRUE(streamed[1]) << "the second finds no room and streams";
  }
  // Once the first client's write has stood still for the time-out the
  // proxy lets it go, and its part of the budget comes back.
  bool heldAgain = false;
  for (std::size_t asked = 3; !heldAgain && asked < 40; ++asked) {
    std::this_thread::sleep_for(kIdle / 2);
    RawClient next = stalledClient();
    ASSERT_TRUE(answered(asked));
    std::lock_guard lock(mutex);
    heldAgain = !streamed.back();
  }
  EXPECT_TRUE(heldAgain) << "the first client's write stood still and was not given up";
}

}  // namespace
}  // namespace veltrox::proxy
