/*
 * Drives HttpRequest against local TestServer instances, which record each request they receive
 * and answer with a scripted Reply. Each test checks both what the caller sees (status, headers,
 * body) and what actually went over the wire. The call order the tests follow is Create, then
 * optional settings (timeouts, options, proxy), then Open, request headers and Send, then Status,
 * ResponseBody and GetAllResponseHeaders. Open clears the previous exchange. One test forks a
 * child into a private network whose name server never answers, to show that a hanging look-up is
 * cut off by the request's limits.
 */
#include "http_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "private_network.h"
#include "test_server.h"
#include "text_encoding.h"

namespace veltrox {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

// Text and Bytes copy byte for byte, so NULs and high bytes pass through unchanged, as the binary
// PUT case needs.
std::string Text(const ByteArray& bytes) { return std::string(bytes.begin(), bytes.end()); }

ByteArray Bytes(std::string_view text) { return ByteArray(text.begin(), text.end()); }

Reply Answer(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  reply.body = std::move(body);
  return reply;
}

// EXPECT_NE is used here because gtest's ASSERT macros only work in functions that return void. A
// null result is recorded as a failure before the caller goes on.
std::shared_ptr<HttpRequest> NewRequest() {
  auto request = HttpRequest::Create();
  EXPECT_NE(request, nullptr);
  // Generous limits: they only stop a broken exchange from hanging the test.
  if (request) request->SetTimeouts(10000, 10000, 10000, 10000);
  return request;
}

TEST(HttpRequest, ExchangeReportsStatusHeadersAndBody) {
  TestServer server([](const RecordedRequest&) {
    // Three headers in a fixed order, one of them spelled in lower case, so the test can show that
    // both order and spelling come back unchanged.
    return Answer(201, {{"X-One", "1"}, {"set-cookie", "a=1; path=/"}, {"Date", "Wed, 27 May 2020 01:02:03 GMT"}},
                  "hello");
  });
  auto request = NewRequest();
  ASSERT_TRUE(request->Open("GET", server.Url("/path?q=1")));
  ASSERT_TRUE(request->SetRequestHeader("X-Mine", Gb(u8"值")));
  ASSERT_TRUE(request->Send());
  EXPECT_EQ(request->Status(), 201);
  EXPECT_EQ(Text(request->ResponseBody()), "hello");
  // Each header comes back as "Name: value\r\n" in the server's order and case. The list ends with
  // the Content-Length: 5 that the reply carried for the five-byte "hello".
  EXPECT_EQ(request->GetAllResponseHeaders(),
            "X-One: 1\r\nset-cookie: a=1; path=/\r\nDate: Wed, 27 May 2020 01:02:03 GMT\r\nContent-Length: 5\r\n");

  ASSERT_EQ(server.RequestCount(), 1u);
  const RecordedRequest seen = server.Requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/path?q=1");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  // Header values go out as the caller's bytes.
  EXPECT_EQ(seen.Header("X-Mine"), Gb(u8"值"));
  // Only what the caller set, plus what HTTP/1.1 itself needs.
  for (const char* name : {"Accept", "Expect", "Content-Type", "User-Agent", "Content-Length", "Cookie"}) {
    EXPECT_FALSE(seen.HasHeader(name)) << name;
  }
  // Host is the one header HTTP/1.1 requires, so it is present even though the caller never set
  // it.
  EXPECT_TRUE(seen.HasHeader("Host"));
}

TEST(HttpRequest, HeaderSetTwiceIsReplacedAndBadHeadersAreRefused) {
  TestServer server;
  auto request = NewRequest();
  // A header set before any Open is refused and never reaches the later exchange.
  EXPECT_FALSE(request->SetRequestHeader("X-Early", "before Open"));
  ASSERT_TRUE(request->Open("GET", server.Url()));
  EXPECT_TRUE(request->SetRequestHeader("X-Twice", "first"));
  // An empty value is accepted and sent as a header with nothing after the colon.
  EXPECT_TRUE(request->SetRequestHeader("Cookie", ""));
  // Names are compared without regard to case, so "x-twice" replaces "X-Twice" rather than adding
  // a second header.
  EXPECT_TRUE(request->SetRequestHeader("x-twice", "second"));
  // A caller's Host replaces the one built from the URL, so exactly one Host goes out, carrying
  // the caller's value.
  EXPECT_TRUE(request->SetRequestHeader("Host", "a:8080"));
  struct Bad {
    std::string name, value;
  } bad[] = {{"", "v"}, {"Bad Name", "v"}, {"Colon:", "v"}, {"X-Split", "a\r\nInjected: 1"},
             {"X-Lf", "a\nb"}, {std::string("X-Nul"), std::string("a\0b", 3)}, {Gb(u8"名"), "v"}};
  for (const Bad& b : bad) EXPECT_FALSE(request->SetRequestHeader(b.name, b.value)) << b.name;
  ASSERT_TRUE(request->Send());
  const RecordedRequest seen = server.Requests().at(0);
  EXPECT_EQ(seen.HeaderCount("X-Twice"), 1u);
  EXPECT_EQ(seen.Header("X-Twice"), "second");
  EXPECT_EQ(seen.HeaderCount("Cookie"), 1u);
  EXPECT_EQ(seen.Header("Cookie"), "");
  EXPECT_EQ(seen.HeaderCount("Host"), 1u);
  EXPECT_EQ(seen.Header("Host"), "a:8080");
  EXPECT_FALSE(seen.HasHeader("Injected"));
  EXPECT_FALSE(seen.HasHeader("X-Early"));
}

TEST(HttpRequest, VerbsAndBodies) {
  TestServer server([](const RecordedRequest& r) { return Answer(200, {}, "echo:" + r.body); });
  struct Case {
    const char* verb;
    std::string body;
    bool asBytes;
    bool expectLength;  // Content-Length on the wire
  } cases[] = {
      {"GET", "", false, false},      {"POST", "a=1", false, true},   {"POST", "", false, true},
      {"PUT", "", true, true},        {"PUT", std::string("\0\x01\xFF", 3), true, true},
      {"DELETE", "", false, false},   {"OPTIONS", "x", false, true},  {"TRACE", "", false, false},
      {"PATCH", "p", true, true},     {"GET", "with body", false, true},
  };
  // One object serves every case. `before` is the count of requests recorded so far, which is the
  // index of the request this case sends.
  auto request = NewRequest();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.body);
    const std::size_t before = server.RequestCount();
    ASSERT_TRUE(request->Open(c.verb, server.Url("/v")));
    // The body goes either as a string or as a ByteArray. The three-byte case holding NUL and 0xFF
    // must arrive and echo back byte for byte.
    ASSERT_TRUE(c.asBytes ? request->Send(Bytes(c.body)) : request->Send(c.body));
    EXPECT_EQ(Text(request->ResponseBody()), "echo:" + c.body);
    const RecordedRequest seen = server.Requests().at(before);
    EXPECT_EQ(seen.method, c.verb);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.HasHeader("Content-Length"), c.expectLength);
    // No Content-Type is added, whatever the verb or body.
    EXPECT_FALSE(seen.HasHeader("Content-Type"));
  }
}

