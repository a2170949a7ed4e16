// WebSocket through the engine: every frame reported both ways, codes 15 and
// 16 applied to payloads, other codes skipped, an upgrade redirected by code 10.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_harness.h"
#include "websocket_peers.h"

namespace veltrox::engine::testing {
namespace {

using ::testing::ElementsAre;

// Each test's client connects to the running engine's proxy port; its calls all block, so io_ only
// has to outlive the streams and is never run.
class WebSocketTest : public RunningEngineTest {
 protected:
  std::unique_ptr<websocket::stream<tcp::socket>> Connect(const std::string& url, const std::string& host) {
    return ConnectThroughProxy(io_, port_, url, host);
  }

  asio::io_context io_;
};

TEST_F(WebSocketTest, MessagesAreReportedAndEditedBothWays) {
  EchoWebSocketServer echo;
  // Frame events (type 2) other than Close get a payload edit: code 15 on frames marked outbound,
  // and code 16, which replaces the whole payload, on the server's answers.
  Recorder().Reset([](const Event& e, Word slots) {
    if (e.type != 2 || e.words[0] == "Close") return;
    if (e.words[5] == "True") {
      PutEdit(slots, 0, 15, "ping", "PING");
      PutEdit(slots, 1, 1, "one", "ONE");  // a session code: skipped on a message
    } else {
      PutEdit(slots, 0, 16, "replaced " + e.words[4]);
    }
  });
  std::string host = "127.0.0.1:" + std::to_string(echo.Port());
  auto ws = Connect("http://" + host + "/echo", host);
  // Traced: "ping one" goes out, code 15 makes it "PING one", the server echoes that, and code 16
  // turns the answer into "replaced PING one".
  EXPECT_EQ(Exchange(*ws, "ping one"), "replaced PING one");
  // The binary payload is edited the same way: the 9 bytes of "replaced " plus the 6 echoed bytes
  // make 15.
  EXPECT_EQ(Exchange(*ws, std::string("\x01\x02ping", 6), true), std::string("replaced \x01\x02PING", 15));
  ws->close(websocket::close_code::normal);
  beast::flat_buffer rest;
  beast::error_code ec;
  ws->read(rest, ec);  // until the server's close

  EXPECT_THAT(echo.Messages(), ElementsAre("PING one", std::string("\x01\x02PING", 6)));
  // The client asked for permessage-deflate, so the upgrade the server saw must carry no
  // extensions header.
  EXPECT_EQ(echo.UpgradeHeaders().find("Sec-WebSocket-Extensions"), std::string::npos);

  auto sends = Recorder().EventsOfType(1);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].Url(), "http://" + host + "/echo");
  auto frames = Recorder().EventsOfType(2);
  // At least five frames: two messages each way, then the client's Close; anything after the fifth
  // is not checked.
  ASSERT_GE(frames.size(), 5u);
  struct Want {
    const char* type;
    const char* outbound;
    std::string payload;
  } want[] = {
      {"Text", "True", "ping one"},
      {"Text", "False", "PING one"},
      {"Binary", "True", std::string("\x01\x02ping", 6)},
      {"Binary", "False", std::string("\x01\x02PING", 6)},
      {"Close", "True", ""},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const Event& f = frames[i];
    EXPECT_EQ(f.words[0], want[i].type);
    // Only the Close frame carries a code, 1000; words[2] and number count frames from 1, and
    // words[6] is the payload's length.
    EXPECT_EQ(f.words[1], i == 4 ? "1000" : "0");
    EXPECT_EQ(f.words[2], std::to_string(i + 1));
    EXPECT_EQ(f.words[3], "True");
    EXPECT_EQ(f.words[4], want[i].payload);
    EXPECT_EQ(f.words[5], want[i].outbound);
    EXPECT_EQ(f.words[6], std::to_string(want[i].payload.size()));
    EXPECT_EQ(f.number, i + 1);
  }
}

TEST_F(WebSocketTest, UpgradeRedirectedByCode10) {
  EchoWebSocketServer echo;
  std::string target = "http://127.0.0.1:" + std::to_string(echo.Port()) + "/moved";
  Recorder().Reset([&](const Event& e, Word slots) {
    // Each send event, here the upgrade request, gets its URL replaced by code 10, so both the
    // request line and Host follow the target.
    if (e.type == 1) PutEdit(slots, 0, 10, target);
  });
  // Nothing listens on port 9 of loopback; only the edit makes this work.
  auto ws = Connect("http://127.0.0.1:9/ws", "127.0.0.1:9");
  EXPECT_EQ(Exchange(*ws, "hello"), "hello");
  EXPECT_THAT(echo.Messages(), ElementsAre("hello"));
  EXPECT_NE(echo.UpgradeHeaders().find("GET /moved HTTP/1.1"), std::string::npos);
  EXPECT_NE(echo.UpgradeHeaders().find("Host: 127.0.0.1:" + std::to_string(echo.Port())), std::string::npos);
  ws->close(websocket::close_code::normal);
}

}  // namespace
}  // namespace veltrox::engine::testing
