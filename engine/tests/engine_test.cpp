// The engine as the program sees it: efd.dll loaded by path, started on a
// loopback port with a hook, driven by curl against the project's test server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "body_codec.h"
#include "engine_harness.h"
#include "raw_client.h"
#include "temp_dir.h"
#include "test_server.h"
#include "text_encoding.h"
#include "text_scan.h"

namespace veltrox::engine::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using veltrox::testing::RecordedRequest;
using veltrox::testing::Reply;
using veltrox::testing::TestServer;

constexpr std::uint32_t kRecv = 0;
constexpr std::uint32_t kSend = 1;

// UTF-8 text of a u8 literal as plain bytes.
std::string U8(std::u8string_view text) { return std::string(text.begin(), text.end()); }

using EngineTest = RunningEngineTest;

Reply TextReply(std::string body, std::string contentType = "text/plain; charset=utf-8") {
  Reply r;
  r.headers = {{"Content-Type", contentType}, {"Set-Cookie", "s=1"}, {"X-Test", "1"}};
  r.body = std::move(body);
  return r;
}

TEST_F(EngineTest, SendAndRecvEventsDescribeTheSession) {
  OriginServer origin([](const RecordedRequest&) { return TextReply(U8(u8"héllo 中文"), "text/html; charset=utf-8"); });
  CurlResult r = Curl(port_, {"-H", "Cookie: a=b", origin.Url("/path/x?q=1")});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, U8(u8"héllo 中文"));

  auto sends = Recorder().EventsOfType(kSend);
  auto recvs = Recorder().EventsOfType(kRecv);
  ASSERT_EQ(sends.size(), 1u);
  ASSERT_EQ(recvs.size(), 1u);
  const std::string url = origin.Url("/path/x?q=1");
  const Event& send = sends[0];
  EXPECT_EQ(send.Url(), url);
  EXPECT_THAT(send.words[1], StartsWith("GET /path/x?q=1 HTTP/1.1\r\n"));
  EXPECT_THAT(send.words[1], HasSubstr("\r\nCookie: a=b\r\n"));
  EXPECT_EQ(send.words[2], "a=b");
  EXPECT_THAT(send.words[3], StartsWith("curl:"));
  EXPECT_EQ(send.words[4], "");
  EXPECT_EQ(send.words[5], "");
  EXPECT_EQ(send.words[6], "0");

  const Event& recv = recvs[0];
  EXPECT_EQ(recv.Url(), url);
  EXPECT_THAT(recv.words[1], StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(recv.words[1], HasSubstr("\r\nSet-Cookie: s=1\r\n"));
  EXPECT_EQ(recv.words[2], "a=b");
  EXPECT_EQ(recv.words[4], Gb(u8"héllo 中文"));
  EXPECT_EQ(recv.words[5], "text/html; charset=utf-8");
  EXPECT_EQ(recv.words[6], std::to_string(std::string(U8(u8"héllo 中文")).size()));
  EXPECT_EQ(recv.number, send.number);
  EXPECT_NE(send.number, 0u);
}

TEST_F(EngineTest, RequestBodiesAreDecodedByTheirCharset) {
  OriginServer origin;
  std::string gbk = Gb(u8"中文");  // the same bytes in GBK
  Curl(port_, {"-H", "Content-Type: text/plain; charset=gbk", "--data-binary", gbk, origin.Url("/gbk")});
  Curl(port_, {"-H", "Content-Type: text/plain", "--data-binary", U8(u8"中文"), origin.Url("/utf8")});
  auto sends = Recorder().EventsOfType(kSend);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].words[4], gbk);
  EXPECT_EQ(sends[0].words[6], std::to_string(gbk.size()));
  EXPECT_EQ(sends[1].words[4], gbk);
  EXPECT_EQ(sends[1].words[6], std::to_string(std::string(U8(u8"中文")).size()));
}

