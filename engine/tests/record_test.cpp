// The record of the exchanges: what came, where it went, what came back and
// what the client got, heads only, within its budget, read as JSON.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "engine_harness.h"
#include "scoped_env.h"
#include "silent_site.h"
#include "unix_page_server.h"

namespace veltrox::engine::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using veltrox::testing::RecordedRequest;
using veltrox::testing::Reply;
using nlohmann::json;

// Compared with Event::type to pick out the events this file treats as sends, both inside the hook
// and when filtering with EventsOfType.
constexpr std::uint32_t kSend = 1;

// The record as the host reads it; null JSON when the engine keeps none.
json ReadRecord(std::uint64_t after = 0, std::int32_t limit = -1) {
  // A null pointer from the engine means no record is kept, and it comes back as null JSON, which
  // callers detect with is_object().
  const char* text = Efd().ReadRecord(after, limit);
  if (text == nullptr) return nullptr;
  return json::parse(text);  // throws, and fails the test, on text that is not JSON
}

// The record once it holds `count` entries numbered above `after`: an
// exchange is recorded as it ends, a moment after the client has its answer.
// Gives up after a generous while, returning what it has.
json ReadRecordOnce(std::size_t count, std::uint64_t after = 0) {
  // Polls at most 1000 times with a 10 ms sleep between reads, so roughly ten seconds. The loop
  // stops at once when the record is not an object, because with recording off there is nothing to
  // wait for. Example: asking for 3 while 2 are present sleeps and reads again.
  json record = ReadRecord(after);
  for (int i = 0; i < 1000 && record.is_object() && record.at("entries").size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    record = ReadRecord(after);
  }
  return record;
}

// at() throws on a missing field and get<std::string>() throws on a non-string value, so either
// case fails the test instead of comparing silently.
std::string Text(const json& entry, const char* field) { return entry.at(field).get<std::string>(); }

// The engine with a record of `budget` bytes; the record is off again and the
// engine stopped when it goes.
class RecordingEngine {
 public:
  // The order matters: the recorder is cleared and the budget set before StartEngine, so the
  // engine starts with recording already on. The last test shows that a budget of 0 leaves no
  // record at all.
  explicit RecordingEngine(std::uint64_t budget) {
    Recorder().Reset();
    Efd().SetRecord(budget);
    port_ = StartEngine();
  }
  ~RecordingEngine() {
    // Undoes the constructor in reverse. It stops the engine before turning the record off, so no
    // exchange still ending is recorded into a later test's record.
    Efd().CloseFiddler();
    Efd().SetRecord(0);
    Recorder().Reset();
  }
  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
};

// Sends `request` on a new connection and reads until the engine closes it.
std::string Ask(std::uint16_t port, const std::string& request) {
  // The result of Send is ignored. ReadAll returns whatever arrived before the engine closed the
  // connection or the client's 30 s receive time-out ran out.
  RawClient client(port);
  client.Send(request);
  return client.ReadAll();
}

