// The host's own pages: requests for the engine's own address by the
// machine's own names go to the host's server on a Unix socket and its answer
// comes back as it is written; every other name stays a loop, and a client on
// another machine is refused.

#include <arpa/inet.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "engine_harness.h"
#include "other_machine.h"
#include "run_within.h"
#include "scoped_env.h"
#include "unix_page_server.h"

namespace veltrox::engine::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using veltrox::testing::OtherMachine;
using veltrox::testing::ProgramResult;
using veltrox::testing::RunWithin;
using veltrox::testing::UnixPageServer;

// Sends `request` on a new connection to `port` and reads until the engine closes it.
std::string Ask(std::uint16_t port, const std::string& request) {
  RawClient client(port);
  if (!client.Connected()) return "not connected";
  client.Send(request);
  return client.ReadAll();
}

// The engine started with its pages on `socketPath`; the pages are off again
// and the engine stopped when it goes.
class PagesEngine {
 public:
  explicit PagesEngine(const std::string& socketPath) {
    Efd().SetOwnPages(socketPath.c_str());
    port_ = StartEngine();
  }
  ~PagesEngine() {
    Efd().CloseFiddler();
    Efd().SetOwnPages(nullptr);
    Recorder().Reset();
  }
  std::uint16_t Port() const { return port_; }
  std::string Own(const std::string& name) const { return name + ":" + std::to_string(port_); }

 private:
  std::uint16_t port_ = 0;
};