// Word 5 of a recv event for each kind of body a page loads.
TEST_F(EngineTest, TheBodyWordIsTheBodyAsText) {
  std::string randomBytes(100000, '\0');
  std::mt19937 random(5);
  // Without zero bytes: the hook reads a text up to its first zero.
  for (char& c : randomBytes) c = static_cast<char>(1 + random() % 255);
  const std::string chinese = U8(u8"指定地址与目标地址，处理成功！é ü 😀\n");
  std::string longChinese;
  while (longChinese.size() < 70000) longChinese += chinese + "ascii between characters ";
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string word;
    bool gzip = false;
  };
  const std::vector<Case> cases = {
      {"ASCII stays as it is", "application/javascript", "let a = 1;", "let a = 1;"},
      {"UTF-8 becomes GB18030", "text/html; charset=utf-8", chinese, Gb(u8"指定地址与目标地址，处理成功！é ü 😀\n")},
      {"a type without charset reads as UTF-8", "application/json", U8(u8"{\"名\":1}"), Gb(u8"{\"名\":1}")},
      {"GBK passes as it is", "text/plain; charset=GBK", Gb(u8"中文"), Gb(u8"中文")},
      {"Latin-1 through the system converter", "text/plain; charset=iso-8859-1", "caf\xe9", Gb(u8"café")},
      {"UTF-16 even when its bytes look like ASCII", "text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"bytes that are no UTF-8 become one ? each", "image/png", "\x89PNG\r\n\x1a\n\xff", "?PNG\r\n\x1a\n?"},
      {"random bytes as the system converter marks them", "image/png", randomBytes,
       Utf8ToGb18030Reference(randomBytes)},
      {"a long text with characters in every block", "text/html; charset=utf-8", longChinese,
       Utf8ToGb18030Reference(longChinese)},
      {"a compressed body is decoded first", "text/html; charset=utf-8", chinese,
       Gb(u8"指定地址与目标地址，处理成功！é ü 😀\n"), true},
  };
  OriginServer origin([&](const RecordedRequest& request) {
    const Case& c = cases.at(std::stoul(request.target.substr(1)));
    Reply r;
    r.headers = {{"Content-Type", c.contentType}};
    r.body = c.body;
    if (c.gzip) {
      r.headers.emplace_back("Content-Encoding", "gzip");
      r.body = *proxy::EncodeContent("gzip", c.body);
    }
    return r;
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Recorder().Reset();
    CurlResult r = Curl(port_, {origin.Url("/" + std::to_string(i))});
    ASSERT_EQ(r.status, 200);
    auto recvs = Recorder().EventsOfType(kRecv);
    ASSERT_EQ(recvs.size(), 1u);
    EXPECT_TRUE(recvs[0].words[4] == cases[i].word) << "the body word differs";
  }
}

// Every edit code on the event it is meant for, and on the other one.
TEST_F(EngineTest, EditCodesApplyAsTheirTableSays) {
  OriginServer origin([](const RecordedRequest&) { return TextReply("hello world"); });
  struct Case {
    const char* name;
    std::uint32_t event;
    Word code;
    std::string text1, text2;
    std::vector<std::string> args;
    std::string path;
    std::function<void(const CurlResult&, const RecordedRequest&)> check;
  };
  const std::vector<std::string> post = {"-H", "Content-Type: text/plain", "--data-binary", "a=1&b=1"};
  auto bodyIs = [](std::string want) {
    return [want](const CurlResult& r, const RecordedRequest&) {
      EXPECT_EQ(r.body, want);
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size()));
    };
  };
  auto sentBodyIs = [](std::string want) {
    return [want](const CurlResult&, const RecordedRequest& q) {
      EXPECT_EQ(q.body, want);
      EXPECT_EQ(q.Header("Content-Length"), std::to_string(want.size()));
    };
  };
  auto targetIs = [](std::string want) {
    return [want](const CurlResult& r, const RecordedRequest& q) {
      EXPECT_EQ(q.target, want);
      EXPECT_EQ(r.body, "hello world");
    };
  };
  const Case cases[] = {
      {"1 replaces in the response body", kRecv, 1, "world", "there", {}, "/p", bodyIs("hello there")},
      {"1 on a send event has no response yet", kSend, 1, "world", "there", {}, "/p", bodyIs("hello world")},
      {"1 with an empty find changes nothing", kRecv, 1, "", "x", {}, "/p", bodyIs("hello world")},
      {"2 sets the response body", kRecv, 2, "new body", "\x14", {}, "/p", bodyIs("new body")},
      {"2 sets an empty response body", kRecv, 2, "", "\x14", {}, "/p", bodyIs("")},
      {"2 converts Chinese text to the charset", kRecv, 2, Gb(u8"中文"), "\x14", {}, "/p", bodyIs(U8(u8"中文"))},
      {"3 prepends to the response body", kRecv, 3, "pre-", "\x14", {}, "/p", bodyIs("pre-hello world")},
      {"4 adds a Set-Cookie", kRecv, 4, "t=2", "\x14", {}, "/p",
       [](const CurlResult& r, const RecordedRequest&) {
         EXPECT_THAT(r.headers, HasSubstr("Set-Cookie: s=1\r\n"));
         EXPECT_THAT(r.headers, HasSubstr("Set-Cookie: t=2\r\n"));
       }},
      {"5 removes every Set-Cookie", kRecv, 5, "\x14", "\x14", {}, "/p",
       [](const CurlResult& r, const RecordedRequest&) { EXPECT_THAT(r.headers, Not(HasSubstr("Set-Cookie"))); }},
      {"6 replaces a response header", kRecv, 6, "X-Test", "2", {}, "/p",
       [](const CurlResult& r, const RecordedRequest&) {
         EXPECT_EQ(r.Header("X-Test"), "2");
         EXPECT_THAT(r.headers, Not(HasSubstr("X-Test: 1")));
       }},
      {"6 refuses a value that would start another header", kRecv, 6, "X-Test", "2\r\nX-Evil: 1", {}, "/p",
       [](const CurlResult& r, const RecordedRequest&) {
         EXPECT_EQ(r.Header("X-Test"), "1");
         EXPECT_EQ(r.Header("X-Evil"), "");
       }},
      {"7 sets the response body from base64", kRecv, 7, "aGk=", "\x14", {}, "/p", bodyIs("hi")},
      {"7 with text that is not base64 changes nothing", kRecv, 7, "a*b", "\x14", {}, "/p", bodyIs("hello world")},
      {"8 sets the request body", kSend, 8, "c=3", "\x14", post, "/p", sentBodyIs("c=3")},
      {"8 on a recv event comes after the request went", kRecv, 8, "c=3", "\x14", post, "/p", sentBodyIs("a=1&b=1")},
      {"9 sets the request body from base64", kSend, 9, "Yj0y", "\x14", post, "/p", sentBodyIs("b=2")},
      {"11 replaces in the URL", kSend, 11, "/old", "/new", {}, "/old/path?old=1", targetIs("/new/path?old=1")},
      {"11 on a recv event is too late", kRecv, 11, "/old", "/new", {}, "/old/path", targetIs("/old/path")},
      {"12 starts a query", kSend, 12, "y=2", "\x14", {}, "/p", targetIs("/p?y=2")},
      {"12 extends a query", kSend, 12, "y=2", "\x14", {}, "/p?x=1", targetIs("/p?x=1&y=2")},
      {"13 replaces in the request body", kSend, 13, "=1", "=9", post, "/p", sentBodyIs("a=9&b=9")},
      {"14 sets the request cookie", kSend, 14, "k=v", "\x14", {"-H", "Cookie: a=b"}, "/p",
       [](const CurlResult&, const RecordedRequest& q) {
         EXPECT_EQ(q.Header("Cookie"), "k=v");
         EXPECT_EQ(q.HeaderCount("Cookie"), 1u);
       }},
      {"15 puts a request header", kSend, 15, "User-Agent", "edited", {}, "/p",
       [](const CurlResult&, const RecordedRequest& q) {
         EXPECT_EQ(q.Header("User-Agent"), "edited");
         EXPECT_EQ(q.HeaderCount("User-Agent"), 1u);
       }},
      {"15 on a recv event is too late", kRecv, 15, "X-Late", "1", {}, "/p",
       [](const CurlResult&, const RecordedRequest& q) { EXPECT_FALSE(q.HasHeader("X-Late")); }},
      {"16 is skipped on a session", kSend, 16, "payload", "\x14", {}, "/p", bodyIs("hello world")},
      {"17 is skipped", kRecv, 17, "world", "there", {}, "/p", bodyIs("hello world")},
      {"a negative low byte is skipped", kRecv, 0x80, "world", "there", {}, "/p", bodyIs("hello world")},
      {"only the low byte of the code counts", kRecv, 0x301, "world", "there", {}, "/p", bodyIs("hello there")},
      {"a low byte of 0 ends the list", kRecv, 0x100, "world", "there", {}, "/p", bodyIs("hello world")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder().Reset([&](const Event& e, Word slots) {
      if (e.type == c.event) PutEdit(slots, 0, c.code, c.text1, c.text2);
    });
    std::vector<std::string> args = c.args;
    args.push_back(origin.Url(c.path));
    std::size_t before = origin.RequestCount();
    CurlResult r = Curl(port_, args);
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(origin.RequestCount(), before + 1);
    c.check(r, origin.Requests().back());
  }
}

