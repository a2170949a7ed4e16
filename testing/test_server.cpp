/*
 * Runs a loopback HTTP/1.1 server on threads. The constructor prepares an optional TLS context, a
 * listening socket and a wake pipe, then starts AcceptLoop, which hands each accepted socket to a
 * worker thread running Serve. Serve wraps the socket in a Link (plain or TLS) and reads requests
 * through a Reader whose buffer carries bytes from one request to the next. It records each
 * request and writes whatever reply the current handler returns, honouring its cuts, delay and
 * framing. mutex_ guards the handler, recorded requests, open sockets, workers and stopping_; the
 * destructor uses these to wake and join every thread before closing descriptors.
 */
#include "test_server.h"

#include "ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace veltrox::testing {
namespace {

// Compares ASCII letters without case; other bytes must match exactly, and strings of different
// lengths never match.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Adding 32 maps 'A'..'Z' onto 'a'..'z', e.g. 'C' (67) to 'c' (99).
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs from both ends, as found around header names and values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One accepted connection, plain or TLS.
class Link {
 public:
  // Takes the SSL object (null for plain TCP) and frees it in the destructor; the socket itself is
  // closed by Serve, not here.
  Link(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Link() {
    if (ssl_) {
      // close_notify is sent unless SkipCloseNotify was called for a reply that asked to omit it.
      if (closeNotify_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  // Many servers close a TLS connection without saying so first.
  void SkipCloseNotify() { closeNotify_ = false; }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Returns the byte count, 0 at the end of a plain stream, or -1; for TLS any result of zero or
  // less becomes -1, so callers treat end and error alike.
  ssize_t Read(char* data, std::size_t size) {
    if (ssl_) {
      int n = SSL_read(ssl_, data, static_cast<int>(size));
      return n > 0 ? n : -1;
    }
    ssize_t n;
    // Retries a plain receive that a signal interrupted.
    do {
      n = recv(fd_, data, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // Loops until every byte is written, since one send or SSL_write may take only part; returns
  // false on any failure or zero-byte write, after which Serve drops the connection.
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        int w = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        n = w > 0 ? w : -1;
      } else {
        n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        // An interrupted plain send is retried with the same remaining data.
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
  bool closeNotify_ = true;
};

// Reads from a connection with a buffer that outlives one message.
class Reader {
 public:
  explicit Reader(Link& link) : link_(link) {}

  // Appends up to 16 KiB of whatever is available; false at end of stream or on error.
  bool Fill() {
    char chunk[16384];
    ssize_t n = link_.Read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Up to and including `delimiter`, without it in the result.
  bool ReadUntil(std::string_view delimiter, std::string& out) {
    for (;;) {
      // Searches the whole buffer each round, so a delimiter split across two reads is still
      // found.
      std::size_t at = buffer_.find(delimiter);
      if (at != std::string::npos) {
        out = buffer_.substr(0, at);
        buffer_.erase(0, at + delimiter.size());
        return true;
      }
      // Gives up once more than 8 MiB (8 << 20 bytes) are buffered without the delimiter, so an
      // endless head cannot grow memory without limit.
      if (buffer_.size() > (8u << 20) || !Fill()) return false;
    }
  }

  // Appends to `out` rather than replacing it, which lets the chunked reader add each chunk to the
  // same body.
  bool ReadExactly(std::size_t n, std::string& out) {
    while (buffer_.size() < n) {
      if (!Fill()) return false;
    }
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
  }

 private:
  Link& link_;
  std::string buffer_;
};

// Parses one request: the head up to the blank line, the request line split at its first and last
// space, the header lines, then a body framed by chunked encoding or Content-Length; false when
// the connection ends or the head is malformed, which ends Serve's loop.
bool ReadRequest(Reader& reader, RecordedRequest& request) {
  std::string head;
  if (!reader.ReadUntil("\r\n\r\n", head)) return false;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = std::string_view(head).substr(0, lineEnd);
  std::size_t sp1 = requestLine.find(' ');
  std::size_t sp2 = requestLine.rfind(' ');
  // A request line needs two distinct spaces; "GET /" alone fails here.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  request.method = requestLine.substr(0, sp1);
  // Because the last space splits off the version, "GET /a b HTTP/1.1" yields the target "/a b".
  request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = requestLine.substr(sp2 + 1);
  std::string_view rest = lineEnd == std::string::npos ? std::string_view() : std::string_view(head).substr(lineEnd + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  // Transfer-Encoding is checked first, so a request carrying both headers is read as chunked.
  if (EqualsIgnoreCase(request.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::string sizeLine;
      if (!reader.ReadUntil("\r\n", sizeLine)) return false;
      // Chunk sizes are hex and strtoul stops at the first non-hex byte, so "1a;ext" gives 26; a
      // line that does not parse gives 0 and is taken as the last chunk.
      std::size_t size = std::strtoul(sizeLine.c_str(), nullptr, 16);
      if (size == 0) {
        std::string trailer;
        for (;;) {
          if (!reader.ReadUntil("\r\n", trailer)) return false;
          if (trailer.empty()) break;
          const std::size_t colon = trailer.find(':');
          if (colon == std::string::npos) continue;
          request.trailers.emplace_back(std::string(Trim(std::string_view(trailer).substr(0, colon))),
                                        std::string(Trim(std::string_view(trailer).substr(colon + 1))));
        }
        break;
      }
      std::string crlf;
      // Each chunk's data is followed by its own CRLF, read and discarded here.
      if (!reader.ReadExactly(size, request.body) || !reader.ReadExactly(2, crlf)) return false;
    }
  } else if (request.HasHeader("Content-Length")) {
    std::size_t length = std::strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
    if (!reader.ReadExactly(length, request.body)) return false;
  }
  // A request with neither header has no body, so the next bytes are read as the next request.
  return true;
}

// Builds the status line, the reply's own headers, then one framing header: Transfer-Encoding when
// chunked, otherwise Content-Length unless contentLength is false.
std::string StatusAndHeaders(const Reply& reply, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (reply.contentLength) {
    // The length covers body and rest together, so a held stream with body "ab" and rest "cde"
    // announces 5.
    out += "Content-Length: " + std::to_string(reply.body.size() + reply.rest.size()) + "\r\n";
  }
  (void)head;
  out += "\r\n";
  return out;
}

// Frames one chunk as hex size, CRLF, data, CRLF, e.g. 26 bytes as "1a\r\n...\r\n"; empty data
// yields nothing, since a zero-size chunk would end the body.
std::string Chunk(std::string_view data) {
  if (data.empty()) return {};
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// Cuts the body into chunks sized from `pieces` in turn, e.g. a 10-byte body with pieces {4}
// becomes chunks of 4, 4 and 2 and then "0\r\n\r\n"; without pieces the whole body is one chunk.
std::string Framed(const Reply& reply) {
  if (!reply.chunked) return reply.body;
  std::string out;
  std::string_view rest = reply.body;
  for (std::size_t i = 0; !rest.empty(); ++i) {
    // A piece of 0 counts as 1, so every round consumes bytes and the loop ends.
    const std::size_t size = reply.pieces.empty() ? rest.size() : std::max<std::size_t>(reply.pieces[i % reply.pieces.size()], 1);
    out += Chunk(rest.substr(0, size));
    rest.remove_prefix(std::min(size, rest.size()));
  }
  out += "0\r\n\r\n";
  return out;
}

}  // namespace

// Returns a copy of the first match in arrival order.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const { return HeaderCount(name) > 0; }

// Counts repeats, so two Accept lines give 2.
std::size_t RecordedRequest::HeaderCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& header : headers) count += EqualsIgnoreCase(header.first, name) ? 1 : 0;
  return count;
}

// The default handler answers every request with text/plain "ok" and Reply's other defaults.
TestServer::TestServer() : TestServer([](const RecordedRequest&) {
  Reply reply;
  reply.headers = {{"Content-Type", "text/plain"}};
  reply.body = "ok";
  return reply;
}) {}

namespace {

// A chain (leaf first) and its key from PEM texts into `ctx`.
bool UsePemTexts(SSL_CTX* ctx, const std::string& chainPem, const std::string& keyPem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> chain(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())),
                                                  BIO_free);
  // The first certificate becomes the leaf; SSL_CTX_use_certificate takes its own reference, so
  // the local one is freed either way.
  X509* leaf = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    X509_free(leaf);
    return false;
  }
  X509_free(leaf);
  // Every further certificate joins the chain; add0 takes ownership on success, so only a rejected
  // one is freed here.
  while (X509* more = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, more) != 1) X509_free(more);
  }
  ERR_clear_error();  // the end of the chain reads as an error
  std::unique_ptr<BIO, decltype(&BIO_free)> keyText(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                    BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr);
  const bool used = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  return used;
}

}  // namespace

std::string TestServer::CertificatePath() { return VELTROX_TESTING_DATA "/origin.crt"; }

TestServer::TestServer(Handler handler, Options options) : handler_(std::move(handler)) {
  // A TLS write to a peer that has gone raises SIGPIPE, which would end the test
  // process; plain sends use MSG_NOSIGNAL.
  signal(SIGPIPE, SIG_IGN);
  // With certificatePem empty, origin.crt and origin.key under VELTROX_TESTING_DATA are loaded,
  // otherwise the given PEM texts; a failure throws before any socket is opened.
  if (options.tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    const bool loaded = options.certificatePem.empty()
                            ? tls_ && SSL_CTX_use_certificate_chain_file(tls_, CertificatePath().c_str()) == 1 &&
                                  SSL_CTX_use_PrivateKey_file(tls_, VELTROX_TESTING_DATA "/origin.key",
                                                              SSL_FILETYPE_PEM) == 1
                            : tls_ && UsePemTexts(tls_, options.certificatePem, options.keyPem);
    if (!loaded) throw std::runtime_error("test server: cannot load the TLS certificate");
  }
  // A listener passed in is adopted, and a port of 0 from LocalPort is treated as proof that it is
  // not a listening socket.
  if (options.listener >= 0) {
    listenFd_ = options.listener;
    port_ = LocalPort(listenFd_);
    if (port_ == 0) throw std::runtime_error("test server: the listening socket it was given is not one");
  } else {
    listenFd_ = ListenOnLoopback(options.port);
    port_ = LocalPort(listenFd_);
  }
  // The pipe exists to wake AcceptLoop's poll during destruction, so it must exist before the
  // thread starts polling its read end.
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("test server: no pipe");
  // The thread starts last, once every field it reads is set.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

// Order matters: stopping_ and the shutdown of open sockets end the workers' reads, the pipe write
// wakes the accept thread, and joining that thread first guarantees no worker is added after
// workers_ is swapped out.
TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  char wake = 0;
  (void)!write(wakeFds_[1], &wake, 1);
  acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Workers are joined outside the lock because each one takes mutex_ before it finishes, so
  // joining under the lock would deadlock.
  for (auto& worker : workers) worker.join();
  if (listenFd_ >= 0) close(listenFd_);
  close(wakeFds_[0]);
  close(wakeFds_[1]);
  if (tls_) SSL_CTX_free(tls_);
}

std::string TestServer::Url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Takes effect for requests read afterwards; a request already being answered keeps the handler
// Serve copied.
void TestServer::SetHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Every request gets a copy of the same reply, hold and rest included.
void TestServer::SetReply(Reply reply) {
  SetHandler([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t TestServer::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// The predicate is rechecked on each wake-up, so spurious wake-ups do not end the wait; returns
// false if fewer than `count` requests arrived before the timeout.
bool TestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// AcceptLoop sees the -1 on its next round, within its 100 ms poll, and then polls only the wake
// pipe; connections already accepted keep being served.
void TestServer::Refuse() {
  std::lock_guard lock(mutex_);
  if (listenFd_ >= 0) {
    shutdown(listenFd_, SHUT_RDWR);
    close(listenFd_);
    listenFd_ = -1;
  }
}

// Each round copies listenFd_ under the lock so Refuse takes effect, then polls the wake pipe and
// listener with a 100 ms timeout so stopping_ is rechecked even without traffic.
void TestServer::AcceptLoop() {
  for (;;) {
    int listenFd;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      listenFd = listenFd_;
    }
    pollfd fds[2] = {{wakeFds_[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
    int ready = poll(fds, listenFd >= 0 ? 2 : 1, 100);
    if (ready <= 0) continue;
    // Any event on the wake pipe means the destructor is stopping the server.
    if (fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // stopping_ is rechecked because the destructor may have shut down openFds_ while accept ran;
    // a socket accepted now would escape that shutdown, so it is closed instead of served.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    ++connections_;
    openFds_.insert(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Serves one connection until the peer closes, a request fails to parse, a send fails, a cut ends
// it or the request asks to close; then fd leaves openFds_ and is closed.
void TestServer::Serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    // A failed TLS handshake records no request and just closes the socket.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
      std::lock_guard lock(mutex_);
      openFds_.erase(fd);
      close(fd);
      return;
    }
  }
  Link link(fd, ssl);
  Reader reader(link);
  bool reset = false;
  for (;;) {
    RecordedRequest request;
    if (!ReadRequest(reader, request)) break;
    // handler_ is copied under the lock and called without it, so a slow or holding handler blocks
    // neither other connections nor SetHandler.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // The request is recorded and waiters notified before the handler runs, so WaitForRequests
      // can return while a handler still holds.
      requests_.push_back(request);
      handler = handler_;
    }
    arrived_.notify_all();
    Reply reply = handler(request);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    // reset applies only to a cut reply, and is decided before any cut breaks the loop so the
    // close at the end can use it.
    reset = reply.reset && reply.cut != Reply::Cut::None;
    if (reply.cut == Reply::Cut::WithoutAnswer) break;
    // A raw reply bypasses status, headers and framing; the connection stays open for the next
    // request unless a cut is set, in which case it closes after the full text.
    if (!reply.raw.empty()) {
      if (!link.SendAll(reply.raw)) break;
      if (reply.cut != Reply::Cut::None) break;
      continue;
    }
    // For HEAD the status line and headers, Content-Length included, are sent but no body.
    const bool head = request.method == "HEAD";
    std::string header = StatusAndHeaders(reply, head);
    // Sends the first half of the head rounded down, e.g. 20 of 41 bytes.
    if (reply.cut == Reply::Cut::MidHeader) {
      link.SendAll(std::string_view(header).substr(0, header.size() / 2));
      break;
    }
    if (!link.SendAll(header)) break;
    if (reply.cut == Reply::Cut::AfterHeaders) break;
    // A held stream sends body (as one chunk when chunked), calls hold on this worker thread, then
    // sends rest and, when chunked, the terminating zero chunk.
    if (!head && reply.hold) {
      if (!link.SendAll(reply.chunked ? Chunk(reply.body) : reply.body)) break;
      reply.hold();
      if (!link.SendAll(reply.chunked ? Chunk(reply.rest) + "0\r\n\r\n" : reply.rest)) break;
    } else if (!head) {
      std::string body = Framed(reply);
      // Half of the framed bytes are sent, so with chunking the cut can fall inside a chunk's size
      // line or data.
      if (reply.cut == Reply::Cut::MidBody) {
        link.SendAll(std::string_view(body).substr(0, body.size() / 2));
        break;
      }
      if (!link.SendAll(body)) break;
    }
    if (!reply.closeNotify) link.SkipCloseNotify();
    if (reply.cut == Reply::Cut::AfterReply) break;
    const std::string connection = request.Header("Connection");
    // HTTP/1.1 keeps the connection unless the request says close; HTTP/1.0 closes unless it says
    // keep-alive.
    if (EqualsIgnoreCase(connection, "close") || (request.version == "HTTP/1.0" && !EqualsIgnoreCase(connection, "keep-alive"))) {
      break;
    }
  }
  // openFds_ is updated and the socket closed under the lock, so the destructor never shuts down
  // this descriptor number after it has been closed and perhaps reused.
  std::lock_guard lock(mutex_);
  openFds_.erase(fd);
  if (reset) {
    linger abort{1, 0};  // closing now sends RST and drops what is unsent
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else {
    // An orderly shutdown sends FIN after the data already written.
    shutdown(fd, SHUT_RDWR);
  }
  close(fd);
}

}  // namespace veltrox::testing
