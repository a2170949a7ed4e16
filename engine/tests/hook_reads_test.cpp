// A host that tells the engine what its hook reads (SetHookReads) gets those
// events with those words, and nothing else is made or held for it: answers
// go on as they arrive, at the pace of the client that reads them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"
#include "websocket_peers.h"

namespace veltrox::engine::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using veltrox::testing::RecordedRequest;
using veltrox::testing::Reply;

constexpr std::uint32_t kUrlOnly = 1u << kWordUrl;

class HookReadsTest : public ::testing::Test {
 protected:
  void Start(std::uint32_t events, std::uint32_t words) {
    Recorder().Reset();
    Efd().SetHookReads(events, words);
    port_ = StartEngine();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    Efd().CloseFiddler();
    Recorder().Reset();
    Efd().SetHookReads(kHookEveryEvent, kHookEveryWord);
    Efd().SetHookTakes(nullptr, -1);
  }

  std::uint16_t port_ = 0;
};

std::size_t CountOfType(const std::vector<Event>& events, std::uint32_t type) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.type == type; }));
}

// What the engine does for each choice, with a hook that records every call
// and rewrites one address: a POST with a body and a cookie, then a
// WebSocket message. Never telling the engine is the same as asking for
// everything; the engine tests of the other files run that way.
TEST_F(HookReadsTest, EachChoiceGetsItsEventsAndWordsAndNothingElse) {
  struct Case {
    const char* name;
    std::uint32_t events, words;
    std::size_t sends, recvs;  // the POST's and the upgrade's send events; the POST's recv
    bool messages;             // websocket events
    bool everyWord;            // every word filled, or only the URL and, on recv, the length
  } cases[] = {
      {"nothing", 0, 0, 0, 0, false, false},
      {"send events with their URL", kHookSend, kUrlOnly, 2, 0, false, false},
      {"recv events with their URL and length", kHookRecv, kUrlOnly | 1u << kWordBodyLength, 0, 1, false, false},
      {"everything", kHookEveryEvent, kHookEveryWord, 2, 1, true, true},
  };
  OriginServer origin([](const RecordedRequest& r) {
    Reply reply;
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    reply.body = "at " + r.target + " got " + r.body;
    return reply;
  });
  EchoWebSocketServer echo;
  const std::string local = origin.Url("/local");
  const std::string remote = origin.Url("/remote");
  const std::string answerThere = "at /remote got a=1&b=2";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.events, c.words);
    Recorder().Reset([&](const Event& e, Word slots) {
      if (e.type == kTypeSend && e.Url() == local) PutEdit(slots, 0, kEditSetUrl, remote);
    });
    CurlResult r = Curl(port_, {"-H", "Cookie: a=b", "--data-binary", "a=1&b=2", local});
    const bool rewritten = c.sends > 0;
    EXPECT_EQ(r.body, rewritten ? answerThere : "at /local got a=1&b=2");

    const std::string host = "127.0.0.1:" + std::to_string(echo.Port());
    asio::io_context io;
    auto ws = ConnectThroughProxy(io, port_, "http://" + host + "/echo", host);
    EXPECT_EQ(Exchange(*ws, "hello"), "hello");
    ws->close(websocket::close_code::normal);
    beast::flat_buffer rest;
    beast::error_code ec;
    ws->read(rest, ec);  // until the server's close

    const std::vector<Event> events = Recorder().Events();
    EXPECT_EQ(CountOfType(events, kTypeSend), c.sends);
    EXPECT_EQ(CountOfType(events, kTypeRecv), c.recvs);
    EXPECT_EQ(CountOfType(events, kTypeWebSocket) > 0, c.messages);
    for (const Event& e : events) {
      if (e.type == kTypeWebSocket) continue;
      SCOPED_TRACE(e.type);
      const bool post = e.Url() == local || e.Url() == remote;
      if (!post) continue;  // the upgrade's
      EXPECT_EQ(e.Url(), e.type == kTypeRecv && rewritten ? remote : local);
      if (c.everyWord) {
        EXPECT_THAT(e.words[kWordHeaders], StartsWith(e.type == kTypeSend ? "POST /local " : "HTTP/1.1 200 "));
        EXPECT_EQ(e.words[kWordCookie], "a=b");
        EXPECT_THAT(e.words[kWordProcess], StartsWith("curl:"));
        EXPECT_EQ(e.words[kWordBody], e.type == kTypeSend ? "a=1&b=2" : r.body);
        EXPECT_EQ(e.words[kWordContentType], e.type == kTypeSend ? "" : "text/plain; charset=utf-8");
      } else {
        for (BlockWord w : {kWordHeaders, kWordCookie, kWordProcess, kWordBody, kWordContentType}) {
          EXPECT_EQ(e.words[w], "") << "word " << w;
        }
        // Not held, so the length is the one the server declared.
        EXPECT_EQ(e.words[kWordBodyLength], e.type == kTypeRecv ? std::to_string(r.body.size()) : "");
      }
    }
    // The request reached the server whole however it went.
    ASSERT_FALSE(origin.Requests().empty());
    EXPECT_EQ(origin.Requests().back().body, "a=1&b=2");
    Efd().CloseFiddler();
  }
}