TEST_F(EngineTest, ResponseBodyTextFollowsTheResponseCharset) {
  OriginServer origin([](const RecordedRequest&) { return TextReply(Gb(u8"旧"), "text/html; charset=gbk"); });
  Recorder().Reset([](const Event& e, Word slots) {
    if (e.type == kRecv) PutEdit(slots, 0, 1, Gb(u8"旧"), Gb(u8"新的"));
  });
  CurlResult r = Curl(port_, {origin.Url("/gbk")});
  EXPECT_EQ(r.body, Gb(u8"新的"));  // GBK bytes on the wire, as the charset says
  EXPECT_EQ(Recorder().EventsOfType(kRecv).at(0).words[4], Gb(u8"旧"));
}

TEST_F(EngineTest, SetUrlSendsTheRequestElsewhereAndAnswersAsTheOriginal) {
  OriginServer first([](const RecordedRequest&) { return TextReply("first"); });
  OriginServer second([](const RecordedRequest&) { return TextReply("second"); });
  struct Case {
    const char* name;
    std::vector<std::pair<Word, std::pair<std::string, std::string>>> edits;
    std::string wantTarget;
  } cases[] = {
      {"10 alone", {{10, {second.Url("/moved?a=1"), "\x14"}}}, "/moved?a=1"},
      {"10 then 11 works on the new URL", {{10, {second.Url("/moved"), "\x14"}}, {11, {"moved", "again"}}}, "/again"},
      {"10 to a URL with the default port", {{10, {"http://127.0.0.1:" + std::to_string(second.Port()) + "/d", "\x14"}}},
       "/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder().Reset([&](const Event& e, Word slots) {
      if (e.type != kSend) return;
      for (std::size_t i = 0; i < c.edits.size(); ++i) {
        PutEdit(slots, i, c.edits[i].first, c.edits[i].second.first, c.edits[i].second.second);
      }
    });
    std::size_t before = second.RequestCount();
    CurlResult r = Curl(port_, {first.Url("/original")});
    EXPECT_EQ(r.body, "second");
    ASSERT_EQ(second.RequestCount(), before + 1);
    RecordedRequest q = second.Requests().back();
    EXPECT_EQ(q.target, c.wantTarget);
    EXPECT_EQ(q.Header("Host"), "127.0.0.1:" + std::to_string(second.Port()));
    // The recv event reports the URL the request went to.
    auto recvs = Recorder().EventsOfType(kRecv);
    ASSERT_EQ(recvs.size(), 1u);
    EXPECT_EQ(recvs[0].Url(), second.Url(c.wantTarget));
  }
  EXPECT_EQ(first.RequestCount(), 0u);
}

