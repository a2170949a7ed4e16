// HTTPS through the engine, its root-certificate exports and its desktop
// proxy registration. This executable runs in a desktop of its own: main()
// points HOME, XDG_DATA_HOME and XDG_CONFIG_HOME at a temporary folder and
// selects GIO's keyfile settings backend before anything can reach GIO, so the
// NSS database, the data folder and the GNOME proxy settings are the test's,
// never the machine's.

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "asio.h"
#include "body_codec.h"
#include "certificates.h"
#include "engine_harness.h"
#include "preferences.h"
#include "scoped_env.h"
#include "system_proxy.h"
#include "temp_dir.h"
#include "test_server.h"
#include "text_encoding.h"
#include "file_bytes.h"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace veltrox::engine::testing {
namespace {

using veltrox::testing::ReadFileBytes;

namespace fs = std::filesystem;
namespace net = asio;
using ::testing::HasSubstr;
using veltrox::testing::RecordedRequest;
using veltrox::testing::Reply;
using veltrox::testing::ServerOptions;
using veltrox::testing::TestServer;

fs::path& Root() {
  static fs::path root;
  return root;
}

std::string WriteText(const std::string& name, const std::string& text) {
  fs::path path = Root() / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

std::unique_ptr<TestServer> Origin(TestServer::Handler handler, bool tls) {
  return std::make_unique<TestServer>(handler, ServerOptions{.tls = tls});
}

Reply Text(std::string body) {
  Reply r;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

// The engine with HTTPS interception and a fresh root, as the start command leaves it.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder().Reset();
    ASSERT_EQ(Efd().CreateRootCert(), 1);
    rootFile_ = WriteText("root.pem", Efd().sslGetCert());
    Efd().StartSSL(1);
    Efd().AutoStartFiddlerProxy(0);
    port_ = StartEngine();
  }
  void TearDown() override {
    Efd().CloseFiddler();
    Efd().StartSSL(0);
    Recorder().Reset();
  }

  std::string rootFile_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpsTest, DecryptedRequestReachesTheOriginAndTheHookSeesItsHttpsUrl) {
  auto origin = Origin([](const RecordedRequest& r) { return Text("secret for " + r.target); }, true);
  const std::string url = origin->Url("/path/x?q=1");
  CurlResult r = Curl(port_, {"--cacert", rootFile_, url});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secret for /path/x?q=1");

  auto sends = Recorder().EventsOfType(kTypeSend);
  std::vector<std::string> urls;
  for (const Event& e : sends) urls.push_back(e.Url());
  EXPECT_THAT(urls, ::testing::Contains(url));
  auto recvs = Recorder().EventsOfType(kTypeRecv);
  ASSERT_FALSE(recvs.empty());
  EXPECT_EQ(recvs.back().Url(), url);
  EXPECT_THAT(recvs.back().words[4], HasSubstr("secret for"));
}

// HTTP/2 is offered from the start after the host asks, not before; the hook
// then sees each stream as a request and its URL edit applies.
TEST_F(HttpsTest, Http2IsOfferedFromTheStartAfterTheHostAsks) {
  auto origin = Origin([](const RecordedRequest& r) { return Text("at " + r.target); }, true);
  Recorder().Reset([&](const Event& e, Word slots) {
    if (e.type == kTypeSend && e.Url() == origin->Url("/asked")) PutEdit(slots, 0, kEditSetUrl, origin->Url("/edited"));
  });
  struct Case {
    const char* name;
    bool ask;
    bool restart;
    const char* version;
  } cases[] = {
      {"a host that never asked", false, false, "HTTP/1.1 "},
      {"asked while running", true, false, "HTTP/1.1 "},
      {"the start after asking", true, true, "HTTP/2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ask) Efd().SetHttp2(1);
    if (c.restart) port_ = StartEngine();
    CurlResult r = Curl(port_, {"--http2", "--cacert", rootFile_, origin->Url("/asked")});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.headers.substr(0, std::string(c.version).size()), c.version);
    EXPECT_EQ(r.body, "at /edited");
  }
  Efd().SetHttp2(0);
  Recorder().Reset();
}

TEST_F(HttpsTest, ClientsThatDoNotTrustTheRootFailTheHandshake) {
  auto origin = Origin([](const RecordedRequest&) { return Text("never"); }, true);
  // The origin's own certificate is trusted here, so only interception can fail it.
  CurlResult r = Curl(port_, {"--cacert", TestServer::CertificatePath(), origin->Url("/")});
  EXPECT_EQ(r.exitCode, 60) << "curl: peer certificate cannot be authenticated";
  EXPECT_EQ(origin->RequestCount(), 0u);
}

TEST_F(HttpsTest, SetUrlMovesRequestsBetweenSchemes) {
  auto plain = Origin([](const RecordedRequest& r) { return Text("plain " + r.target); }, false);
  auto secure = Origin([](const RecordedRequest& r) { return Text("secure " + r.target); }, true);
  struct Case {
    const char* name;
    std::string asked;
    std::string target;
    std::string body;
  } cases[] = {
      {"https to http", secure->Url("/a"), plain->Url("/b"), "plain /b"},
      {"http to https", plain->Url("/c"), secure->Url("/d"), "secure /d"},
      {"https to another https path", secure->Url("/e"), secure->Url("/f?g=1"), "secure /f?g=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder().Reset([&](const Event& e, Word slots) {
      if (e.type == kTypeSend && e.Url() == c.asked) PutEdit(slots, 0, kEditSetUrl, c.target);
    });
    CurlResult r = Curl(port_, {"--cacert", rootFile_, c.asked});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.body, c.body);
  }
  Recorder().Reset();  // the behaviour holds `cases`
}