// A session whose URL holds "443" reaches the hook only for a host that asked
// to judge such sessions itself; a host that asks for nothing new gets
// exactly the old rule.
TEST_F(HookReadsTest, UrlsHolding443ReachOnlyAHookThatAskedForThem) {
  OriginServer origin([](const RecordedRequest& r) {
    Reply reply;
    reply.body = "at " + r.target;
    return reply;
  });
  const std::string plain = origin.Url("/item/7");
  const std::string holding443 = origin.Url("/item/4431?page=1443");
  struct Case {
    const char* name;
    std::uint32_t events;
    std::vector<std::string> reported;
  } cases[] = {
      {"send events", kHookSend, {plain}},
      {"every event", kHookEveryEvent, {plain}},
      {"send events and URLs holding 443", kHookSend | kHookUrlsHolding443, {plain, holding443}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.events, kUrlOnly);
    for (const std::string& url : {plain, holding443}) {
      EXPECT_EQ(Curl(port_, {url}).body, "at " + url.substr(url.find("/item")));
    }
    std::vector<std::string> reported;
    for (const Event& e : Recorder().Events()) {
      if (e.type == kTypeSend) reported.push_back(e.Url());
    }
    EXPECT_EQ(reported, c.reported);
    Efd().CloseFiddler();
  }
}

void Takes(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  Efd().SetHookTakes(pointers.data(), static_cast<std::int32_t>(pointers.size()));
}

// A host that names the URLs its hook acts on (SetHookTakes) gets events for
// those alone, whatever it reads of them; every other request, and a
// WebSocket's messages, is served as it came without a call. The texts
// change while the engine runs, each for the next request; a host that never
// names any gets every session.
TEST_F(HookReadsTest, AHostThatNamesItsUrlsGetsEventsForThoseAlone) {
  OriginServer origin([](const RecordedRequest& r) {
    Reply reply;
    reply.body = "at " + r.target;
    return reply;
  });
  EchoWebSocketServer echo;
  const std::string app = origin.Url("/app/page?x=1");
  const std::string other = origin.Url("/other");
  const std::string host = "127.0.0.1:" + std::to_string(echo.Port());
  const std::string socket = "http://" + host + "/echo";
  // The origin as a host that types it in capitals, and a stem that ends
  // inside the host's address.
  const std::string appInCapitals = "HTTP://127.0.0.1:" + std::to_string(origin.Port()) + "/APP/";
  const std::string hostStem = "http://127.0.0";
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> texts;  // nothing: never named (or named back to every URL)
    std::vector<std::string> reported;              // the URLs of the send events, in order
    bool messages;
  } cases[] = {
      {"never named", std::nullopt, {app, other, socket}, true},
      {"one path", std::vector<std::string>{origin.Url("/app/")}, {app}, false},
      {"the same in capitals", std::vector<std::string>{appInCapitals}, {app}, false},
      {"a text past its first high byte counts before it",
       std::vector<std::string>{origin.Url("/oth") + "\xb2\xe2"}, {other}, false},
      {"a stem inside the host", std::vector<std::string>{hostStem}, {app, other, socket}, true},
      {"a bare scheme", std::vector<std::string>{"http://"}, {app, other, socket}, true},
      {"the WebSocket's server", std::vector<std::string>{"http://" + host}, {socket}, true},
      {"no URL at all", std::vector<std::string>{}, {}, false},
      {"every URL again", std::nullopt, {app, other, socket}, true},
  };
  Start(kHookEveryEvent, kHookEveryWord);
  bool named = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed while the engine runs, as a host does when its user adds a rule.
    if (c.texts) {
      Takes(*c.texts);
      named = true;
    } else if (named) {
      Efd().SetHookTakes(nullptr, -1);
    }
    Recorder().Reset();
    EXPECT_EQ(Curl(port_, {app}).body, "at /app/page?x=1");
    EXPECT_EQ(Curl(port_, {other}).body, "at /other");
    asio::io_context io;
    auto ws = ConnectThroughProxy(io, port_, socket, host);
    EXPECT_EQ(Exchange(*ws, "hello"), "hello");
    ws->close(websocket::close_code::normal);
    beast::flat_buffer rest;
    beast::error_code ec;
    ws->read(rest, ec);

    std::vector<std::string> sent, answered;
    for (const Event& e : Recorder().Events()) {
      if (e.type == kTypeSend) sent.push_back(e.Url());
      if (e.type == kTypeRecv) answered.push_back(e.Url());
    }
    EXPECT_EQ(sent, c.reported);
    // Every reported session but the upgrade gets its answer's event too.
    std::vector<std::string> expectedAnswers = c.reported;
    std::erase(expectedAnswers, socket);
    EXPECT_EQ(answered, expectedAnswers);
    EXPECT_EQ(!Recorder().EventsOfType(kTypeWebSocket).empty(), c.messages);
  }
}