// A client that sends bytes in its path that are not UTF-8: the hook reads
// them as their escapes, and a URL rebuilt from what it read sends them on so,
// still in the path; a "?" in their place would turn the rest into a query.
TEST_F(EngineTest, BytesThatAreNotUtf8KeepTheirPlaceThroughAUrlEdit) {
  OriginServer first([](const RecordedRequest&) { return TextReply("first"); });
  OriginServer second([](const RecordedRequest&) { return TextReply("second"); });
  std::string reported;
  Recorder().Reset([&](const Event& e, Word slots) {
    if (e.type != kSend) return;
    reported = e.Url();
    PutEdit(slots, 0, kEditSetUrl, ReplaceText(e.Url(), first.Url("/api/"), second.Url("/v1/")));
  });
  RawClient client(port_);
  ASSERT_TRUE(client.Connected());
  const std::string host = "127.0.0.1:" + std::to_string(first.Port());
  ASSERT_TRUE(client.Send("GET http://" + host + "/api/a\xff\xc0\x80" "b/\xe4\xb8\xad?q=\xfe HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(client.ReadAll(), HasSubstr("second"));
  EXPECT_EQ(reported, first.Url("/api/a%FF%C0%80b/") + Gb(u8"中") + "?q=%FE");
  ASSERT_EQ(second.RequestCount(), 1u);
  EXPECT_EQ(second.Requests()[0].target, "/v1/a%FF%C0%80b/%E4%B8%AD?q=%FE");
}

TEST_F(EngineTest, UrlEditsThatAreNotAbsoluteHttpUrlsAreSkipped) {
  OriginServer origin([](const RecordedRequest&) { return TextReply("origin"); });
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.Port());
  struct Case {
    const char* name;
    Word code;
    std::string text1, text2;
  } cases[] = {
      {"10 with no scheme", 10, "127.0.0.1/elsewhere", "\x14"},
      {"10 with another scheme", 10, "ftp://127.0.0.1/elsewhere", "\x14"},
      {"10 without a host", 10, "http:///elsewhere", "\x14"},
      {"10 with a line break in the path", 10, base + "/a HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /b", "\x14"},
      {"10 with a line break in the host", 10, "http://127.0.0.1\r\nX-Evil: 1/", "\x14"},
      {"11 that breaks the scheme", 11, "http://", "gopher://"},
      {"11 that puts a line break in the path", 11, "/original", "/a\r\nX-Evil: 1"},
      {"12 with a line break in the query", 12, "y=2\r\nX-Evil: 1", "\x14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder().Reset([&](const Event& e, Word slots) {
      if (e.type == kSend) PutEdit(slots, 0, c.code, c.text1, c.text2);
    });
    std::size_t before = origin.RequestCount();
    CurlResult r = Curl(port_, {origin.Url("/original")});
    EXPECT_EQ(r.body, "origin");
    ASSERT_EQ(origin.RequestCount(), before + 1);  // one request, not two
    RecordedRequest q = origin.Requests().back();
    EXPECT_EQ(q.target, "/original");
    EXPECT_FALSE(q.HasHeader("X-Evil"));
    EXPECT_EQ(Recorder().EventsOfType(kRecv).at(0).Url(), origin.Url("/original"));
  }
}