TEST_F(HttpsTest, SecondConnectionToAHostMakesNoNewCertificate) {
  auto origin = Origin([](const RecordedRequest&) { return Text("ok"); }, true);
  ASSERT_EQ(Curl(port_, {"--cacert", rootFile_, origin->Url("/1")}).exitCode, 0);
  const std::uint64_t made = proxy::CertificateMaker().CertificatesMade();
  ASSERT_EQ(Curl(port_, {"--cacert", rootFile_, origin->Url("/2")}).exitCode, 0);
  EXPECT_EQ(proxy::CertificateMaker().CertificatesMade(), made);
  EXPECT_EQ(origin->RequestCount(), 2u);
}

TEST_F(HttpsTest, WithoutTheFlagTunnelsStayOpaque) {
  Efd().CloseFiddler();
  Efd().StartSSL(0);
  port_ = StartEngine();
  // Turning it on now changes nothing until the next start.
  Efd().StartSSL(1);
  auto origin = Origin([](const RecordedRequest&) { return Text("direct"); }, true);
  CurlResult blind = Curl(port_, {"--cacert", TestServer::CertificatePath(), origin->Url("/blind")});
  EXPECT_EQ(blind.exitCode, 0) << "the client sees the origin's own certificate";
  EXPECT_EQ(blind.body, "direct");
  EXPECT_EQ(Curl(port_, {"--cacert", rootFile_, origin->Url("/blind")}).exitCode, 60);
  for (const Event& e : Recorder().Events()) EXPECT_THAT(e.Url(), ::testing::Not(HasSubstr("https://")));
}

// A secure WebSocket origin that echoes every message, on a leaf of a root of its own.
class WssEcho {
 public:
  WssEcho() : acceptor_(io_, tcp::v4(), veltrox::testing::ListenOnLoopback()) {
    maker_.CreateRoot();
    context_ = maker_.ServerContextFor("127.0.0.1");
    thread_ = std::thread([this] { Run(); });
  }
  ~WssEcho() {
    proxy::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Run() {
    proxy::error_code ec;
    tcp::socket socket = acceptor_.accept(ec);
    if (ec) return;
    SSL_CTX_up_ref(context_.get());
    ssl::context wrapper(context_.get());
    beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), wrapper);
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) return;
    ws.accept(ec);
    while (!ec) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) break;
      ws.text(ws.got_text());
      ws.write(buffer.data(), ec);
    }
  }

  CertMaker maker_;
  std::shared_ptr<SSL_CTX> context_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST_F(HttpsTest, SecureWebSocketIsRelayedAndItsMessagesEdited) {
  WssEcho echo;
  Recorder().Reset([](const Event& e, Word slots) {
    if (e.type == kTypeWebSocket && e.words[5] == "True") PutEdit(slots, 0, kEditPutHeaderOrReplaceInPayload, "ping", "PONG");
  });
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port_));
  const std::string authority = "127.0.0.1:" + std::to_string(echo.Port());
  std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  net::write(socket, net::buffer(connect));
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::empty_body> answer;
  answer.skip(true);
  beast::http::read_header(socket, buffer, answer);
  ASSERT_EQ(answer.get().result_int(), 200);
  ASSERT_EQ(buffer.size(), 0u);

  ssl::context trust(ssl::context::tls_client);
  trust.load_verify_file(rootFile_);
  trust.set_verify_mode(ssl::verify_peer);
  beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), trust);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws.next_layer().native_handle()), "127.0.0.1");
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake(authority, "/chat");
  ws.write(net::buffer(std::string("ping once")));
  beast::flat_buffer reply;
  ws.read(reply);
  EXPECT_EQ(beast::buffers_to_string(reply.data()), "PONG once");
  // Messages that span many TLS records come back whole, text and binary.
  for (std::size_t size : {16385u, 100'003u, 1'048'579u}) {
    for (bool binary : {false, true}) {
      std::string message(size, 'w');
      for (std::size_t i = 0; i < size; i += 7) message[i] = binary ? static_cast<char>(i % 251) : 'a' + i % 26;
      ws.binary(binary);
      ws.write(net::buffer(message));
      beast::flat_buffer echoed;
      ws.read(echoed);
      EXPECT_TRUE(beast::buffers_to_string(echoed.data()) == message) << size << (binary ? " binary" : " text");
    }
  }
  proxy::error_code ec;
  ws.close(beast::websocket::close_code::normal, ec);

  auto sends = Recorder().EventsOfType(kTypeSend);
  ASSERT_FALSE(sends.empty());
  EXPECT_EQ(sends.back().Url(), "https://" + authority + "/chat");
  auto messages = Recorder().EventsOfType(kTypeWebSocket);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0].words[4], "ping once");
  EXPECT_EQ(messages[1].words[4], "PONG once");
}

// Bodies of every size that matters to TLS (one record is 16 KiB) and to the
// proxy (the memory cap is 16 MiB), in every framing, both ways, on each side
// of the proxy that speaks TLS, each followed by a second request on the same
// connection. A stall fails on curl's time-out; the bytes must come out as
// they went in. Once for a host that never says what its hook reads (every
// body held for it), once for the program's choice (every body streamed).
struct HookChoice {
  const char* name;
  std::uint32_t events, words;
};