// For a hook of send events only, every answer goes on as it arrives: the
// server sends the head and a first piece of a page, and the rest only once
// the client has that piece. A proxy that held the page would wait for good
// (until the client's read gives up), however fast or slow the machine.
TEST_F(HookReadsTest, PiecesOfAnAnswerReachTheClientAsTheServerSendsThem) {
  struct Case {
    const char* name;
    bool chunked;
    bool rewritten;  // asked for at an address that the hook sends to the server
  } cases[] = {
      {"chunked page", true, false},
      {"chunked page at a rewritten address", true, true},
      {"download of a declared length", false, false},
  };
  Start(kHookSend, kUrlOnly);
  const std::string first = "<html><head><title>first</title></head>";
  const std::string rest = "<body>rest</body></html>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener listener;
    const std::string there = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/page";
    const std::string asked = c.rewritten ? "http://127.0.0.1:9/local-page" : there;
    Recorder().Reset([&](const Event& e, Word slots) {
      if (e.Url() != "http://127.0.0.1:9/local-page") return;
      // As the program's hook does: the answer is also brought to the page's origin.
      PutEdit(slots, 0, kEditSetUrl, there);
      PutEdit(slots, 1, kEditKeepLocalOrigin, e.Url(), there);
    });
    Gate gotFirst;
    std::thread origin([&] {
      AnswerInTwoPieces(listener, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", first, rest, c.chunked, gotFirst);
    });

    RawClient client(port_);
    client.Send("GET " + asked + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string received;
    const bool arrivedAlone = client.ReadUntil(received, "</head>");
    gotFirst.Open();
    client.ReadUntil(received, "</html>");
    origin.join();
    EXPECT_TRUE(arrivedAlone) << "the first piece was held back: " << received;
    EXPECT_THAT(received, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(received, HasSubstr("</html>"));
    EXPECT_EQ(Recorder().EventsOfType(kTypeSend).size(), 1u);
  }
}

// Bytes the process has taken from malloc and not given back, over every
// arena and the blocks it maps on its own.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A large download read slowly: the proxy reads from the server only as fast
// as the client takes the answer, so its memory stays near one piece in
// flight, far below a held body (the cap alone is 16 MiB).
TEST_F(HookReadsTest, ASlowReaderOfALargeAnswerHoldsLittleMemory) {
  constexpr std::size_t kBody = 48u << 20;
  constexpr std::size_t kPieceSize = 64u << 10;
  constexpr std::size_t kMostGrowth = 6u << 20;
  if (HeapInUse() == 0) GTEST_SKIP() << "this allocator reports no use (a sanitizer's)";
  Start(kHookSend, kUrlOnly);
  RawListener listener;
  std::atomic<bool> serverDone{false};
  std::thread origin([&] {
    RawClient server = listener.Accept();
    server.ReadHeader();
    server.Send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(kBody) + "\r\n\r\n");
    const std::string piece(kPieceSize, 'd');
    for (std::size_t sent = 0; sent < kBody && server.Send(piece); sent += piece.size()) {
    }
    serverDone = true;
  });
  const std::size_t before = HeapInUse();
  RawClient client(port_);
  const int small = 16384;
  setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  client.Send("GET http://127.0.0.1:" + std::to_string(listener.Port()) + "/big HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = client.ReadHeader();
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
  std::size_t received = 0, most = before, sinceRest = 0;
  for (std::string more = client.ReadSome(); !more.empty(); more = client.ReadSome()) {
    received += more.size();
    most = std::max(most, HeapInUse());
    // A slow reader: a pause now and then lets the server run ahead as far
    // as the proxy lets it.
    if ((sinceRest += more.size()) >= kPieceSize) {
      sinceRest = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (received >= kBody) break;
  }
  origin.join();
  EXPECT_TRUE(serverDone);
  EXPECT_EQ(received, kBody);
  EXPECT_LT(most - before, kMostGrowth) << "the proxy held " << (most - before) << " bytes for a slow reader";
}

}  // namespace
}  // namespace veltrox::engine::testing