TEST_F(EngineTest, SlotsAreReadInOrderUpToTheFirstFreeOne) {
  OriginServer origin([](const RecordedRequest&) { return TextReply("|"); });
  Recorder().Reset([](const Event& e, Word slots) {
    if (e.type != kRecv) return;
    for (std::size_t i = 0; i < 10; ++i) PutEdit(slots, i, 3, std::string(1, static_cast<char>('a' + i)));
  });
  EXPECT_EQ(Curl(port_, {origin.Url("/ten")}).body, "jihgfedcba|");

  Recorder().Reset([](const Event& e, Word slots) {
    if (e.type != kRecv) return;
    PutEdit(slots, 0, 3, "a");
    PutEdit(slots, 1, 3, "b");
    // slot 3 stays free; slot 4 is never read
    PutEdit(slots, 3, 3, "d");
  });
  EXPECT_EQ(Curl(port_, {origin.Url("/gap")}).body, "ba|");
}

TEST_F(EngineTest, SessionsWhoseUrlHolds443AreNotReported) {
  std::unique_ptr<TestServer> port443;
  for (std::uint16_t p : {24430, 24431, 24432, 34430, 34431, 44300, 44301, 44302}) {
    try {
      port443 = std::make_unique<TestServer>([](const RecordedRequest&) { return TextReply("x"); }, p);
      break;
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(port443);
  OriginServer origin([](const RecordedRequest&) { return TextReply("x"); });
  // An edit that would show if the hook were called.
  Recorder().Reset([](const Event&, Word slots) { PutEdit(slots, 0, 2, "edited"); });
  for (const std::string& url : {port443->Url("/plain"), origin.Url("/a/4431/b"), origin.Url("/q?p=443")}) {
    SCOPED_TRACE(url);
    CurlResult r = Curl(port_, {url});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "x");
  }
  EXPECT_TRUE(Recorder().Events().empty());
  EXPECT_EQ(Curl(port_, {origin.Url("/reported")}).body, "edited");
}

TEST_F(EngineTest, AClientThatHalfClosesAfterItsRequestGetsItsAnswer) {
  // The server thinks a while, so that the client's end of sending arrives
  // while the proxy waits for the answer.
  OriginServer origin([](const RecordedRequest& q) {
    Reply r;
    r.body = "answer to " + q.target;
    r.delay = std::chrono::milliseconds(300);
    return r;
  });
  RawClient client(port_);
  ASSERT_TRUE(client.Send("GET " + origin.Url("/half") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(origin.Port()) + "\r\n\r\n"));
  shutdown(client.Fd(), SHUT_WR);
  const std::string answer = client.ReadAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("answer to /half")) << answer;
}