TEST(HttpRequest, HeadDoesNotWaitForTheAnnouncedBody) {
  TestServer server([](const RecordedRequest&) { return Answer(200, {{"Date", "x"}}, "0123456789"); });
  auto request = NewRequest();
  // A receive limit longer than the test would ever wait: a HEAD that waited
  // for the ten announced bytes would fail here rather than hang.
  request->SetTimeouts(10000, 10000, 10000, 10000);
  ASSERT_TRUE(request->Open("HEAD", server.Url()));
  // The body given to Send is dropped for a HEAD: the server records an empty body.
  ASSERT_TRUE(request->Send("ignored"));
  EXPECT_EQ(request->Status(), 200);
  // The header announcing ten bytes is kept, yet the body stays empty.
  EXPECT_TRUE(request->ResponseBody().empty());
  EXPECT_THAT(request->GetAllResponseHeaders(), ::testing::HasSubstr("Content-Length: 10\r\n"));
  EXPECT_EQ(server.Requests().at(0).body, "");
}

TEST(HttpRequest, RedirectsFollowedOrNot) {
  TestServer server([](const RecordedRequest& r) {
    // /old answers 302 pointing to /new, with its own header and body, so the test can tell
    // whether the caller saw the first hop or the final answer.
    if (r.target == "/old") return Answer(302, {{"Location", "/new"}, {"X-Hop", "1"}}, "moved");
    return Answer(200, {{"X-Final", "1"}}, "arrived");
  });
  auto request = NewRequest();
  ASSERT_TRUE(request->Open("GET", server.Url("/old")));
  ASSERT_TRUE(request->Send());
  // Redirects are followed by default, and the status, body and headers reported are all the final
  // response's.
  EXPECT_EQ(request->Status(), 200);
  EXPECT_EQ(Text(request->ResponseBody()), "arrived");
  // Only the final response's headers.
  EXPECT_THAT(request->GetAllResponseHeaders(), ::testing::Not(::testing::HasSubstr("X-Hop")));

  ASSERT_TRUE(request->SetOption(HttpRequest::kOptionEnableRedirects, 0));
  EXPECT_EQ(request->Option(HttpRequest::kOptionEnableRedirects), 0);
  ASSERT_TRUE(request->Open("GET", server.Url("/old")));
  ASSERT_TRUE(request->Send());
  EXPECT_EQ(request->Status(), 302);
  EXPECT_EQ(Text(request->ResponseBody()), "moved");
  EXPECT_THAT(request->GetAllResponseHeaders(), ::testing::HasSubstr("Location: /new\r\n"));
  // Three requests in all: /old and /new for the first Send, then /old alone once redirects are
  // off.
  EXPECT_EQ(server.RequestCount(), 3u);
}