class HttpsBodiesTest : public HttpsTest, public ::testing::WithParamInterface<HookChoice> {
 protected:
  void TearDown() override {
    HttpsTest::TearDown();
    Efd().SetHookReads(kHookEveryEvent, kHookEveryWord);
  }

  static std::string Payload(std::size_t size, bool compressible) {
    std::string out(size, '\0');
    std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761u + 1;
    for (char& c : out) {
      state = state * 1664525u + 1013904223u;
      const auto byte = static_cast<unsigned char>(state >> 24);
      c = static_cast<char>(compressible ? 'a' + byte % 16 : byte);
    }
    return out;
  }


  // The ways a client reaches a TLS origin through the engine.
  enum class Side { DecryptedConnect, RuleToTlsOrigin, LocalhostEndpoint };
  static const char* Name(Side side) {
    switch (side) {
      case Side::DecryptedConnect: return "decrypted CONNECT";
      case Side::RuleToTlsOrigin: return "plain request sent on to a TLS origin by a rule";
      case Side::LocalhostEndpoint: return "localhost TLS endpoint";
    }
    return "";
  }

  // curl's arguments that reach `path` of `origin` from `side`, twice on one connection.
  std::vector<std::string> Reach(Side side, const TestServer& origin, const std::string& path) {
    const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
    switch (side) {
      case Side::DecryptedConnect:
        return {"--cacert", rootFile_, origin.Url(path), origin.Url(path)};
      case Side::RuleToTlsOrigin: {
        const std::string asked = "http://rule.invalid" + path;
        // As the program's hook does: the answer is also brought to the page's origin.
        Recorder().Reset([asked, target = origin.Url(path)](const Event& e, Word slots) {
          if (e.type != kTypeSend || e.Url() != asked) return;
          PutEdit(slots, 0, kEditSetUrl, target);
          PutEdit(slots, 1, kEditKeepLocalOrigin, asked, target);
        });
        return {asked, asked};
      }
      case Side::LocalhostEndpoint: {
        const std::string url = "https://localhost:" + std::to_string(endpoint_) + path;
        return {"--noproxy", "*", "--cacert", rootFile_, "-H", "Host: " + authority, url, url};
      }
    }
    return {};
  }