TEST_F(EngineTest, CompressedChunkedResponseIsDecodedForAnEdit) {
  std::string html = "<p>hello world</p>";
  std::string gz = *proxy::EncodeContent("gzip", html);
  OriginServer origin([&](const RecordedRequest&) {
    Reply r;
    r.headers = {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}};
    r.body = gz;
    r.chunked = true;
    return r;
  });
  // No edit: the body passes as the server sent it.
  CurlResult plain = Curl(port_, {origin.Url("/untouched")});
  EXPECT_EQ(plain.body, gz);
  EXPECT_EQ(plain.Header("Content-Encoding"), "gzip");
  // The hook reads the text either way.
  EXPECT_EQ(Recorder().EventsOfType(kRecv).at(0).words[4], html);

  Recorder().Reset([](const Event& e, Word slots) {
    if (e.type == kRecv) PutEdit(slots, 0, 1, "world", "there");
  });
  CurlResult edited = Curl(port_, {origin.Url("/edited")});
  EXPECT_EQ(edited.body, "<p>hello there</p>");
  EXPECT_EQ(edited.Header("Content-Encoding"), "");
  EXPECT_EQ(edited.Header("Transfer-Encoding"), "");
  EXPECT_EQ(edited.Header("Content-Length"), std::to_string(edited.body.size()));
}

TEST_F(EngineTest, Base64PatternDeliversBodyBytes) {
  OriginServer origin([](const RecordedRequest&) { return TextReply(std::string("\xff\x00\x01", 3)); });
  Efd().SetBase64("/bin/");
  Curl(port_, {"--data-binary", "abc", origin.Url("/bin/x")});
  Curl(port_, {"--data-binary", "abc", origin.Url("/text/x")});
  auto sends = Recorder().EventsOfType(kSend);
  auto recvs = Recorder().EventsOfType(kRecv);
  ASSERT_EQ(sends.size(), 2u);
  ASSERT_EQ(recvs.size(), 2u);
  EXPECT_EQ(sends[0].words[4], "YWJj");
  EXPECT_EQ(recvs[0].words[4], "/wAB");
  EXPECT_EQ(sends[1].words[4], "abc");
}