TEST(HttpRequest, FailedExchangesLeaveNoResponse) {
  TestServer server;
  struct Case {
    const char* name;
    Reply reply;
    bool refuse;
  } cases[] = {
      {"connection refused", Reply{}, true},
      {"closed without an answer", [] { Reply r; r.cut = Reply::Cut::WithoutAnswer; return r; }(), false},
      {"cut in the body", [] { Reply r; r.body = std::string(4096, 'b'); r.cut = Reply::Cut::MidBody; return r; }(), false},
  };
  // `server` gives the good 200 exchange that comes first. Each case makes its own `target`, so
  // one case's reply or refusal cannot carry over to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer target;
    target.SetReply(c.reply);
    if (c.refuse) target.Refuse();
    auto request = NewRequest();
    // A previous good exchange must not show through a failed one.
    ASSERT_TRUE(request->Open("GET", server.Url()));
    ASSERT_TRUE(request->Send());
    ASSERT_EQ(request->Status(), 200);
    ASSERT_TRUE(request->Open("GET", target.Url()));
    // After the failed Send, Status, body and headers read as empty, not as the earlier 200
    // exchange.
    EXPECT_FALSE(request->Send());
    EXPECT_EQ(request->Status(), 0);
    EXPECT_TRUE(request->ResponseBody().empty());
    EXPECT_EQ(request->GetAllResponseHeaders(), "");
  }
}

TEST(HttpRequest, ReceiveLimitEndsASilentServer) {
  TestServer server;
  Reply slow;
  // Only the fourth limit is short: 100 ms against a reply delayed by 3000 ms. So the receive
  // limit is what ends Send, which fails with Status 0.
  slow.delay = std::chrono::milliseconds(3000);
  server.SetReply(slow);
  auto request = NewRequest();
  request->SetTimeouts(10000, 10000, 10000, 100);
  ASSERT_TRUE(request->Open("GET", server.Url()));
  EXPECT_FALSE(request->Send());
  EXPECT_EQ(request->Status(), 0);
}

