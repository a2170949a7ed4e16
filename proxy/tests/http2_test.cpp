// HTTP/2 from clients in decrypted tunnels: curl and a client of the test's
// own (nghttp2's client side, which sends what it is told) through the proxy
// to HTTP/1.1 servers on loopback. Each stream must be a request as on
// HTTP/1.1: bodies whole both ways, trailers passed, malformed streams
// refused before anything reaches a server, the hook's edits applied.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates.h"
#include "file_bytes.h"
#include "nginx.h"
#include "payload.h"
#include "preferences.h"
#include "proxy.h"
#include "run_within.h"
#include "temp_dir.h"
#include "test_server.h"

namespace veltrox::proxy {
namespace {

using veltrox::testing::ProgramResult;
using veltrox::testing::RecordedRequest;
using veltrox::testing::Reply;
using veltrox::testing::RunWithin;
using veltrox::testing::TempDir;
using veltrox::testing::TestServer;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::chrono::seconds kLimit(60);  // when a client is given up on, never how fast it is
constexpr std::uint32_t kNoCode = 0xffffffff;

using veltrox::testing::Payload;

std::string FieldOf(const Fields& fields, const std::string& name) {
  for (const auto& [n, v] : fields) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

// An HTTP/2 client through the proxy's CONNECT and TLS, on nghttp2's client
// side with blocking sockets. It sends what the test submits, malformed or not.
class H2Client {
 public:
  struct Stream {
    int status = 0;
    Fields headers, trailers;
    std::string body;
    std::uint32_t reset = kNoCode;  // the code it was reset with
    bool closed = false;
    // What goes out.
    std::string upload;
    std::size_t sent = 0;
    Fields uploadTrailers;
  };

  H2Client(std::uint16_t proxyPort, const std::string& authority) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(proxyPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    const std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (::send(fd_, connect.data(), connect.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(connect.size())) return;
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) answer += c;
    if (answer.find(" 200 ") == std::string::npos) return;
    context_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char kH2[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(context_, kH2, sizeof kH2);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    const unsigned char* chosen = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl_, &chosen, &length);
    if (length != 2 || std::memcmp(chosen, "h2", 2) != 0) return;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrame);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // The test sends fields no real client would; the library must not stop it.
    nghttp2_option_set_no_http_messaging(option, 1);
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    ready_ = true;
  }
  ~H2Client() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Connected, the proxy's TLS taken, and HTTP/2 chosen.
  bool Ready() const { return ready_; }

  std::int32_t Submit(const Fields& fields, std::string body = {}, Fields trailers = {}, bool withBody = false) {
    // Names as given, not lower-cased by the library: kept until they are sent.
    const Fields& kept = sent_.emplace_back(fields);
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : kept) {
      nv.push_back({(std::uint8_t*)n.data(), (std::uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &ReadUpload;
    const bool hasBody = withBody || !body.empty() || !trailers.empty();
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), hasBody ? &provider : nullptr, this);
    if (id > 0) {
      streams_[id].upload = std::move(body);
      streams_[id].uploadTrailers = std::move(trailers);
    }
    return id;
  }
  void Cancel(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Sends what is pending and reads until `done` or the connection ends.
  void Run(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!done() && !ended_ && std::chrono::steady_clock::now() < deadline) {
      if (!Send()) break;
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
      }
      char buffer[16384];
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buffer), n) < 0) ended_ = true;
    }
  }
  bool Send() {
    const std::uint8_t* data = nullptr;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      if (SSL_write(ssl_, data, static_cast<int>(n)) <= 0) {
        ended_ = true;
        return false;
      }
    }
    return true;
  }
  void RunUntilClosed(std::int32_t id) {
    Run([&] { return streams_[id].closed; });
  }

  Stream& At(std::int32_t id) { return streams_[id]; }
  std::uint32_t GoAway() const { return goAway_; }
  bool Ended() const { return ended_; }

 private:
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* data) {
    auto& self = *static_cast<H2Client*>(data);
    Stream& s = self.streams_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), nameLength), v(reinterpret_cast<const char*>(value), valueLength);
    if (n == ":status") {
      s.status = std::stoi(v);
    } else {
      (s.status != 0 && frame->headers.cat == NGHTTP2_HCAT_HEADERS ? s.trailers : s.headers).emplace_back(n, v);
    }
    return 0;
  }
  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* bytes, std::size_t length,
                    void* data) {
    static_cast<H2Client*>(data)->streams_[id].body.append(reinterpret_cast<const char*>(bytes), length);
    return 0;
  }
  static int OnClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* data) {
    Stream& s = static_cast<H2Client*>(data)->streams_[id];
    s.closed = true;
    if (code != NGHTTP2_NO_ERROR) s.reset = code;
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* data) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(data)->goAway_ = frame->goaway.error_code;
    return 0;
  }
  static ssize_t ReadUpload(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* data) {
    auto& self = *static_cast<H2Client*>(data);
    Stream& s = self.streams_[id];
    const std::size_t n = std::min(length, s.upload.size() - s.sent);
    std::memcpy(buffer, s.upload.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.upload.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s.uploadTrailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nv;
        for (const auto& [k, v] : s.uploadTrailers) {
          nv.push_back({(std::uint8_t*)k.data(), (std::uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_submit_trailer(session, id, nv.data(), nv.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  bool ready_ = false;
  bool ended_ = false;
  std::uint32_t goAway_ = kNoCode;
  std::map<std::int32_t, Stream> streams_;
  std::deque<Fields> sent_;
};

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    savedKey_ = Preferences::GetString(kRootKeyPreference);
    savedCert_ = Preferences::GetString(kRootCertPreference);
    ASSERT_TRUE(CreateRootCertificate());
    rootFile_ = folder_.path() + "/root.pem";
    veltrox::testing::WriteFileBytes(rootFile_, Preferences::GetString(kRootCertPreference));
    server_ = std::make_unique<TestServer>([this](const RecordedRequest& r) { return answer_(r); },
                                           TestServer::Options{.tls = true});
  }
  void TearDown() override {
    proxy_.Stop();
    Preferences::SetString(kRootKeyPreference, savedKey_);
    Preferences::SetString(kRootCertPreference, savedCert_);
  }

  void StartProxy(bool http2 = true, Handlers handlers = {},
                  std::chrono::milliseconds idleTimeout = std::chrono::milliseconds(120000)) {
    Settings settings;
    settings.idleTimeout = idleTimeout;
    settings.decryptHttps = true;
    settings.allowRemoteClients = false;
    settings.http2 = http2;
    settings.bodyMemoryLimit = std::size_t{1} << 20;
    ASSERT_TRUE(proxy_.Start(settings, std::move(handlers)));
  }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  Fields Get(const std::string& path, const std::string& method = "GET") const {
    return {{":method", method}, {":scheme", "https"}, {":authority", Authority()}, {":path", path}};
  }

  // curl through the proxy; its output is "<http version> <status>".
  ProgramResult Curl(std::vector<std::string> extra, const std::string& url) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "50", "--noproxy", "", "--proxy",
                                  "http://127.0.0.1:" + std::to_string(proxy_.Port()), "--cacert", rootFile_,
                                  "-w", "%{http_version} %{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return RunWithin(kLimit, argv);
  }

  TempDir folder_{"http2"};
  std::string rootFile_, savedKey_, savedCert_;
  std::function<Reply(const RecordedRequest&)> answer_ = [](const RecordedRequest&) { return Reply{.body = "ok"}; };
  std::unique_ptr<TestServer> server_;
  Proxy proxy_;
};

// Every size and framing, both ways, over HTTP/2 to an HTTP/1.1 server. A
// host that did not ask for HTTP/2 keeps HTTP/1.1.
TEST_F(Http2Test, CurlMovesEveryBodyWholeBothWays) {
  struct Case {
    const char* name;
    std::size_t upload;    // request body bytes (0: a GET)
    std::size_t download;  // response body bytes
    bool chunked;          // the server frames its answer in chunks
  } cases[] = {
      {"empty answer", 0, 0, false},
      {"small answer", 0, 5, false},
      {"one frame", 0, 16384, false},
      {"one read of the proxy", 0, 64 * 1024, false},
      {"past a stream's window", 0, 256 * 1024 + 1, false},
      {"past the memory cap", 0, (std::size_t{1} << 20) + 3, false},
      {"chunked on HTTP/1.1", 0, 300 * 1024 + 7, true},
      {"small upload", 5, 2, false},
      {"upload of one read", 64 * 1024, 2, false},
      {"upload past the memory cap", (std::size_t{1} << 20) + 3, 2, true},
  };
  answer_ = [](const RecordedRequest& r) {
    const std::size_t size = std::stoul(r.target.substr(r.target.find('=') + 1));
    Reply reply{.body = Payload(size)};
    reply.chunked = r.target.find("chunked") != std::string::npos;
    reply.headers = {{"X-Got", std::to_string(r.body.size())}, {"X-Same", r.body == Payload(r.body.size()) ? "1" : "0"}};
    return reply;
  };
  StartProxy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = folder_.path() + "/out", in = folder_.path() + "/in", head = folder_.path() + "/head";
    std::vector<std::string> extra{"--http2", "-o", out, "-D", head};
    if (c.upload > 0) {
      veltrox::testing::WriteFileBytes(in, Payload(c.upload));
      extra.insert(extra.end(), {"--data-binary", "@" + in});
    }
    const std::string url = "https://" + Authority() + "/" + (c.chunked ? "chunked" : "plain") +
                            "?size=" + std::to_string(c.download);
    const ProgramResult r = Curl(extra, url);
    EXPECT_EQ(r.out, "2 200") << r.err;
    EXPECT_EQ(veltrox::testing::ReadFileBytes(out), Payload(c.download));
    const std::string seen = veltrox::testing::ReadFileBytes(head);
    EXPECT_THAT(seen, ::testing::HasSubstr("x-got: " + std::to_string(c.upload) + "\r\n"));
    EXPECT_THAT(seen, ::testing::HasSubstr("x-same: 1\r\n"));
  }
  proxy_.Stop();
  StartProxy(false);
  const ProgramResult off = Curl({"--http2", "-o", "/dev/null"}, "https://" + Authority() + "/plain?size=3");
  EXPECT_EQ(off.out, "1.1 200") << off.err;
}

// Streams that HTTP/1.1 would read otherwise than HTTP/2 meant them are
// refused, and nothing of them reaches the server; a well-formed stream on
// the same connection goes on.
TEST_F(Http2Test, MalformedStreamsAreRefusedBeforeTheServer) {
  struct Case {
    const char* name;
    Fields extra;
    bool noAuthority = false;
  } cases[] = {
      {"Host names another server than :authority", {{"host", "elsewhere.test"}}},
      {"CR in a value", {{"x-a", "1\rGET /smuggled HTTP/1.1"}}},
      {"LF in a value", {{"x-a", "1\nx-b: 2"}}},
      {"NUL in a value", {{"x-a", std::string("1\0" "2", 3)}}},
      {"upper case in a name", {{"X-Upper", "1"}}},
      {"a connection's own field", {{"connection", "keep-alive"}}},
      {"chunked framing of its own", {{"transfer-encoding", "chunked"}}},
      {"TE other than trailers", {{"te", "gzip"}}},
      {"space at a value's edge", {{"x-a", " 1"}}},
      {"no server named at all", {}, true},
  };
  StartProxy();
  H2Client client(proxy_.Port(), Authority());
  ASSERT_TRUE(client.Ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields = Get("/refused");
    if (c.noAuthority) fields.erase(fields.begin() + 2);
    fields.insert(fields.end(), c.extra.begin(), c.extra.end());
    const std::int32_t id = client.Submit(fields);
    client.RunUntilClosed(id);
    EXPECT_EQ(client.At(id).status, 0);
    EXPECT_EQ(client.At(id).reset, NGHTTP2_PROTOCOL_ERROR);
  }
  const std::int32_t good = client.Submit(Get("/fine"));
  client.RunUntilClosed(good);
  EXPECT_EQ(client.At(good).status, 200);
  EXPECT_EQ(client.At(good).body, "ok");
  ASSERT_EQ(server_->RequestCount(), 1u);
  EXPECT_EQ(server_->Requests()[0].target, "/fine");
}

// What the proxy will not serve it answers itself, and the connection goes on.
TEST_F(Http2Test, TheProxyAnswersStreamsItWillNotServe) {
  struct Case {
    const char* name;
    Fields fields;
    int status;
  } cases[] = {
      {"a header list past the limit", Get("/large"), 431},
      {"a tunnel inside a stream", {{":method", "CONNECT"}, {":authority", "elsewhere.test:443"}}, 501},
  };
  for (int i = 0; i < 10; ++i) cases[0].fields.emplace_back("x-large-" + std::to_string(i), std::string(8000, 'a'));
  StartProxy();
  H2Client client(proxy_.Port(), Authority());
  ASSERT_TRUE(client.Ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = client.Submit(c.fields);
    client.RunUntilClosed(id);
    EXPECT_EQ(client.At(id).status, c.status);
  }
  const std::int32_t good = client.Submit(Get("/fine"));
  client.RunUntilClosed(good);
  EXPECT_EQ(client.At(good).status, 200);
  ASSERT_EQ(server_->RequestCount(), 1u);
}

// A header block sent in more pieces than any real one needs ends the
// connection: decoding an endless block would cost the proxy without bound.
TEST_F(Http2Test, AFloodOfContinuationFramesEndsTheConnection) {
  StartProxy();
  H2Client client(proxy_.Port(), Authority());
  ASSERT_TRUE(client.Ready());
  Fields fields = Get("/flood");
  // 40 frames' worth at the default frame size of 16 KiB.
  for (int i = 0; i < 40; ++i) fields.emplace_back("x-flood-" + std::to_string(i), std::string(16000, 'a'));
  client.Submit(fields);
  client.Run([&] { return client.GoAway() != kNoCode; });
  EXPECT_EQ(client.GoAway(), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(server_->RequestCount(), 0u);
}

// A connection whose streams are all done is closed after the idle
// time-out, as a kept-alive HTTP/1.1 connection is.
TEST_F(Http2Test, AConnectionLeftIdleAfterItsStreamsIsClosed) {
  StartProxy(true, {}, std::chrono::milliseconds(200));
  H2Client client(proxy_.Port(), Authority());
  ASSERT_TRUE(client.Ready());
  const std::int32_t id = client.Submit(Get("/once"));
  client.RunUntilClosed(id);
  EXPECT_EQ(client.At(id).status, 200);
  client.Run([] { return false; });  // until the proxy ends it, or the test's bound
  EXPECT_TRUE(client.Ended());
}

// A gRPC-style exchange: a streamed request with trailers, an answer in
// chunks with trailers, each passed on in the other protocol's form. Cookies
// split by HTTP/2 arrive as one field.
TEST_F(Http2Test, TrailersAndCookiesCrossBetweenTheProtocols) {
  answer_ = [](const RecordedRequest&) {
    Reply reply;
    reply.raw =
        "HTTP/1.1 200 OK\r\nContent-Type: application/grpc\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\ngrpc-status: 0\r\ngrpc-message: fine\r\n\r\n";
    return reply;
  };
  // As the program asks: bodies go on as they come, and trailers with them.
  StartProxy(true, Handlers{.holdRequestBody = false, .holdResponseBody = false});
  H2Client client(proxy_.Port(), Authority());
  ASSERT_TRUE(client.Ready());
  Fields fields = Get("/svc/Method", "POST");
  fields.insert(fields.end(), {{"content-type", "application/grpc"}, {"te", "trailers"}, {"cookie", "a=1"},
                               {"cookie", "b=2"}});
  const std::int32_t id = client.Submit(fields, "request-bytes", {{"x-checksum", "abc"}});
  client.RunUntilClosed(id);
  const H2Client::Stream& s = client.At(id);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "hello");
  EXPECT_EQ(FieldOf(s.trailers, "grpc-status"), "0");
  EXPECT_EQ(FieldOf(s.trailers, "grpc-message"), "fine");
  ASSERT_EQ(server_->RequestCount(), 1u);
  const RecordedRequest r = server_->Requests()[0];
  EXPECT_EQ(r.body, "request-bytes");
  EXPECT_EQ(FieldOf(r.trailers, "x-checksum"), "abc");
  EXPECT_EQ(r.Header("Cookie"), "a=1; b=2");
  EXPECT_EQ(r.HeaderCount("Cookie"), 1u);
  EXPECT_FALSE(r.HasHeader("TE"));
}

// The hook sees a stream as it sees a request over HTTP/1.1: its URL edit
// sends it elsewhere, and its edit of a buffered answer reaches the client.
TEST_F(Http2Test, TheHookSeesAndEditsAStream) {
  answer_ = [](const RecordedRequest& r) { return Reply{.body = "at " + r.target}; };
  Handlers handlers;
  std::string seen;
  handlers.beforeRequest = [&](Session& s) {
    seen = s.FullUrl();
    s.SetFullUrl("https://" + Authority() + "/rewritten");
    s.bufferResponse = true;
  };
  handlers.beforeResponse = [](Session& s) {
    s.responseHeaders.Set("X-Edited", "yes");
    s.responseBody += "!";
  };
  StartProxy(true, handlers);
  H2Client client(proxy_.Port(), Authority());
  ASSERT_TRUE(client.Ready());
  const std::int32_t id = client.Submit(Get("/asked"));
  client.RunUntilClosed(id);
  EXPECT_EQ(seen, "https://" + Authority() + "/asked");
  EXPECT_EQ(client.At(id).status, 200);
  EXPECT_EQ(FieldOf(client.At(id).headers, "x-edited"), "yes");
  EXPECT_EQ(client.At(id).body, "at /rewritten!");
}

// Streams opened and reset at once cost the client nothing and the proxy a
// request each: a client that keeps doing it loses its connection.
TEST_F(Http2Test, RapidResetEndsTheConnection) {
  StartProxy();
  H2Client client(proxy_.Port(), Authority());
  ASSERT_TRUE(client.Ready());
  for (int i = 0; i < 2000 && !client.Ended() && client.GoAway() == kNoCode; ++i) {
    const std::int32_t id = client.Submit(Get("/reset"));
    client.Send();
    client.Cancel(id);
    client.Send();
    if (i % 50 == 0) client.Run([] { return true; });
  }
  client.Run([&] { return client.GoAway() != kNoCode; });
  EXPECT_EQ(client.GoAway(), NGHTTP2_ENHANCE_YOUR_CALM);
}

// nginx behind, with and without HTTP/2 of its own (the proxy's onward leg
// speaks HTTP/1.1 to both).
TEST_F(Http2Test, CurlReachesNginxOverHttp2) {
  if (veltrox::testing::Nginx::Path().empty()) GTEST_SKIP() << "nginx is installed by scripts/setup.sh --tests";
  TempDir site("site");
  veltrox::testing::WriteFileBytes(site.path() + "/page.bin", Payload(200000));
  StartProxy();
  for (bool nginxHttp2 : {false, true}) {
    SCOPED_TRACE(nginxHttp2 ? "nginx with http2" : "nginx without http2");
    veltrox::testing::Nginx nginx({.root = site.path(), .tls = true, .http2 = nginxHttp2});
    ASSERT_TRUE(nginx.Ok()) << nginx.Errors();
    const std::string out = folder_.path() + "/page";
    const ProgramResult r = Curl({"--http2", "-o", out}, nginx.Url("/page.bin"));
    EXPECT_EQ(r.out, "2 200") << r.err;
    EXPECT_EQ(veltrox::testing::ReadFileBytes(out), Payload(200000));
  }
}

}  // namespace
}  // namespace veltrox::proxy
