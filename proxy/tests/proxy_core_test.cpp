// The core through its C++ interface: chaining through an upstream proxy,
// TLS to servers, IPv6 clients, stale server connections and framing cases.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "asio.h"
#include "body_codec.h"
#include "proxy.h"
#include "test_server.h"

namespace veltrox::proxy {
namespace {

using ::testing::HasSubstr;
using veltrox::testing::RecordedRequest;
using veltrox::testing::Reply;
using veltrox::testing::TestServer;

struct CurlResult {
  int exitCode = -1;
  std::string output;
};

// Runs curl silently with a 30-second cap and appends `arguments` unquoted to the shell command,
// so callers quote anything the shell would split or expand, as the IPv6 proxy address below does;
// it reads everything curl writes to stdout.
CurlResult Curl(const std::string& arguments) {
  CurlResult result;
  FILE* pipe = popen(("curl -s --max-time 30 " + arguments).c_str(), "r");
  char buffer[16384];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  // The exit code stays -1 when curl did not end by exiting, for example when a signal killed it.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The trailing space lets a URL or another option follow directly, as in Via(proxy) +
// origin.Url("/").
std::string Via(const Proxy& proxy) { return "-x http://127.0.0.1:" + std::to_string(proxy.Port()) + " "; }

// Only allowRemoteClients is changed from the defaults; every other field keeps its default value.
Settings LoopbackSettings() {
  Settings s;
  s.allowRemoteClients = false;
  return s;
}

// Records every URL a proxy's request handler sees.
struct UrlLog {
  // The handler runs on the proxy's threads while the test reads the list, so both sides take this
  // lock.
  std::mutex mutex;
  std::vector<std::string> urls;
  // The URL is recorded under the lock before `also` runs, and `also` runs outside it, so a
  // handler that rewrites the URL (toTls below) leaves the URL as the client sent it in the log.
  Handlers MakeHandlers(std::function<void(Session&)> also = {}) {
    Handlers h;
    h.beforeRequest = [this, also](Session& s) {
      {
        std::lock_guard lock(mutex);
        urls.push_back(s.FullUrl());
      }
      if (also) also(s);
    };
    return h;
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the proxy keeps
  // appending.
  std::vector<std::string> Urls() {
    std::lock_guard lock(mutex);
    return urls;
  }
};

// A TLS server with a fresh self-signed certificate that answers every
// request with "tls ok" and remembers the server name each client asked for.
class TlsServer {
 public:
  // The acceptor is built in the initializer list from io_, which works because io_ is declared
  // first among the members. The certificate is self-signed (its issuer is its own subject),
  // carries serial 1 and CN "test", and is valid for one hour.
  TlsServer() : context_(ssl::context::tls_server), acceptor_(io_, tcp::v4(), veltrox::testing::ListenOnLoopback()) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    // The context takes its own references to the certificate and key, which lets the local ones
    // be freed right after.
    SSL_CTX_use_certificate(context_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(context_.native_handle(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    // Connections are accepted and served one at a time on this single thread, and the loop ends
    // only when accept fails.
    thread_ = std::thread([this] {
      for (;;) {
        error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        Serve(std::move(socket));
      }
    });
  }
  // Shutting down the listening socket makes the blocking accept fail, so the thread returns and
  // can be joined. If a client connection is still being served, the join waits until that
  // connection ends.
  ~TlsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> ServerNames() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  // The handshake comes first and the server name is recorded once per connection, "" when the
  // client sent none. After that, requests on the same connection are answered in a loop until a
  // read or write fails. For example, target "/a" gets the body "tls ok /a".
  void Serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), context_);
    error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(mutex_);
      names_.push_back(sni ? sni : "");
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) return;
      http::response<http::string_body> response(http::status::ok, 11);
      response.body() = "tls ok " + std::string(request.target());
      response.prepare_payload();
      http::write(stream, response, ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Guards names_, which the server thread appends to while the test reads it.
  std::mutex mutex_;
  std::vector<std::string> names_;
};

TEST(ProxyCoreTest, ChainsThroughTheUpstreamProxyUnlessBypassed) {
  TestServer origin;
  UrlLog upstreamLog;
  Proxy upstream;
  ASSERT_TRUE(upstream.Start(LoopbackSettings(), upstreamLog.MakeHandlers()));

  Settings settings = LoopbackSettings();
  // The first pass has no bypass list, so the request goes through the upstream proxy and appears
  // in its log.
  settings.upstreamProxy = UpstreamProxy{"127.0.0.1", upstream.Port(), {}};
  Proxy proxy;
  ASSERT_TRUE(proxy.Start(settings, {}));
  EXPECT_EQ(Curl(Via(proxy) + origin.Url("/chained")).output, "ok");
  EXPECT_THAT(upstreamLog.Urls(), ::testing::ElementsAre(origin.Url("/chained")));

  settings.upstreamProxy->bypass = {"127.0.0.1"};
  ASSERT_TRUE(proxy.Start(settings, {}));
  EXPECT_EQ(Curl(Via(proxy) + origin.Url("/direct")).output, "ok");
  EXPECT_EQ(upstreamLog.Urls().size(), 1u);
}

// A chooser (a proxy auto-config file) may send requests for one server
// different ways: each goes its own way, never on a connection made for another.
TEST(ProxyCoreTest, AChooserRoutesEachRequestAndConnectionsKeepToTheirRoute) {
  TestServer origin;
  UrlLog upstreamLog;
  Proxy upstream;
  ASSERT_TRUE(upstream.Start(LoopbackSettings(), upstreamLog.MakeHandlers()));
  Proxy proxy;
  ASSERT_TRUE(proxy.Start(LoopbackSettings(), {}));
  // The proxy's port is kept so that the restart can reuse it and the chooser can point "/self" at
  // this proxy itself. ChainFor ignores that route, so "/self" goes direct.
  const std::uint16_t port = proxy.Port();

  std::mutex mutex;
  std::vector<std::string> asked;
  Settings settings = LoopbackSettings();
  settings.port = port;
  // Overridden by the chooser.
  settings.upstreamProxy = UpstreamProxy{"127.0.0.1", upstream.Port(), {}};
  settings.upstreamFor = [&](const Url& url) -> std::optional<UpstreamProxy> {
    {
      std::lock_guard lock(mutex);
      asked.push_back(url.Full());
    }
    // A tunnel is asked about with an https URL, so this branch also sends every tunnel through
    // the upstream proxy.
    if (url.target.starts_with("/via") || url.IsSecure()) return UpstreamProxy{"127.0.0.1", upstream.Port(), {}};
    if (url.target.starts_with("/self")) return UpstreamProxy{"localhost", port, {}};
    return std::nullopt;
  };
  ASSERT_TRUE(proxy.Start(settings, {}));
  // The five URLs share one client connection and alternate between routes. If the pool key
  // ignored the route, "/via2" could reuse a direct connection and never reach the upstream proxy.
  EXPECT_EQ(Curl(Via(proxy) + origin.Url("/direct1") + " " + origin.Url("/via1") + " " + origin.Url("/direct2") + " " +
                 origin.Url("/via2") + " " + origin.Url("/self"))
                .output,
            "okokokokok");
  EXPECT_THAT(upstreamLog.Urls(), ::testing::ElementsAre(origin.Url("/via1"), origin.Url("/via2")));

  // A tunnel is asked about as https://host:port/.
  EXPECT_EQ(Curl("-p " + Via(proxy) + origin.Url("/tunnelled")).output, "ok");
  const std::string tunnel = "https://127.0.0.1:" + std::to_string(origin.Port()) + "/";
  std::lock_guard lock(mutex);
  EXPECT_THAT(asked, ::testing::Contains(tunnel));
  // Three entries: "/via1", "/via2", and the CONNECT the upstream proxy logged for the tunnel.
  EXPECT_EQ(upstreamLog.Urls().size(), 3u) << "the tunnel went through the upstream proxy";
}

// The upstream proxy named here is this proxy's own port reached through "localhost". ChainFor
// drops it because it is the proxy's own endpoint, so the request goes direct instead of looping.
TEST(ProxyCoreTest, ChainingToItselfIsIgnored) {
  TestServer origin;
  Proxy proxy;
  ASSERT_TRUE(proxy.Start(LoopbackSettings(), {}));
  std::uint16_t port = proxy.Port();
  Settings settings = LoopbackSettings();
  settings.port = port;
  settings.upstreamProxy = UpstreamProxy{"localhost", port, {}};
  ASSERT_TRUE(proxy.Start(settings, {}));
  EXPECT_EQ(Curl(Via(proxy) + origin.Url("/")).output, "ok");
}

TEST(ProxyCoreTest, RequestsSentOnOverTlsWithServerName) {
  TlsServer tls;
  std::string secure = "https://localhost:" + std::to_string(tls.Port());
  // Every request is rewritten to the TLS server, so port 9 in the curl URLs is never contacted.
  auto toTls = [&](Session& s) { s.SetFullUrl(secure + s.url.target); };

  UrlLog log;
  Proxy proxy;
  ASSERT_TRUE(proxy.Start(LoopbackSettings(), log.MakeHandlers(toTls)));
  // Two requests on one client connection share one TLS connection.
  EXPECT_EQ(Curl(Via(proxy) + "http://127.0.0.1:9/a http://127.0.0.1:9/b").output, "tls ok /atls ok /b");
  // A single recorded server name shows that both requests used one TLS handshake and that
  // "localhost" was sent as the server name.
  EXPECT_THAT(tls.ServerNames(), ::testing::ElementsAre("localhost"));

  // Through an upstream proxy the TLS connection rides a CONNECT tunnel.
  UrlLog upstreamLog;
  Proxy upstream;
  ASSERT_TRUE(upstream.Start(LoopbackSettings(), upstreamLog.MakeHandlers()));
  Settings chained = LoopbackSettings();
  chained.upstreamProxy = UpstreamProxy{"127.0.0.1", upstream.Port(), {}};
  ASSERT_TRUE(proxy.Start(chained, log.MakeHandlers(toTls)));
  EXPECT_EQ(Curl(Via(proxy) + "http://127.0.0.1:9/c").output, "tls ok /c");
  // The upstream proxy logs the CONNECT authority as host:port rather than a full URL.
  EXPECT_THAT(upstreamLog.Urls(), ::testing::ElementsAre("localhost:" + std::to_string(tls.Port())));
}

TEST(ProxyCoreTest, ServesIpv6AndIpv4ClientsOnEveryInterface) {
  TestServer origin;
  Proxy proxy;
  // Default settings also accept clients that are not on this machine.
  Settings settings;  // every interface
  ASSERT_TRUE(proxy.Start(settings, {}));
  std::string port = std::to_string(proxy.Port());
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + port + " " + origin.Url("/v4")).output, "ok");
  CurlResult v6 = Curl("-x 'http://[::1]:" + port + "' " + origin.Url("/v6"));
  // curl exits with 7 when it cannot connect, which is taken here to mean the machine has no IPv6
  // loopback.
  if (v6.exitCode == 7) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(v6.output, "ok");
}

TEST(ProxyCoreTest, FieldsSpeltLikeFramingWithAnUnderscoreGoNowhere) {
  TestServer origin([](const RecordedRequest&) {
    Reply r;
    // If the proxy honoured "Content_Length: 99", it would wait for 97 more bytes. Framing must
    // follow the real Content-Length of 2.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent_Length: 99\r\nTransfer_Encoding: chunked\r\n\r\nok";
    return r;
  });
  Proxy proxy;
  ASSERT_TRUE(proxy.Start(LoopbackSettings(), {}));
  const CurlResult r = Curl("-i " + Via(proxy) + "-H 'Content_Length: 7' -H 'transfer_encoding: chunked' " + origin.Url("/"));
  EXPECT_THAT(r.output, HasSubstr("\r\n\r\nok"));
  // No underscore anywhere in the output shows that the lookalike fields were dropped from the
  // response, not merely ignored for framing.
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("_")));
  ASSERT_EQ(origin.RequestCount(), 1u);
  const RecordedRequest request = origin.Requests()[0];
  EXPECT_FALSE(request.HasHeader("Content_Length"));
  EXPECT_FALSE(request.HasHeader("Transfer_Encoding"));
}