TEST_F(EngineTest, KeepAliveOnBothSides) {
  OriginServer origin;
  CurlResult r = Curl(port_, {origin.Url("/one"), origin.Url("/two"), origin.Url("/three")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.body, "okokok");
  EXPECT_EQ(origin.RequestCount(), 3u);
  EXPECT_EQ(origin.ConnectionCount(), 1u);
  EXPECT_EQ(Recorder().EventsOfType(kSend).size(), 3u);
}

TEST_F(EngineTest, BodiesBeyondTheMemoryCapStreamThrough) {
  const std::size_t size = (std::size_t{16} << 20) + 12345;
  std::string big(size, 'z');
  for (std::size_t i = 0; i < size; i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  OriginServer origin([&](const RecordedRequest& q) {
    Reply r;
    r.body = q.method == "POST" ? std::to_string(q.body.size()) + (q.body == big ? " same" : " differs") : big;
    r.chunked = q.target == "/chunked";
    return r;
  });
  for (const char* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    Recorder().Reset();
    CurlResult r = Curl(port_, {origin.Url(path)});
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big);
    auto recvs = Recorder().EventsOfType(kRecv);
    ASSERT_EQ(recvs.size(), 1u);
    EXPECT_TRUE(recvs[0].words[4].empty()) << recvs[0].words[4].size() << " bytes of body text";
  }
  const veltrox::testing::TempDir folder("upload");
  const std::string file = folder / "body";
  std::ofstream(file, std::ios::binary) << big;
  ASSERT_EQ(std::filesystem::file_size(file), big.size());
  Recorder().Reset();
  CurlResult up = Curl(port_, {"--data-binary", "@" + file, origin.Url("/upload")});
  EXPECT_EQ(up.body, std::to_string(big.size()) + " same");
  auto sends = Recorder().EventsOfType(kSend);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(sends[0].words[4].empty()) << sends[0].words[4].size() << " bytes of body text";
  EXPECT_EQ(sends[0].words[6], std::to_string(big.size()));
}

TEST_F(EngineTest, ChunkedUploadArrivesWhole) {
  OriginServer origin([](const RecordedRequest& q) {
    Reply r;
    r.body = q.body + "|" + q.Header("Content-Length");
    return r;
  });
  CurlResult r = Curl(port_, {"-H", "Transfer-Encoding: chunked", "--data-binary", "chunked body", origin.Url("/c")});
  EXPECT_EQ(r.body, "chunked body|12");
  EXPECT_EQ(Recorder().EventsOfType(kSend).at(0).words[4], "chunked body");
}

TEST(EngineLifecycleTest, PortRules) {
  const auto hook = reinterpret_cast<std::uintptr_t>(&HookRecorder::Hook);
  EXPECT_EQ(Efd().InitFiddler(0, hook), 0);
  EXPECT_EQ(Efd().InitFiddler(65536, hook), 0);
  TestServer taken;
  EXPECT_EQ(Efd().InitFiddler(taken.Port(), hook), 0);

  std::uint16_t port = FreePort();
  ASSERT_EQ(Efd().InitFiddler(65536 + port, hook), 1);
  OriginServer origin;
  EXPECT_EQ(Curl(port, {origin.Url("/")}).body, "ok");
  Efd().CloseFiddler();
  EXPECT_NE(Curl(port, {origin.Url("/")}).exitCode, 0);
}

TEST(EngineLifecycleTest, SecondInitRestartsOnTheNewPort) {
  const auto hook = reinterpret_cast<std::uintptr_t>(&HookRecorder::Hook);
  Recorder().Reset();
  OriginServer origin;
  std::uint16_t first = FreePort();
  ASSERT_EQ(Efd().InitFiddler(first, hook), 1);
  std::uint16_t second = FreePort();
  ASSERT_EQ(Efd().InitFiddler(second, hook), 1);
  EXPECT_NE(Curl(first, {origin.Url("/")}).exitCode, 0);
  EXPECT_EQ(Curl(second, {origin.Url("/")}).body, "ok");
  EXPECT_EQ(Recorder().EventsOfType(kSend).size(), 1u);
  Efd().CloseFiddler();
}

TEST(EngineLifecycleTest, AStartThatFailsLeavesTheRunningServiceAsItWas) {
  const auto hook = reinterpret_cast<std::uintptr_t>(&HookRecorder::Hook);
  OriginServer origin;
  const std::uint16_t running = FreePort();
  ASSERT_EQ(Efd().InitFiddler(running, hook), 1);
  Efd().TakeSystemNotes();
  TestServer other;  // another program holds the port asked for
  EXPECT_EQ(Efd().InitFiddler(other.Port(), hook), 0);
  EXPECT_EQ(Curl(running, {origin.Url("/")}).body, "ok");
  EXPECT_THAT(Gb18030ToUtf8(Efd().TakeSystemNotes()),
              ::testing::HasSubstr("[系统] 端口 " + std::to_string(other.Port()) + " 无法监听, 服务仍在端口 " +
                                   std::to_string(running) + " 上运行"));
  Efd().CloseFiddler();
}

TEST(EngineLifecycleTest, EachEventReachesTheHookOnceAfterRestarts) {
  const auto hook = reinterpret_cast<std::uintptr_t>(&HookRecorder::Hook);
  OriginServer origin;
  std::uint16_t port = 0;
  for (int cycle = 0; cycle < 3; ++cycle) {
    port = FreePort();
    ASSERT_EQ(Efd().InitFiddler(port, hook), 1);
    Efd().CloseFiddler();
  }
  ASSERT_EQ(Efd().InitFiddler(port, hook), 1);
  Recorder().Reset();
  EXPECT_EQ(Curl(port, {origin.Url("/once")}).body, "ok");
  EXPECT_EQ(Recorder().EventsOfType(kSend).size(), 1u);
  EXPECT_EQ(Recorder().EventsOfType(kRecv).size(), 1u);
  Efd().CloseFiddler();
}

TEST(EngineLifecycleTest, KeyAndCertificateTextsAreKept) {
  Efd().sslSetKey("-----BEGIN PRIVATE KEY-----\nabc\n");
  Efd().sslSetCert("");
  EXPECT_STREQ(Efd().sslGetKey(), "-----BEGIN PRIVATE KEY-----\nabc\n");
  EXPECT_STREQ(Efd().sslGetCert(), "");
  Efd().sslSetKey(nullptr);
  EXPECT_STREQ(Efd().sslGetKey(), "");
}

}  // namespace
}  // namespace veltrox::engine::testing