  // Runs one case: both transfers answered `status`, the second on the first's
  // connection, each leaving `expected` in its output file.
  void Expect(Side side, const TestServer& origin, const std::string& path, std::vector<std::string> extra,
              const std::string& expected) {
    const fs::path first = Root() / "first.out", second = Root() / "second.out";
    fs::remove(first);
    fs::remove(second);
    std::vector<std::string> args = {"-w", "%{http_code} %{num_connects}\\n", "-o", first.string(),
                                     "-o", second.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    for (std::string& a : Reach(side, origin, path)) args.push_back(std::move(a));
    CurlResult r = Curl(port_, args);
    EXPECT_EQ(r.exitCode, 0) << "28 means a stall";
    EXPECT_EQ(r.body, "200 1\n200 0\n") << "status and new connections of each transfer";
    for (const fs::path& out : {first, second}) {
      const std::string got = ReadFileBytes(out);
      EXPECT_EQ(got.size(), expected.size()) << out.filename();
      EXPECT_TRUE(got == expected) << out.filename() << ": the bytes differ";
    }
  }

  void StartWithEndpoint() {
    Efd().CloseFiddler();
    Efd().SetHookReads(GetParam().events, GetParam().words);
    endpoint_ = FreePort();
    veltrox::testing::ScopedEnv localhostPort("VELTROX_LOCALHOST_TLS_PORT", std::to_string(endpoint_));
    port_ = StartEngine();
  }

  std::uint16_t endpoint_ = 0;
};

constexpr std::size_t kHoldLimit = std::size_t{16} << 20;
constexpr std::size_t kSizes[] = {0, 1, 16383, 16384, 16385, 65537, (1u << 20) + 3, 5'000'011, kHoldLimit + 5};

INSTANTIATE_TEST_SUITE_P(HookChoices, HttpsBodiesTest,
                         ::testing::Values(HookChoice{"EveryWord", kHookEveryEvent, kHookEveryWord},
                                           HookChoice{"SendUrlOnly", kHookSend, 1u << kWordUrl}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(HttpsBodiesTest, ResponsesOfEverySizeAndFraming) {
  StartWithEndpoint();
  struct Framing {
    const char* name;
    std::size_t largest;  // compressing past this takes longer than the case is worth
    std::function<void(Reply&)> shape;
    const char* coding = nullptr;
  } framings[] = {
      {"Content-Length", SIZE_MAX, [](Reply&) {}},
      {"chunked in mixed pieces", SIZE_MAX, [](Reply& r) {
         r.chunked = true;
         r.pieces = {1, 100, 5000, 16384, 16385, 70000, 3};
       }},
      {"ended by close with close_notify", SIZE_MAX, [](Reply& r) {
         r.contentLength = false;
         r.cut = Reply::Cut::AfterReply;
       }},
      {"ended by close without close_notify", SIZE_MAX, [](Reply& r) {
         r.contentLength = false;
         r.cut = Reply::Cut::AfterReply;
         r.closeNotify = false;
       }},
      {"gzip", kHoldLimit + 5, [](Reply&) {}, "gzip"},
      {"br, chunked", 1u << 21, [](Reply& r) { r.chunked = true; r.pieces = {4096, 20000}; }, "br"},
  };
  // Asked for by the test and by the origin's thread: made once under the
  // lock, then only read (a map's elements stay where they are).
  std::map<std::pair<std::size_t, bool>, std::string> payloads;
  std::mutex payloadsLock;
  auto payload = [&](std::size_t size, bool compressible) -> const std::string& {
    std::lock_guard lock(payloadsLock);
    auto& p = payloads[{size, compressible}];
    if (p.size() != size) p = Payload(size, compressible);
    return p;
  };
  std::map<std::pair<std::string, std::size_t>, std::string> encoded;
  std::mutex made;
  auto origin = Origin(
      [&](const RecordedRequest& request) {
        std::lock_guard lock(made);
        // /<framing>/<size>
        const std::size_t slash = request.target.rfind('/');
        const std::size_t which = std::stoul(request.target.substr(1, slash - 1));
        const std::size_t size = std::stoul(request.target.substr(slash + 1));
        const Framing& f = framings[which];
        Reply reply;
        reply.headers = {{"Content-Type", "application/octet-stream"}};
        if (f.coding) {
          reply.headers.emplace_back("Content-Encoding", f.coding);
          std::string& body = encoded[{f.coding, size}];
          if (body.empty()) body = *proxy::EncodeContent(f.coding, payload(size, true));
          reply.body = body;
        } else {
          reply.body = payload(size, false);
        }
        f.shape(reply);
        return reply;
      },
      true);
  for (Side side : {Side::DecryptedConnect, Side::RuleToTlsOrigin, Side::LocalhostEndpoint}) {
    for (std::size_t which = 0; which < std::size(framings); ++which) {
      const Framing& f = framings[which];
      for (std::size_t size : kSizes) {
        if (size > f.largest) continue;
        SCOPED_TRACE(std::string(Name(side)) + ", " + f.name + ", " + std::to_string(size) + " bytes");
        std::vector<std::string> extra;
        if (f.coding) extra.push_back("--compressed");
        Expect(side, *origin, "/" + std::to_string(which) + "/" + std::to_string(size), extra,
               payload(size, f.coding != nullptr));
      }
    }
  }
}

TEST_P(HttpsBodiesTest, UploadsOfEverySizeWithALengthAndChunked) {
  StartWithEndpoint();
  std::map<std::size_t, std::string> payloads;
  for (std::size_t size : kSizes) payloads[size] = Payload(size, false);
  // The origin says whether it got the body that the path names.
  auto origin = Origin(
      [&](const RecordedRequest& request) {
        const std::size_t size = std::stoul(request.target.substr(request.target.rfind('/') + 1));
        return Text(request.body == payloads.at(size) ? "same" : "differs: " + std::to_string(request.body.size()));
      },
      true);
  for (Side side : {Side::DecryptedConnect, Side::RuleToTlsOrigin, Side::LocalhostEndpoint}) {
    for (bool chunked : {false, true}) {
      for (std::size_t size : kSizes) {
        SCOPED_TRACE(std::string(Name(side)) + (chunked ? ", chunked, " : ", Content-Length, ") +
                     std::to_string(size) + " bytes");
        const fs::path file = Root() / "upload.bin";
        std::ofstream(file, std::ios::binary) << payloads[size];
        std::vector<std::string> extra = {"--data-binary", "@" + file.string(), "-H",
                                          "Content-Type: application/octet-stream"};
        if (chunked) {
          extra.push_back("-H");
          extra.push_back("Transfer-Encoding: chunked");
        }
        Expect(side, *origin, "/up/" + std::to_string(size), extra, "same");
      }
    }
  }
}

// curl straight at the localhost endpoint, trusting `caFile`.
CurlResult CurlDirect(const std::vector<std::string>& args) {
  std::string command = "curl -s --max-time 30 -o /dev/null -w '%{http_code}'";
  for (const auto& a : args) command += " " + ShellQuote(a);
  CurlResult result;
  FILE* pipe = popen(command.c_str(), "r");
  char text[64] = {};
  std::size_t n = fread(text, 1, sizeof text - 1, pipe);
  int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.status = std::atoi(std::string(text, n).c_str());
  return result;
}

TEST_F(HttpsTest, LocalhostEndpointServesTlsClientsThatTrustTheRoot) {
  Efd().CloseFiddler();
  const std::uint16_t endpoint = FreePort();
  veltrox::testing::ScopedEnv localhostPort("VELTROX_LOCALHOST_TLS_PORT", std::to_string(endpoint));
  port_ = StartEngine();
  auto origin = Origin([](const RecordedRequest& r) { return Text("via endpoint " + r.target); }, true);
  const std::string base = "https://localhost:" + std::to_string(endpoint);
  const std::string originHost = "127.0.0.1:" + std::to_string(origin->Port());

  CurlResult served = CurlDirect({"--cacert", rootFile_, "-H", "Host: " + originHost, base + "/p"});
  EXPECT_EQ(served.exitCode, 0);
  EXPECT_EQ(served.status, 200);
  ASSERT_EQ(origin->RequestCount(), 1u);
  EXPECT_EQ(origin->Requests()[0].target, "/p");

  // Asking the endpoint for itself, or for the main port, must not loop.
  for (const std::string& self : {"localhost:" + std::to_string(endpoint), "127.0.0.1:" + std::to_string(port_)}) {
    SCOPED_TRACE(self);
    CurlResult looped = CurlDirect({"--cacert", rootFile_, "-H", "Host: " + self, base + "/"});
    EXPECT_EQ(looped.exitCode, 0);
    EXPECT_EQ(looped.status, 508);
  }
  EXPECT_EQ(CurlDirect({"--cacert", TestServer::CertificatePath(), base + "/"}).exitCode, 60);
  EXPECT_EQ(origin->RequestCount(), 1u);
}

// Names that only the system resolver ties to this machine lead back into the
// engine as surely as "localhost": asked of the localhost endpoint, or as a
// tunnel through the main port (decrypted, so answered before it is opened).
TEST_F(HttpsTest, NamesThatResolveHereLeadNeitherTheEndpointNorATunnelBackIn) {
  Efd().CloseFiddler();
  const std::uint16_t endpoint = FreePort();
  veltrox::testing::ScopedEnv localhostPort("VELTROX_LOCALHOST_TLS_PORT", std::to_string(endpoint));
  port_ = StartEngine();
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  const std::string base = "https://localhost:" + std::to_string(endpoint);
  for (const std::string host : {"127.1", "2130706433", "0", "127.0.0.2", static_cast<const char*>(name)}) {
    for (std::uint16_t port : {endpoint, port_}) {
      const std::string authority = host + ":" + std::to_string(port);
      SCOPED_TRACE(authority);
      CurlResult looped = CurlDirect({"--cacert", rootFile_, "-H", "Host: " + authority, base + "/"});
      EXPECT_EQ(looped.exitCode, 0);
      EXPECT_EQ(looped.status, 508);
      RawClient tunnel(port_);
      tunnel.Send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
      EXPECT_THAT(tunnel.ReadAll(), ::testing::StartsWith("HTTP/1.1 508 "));
    }
  }
  // Still serving.
  auto origin = Origin([](const RecordedRequest&) { return Text("served"); }, true);
  CurlResult served = Curl(port_, {"--cacert", rootFile_, origin->Url("/")});
  EXPECT_EQ(served.body, "served");
}

TEST_F(HttpsTest, TakenLocalhostPortLeavesTheMainPortServing) {
  Efd().CloseFiddler();
  net::io_context io;
  // Any port will do: it only has to be taken when the engine wants it.
  tcp::acceptor squatter(io, tcp::endpoint(net::ip::address_v6::any(), 0));
  veltrox::testing::ScopedEnv localhostPort("VELTROX_LOCALHOST_TLS_PORT", std::to_string(squatter.local_endpoint().port()));
  Efd().TakeSystemNotes();
  port_ = StartEngine();
  ASSERT_NE(port_, 0);
  auto origin = Origin([](const RecordedRequest&) { return Text("main"); }, true);
  CurlResult r = Curl(port_, {"--cacert", rootFile_, origin->Url("/")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.body, "main");
  // The log says that the localhost endpoint is missing, and why.
  const std::string held = std::to_string(squatter.local_endpoint().port());
  EXPECT_THAT(Gb18030ToUtf8(Efd().TakeSystemNotes()),
              ::testing::HasSubstr("[系统] 端口 " + held + " 无法监听: https://localhost:" + held + "/ 的入口没有启动"));
}

// Client aborts: with the preference set at start, a client that goes away
// while the server is still answering takes the server connection with it.
TEST_F(HttpsTest, ClientGoneCutsTheServerConnection) {
  net::io_context io;
  tcp::acceptor server(io, tcp::v4(), veltrox::testing::ListenOnLoopback());
  const std::uint16_t serverPort = server.local_endpoint().port();
  std::thread client([&] {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port_));
    // "443" keeps the session unreported, so the response streams instead of being held.
    std::string request = "GET http://127.0.0.1:" + std::to_string(serverPort) +
                          "/443/big HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serverPort) + "\r\n\r\n";
    net::write(socket, net::buffer(request));
    // Leaves as soon as the response has begun.
    char first[1];
    proxy::error_code ec;
    net::read(socket, net::buffer(first), ec);
    socket.close();
  });
  tcp::socket upstream = server.accept();
  beast::flat_buffer buffer;
  beast::http::request<beast::http::empty_body> request;
  beast::http::read(upstream, buffer, request);
  // A body small enough that the proxy would otherwise drain it to keep the
  // connection, and larger than the socket buffers between the two.
  constexpr std::uint64_t kLength = std::uint64_t{16} << 20;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n";
  net::write(upstream, net::buffer(head));
  std::string piece(64 * 1024, 'x');
  proxy::error_code ec;
  std::uint64_t sent = 0;
  while (!ec && sent < kLength) sent += net::write(upstream, net::buffer(piece), ec);
  client.join();
  EXPECT_TRUE(ec) << "the proxy read the whole body after its client had gone";
  EXPECT_LT(sent, kLength);
}

TEST_F(HttpsTest, ClientGoneWhileTheServerThinksCutsTheServerConnection) {
  struct Case {
    const char* name;
    std::string sentBeforeStalling;  // what the server gets out before it stalls
  } cases[] = {
      {"before the response header", ""},
      {"while a held body arrives", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst half"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    tcp::acceptor server(io, tcp::v4(), veltrox::testing::ListenOnLoopback());
    const std::string authority = "127.0.0.1:" + std::to_string(server.local_endpoint().port());
    tcp::socket client(io);
    client.connect(tcp::endpoint(net::ip::address_v4::loopback(), port_));
    net::write(client, net::buffer("GET http://" + authority + "/slow HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    tcp::socket upstream = server.accept();
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> request;
    beast::http::read(upstream, buffer, request);
    if (!c.sentBeforeStalling.empty()) net::write(upstream, net::buffer(c.sentBeforeStalling));
    client.close();
    // The proxy's answer to the server is to hang up. (Without the cut this
    // read would wait for the proxy's response time-out; the guard only keeps
    // a fault from hanging the suite.)
    struct timeval guard {30, 0};
    setsockopt(upstream.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char byte;
    ssize_t n = ::recv(upstream.native_handle(), &byte, 1, 0);
    EXPECT_EQ(n, 0) << "the server connection stayed open after its client had gone";
  }
}

// The root-certificate exports over a trust store in this test's HOME.
class RootTrustTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Efd().sslSetKey("");
    Efd().sslSetCert("");
  }
};

TEST_F(RootTrustTest, FirstAndSecondStart) {
  // First start: nothing saved, old roots removed, not trusted.
  EXPECT_EQ(Efd().removeCerts(), 1);
  EXPECT_EQ(Efd().rootCertIsTrusted(), 0);
  ASSERT_EQ(Efd().CreateRootCert(), 1);
  EXPECT_EQ(Efd().rootCertExists(), 1);
  EXPECT_EQ(Efd().rootCertIsMachineTrusted(), 1);
  EXPECT_EQ(Efd().rootCertIsTrusted(), 0) << "made but not yet installed";
  EXPECT_EQ(Efd().InstCert(), 1);
  EXPECT_EQ(Efd().rootCertIsTrusted(), 1);
  EXPECT_TRUE(fs::exists(Root() / "home/.pki/nssdb/cert9.db"));
  const std::string key = Efd().sslGetKey();
  const std::string cert = Efd().sslGetCert();
  EXPECT_THAT(key, HasSubstr("PRIVATE KEY"));
  EXPECT_THAT(cert, HasSubstr("BEGIN CERTIFICATE"));

  // Another run of the program: the engine starts empty and gets the texts back.
  Efd().sslSetKey("");
  Efd().sslSetCert("");
  EXPECT_EQ(Efd().rootCertExists(), 0);
  EXPECT_EQ(Efd().rootCertIsTrusted(), 0);
  Efd().sslSetKey(key.c_str());
  Efd().sslSetCert(cert.c_str());
  EXPECT_EQ(Efd().rootCertIsTrusted(), 1);
  EXPECT_EQ(Efd().sslGetCert(), cert) << "no new root";

  // A mismatched pair is no root at all.
  ASSERT_EQ(Efd().CreateRootCert(), 1);
  Efd().sslSetCert(cert.c_str());
  EXPECT_EQ(Efd().rootCertExists(), 0);
  EXPECT_EQ(Efd().InstCert(), -1);

  Efd().sslSetKey(key.c_str());
  EXPECT_EQ(Efd().removeCerts(), 1);
  EXPECT_EQ(Efd().rootCertIsTrusted(), 0);
}

TEST_F(RootTrustTest, RestoredRootSignsTheLeaves) {
  ASSERT_EQ(Efd().CreateRootCert(), 1);
  const std::string key = Efd().sslGetKey();
  const std::string cert = Efd().sslGetCert();
  const std::string rootFile = WriteText("saved-root.pem", cert);
  ASSERT_EQ(Efd().CreateRootCert(), 1);  // some other root in between
  Efd().sslSetKey(key.c_str());
  Efd().sslSetCert(cert.c_str());
  Efd().StartSSL(1);
  std::uint16_t port = FreePort();
  ASSERT_EQ(Efd().InitFiddler(port, 0), 1);
  auto origin = Origin([](const RecordedRequest&) { return Text("signed"); }, true);
  CurlResult r = Curl(port, {"--cacert", rootFile, origin->Url("/")});
  Efd().CloseFiddler();
  Efd().StartSSL(0);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.body, "signed");
}

// The GNOME proxy settings of this test's keyfile backend.
struct GnomeProxy {
  static GSettings* Open(const char* schema) { return g_settings_new(schema); }
  static void SetManual(const std::string& host, int port) {
    GSettings* root = Open("org.gnome.system.proxy");
    GSettings* http = Open("org.gnome.system.proxy.http");
    GSettings* https = Open("org.gnome.system.proxy.https");
    g_settings_set_string(root, "mode", "manual");
    g_settings_set_string(http, "host", host.c_str());
    g_settings_set_int(http, "port", port);
    g_settings_set_string(https, "host", host.c_str());
    g_settings_set_int(https, "port", port);
    const char* none[] = {nullptr};
    g_settings_set_strv(root, "ignore-hosts", none);
    g_settings_sync();
    for (GSettings* s : {root, http, https}) g_object_unref(s);
  }
  // Mode 'auto': the proxy auto-config file at `url` chooses.
  static void SetAutoConfig(const std::string& url) {
    GSettings* root = Open("org.gnome.system.proxy");
    g_settings_set_string(root, "autoconfig-url", url.c_str());
    g_settings_set_string(root, "mode", "auto");
    g_settings_sync();
    g_object_unref(root);
  }
  static void SetMode(const char* mode) {
    GSettings* root = Open("org.gnome.system.proxy");
    g_settings_set_string(root, "mode", mode);
    g_settings_sync();
    g_object_unref(root);
  }
  static std::string Get(const char* schema, const char* key) {
    GSettings* s = Open(schema);
    GVariant* value = g_settings_get_value(s, key);
    gchar* text = g_variant_print(value, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(value);
    g_object_unref(s);
    return out;
  }
  static std::string Summary() {
    return Get("org.gnome.system.proxy", "mode") + " " + Get("org.gnome.system.proxy.http", "host") + ":" +
           Get("org.gnome.system.proxy.http", "port") + " " + Get("org.gnome.system.proxy.https", "host") + ":" +
           Get("org.gnome.system.proxy.https", "port");
  }
};

std::string RecordPath() { return (Root() / "data/fiddler/system-proxy.ini").string(); }

class DesktopProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program makes its data folder at start-up, before any engine call.
    fs::create_directories(fs::path(RecordPath()).parent_path());
    GnomeProxy::SetManual("before.example", 3128);
    GnomeProxy::SetMode("none");
    before_ = GnomeProxy::Summary();
    Recorder().Reset();
  }
  void TearDown() override {
    Efd().CloseFiddler();
    Efd().AutoStartFiddlerProxy(0);
    std::error_code ignored;
    fs::remove(RecordPath(), ignored);
  }
  std::string before_;
};

TEST_F(DesktopProxyTest, RegisteredWhileRunningAndRestoredAtClose) {
  Efd().AutoStartFiddlerProxy(1);
  std::uint16_t port = FreePort();
  ASSERT_EQ(Efd().InitFiddler(port, reinterpret_cast<std::uintptr_t>(&HookRecorder::Hook)), 1);
  const std::string ours = "'manual' '127.0.0.1':" + std::to_string(port) + " '127.0.0.1':" + std::to_string(port);
  EXPECT_EQ(GnomeProxy::Summary(), ours);
  EXPECT_TRUE(fs::exists(RecordPath()));
  Efd().CloseFiddler();
  EXPECT_EQ(GnomeProxy::Summary(), before_);
  EXPECT_FALSE(fs::exists(RecordPath()));

  // Without the flag nothing is registered.
  Efd().AutoStartFiddlerProxy(0);
  ASSERT_EQ(Efd().InitFiddler(port, 0), 1);
  EXPECT_EQ(GnomeProxy::Summary(), before_);
}

TEST_F(DesktopProxyTest, RegistrationLeftByACrashIsUndoneAtTheNextStart) {
  // A run that registered on 9 and never came back.
  ASSERT_TRUE(SystemProxy(RecordPath()).Register(9));
  ASSERT_NE(GnomeProxy::Summary(), before_);
  for (bool autoStart : {false, true}) {
    SCOPED_TRACE(autoStart ? "registering again" : "not registering");
    if (autoStart) {
      ASSERT_TRUE(SystemProxy(RecordPath()).Register(9));
    }
    Efd().AutoStartFiddlerProxy(autoStart ? 1 : 0);
    std::uint16_t port = FreePort();
    ASSERT_EQ(Efd().InitFiddler(port, 0), 1);
    if (autoStart) {
      EXPECT_THAT(GnomeProxy::Summary(), HasSubstr("'127.0.0.1':" + std::to_string(port)));
    } else {
      EXPECT_EQ(GnomeProxy::Summary(), before_);
    }
    Efd().CloseFiddler();
    EXPECT_EQ(GnomeProxy::Summary(), before_);
  }
}

TEST_F(DesktopProxyTest, OnwardRequestsGoThroughTheProxyThatWasThereBefore) {
  // The loopback "proxy" answers every request itself and records its target.
  auto upstream = Origin([](const RecordedRequest& r) { return Text("from upstream for " + r.target); }, false);
  GnomeProxy::SetManual("127.0.0.1", upstream->Port());
  Efd().AutoStartFiddlerProxy(1);
  std::uint16_t port = FreePort();
  ASSERT_EQ(Efd().InitFiddler(port, reinterpret_cast<std::uintptr_t>(&HookRecorder::Hook)), 1);
  // Registered now, yet the chain is the proxy found before, not the engine itself.
  EXPECT_THAT(GnomeProxy::Summary(), HasSubstr("'127.0.0.1':" + std::to_string(port)));
  CurlResult r = Curl(port, {"http://far.example/x?y=1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from upstream for http://far.example/x?y=1");
  EXPECT_EQ(upstream->RequestCount(), 1u);

  // A proxy elsewhere could not reach this machine's loopback: it goes direct.
  auto local = Origin([](const RecordedRequest&) { return Text("local"); }, false);
  EXPECT_EQ(Curl(port, {local->Url("/here")}).body, "local");
  EXPECT_EQ(upstream->RequestCount(), 1u);
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(DesktopProxyTest, TheDesktopsProxyAutoConfigFileChoosesTheUpstreamOfEachRequest) {
  // The loopback "proxy" answers requests itself, refuses tunnels, and records both.
  auto upstream = Origin(
      [](const RecordedRequest& r) {
        if (r.method == "CONNECT") return Reply{.status = 403, .reason = "Forbidden"};
        return Text("from upstream for " + r.target);
      },
      false);
  const std::uint16_t port = FreePort();
  const std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  if (dnsDomainIs(host, '.corp.invalid'))\n"
      "    return 'SOCKS5 127.0.0.1:1; PROXY 127.0.0.1:" + std::to_string(upstream->Port()) + "; DIRECT';\n"
      "  if (host == 'loop.invalid') return 'PROXY 127.0.0.1:" + std::to_string(port) + "';\n"
      "  return 'DIRECT';\n"
      "}\n";
  auto pacServer = Origin([script](const RecordedRequest&) { return Text(script); }, false);
  GnomeProxy::SetAutoConfig(pacServer->Url("/proxy.pac"));
  Efd().AutoStartFiddlerProxy(1);
  Efd().TakeSystemNotes();
  ASSERT_EQ(Efd().InitFiddler(port, 0), 1);
  EXPECT_THAT(GnomeProxy::Summary(), HasSubstr("'manual' '127.0.0.1':" + std::to_string(port)));

  // Sent through the proxy the file names, past the SOCKS entry it cannot use.
  CurlResult through = Curl(port, {"http://intranet.corp.invalid/x?y=1"});
  EXPECT_EQ(through.status, 200);
  EXPECT_EQ(through.body, "from upstream for http://intranet.corp.invalid/x?y=1");
  Curl(port, {"https://secure.corp.invalid:8443/"});
  std::vector<std::string> asked;
  for (const RecordedRequest& r : upstream->Requests()) asked.push_back(r.method + " " + r.target);
  EXPECT_THAT(asked, ::testing::Contains("CONNECT secure.corp.invalid:8443"));
  const std::size_t chained = upstream->RequestCount();

  // DIRECT, and a file that names this proxy itself: both go direct.
  for (const std::string host : {"direct.invalid", "loop.invalid"}) {
    CurlResult direct = Curl(port, {"http://" + host + "/"});
    EXPECT_EQ(direct.status, 502) << host;
    EXPECT_THAT(direct.body, HasSubstr("cannot resolve " + host));
  }
  EXPECT_EQ(upstream->RequestCount(), chained);

  // Read once, at the start; the entry it skipped is said once.
  EXPECT_EQ(pacServer->RequestCount(), 1u);
  const std::string notes = Gb18030ToUtf8(Efd().TakeSystemNotes());
  EXPECT_EQ(Occurrences(notes, "[系统] 自动代理脚本给出的 \"SOCKS5 127.0.0.1:1\" 不受支持"), 1u) << notes;
}

TEST_F(DesktopProxyTest, AProxyAutoConfigFileThatChangesWhileTheServiceRunsIsFollowed) {
  auto upstream = Origin([](const RecordedRequest& r) { return Text("from upstream for " + r.target); }, false);
  std::mutex sync;
  std::string script = "function FindProxyForURL(url, host) { return 'DIRECT'; }";
  auto pacServer = Origin(
      [&](const RecordedRequest&) {
        std::lock_guard lock(sync);
        return Text(script);
      },
      false);
  GnomeProxy::SetAutoConfig(pacServer->Url("/proxy.pac"));
  veltrox::testing::ScopedEnv refresh("VELTROX_PAC_REFRESH_MS", "50");
  Efd().AutoStartFiddlerProxy(1);
  const std::uint16_t port = FreePort();
  ASSERT_EQ(Efd().InitFiddler(port, 0), 1);
  EXPECT_EQ(Curl(port, {"http://intranet.corp.invalid/a"}).status, 502) << "direct, and the name resolves nowhere";
  {
    std::lock_guard lock(sync);
    script = "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" + std::to_string(upstream->Port()) +
             "'; }";
  }
  // Fetched again within moments; given up on only after a long while.
  CurlResult through;
  for (int attempt = 0; attempt < 600 && through.body.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    through = Curl(port, {"http://intranet.corp.invalid/b"});
    if (through.status != 200) through.body.clear();
  }
  EXPECT_EQ(through.body, "from upstream for http://intranet.corp.invalid/b");
  Efd().CloseFiddler();
  // Once the service has stopped (and a fetch under way has ended), the file
  // is left alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t fetched = pacServer->RequestCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(pacServer->RequestCount(), fetched);
}

TEST_F(DesktopProxyTest, AProxyAutoConfigFileThatCannotBeReadOrRunIsLoggedAndRequestsGoDirect) {
  auto upstream = Origin([](const RecordedRequest&) { return Text("from upstream"); }, false);
  const std::string broken =
      "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" + std::to_string(upstream->Port()) + "';";
  auto pacServer = Origin(
      [broken](const RecordedRequest& r) {
        if (r.target == "/broken.pac") return Text(broken);
        return Reply{.status = 404, .reason = "Not Found", .body = "no"};
      },
      false);
  TestServer refusing;
  refusing.Refuse();
  struct Case {
    const char* name;
    std::string url;
    std::string note;
  } cases[] = {
      {"not there", pacServer->Url("/missing.pac"),
       "[系统] 无法读取自动代理脚本 " + pacServer->Url("/missing.pac") + ": HTTP status 404, 请求将直接连接"},
      {"nobody listening", refusing.Url("/proxy.pac"), "[系统] 无法读取自动代理脚本 " + refusing.Url("/proxy.pac") + ": "},
      {"a syntax error", pacServer->Url("/broken.pac"),
       "[系统] 自动代理脚本 " + pacServer->Url("/broken.pac") +
           " 无法运行: PAC script:1: SyntaxError: missing } after function body, 请求将直接连接"},
  };
  Efd().AutoStartFiddlerProxy(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GnomeProxy::SetAutoConfig(c.url);
    Efd().TakeSystemNotes();
    const std::uint16_t port = FreePort();
    ASSERT_EQ(Efd().InitFiddler(port, 0), 1);
    EXPECT_THAT(Gb18030ToUtf8(Efd().TakeSystemNotes()), HasSubstr(c.note));
    CurlResult direct = Curl(port, {"http://far.invalid/"});
    EXPECT_EQ(direct.status, 502);
    EXPECT_THAT(direct.body, HasSubstr("cannot resolve far.invalid"));
    Efd().CloseFiddler();
  }
  EXPECT_EQ(upstream->RequestCount(), 0u);
}

}  // namespace
}  // namespace veltrox::engine::testing

int main(int argc, char** argv) {
  const veltrox::testing::TempDir folder("https");
  veltrox::engine::testing::Root() = folder.path();
  return veltrox::engine::testing::RunTestsInScratchHome(folder.path(), argc, argv);
}