TEST(ProxyCoreTest, StaleServerConnectionIsReplaced) {
  // The server closes every connection after answering, without saying so.
  TestServer origin([](const RecordedRequest& q) {
    Reply r;
    r.body = q.target;
    // Each reply is followed by a close the proxy is not told about. The pooled connection is dead
    // each time it is next taken, so three requests need three server connections.
    r.cut = Reply::Cut::AfterReply;
    return r;
  });
  Proxy proxy;
  ASSERT_TRUE(proxy.Start(LoopbackSettings(), {}));
  EXPECT_EQ(Curl(Via(proxy) + origin.Url("/1") + " " + origin.Url("/2") + " " + origin.Url("/3")).output, "/1/2/3");
  EXPECT_EQ(origin.ConnectionCount(), 3u);
}

TEST(ProxyCoreTest, ARequestThatIsNotIdempotentIsNeverSentTwice) {
  // The server reads a payment on a kept-alive connection and closes it
  // without an answer: it may have paid. Sent again on a new connection, it
  // would pay twice.
  TestServer origin([](const RecordedRequest& q) {
    Reply r;
    r.body = "ok";
    if (q.method == "POST") r.cut = Reply::Cut::WithoutAnswer;
    return r;
  });
  Proxy proxy;
  ASSERT_TRUE(proxy.Start(LoopbackSettings(), {}));
  // --next starts a second transfer through the same proxy. -w appends the status, so a refused
  // retry shows up as " 502" at the end of the output.
  const CurlResult result = Curl(Via(proxy) + origin.Url("/balance") + " --next " + Via(proxy) +
                                 "-d amount=100 -w ' %{http_code}' " + origin.Url("/pay"));
  EXPECT_THAT(result.output, ::testing::EndsWith(" 502"));
  std::size_t payments = 0;
  // Any retry would be recorded as a second POST; exactly one POST means the payment was sent
  // once.
  for (const RecordedRequest& q : origin.Requests()) payments += q.method == "POST" ? 1 : 0;
  EXPECT_EQ(payments, 1u);
}

