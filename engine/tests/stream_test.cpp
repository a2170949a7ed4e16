// Responses that are streams by their type (server-sent events and the like)
// reach the client as the server sends them, even for reported sessions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine_harness.h"
#include "raw_client.h"

namespace veltrox::engine::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kRecv = 0;

using StreamTest = RunningEngineTest;

// The origin sends its header and a first event, then holds the stream open
// until the client has that event: a proxy that waited for more would wait
// for good (until the client's read gives up), so buffering fails the test
// however fast or slow the machine is.
TEST_F(StreamTest, StreamTypesFlowAndReportOnlyTheirHeader) {
  struct Case {
    const char* name;
    std::string contentType;
    bool chunked;
  } cases[] = {
      {"server-sent events", "text/event-stream", true},
      {"server-sent events with a charset, in capitals", "Text/Event-Stream; charset=UTF-8", true},
      {"server-sent events of a declared length", "text/event-stream", false},
      {"newline-delimited json", "application/x-ndjson", true},
      {"stream+json", "application/stream+json", true},
      {"json text sequence", "application/json-seq", false},
      {"multipart replace", "multipart/x-mixed-replace; boundary=frame", true},
      {"grpc-web", "application/grpc-web+proto", true},
  };
  const std::string first = "data: first\n\n";
  const std::string rest = "data: second\n\ndata: last\n\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Edits of the body have nothing to act on; a header edit still applies.
    Recorder().Reset([](const Event& e, Word slots) {
      if (e.type != kRecv) return;
      PutEdit(slots, 0, 2, "replaced body");
      PutEdit(slots, 1, 6, "X-Seen", "yes");
    });
    RawListener listener;
    Gate gotFirst;
    std::thread origin([&] {
      AnswerInTwoPieces(listener, "HTTP/1.1 200 OK\r\nContent-Type: " + c.contentType + "\r\nCache-Control: no-cache\r\n", first, rest, c.chunked, gotFirst);
    });

    RawClient client(port_);
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/events";
    client.Send("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    std::string received;
    const bool arrivedAlone = client.ReadUntil(received, "data: first");
    gotFirst.Open();
    client.ReadUntil(received, "data: last");
    origin.join();
    EXPECT_TRUE(arrivedAlone) << "the first event was held back: " << received;
    EXPECT_THAT(received, HasSubstr("\r\nX-Seen: yes\r\n"));
    EXPECT_THAT(received, HasSubstr("data: second"));
    EXPECT_THAT(received, Not(HasSubstr("replaced body")));

    auto recvs = Recorder().EventsOfType(kRecv);
    ASSERT_EQ(recvs.size(), 1u);
    EXPECT_EQ(recvs[0].Url(), url);
    EXPECT_EQ(recvs[0].words[4], "");
    EXPECT_EQ(recvs[0].words[5], c.contentType);
    EXPECT_EQ(recvs[0].words[6], c.chunked ? "0" : std::to_string(first.size() + rest.size()));
  }
}

// Types that only look like streams keep being held whole, so the hook sees
// their body and its edits apply.
TEST_F(StreamTest, OtherTypesAreStillHeldWhole) {
  struct Case {
    const char* name;
    std::string contentType;
  } cases[] = {
      {"json", "application/json"},
      {"plain text naming a stream type as a parameter", "text/plain; x=text/event-stream"},
      {"octet stream", "application/octet-stream"},
      {"multipart mixed", "multipart/mixed; boundary=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder().Reset([](const Event& e, Word slots) {
      if (e.type == kRecv) PutEdit(slots, 0, 2, "replaced body");
    });
    OriginServer origin([&](const veltrox::testing::RecordedRequest&) {
      veltrox::testing::Reply r;
      r.headers = {{"Content-Type", c.contentType}};
      r.body = "data: whole\n\n";
      r.chunked = true;
      return r;
    });
    CurlResult r = Curl(port_, {origin.Url("/events")});
    EXPECT_EQ(r.body, "replaced body");
    auto recvs = Recorder().EventsOfType(kRecv);
    ASSERT_EQ(recvs.size(), 1u);
    EXPECT_EQ(recvs[0].words[4], "data: whole\n\n");
  }
}

}  // namespace
}  // namespace veltrox::engine::testing