TEST(Record, EachExchangeShowsWhatCameWhereItWentAndWhatWentBack) {
  OriginServer rule([](const RecordedRequest&) { return Reply{.body = "from the rule's target"}; });
  OriginServer plain;
  const std::string asked = "http://127.0.0.1:" + std::to_string(plain.Port()) + "/api/rewritten?q=1";
  const std::string target = rule.Url("/v1/rewritten?q=1");
  RecordingEngine engine(1 << 20);
  // Only the send event whose URL is `asked` is edited. It gets slot 0 set to a new URL pointing
  // at the rule's server, so the first and tunnelled exchanges pass unchanged.
  Recorder().Reset([&](const Event& e, Word slots) {
    if (e.type == kSend && e.Url() == asked) PutEdit(slots, 0, kEditSetUrl, target);
  });

  CurlResult passed = Curl(engine.Port(), {plain.Url("/plain")});
  ASSERT_EQ(passed.status, 200);
  CurlResult rewritten = Curl(engine.Port(), {"-H", "X-Mine: 1", asked});
  ASSERT_EQ(rewritten.status, 200);
  // An opaque tunnel: its bytes, no requests.
  const std::string authority = "127.0.0.1:" + std::to_string(plain.Port());
  // The CONNECT head and the inner GET go out in one write. Once the tunnel is open, the inner
  // request reaches `plain` as raw bytes, whose answer ends in "ok".
  const std::string tunnelled = Ask(engine.Port(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                                       "\r\n\r\nGET /inside HTTP/1.1\r\nHost: " + authority +
                                                       "\r\nConnection: close\r\n\r\n");
  ASSERT_THAT(tunnelled, HasSubstr("\r\n\r\nok"));
  // The send events are copied before Reset, because Reset clears what the recorder holds.
  const std::vector<Event> sends = Recorder().EventsOfType(kSend);
  Recorder().Reset();

  // Three exchanges are expected, numbered 1 to 3 in the order they ran: the plain GET, the
  // rewritten GET and the tunnel.
  const json record = ReadRecordOnce(3);
  ASSERT_TRUE(record.is_object());
  const json& entries = record.at("entries");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(record.at("last"), 3);
  EXPECT_EQ(record.at("dropped"), 0);

  const json& first = entries[0];
  EXPECT_EQ(first.at("id"), 1);
  EXPECT_EQ(Text(first, "method"), "GET");
  EXPECT_EQ(Text(first, "url"), plain.Url("/plain"));
  EXPECT_EQ(Text(first, "sentTo"), plain.Url("/plain"));
  EXPECT_EQ(first.at("status"), 200);
  EXPECT_EQ(Text(first, "failure"), "");
  EXPECT_EQ(Text(first, "cause"), "");
  // bytesIn counts body bytes from the origin, here 2, the same "ok" body the tunnel reads back.
  // Nothing was sent upstream for a GET, so bytesOut is 0.
  EXPECT_EQ(first.at("bytesIn"), 2);
  EXPECT_EQ(first.at("bytesOut"), 0);
  EXPECT_EQ(first.at("tunnel"), false);
  // requestIn keeps the absolute URL the client sent, while requestOut holds the origin-form path
  // the engine forwarded.
  EXPECT_THAT(Text(first, "requestIn"), StartsWith("GET " + plain.Url("/plain") + " HTTP/1.1\r\n"));
  EXPECT_THAT(Text(first, "requestOut"), StartsWith("GET /plain HTTP/1.1\r\n"));
  EXPECT_THAT(Text(first, "responseIn"), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(Text(first, "responseOut"), StartsWith("HTTP/1.1 200 OK\r\n"));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(first.at("started").get<std::int64_t>(), now);
  // started is epoch milliseconds and must fall within the last minute.
  EXPECT_GT(first.at("started").get<std::int64_t>(), now - 60000);
  EXPECT_GE(first.at("duration").get<double>(), 0.0);

  const json& second = entries[1];
  EXPECT_EQ(Text(second, "url"), asked);
  EXPECT_EQ(Text(second, "sentTo"), target);
  EXPECT_EQ(second.at("status"), 200);
  // The count is of the rule target's body, which shows the record follows where the request
  // actually went.
  EXPECT_EQ(second.at("bytesIn"), std::string("from the rule's target").size());
  EXPECT_THAT(Text(second, "requestIn"), HasSubstr("\r\nHost: " + authority + "\r\n"));
  EXPECT_THAT(Text(second, "requestIn"), HasSubstr("\r\nX-Mine: 1\r\n"));
  EXPECT_THAT(Text(second, "requestOut"), StartsWith("GET /v1/rewritten?q=1 HTTP/1.1\r\n"));
  EXPECT_THAT(Text(second, "requestOut"), HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(rule.Port()) + "\r\n"));
  EXPECT_THAT(Text(second, "requestOut"), HasSubstr("\r\nX-Mine: 1\r\n"));
  // The same number the hook's block gave the session.
  std::vector<std::uint32_t> numbers;
  for (const Event& e : sends) {
    if (e.Url() == asked) numbers.push_back(e.number);
  }
  ASSERT_EQ(numbers.size(), 1u);
  EXPECT_EQ(second.at("session"), numbers[0]);

  // For a tunnel, sentTo is the bare authority, and the byte counts are the raw bytes relayed in
  // each direction.
  const json& tunnel = entries[2];
  EXPECT_EQ(Text(tunnel, "method"), "CONNECT");
  EXPECT_EQ(tunnel.at("tunnel"), true);
  EXPECT_EQ(tunnel.at("status"), 200);
  EXPECT_EQ(Text(tunnel, "sentTo"), authority);
  EXPECT_GT(tunnel.at("bytesOut").get<std::uint64_t>(), 0u);
  EXPECT_GT(tunnel.at("bytesIn").get<std::uint64_t>(), 0u);
}

TEST(Record, AFailureIsRecordedWithItsKind) {
  std::string closed;
  {
    // The server is destroyed at the end of this block, so its port is left closed and connecting
    // to it is refused.
    OriginServer gone;
    closed = "127.0.0.1:" + std::to_string(gone.Port());
  }
  veltrox::testing::SilentSite silent;
  // Read once at start: a short wait for the site that never answers.
  std::optional<RecordingEngine> engine;
  {
    // The variable only has to be set while the engine starts, so it can be dropped right after
    // emplace and the 1500 ms wait still applies to the silent site.
    veltrox::testing::ScopedEnv wait("VELTROX_RESPONSE_TIMEOUT_MS", "1500");
    engine.emplace(1 << 20);
  }
  // "127.1" is an inet_aton shorthand for 127.0.0.1. The loop cases expect 508 even when the
  // engine's own address is spelled this way.
  const std::string self = "127.1:" + std::to_string(engine->Port());
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string kind;
    std::string cause;
  } cases[] = {
      {"cannot resolve", "GET http://veltrox-test.invalid/ HTTP/1.1\r\nHost: veltrox-test.invalid\r\nConnection: close\r\n\r\n", 502,
       "resolve", "cannot resolve veltrox-test.invalid"},
      {"refused", "GET http://" + closed + "/ HTTP/1.1\r\nHost: " + closed + "\r\nConnection: close\r\n\r\n", 502, "refused",
       "cannot connect to " + closed},
      {"no answer in time", "GET " + silent.Url() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 504, "timeout", "no answer from"},
      {"a loop", "GET http://" + self + "/ HTTP/1.1\r\nHost: " + self + "\r\n\r\n", 508, "loop", "this proxy"},
      {"a tunnel back in", "CONNECT " + self + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n", 508, "loop",
       "back to this proxy"},
      {"a malformed head", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "refused-by-proxy", "more than one Host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json before = ReadRecord();
    const std::string answer = Ask(engine->Port(), c.request);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
    // Passing the last id seen before the request means only this case's entry is waited for and
    // returned.
    const json after = ReadRecordOnce(1, before.at("last").get<std::uint64_t>());
    ASSERT_EQ(after.at("entries").size(), 1u);
    const json& entry = after.at("entries")[0];
    EXPECT_EQ(entry.at("status"), c.status);
    EXPECT_EQ(Text(entry, "failure"), c.kind);
    EXPECT_THAT(Text(entry, "cause"), HasSubstr(c.cause));
    EXPECT_THAT(Text(entry, "responseOut"), StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
    // None of these failures got an answer from an origin, so nothing came in and only the
    // engine's own error response is recorded.
    EXPECT_EQ(Text(entry, "responseIn"), "");
  }
}

TEST(Record, TheOldestEntriesGoPastTheBudget) {
  OriginServer origin;
  // Room for a few entries of these heads, not for all of them.
  RecordingEngine engine(6000);
  constexpr int kRequests = 20;
  for (int i = 1; i <= kRequests; ++i) ASSERT_EQ(Curl(engine.Port(), {origin.Url("/n" + std::to_string(i))}).status, 200);
  json all = ReadRecord();
  // Recording ends a moment after each answer, so this waits until all 20 have been counted in
  // last.
  for (int i = 0; i < 1000 && all.at("last") != kRequests; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    all = ReadRecord();
  }
  const json& entries = all.at("entries");
  const auto dropped = all.at("dropped").get<std::uint64_t>();
  EXPECT_EQ(all.at("last"), kRequests);
  EXPECT_GT(dropped, 0u);
  // Every request is either kept or counted as dropped, never both and never lost.
  ASSERT_EQ(entries.size() + dropped, static_cast<std::size_t>(kRequests));
  ASSERT_GE(entries.size(), 2u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The entries kept are the newest, in order. Example: with 15 dropped, the ids are 16 to 20
    // and the URLs /n16 to /n20.
    EXPECT_EQ(entries[i].at("id"), dropped + 1 + i);
    EXPECT_EQ(Text(entries[i], "url"), origin.Url("/n" + std::to_string(dropped + 1 + i)));
  }
  struct Case {
    const char* name;
    std::uint64_t after;
    std::int32_t limit;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {"after the newest: nothing", kRequests, -1, {}},
      {"the two after one", kRequests - 3, 2, {kRequests - 2, kRequests - 1}},
      {"a limit past the end", kRequests - 2, 10, {kRequests - 1, kRequests}},
      {"no room asked", 0, 0, {}},
      {"after a dropped one: the oldest kept", 1, 1, {dropped + 1}},
  };
  // A case passes `after` as an id with `limit` as the maximum count. A negative limit means no
  // cap, and 0 returns nothing. Asking after an id that was dropped starts at the oldest entry
  // still kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json slice = ReadRecord(c.after, c.limit);
    std::vector<std::uint64_t> ids;
    for (const json& entry : slice.at("entries")) ids.push_back(entry.at("id").get<std::uint64_t>());
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(slice.at("last"), kRequests);
    // last and dropped describe the whole record, whatever slice was asked for.
    EXPECT_EQ(slice.at("dropped"), dropped);
  }
}

TEST(Record, BytesThatAreNotUtf8AreReadAsReplacementCharacters) {
  OriginServer origin([](const RecordedRequest&) {
    Reply reply;
    // \xe9 on its own is not valid UTF-8.
    reply.headers = {{"X-Answer", "caf\xe9"}};
    return reply;
  });
  RecordingEngine engine(1 << 20);
  const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
  const std::string answer = Ask(engine.Port(), "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                                                    "\r\nX-Name: \xff\xfe-name\r\nConnection: close\r\n\r\n");
  ASSERT_THAT(answer, StartsWith("HTTP/1.1 200 "));
  const json record = ReadRecordOnce(1);
  ASSERT_EQ(record.at("entries").size(), 1u);
  const json& entry = record.at("entries")[0];
  // EF BF BD is the UTF-8 form of U+FFFD. Each invalid byte becomes one replacement character, so
  // the two bytes \xff\xfe give two.
  EXPECT_THAT(Text(entry, "requestIn"), HasSubstr("X-Name: \xEF\xBF\xBD\xEF\xBF\xBD-name\r\n"));
  EXPECT_THAT(Text(entry, "responseIn"), HasSubstr("X-Answer: caf\xEF\xBF\xBD\r\n"));
}

TEST(Record, OnlyAHostThatAsksKeepsOneAndNeverOfItsOwnPages) {
  OriginServer origin;
  {
    RecordingEngine off(0);
    ASSERT_EQ(Curl(off.Port(), {origin.Url("/unrecorded")}).status, 200);
    // With a budget of 0, the engine keeps no record and ReadRecord returns null.
    EXPECT_EQ(Efd().ReadRecord(0, -1), nullptr);
  }
  veltrox::testing::UnixPageServer pages;
  // From here on, requests the engine serves from its own pages are answered by this Unix-socket
  // page server.
  Efd().SetOwnPages(pages.Path().c_str());
  {
    RecordingEngine on(1 << 20);
    const std::string own = "127.0.0.1:" + std::to_string(on.Port());
    // The Host is the engine itself, so /console is one of its own pages. The single entry checked
    // next shows it was not recorded.
    ASSERT_THAT(Ask(on.Port(), "GET /console HTTP/1.1\r\nHost: " + own + "\r\n\r\n"), HasSubstr("page"));
    ASSERT_EQ(Curl(on.Port(), {origin.Url("/recorded")}).status, 200);
    const json record = ReadRecordOnce(1);
    ASSERT_EQ(record.at("entries").size(), 1u);
    EXPECT_EQ(Text(record.at("entries")[0], "url"), origin.Url("/recorded"));
  }
  // Cleared so the following engine starts without own pages.
  Efd().SetOwnPages(nullptr);
  // A new start begins a new record.
  RecordingEngine again(1 << 20);
  const json record = ReadRecord();
  // The fresh start empties the record and numbering begins again, so last is 0.
  EXPECT_EQ(record.at("entries").size(), 0u);
  EXPECT_EQ(record.at("last"), 0);
}

}  // namespace
}  // namespace veltrox::engine::testing