// `text` gzipped, as one chunk and the last.
std::string GzipChunk(const std::string& text) {
  const std::string zipped = EncodeContent("gzip", text).value_or("");
  char size[16];
  std::snprintf(size, sizeof size, "%zx", zipped.size());
  // Produces the chunk size in hex, the bytes, then the terminating zero-size chunk. For example,
  // 20 zipped bytes become "14\r\n" + bytes + "\r\n0\r\n\r\n".
  return std::string(size) + "\r\n" + zipped + "\r\n0\r\n\r\n";
}

// Each case's raw reply is checked for containing `want`, both streamed and with the whole
// response held back.
TEST(ProxyCoreTest, ResponseFramingCases) {
  struct Case {
    const char* name;
    std::string raw;
    std::string curlArgs;
    std::string want;
  } cases[] = {
      {"interim answers are dropped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "",
       "ok"},
      {"close-delimited body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "", "until the end"},
      {"close-delimited body to HTTP/1.0", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nold client", "-0 ",
       "old client"},
      {"HEAD keeps the length", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", "-I ", "Content-Length: 1234"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "-w '%{http_code}' ", "204"},
      {"a status out of range is no answer", "HTTP/1.1 000 Zero\r\nContent-Length: 2\r\n\r\nok",
       "-o /dev/null -w '%{http_code}' ", "502"},
      {"a transfer coding besides chunked stays on the body's bytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + GzipChunk("sent gzipped"), "--compressed ",
       "sent gzipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh origin per case replays the raw bytes and then cuts the connection, so
    // close-delimited bodies end.
    TestServer origin([&](const RecordedRequest&) {
      Reply r;
      r.raw = c.raw;
      r.cut = Reply::Cut::AfterReply;
      return r;
    });
    for (bool reported : {false, true}) {
      SCOPED_TRACE(reported ? "held for the handler" : "streamed");
      Handlers handlers;
      // When `reported` is true, bufferResponse holds the whole response before it is sent on;
      // when false, the response is streamed.
      handlers.beforeRequest = [reported](Session& s) { s.bufferResponse = reported; };
      // Both passes install the same beforeResponse handler, so bufferResponse is the only
      // difference between them.
      handlers.beforeResponse = [](Session&) {};
      Proxy proxy;
      ASSERT_TRUE(proxy.Start(LoopbackSettings(), handlers));
      EXPECT_THAT(Curl(Via(proxy) + c.curlArgs + origin.Url("/")).output, HasSubstr(c.want));
    }
  }
}

TEST(ProxyCoreTest, AThrowingHandlerDoesNotStopTheSession) {
  TestServer origin;
  Handlers handlers;
  // The handler throws on every request, yet the request must still reach the origin and the
  // client still gets "ok".
  handlers.beforeRequest = [](Session&) { throw std::runtime_error("handler fault"); };
  Proxy proxy;
  ASSERT_TRUE(proxy.Start(LoopbackSettings(), handlers));
  EXPECT_EQ(Curl(Via(proxy) + origin.Url("/")).output, "ok");
}

TEST(ProxyCoreTest, StartFailsOnATakenPortAndStopsListening) {
  Proxy first;
  ASSERT_TRUE(first.Start(LoopbackSettings(), {}));
  Settings same = LoopbackSettings();
  same.port = first.Port();
  Proxy second;
  // The port is already bound by `first`, so Start fails and `second` is left not running.
  EXPECT_FALSE(second.Start(same, {}));
  EXPECT_FALSE(second.IsRunning());
  std::uint16_t port = first.Port();
  // Once `first` stops, the port is free again and `second` can bind the same number.
  first.Stop();
  EXPECT_FALSE(first.IsRunning());
  same.port = port;
  EXPECT_TRUE(second.Start(same, {}));
}

}  // namespace
}  // namespace veltrox::proxy