TEST(OwnPages, RequestsByTheMachinesOwnNamesReachThePagesAsTheyCame) {
  UnixPageServer pages;
  PagesEngine engine(pages.Path());
  ASSERT_NE(engine.Port(), 0);
  const std::string local = engine.Own("127.0.0.1"), named = engine.Own("LocalHost"), v6 = engine.Own("[::1]");
  struct Case {
    const char* name;
    std::string request;
    std::string pagesHead;  // how the page server's request begins
    std::string pagesBody;  // how it ends
    std::string answerHead = "HTTP/1.1 200 OK\r\n";  // how the client's answer begins
  } cases[] = {
      {"straight to the port", "GET /console?x=1 HTTP/1.1\r\nHost: " + local + "\r\nX-Mine: 1\r\n\r\n",
       "GET /console?x=1 HTTP/1.1\r\nHost: " + local + "\r\nX-Mine: 1\r\n", "\r\n\r\n"},
      {"through the proxy, a name in any case", "GET http://" + named + "/api/list HTTP/1.1\r\nHost: " + named + "\r\n\r\n",
       "GET /api/list HTTP/1.1\r\n", "\r\n\r\n"},
      {"through the proxy, IPv6 loopback", "GET http://" + v6 + "/ HTTP/1.1\r\nHost: " + v6 + "\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: " + v6 + "\r\n", "\r\n\r\n"},
      {"a body", "POST /api/rules HTTP/1.1\r\nHost: " + local + "\r\nContent-Length: 5\r\n\r\nhello",
       "POST /api/rules HTTP/1.1\r\n", "Content-Length: 5\r\n\r\nhello"},
      {"a chunked body arrives with its length",
       "POST /api/rules HTTP/1.1\r\nHost: " + local + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "POST /api/rules HTTP/1.1\r\n", "Content-Length: 5\r\n\r\nabcde"},
      {"a client that waits to be told to send", "PUT /x HTTP/1.1\r\nHost: " + local +
       "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok", "PUT /x HTTP/1.1\r\n", "Content-Length: 2\r\n\r\nok",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = pages.Requests().size();
    const std::string answer = Ask(engine.Port(), c.request);
    EXPECT_THAT(answer, StartsWith(c.answerHead));
    EXPECT_THAT(answer, EndsWith("\r\n\r\npage"));
    const std::vector<std::string> seen = pages.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_THAT(seen.back(), StartsWith(c.pagesHead));
    EXPECT_THAT(seen.back(), EndsWith(c.pagesBody));
    EXPECT_THAT(seen.back(), Not(HasSubstr("Expect")));
  }
  // None of it is the hook's business.
  EXPECT_TRUE(Recorder().Events().empty());
}

// Another user of this machine reaches the port as every local program does,
// but the pages show this user's requests and change this user's rules.
TEST(OwnPages, AProgramOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run a client as another user";
  UnixPageServer pages;
  PagesEngine engine(pages.Path());
  ASSERT_NE(engine.Port(), 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: " + engine.Own("127.0.0.1") + "\r\n\r\n";
  // curl run as nobody: a client of another user on this machine.
  const ProgramResult asked =
      RunWithin(std::chrono::minutes(1), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl",
                                          "-s", "-i", "http://127.0.0.1:" + std::to_string(engine.Port()) + "/"});
  const std::string& other = asked.out;
  EXPECT_THAT(other, StartsWith("HTTP/1.1 403 "));
  EXPECT_THAT(other, HasSubstr("only programs of the user who runs the proxy"));
  EXPECT_TRUE(pages.Requests().empty()) << "the page server heard of it";
  // This user's own program is served.
  EXPECT_THAT(Ask(engine.Port(), request), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST(OwnPages, OtherNamesForThisProxyStayALoop) {
  UnixPageServer pages;
  struct Case {
    const char* name;
    bool pagesOn;
    std::string host;
    bool absolute;
  } cases[] = {
      {"no pages: 127.0.0.1 as before", false, "127.0.0.1", false},
      {"no pages: localhost through the proxy", false, "localhost", true},
      {"127.1 straight", true, "127.1", false},
      {"127.1 through the proxy", true, "127.1", true},
      {"another loopback address", true, "127.0.0.2", true},
      {"localhost with a final dot", true, "localhost.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PagesEngine engine(c.pagesOn ? pages.Path() : "");
    const std::string authority = engine.Own(c.host);
    const std::string target = c.absolute ? "http://" + authority + "/" : "/";
    const std::string answer = Ask(engine.Port(), "GET " + target + " HTTP/1.1\r\nHost: " + authority +
                                                      "\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 508 "));
  }
  EXPECT_TRUE(pages.Requests().empty());
}

TEST(OwnPages, APageServerThatCannotAnswerGetsTheProxysOwnAnswer) {
  struct Case {
    const char* name;
    bool listening;
    UnixPageServer::Answer answer;
    std::string status;
    std::string cause;
  } cases[] = {
      {"nothing listens", false, nullptr, "503", "not being served"},
      {"closes without a byte", true, [](const std::string&, int) {}, "502", "closed without an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UnixPageServer> pages;
    std::string path = "/nonexistent/veltrox/pages.sock";
    if (c.listening) path = pages.emplace(c.answer).Path();
    PagesEngine engine(path);
    const std::string answer = Ask(engine.Port(), "GET / HTTP/1.1\r\nHost: " + engine.Own("localhost") + "\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.status + " "));
    EXPECT_THAT(answer, HasSubstr(c.cause));
  }
}

TEST(OwnPages, APageServerThatStallsIsLetGoAfterTheIdleTimeOut) {
  struct Case {
    const char* name;
    std::string first;   // what the page server writes before it stalls
    std::string answer;  // how the client's answer begins
  } cases[] = {
      {"silent from the start", "", "HTTP/1.1 504 "},
      {"stalls after its head", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate done;
    UnixPageServer pages([&](const std::string&, int fd) {
      if (!c.first.empty()) UnixPageServer::Write(fd, c.first);
      done.Wait(std::chrono::seconds(60));
    });
    std::optional<PagesEngine> engine;
    {
      veltrox::testing::ScopedEnv idle("VELTROX_IDLE_TIMEOUT_MS", "800");
      engine.emplace(pages.Path());
    }
    // The engine closes the connection long before the page server would:
    // ReadAll gives up after 30 s, the page server after 60.
    RawClient client(engine->Port());
    client.Send("GET /events HTTP/1.1\r\nHost: " + engine->Own("127.0.0.1") + "\r\n\r\n");
    const std::string answer = client.ReadAll();
    EXPECT_FALSE(client.TimedOut());
    EXPECT_THAT(answer, StartsWith(c.answer));
    if (!c.first.empty()) {
      EXPECT_EQ(answer, c.first);
    }
    done.Open();
  }
}

TEST(OwnPages, ABodyPastTheCapIsRefusedUnsent) {
  UnixPageServer pages;
  PagesEngine engine(pages.Path());
  const std::string body(5u << 20, 'x');
  const std::string answer = Ask(engine.Port(), "POST /import HTTP/1.1\r\nHost: " + engine.Own("127.0.0.1") +
                                                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                                    body);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 413 "));
  EXPECT_TRUE(pages.Requests().empty());
}

TEST(OwnPages, AnEventStreamPassesAsItIsWritten) {
  Gate second;
  UnixPageServer pages([&](const std::string&, int fd) {
    UnixPageServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n");
    if (!second.Wait(std::chrono::seconds(40))) return;
    UnixPageServer::Write(fd, "data: two\n\n");
  });
  PagesEngine engine(pages.Path());
  RawClient client(engine.Port());
  ASSERT_TRUE(client.Connected());
  client.Send("GET /events HTTP/1.1\r\nHost: " + engine.Own("127.0.0.1") + "\r\nAccept: text/event-stream\r\n\r\n");
  std::string received;
  // The first event arrives while the page server still holds the second.
  EXPECT_TRUE(client.ReadUntil(received, "data: one\n\n"));
  EXPECT_THAT(received, Not(HasSubstr("two")));
  second.Open();
  EXPECT_TRUE(client.ReadUntil(received, "data: two\n\n"));
  received += client.ReadAll();  // the connection ends with the stream
  EXPECT_THAT(received, EndsWith("data: two\n\n"));
}

// A client on another machine never reaches the pages, by any name; a program
// of this machine does, and other names that lead here stay a loop there too.
TEST(OwnPagesAcrossMachines, OnlyThisMachineReachesThePages) {
  OtherMachine machine;
  if (!machine.Supported()) GTEST_SKIP() << machine.Problem();
  ASSERT_TRUE(machine.Ready()) << machine.Problem();
  ASSERT_TRUE(machine.SetHostsHere("127.0.0.1 localhost\n127.0.0.1 console.test\n")) << machine.Problem();
  UnixPageServer pages;
  std::uint16_t port = 0;
  machine.RunHere([&] {
    Efd().SetOwnPages(pages.Path().c_str());
    port = StartEngine();
  });
  ASSERT_NE(port, 0);
  const std::string here = OtherMachine::HereAddress();
  const auto ask = [&](bool fromThere, const std::string& host, bool absolute) {
    std::string answer = "not asked";
    const auto run = [&] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      inet_pton(AF_INET, here.c_str(), &addr.sin_addr);
      RawClient client = RawClient::Adopt(fd);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
      const std::string authority = host + ":" + std::to_string(port);
      client.Send("GET " + (absolute ? "http://" + authority + "/" : std::string("/")) + " HTTP/1.1\r\nHost: " +
                  authority + "\r\nConnection: close\r\n\r\n");
      answer = client.ReadAll();
    };
    fromThere ? machine.RunThere(run) : machine.RunHere(run);
    return answer;
  };
  struct Case {
    const char* name;
    bool fromThere;
    std::string host;
    bool absolute;
    std::string status;
  } cases[] = {
      {"another machine, straight", true, "127.0.0.1", false, "403"},
      {"another machine, through the proxy", true, "localhost", true, "403"},
      {"another machine, IPv6 loopback", true, "[::1]", true, "403"},
      {"this machine by its address on the wire", false, "localhost", true, "200"},
      {"a hosts-file name for loopback", false, "console.test", true, "508"},
      {"this machine's address on the wire as the name", false, here, true, "508"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ask(c.fromThere, c.host, c.absolute), StartsWith("HTTP/1.1 " + c.status + " "));
  }
  EXPECT_EQ(pages.Requests().size(), 1u);
  Efd().CloseFiddler();
  Efd().SetOwnPages(nullptr);
}

}  // namespace
}  // namespace veltrox::engine::testing