TEST(HttpRequest, AHangingNameLookUpDoesNotHoldTheRequestPastItsLimit) {
  // In a network of its own the name server takes the questions and never
  // answers, and the resolver keeps asking for minutes.
  testing::PrivateNetwork network({{"/etc/hosts", "127.0.0.1 localhost\n"},
                                   {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"}});
  // The pipe carries one byte from the child: 's' if Send succeeded, 'f' if it failed. No byte at
  // all means the child never got that far.
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  // The work runs in a child so that it can enter the private network, and so that a hang can be
  // ended by killing it without stopping the test process.
  const pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    if (!network.EnterInChild()) _exit(2);
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(53);
    if (silent < 0 || bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    auto request = HttpRequest::Create();
    if (!request) _exit(4);
    // All four limits are 500 ms. The resolv.conf above allows 30 s per try and 5 attempts, so the
    // resolver on its own could keep asking for up to 150 s.
    request->SetTimeouts(500, 500, 500, 500);
    // /etc/hosts lists only localhost, so this name can only be looked up through the silent name
    // server.
    request->Open("HEAD", "http://clock.veltrox.test/");
    const char answer = request->Send() ? 's' : 'f';
    request.reset();  // nor does letting go of the object wait for it
    (void)!write(result[1], &answer, 1);
    _exit(0);
  }
  close(result[1]);
  // The resolver would go on for minutes; the bound only says when to give up.
  pollfd done{result[0], POLLIN, 0};
  const bool returned = poll(&done, 1, 60000) == 1;
  char answer = 0;
  if (returned) (void)!read(result[0], &answer, 1);
  // The child is killed whether or not it answered, then reaped so that its exit status can be
  // checked.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(result[0]);
  // Exit status 2 comes from a failed EnterInChild, so the test reports a missing namespace
  // instead of a hang.
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "no network namespace for the look-up";
  EXPECT_TRUE(returned) << "the request waited for the name look-up (child status " << status << ")";
  // If no byte arrived, `answer` stays 0 and this check fails along with the one above.
  EXPECT_EQ(answer, 'f') << "the exchange failed";
}

TEST(HttpRequest, OpenRefusesWhatIsNotAnHttpUrl) {
  auto request = NewRequest();
  // These are refused: empty text, text that is no URL, schemes other than http, a URL without a
  // host, and one with a line feed inside. After a refused Open, Send fails too.
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/", "file:///etc/passwd", "http://", "http://a\nb/"}) {
    EXPECT_FALSE(request->Open("GET", url)) << url;
    EXPECT_FALSE(request->Send()) << url;
  }
  // An empty method is refused, and so is one containing a blank.
  EXPECT_FALSE(request->Open("", "http://127.0.0.1/"));
  EXPECT_FALSE(request->Open("G T", "http://127.0.0.1/"));
  EXPECT_FALSE(request->Open("GET", "http://127.0.0.1/", true));  // asynchronous is not offered
}

TEST(HttpRequest, NonAsciiUrlsArePercentEncodedAsUtf8) {
  TestServer server;
  auto request = NewRequest();
  // On the wire, each non-ASCII character becomes its UTF-8 bytes in %XX form and the blank
  // becomes %20, while '/', '?' and '=' stay as they are.
  ASSERT_TRUE(request->Open("GET", server.Url(Gb(u8"/中文 x?k=值"))));
  ASSERT_TRUE(request->Send());
  EXPECT_EQ(server.Requests().at(0).target, "/%E4%B8%AD%E6%96%87%20x?k=%E5%80%BC");
}

TEST(HttpRequest, NamedProxyGetsAbsoluteTargetAndProxyHeaders) {
  TestServer proxy([](const RecordedRequest&) { return Answer(200, {}, "via proxy"); });
  auto request = NewRequest();
  // A named proxy is given as "host:port".
  ASSERT_TRUE(request->SetProxy(HttpRequest::kProxyNamed, "127.0.0.1:" + std::to_string(proxy.Port())));
  // This host name never resolves, so the answer can only come from the proxy.
  ASSERT_TRUE(request->Open("GET", "http://veltrox.invalid/page"));
  ASSERT_TRUE(request->SetRequestHeader("Proxy-Authorization", "Basic dTpw"));
  ASSERT_TRUE(request->SetRequestHeader("X-Origin", "1"));
  ASSERT_TRUE(request->Send());
  EXPECT_EQ(Text(request->ResponseBody()), "via proxy");
  const RecordedRequest seen = proxy.Requests().at(0);
  // The proxy gets the absolute URL as the request target, not just the path.
  EXPECT_EQ(seen.target, "http://veltrox.invalid/page");
  // A Proxy-Authorization set by the caller goes to the proxy exactly once, next to the ordinary
  // headers.
  EXPECT_EQ(seen.HeaderCount("Proxy-Authorization"), 1u);
  EXPECT_EQ(seen.Header("Proxy-Authorization"), "Basic dTpw");
  EXPECT_EQ(seen.Header("X-Origin"), "1");

  // Back to direct: the same object reaches the server itself.
  TestServer direct;
  ASSERT_TRUE(request->SetProxy(HttpRequest::kProxyDirect));
  ASSERT_TRUE(request->Open("GET", direct.Url("/d")));
  ASSERT_TRUE(request->Send());
  // Once direct again, the target is the path alone.
  EXPECT_EQ(direct.Requests().at(0).target, "/d");
  // A named proxy without a name is refused, and so is an unknown proxy kind.
  EXPECT_FALSE(request->SetProxy(HttpRequest::kProxyNamed, ""));
  EXPECT_FALSE(request->SetProxy(7, "127.0.0.1:1"));
}

TEST(HttpRequest, KeptObjectReusesItsConnectionAndForgetsHeadersOnOpen) {
  TestServer server;
  auto request = NewRequest();
  ASSERT_TRUE(request->Open("GET", server.Url("/1")));
  ASSERT_TRUE(request->SetRequestHeader("X-First", "1"));
  ASSERT_TRUE(request->Send());
  ASSERT_TRUE(request->Open("GET", server.Url("/2")));
  // Status reads 0 straight after Open, before any Send.
  EXPECT_EQ(request->Status(), 0);  // Open starts afresh
  ASSERT_TRUE(request->Send());
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The header set for the first exchange is not sent with the second.
  EXPECT_FALSE(seen[1].HasHeader("X-First"));
  // Both requests went over one connection, so the kept object reused it.
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST(HttpRequest, SettingsAndTheCreationSeam) {
  auto request = HttpRequest::Create();
  ASSERT_NE(request, nullptr);
  // The defaults a fresh object starts with, compared as one Timeouts value.
  EXPECT_EQ(request->CurrentTimeouts(), (HttpRequest::Timeouts{0, 60000, 30000, 30000}));
  EXPECT_TRUE(request->SetTimeouts(1, 2, 3, 4));
  EXPECT_EQ(request->CurrentTimeouts(), (HttpRequest::Timeouts{1, 2, 3, 4}));
  // The value is stored and read back unchanged.
  EXPECT_TRUE(request->SetOption(HttpRequest::kOptionSslErrorIgnoreFlags, 0x3300));
  EXPECT_EQ(request->Option(HttpRequest::kOptionSslErrorIgnoreFlags), 0x3300);
  // An option id the class does not know is refused.
  EXPECT_FALSE(request->SetOption(5, 1));
  EXPECT_FALSE(request->Send());  // never opened

  // While the flag is set, Create returns null. It is cleared at once afterwards so that later
  // tests can create requests again.
  SetHttpRequestCreationFailsForTesting(true);
  EXPECT_EQ(HttpRequest::Create(), nullptr);
  SetHttpRequestCreationFailsForTesting(false);
  EXPECT_NE(HttpRequest::Create(), nullptr);
}

}  // namespace
}  // namespace veltrox
