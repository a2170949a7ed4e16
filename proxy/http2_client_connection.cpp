#include "http2_client_connection.h"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "http2_session.h"
#include "stream_io.h"

namespace veltrox::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr unsigned char kOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// Interim answers passed over before the final one, as on HTTP/1.1.
constexpr int kMaxInterimAnswers = 16;
// What each side of a stream's socket pair may hold: the pair is a pipe
// between two parts of this process, not a place to keep bodies.
constexpr int kPairBuffer = 64 * 1024;
// Answer bytes a connection may have queued for its client, over all its
// streams: a client that reads nothing holds no more of the proxy's memory.
constexpr std::size_t kQueuedAnswers = 1024 * 1024;

int OfferIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int PreparedIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int SelectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned inLength, void*) {
  if (SSL_get_ex_data(ssl, OfferIndex()) == nullptr) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* chosen = nullptr;
  // Ours first: a client that can do both gets HTTP/2.
  if (SSL_select_next_proto(&chosen, outLength, kOffer, sizeof kOffer, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Waits until `signal` is cancelled. The callers check their condition before
// they wait, with no suspension between: on one thread no signal is lost.
asio::awaitable<void> Wait(asio::steady_timer& signal) {
  signal.expires_at(asio::steady_timer::time_point::max());
  error_code ec;
  co_await signal.async_wait(redirect_error(use_awaitable, ec));
}

std::vector<Http2Field> FieldsOf(const http::fields& fields, std::size_t skip) {
  std::vector<Http2Field> out;
  std::size_t index = 0;
  for (const auto& field : fields) {
    if (index++ < skip) continue;
    out.emplace_back(std::string(field.name_string().data(), field.name_string().size()),
                     std::string(field.value().data(), field.value().size()));
  }
  return out;
}

// One request on the process's own HTTP/1.1 leg, served as any client's.
asio::awaitable<void> ServeStreamRequest(Runtime& runtime, ContextState& context, ClientInfo info, tcp::socket socket,
                                         std::unique_ptr<UpstreamConnection> reserved) {
  ClientConnection<beast::tcp_stream> connection(runtime, context, std::move(info), beast::flat_buffer(),
                                                 std::move(socket));
  connection.Reserve(std::move(reserved));
  Registration registration(context, connection.stream());
  co_await connection.ServeHttp();
}

class Http2Connection final : public Http2ServerSession::Listener,
                              public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(Runtime& runtime, ContextState& context, TlsStream& tls, const ClientInfo& info,
                  std::unique_ptr<UpstreamConnection> first)
      : runtime_(runtime),
        context_(context),
        tls_(tls),
        info_(info),
        first_(std::move(first)),
        session_(*this, Http2Limits{.maxHeaderBytes = runtime.settings.maxHeaderBytes}),
        idle_(tls.get_executor()),
        writerIdle_(tls.get_executor()),
        childrenDone_(tls.get_executor()) {}

  asio::awaitable<void> Serve(beast::flat_buffer& buffer) {
    bool alive = true;
    if (buffer.size() > 0) {
      alive = session_.Receive(BufferText(buffer));
      buffer.consume(buffer.size());
    }
    Flush();
    std::unique_ptr<char[]> chunk(new char[kPiece]);
    bool readable = true;
    while (alive && !runtime_.stopping.load()) {
      if (streams_.empty()) ArmIdle();
      error_code ec;
      const std::size_t n =
          co_await tls_.async_read_some(asio::buffer(chunk.get(), kPiece), redirect_error(use_awaitable, ec));
      idle_.cancel();
      if (ec) {
        readable = false;
        break;
      }
      alive = session_.Receive(std::string_view(chunk.get(), n));
      Flush();
    }
    // The last words (a GOAWAY) go out before the connection ends.
    while (writing_) co_await Wait(writerIdle_);
    if (readable && !runtime_.stopping.load()) {
      // What the client sent before it read them is read and dropped for a
      // moment: closing with unread bytes would reset the connection, and
      // the reset would take the GOAWAY with it before the client reads it.
      idle_.expires_after(std::chrono::seconds(2));
      idle_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) CloseStream(self->tls_);
      });
      error_code ec;
      while (!ec) co_await tls_.async_read_some(asio::buffer(chunk.get(), kPiece), redirect_error(use_awaitable, ec));
      idle_.cancel();
    }
    gone_ = true;
    for (auto& [id, stream] : streams_) Close(*stream);
    streams_.clear();
    // Even when the proxy stops: they use the client's stream, which ends with this.
    while (live_ > 0) co_await Wait(childrenDone_);
  }

 private:
  struct Stream {
    explicit Stream(asio::any_io_executor executor) : wake(executor), room(executor) {}
    std::int32_t id = 0;
    std::unique_ptr<beast::tcp_stream> pipe;
    std::unique_ptr<Registration> registration;  // after the pipe: it goes first
    std::string toOrigin;        // request bytes not yet passed on
    std::size_t toOriginBody = 0;  // of which body bytes of the client's
    bool requestEnded = false;
    bool discard = false;  // the request's leg is gone: what still comes is dropped
    bool closed = false;
    asio::steady_timer wake;  // request bytes came
    asio::steady_timer room;  // answer bytes went out
  };

  // A connection without a stream is closed after the idle time-out, as an
  // HTTP/1.1 connection left idle between requests is.
  void ArmIdle() {
    idle_.expires_after(runtime_.settings.idleTimeout);
    idle_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->streams_.empty()) CloseStream(self->tls_);
    });
  }

  void Close(Stream& stream) {
    stream.closed = true;
    if (stream.pipe) CloseStream(*stream.pipe);
    stream.wake.cancel();
    stream.room.cancel();
  }

  // Runs `work` as part of this connection, which waits for it before it ends.
  void Spawn(asio::awaitable<void> work) {
    ++live_;
    asio::co_spawn(tls_.get_executor(), std::move(work), [self = shared_from_this()](std::exception_ptr) {
      if (--self->live_ == 0) self->childrenDone_.cancel();
    });
  }

  void Flush() {
    if (writing_ || gone_) return;
    writing_ = true;
    Spawn(WriteOut());
  }

  asio::awaitable<void> WriteOut() {
    std::string out;
    for (;;) {
      out.clear();
      session_.Output(out, 4 * kPiece);
      if (out.empty()) break;
      if (co_await WriteAll(tls_, out, runtime_.settings.idleTimeout)) {
        // A client that reads nothing holds nothing more of ours.
        CloseStream(tls_);
        break;
      }
    }
    writing_ = false;
    writerIdle_.cancel();
  }

  void OnRequest(std::int32_t id, std::string head) override {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      session_.Reset(id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    for (int fd : pair) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kPairBuffer, sizeof kPairBuffer);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPairBuffer, sizeof kPairBuffer);
    }
    auto executor = tls_.get_executor();
    auto stream = std::make_shared<Stream>(executor);
    stream->id = id;
    error_code ec;
    tcp::socket ours(executor), theirs(executor);
    ours.assign(tcp::v4(), pair[0], ec);
    if (ec) ::close(pair[0]);
    error_code ec2;
    theirs.assign(tcp::v4(), pair[1], ec2);
    if (ec2) ::close(pair[1]);
    if (ec || ec2) {
      session_.Reset(id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    stream->pipe = std::make_unique<beast::tcp_stream>(std::move(ours));
    stream->registration = std::make_unique<Registration>(context_, *stream->pipe);
    const bool headRequest = head.starts_with("HEAD ");
    stream->toOrigin = std::move(head);
    streams_[id] = stream;
    asio::co_spawn(executor, ServeStreamRequest(runtime_, context_, info_, std::move(theirs), std::move(first_)),
                   asio::detached);
    Spawn(PassRequest(stream));
    Spawn(PassAnswer(stream, headRequest));
  }

  void OnRequestBytes(std::int32_t id, std::string bytes, std::size_t bodyBytes, bool ended) override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& stream = *it->second;
    if (stream.discard) {
      ConsumeLater(id, bodyBytes);
      return;
    }
    stream.toOrigin += bytes;
    stream.toOriginBody += bodyBytes;
    stream.requestEnded = stream.requestEnded || ended;
    stream.wake.cancel();
  }

  void OnStreamClosed(std::int32_t id, std::uint32_t) override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    std::shared_ptr<Stream> stream = std::move(it->second);
    streams_.erase(it);
    // What was received and never passed on still counts against the
    // connection's window.
    ConsumeLater(id, std::exchange(stream->toOriginBody, 0));
    Close(*stream);
    if (streams_.empty() && !gone_) ArmIdle();
  }

  void OnResponseDrained(std::int32_t id) override {
    // The stream may go on; so may others that waited for the connection's room.
    auto it = streams_.find(id);
    if (it != streams_.end()) it->second->room.cancel();
    if (QueuedAnswers() < kQueuedAnswers) {
      for (auto& [other, stream] : streams_) stream->room.cancel();
    }
  }

  std::size_t QueuedAnswers() const {
    std::size_t queued = 0;
    for (const auto& [id, stream] : streams_) queued += session_.Queued(id);
    return queued;
  }

  // Not from inside the library's callbacks.
  void ConsumeLater(std::int32_t id, std::size_t bytes) {
    if (bytes == 0) return;
    asio::post(tls_.get_executor(), [self = shared_from_this(), id, bytes] {
      self->session_.Consumed(id, bytes);
      self->Flush();
    });
  }

  asio::awaitable<void> PassRequest(std::shared_ptr<Stream> stream) {
    for (;;) {
      if (stream->closed) co_return;
      if (stream->toOrigin.empty()) {
        if (stream->requestEnded) co_return;
        co_await Wait(stream->wake);
        continue;
      }
      const std::string bytes = std::exchange(stream->toOrigin, std::string());
      const std::size_t body = std::exchange(stream->toOriginBody, 0);
      const error_code ec = co_await WriteAll(*stream->pipe, bytes, runtime_.settings.idleTimeout);
      if (stream->closed) co_return;
      if (ec) {
        // The request's leg took no more (it answered early, or gave up):
        // the rest of the body is read and dropped, so the stream can end.
        stream->discard = true;
        session_.Consumed(stream->id, body + std::exchange(stream->toOriginBody, 0));
        stream->toOrigin.clear();
        Flush();
        co_return;
      }
      session_.Consumed(stream->id, body);
      Flush();
    }
  }

  asio::awaitable<void> PassAnswer(std::shared_ptr<Stream> stream, bool headRequest) {
    const std::int32_t id = stream->id;
    // Room for a piece: Beast reads no more than the free room of the
    // buffer, which would otherwise be 512 bytes a read.
    beast::flat_buffer buffer;
    buffer.reserve(kPiece);
    std::optional<http::response_parser<http::buffer_body>> parser;
    error_code ec;
    for (int interim = 0;; ++interim) {
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(runtime_.settings.maxHeaderBytes));
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (headRequest) parser->skip(true);
      co_await http::async_read_header(*stream->pipe, buffer, *parser, redirect_error(use_awaitable, ec));
      if (stream->closed) co_return;
      const int status = ec ? 0 : parser->get().result_int();
      if (ec || status == 101 || interim == kMaxInterimAnswers) {
        session_.Reset(id, NGHTTP2_INTERNAL_ERROR);
        Flush();
        co_return;
      }
      if (status >= 200) break;
    }
    const std::size_t headFields = static_cast<std::size_t>(std::distance(parser->get().begin(), parser->get().end()));
    const bool whole = parser->is_done();
    if (!session_.Respond(id, parser->get().result_int(), FieldsOf(parser->get(), 0), whole)) co_return;
    Flush();
    if (whole) co_return;
    std::unique_ptr<char[]> piece(new char[kPiece]);
    while (!parser->is_done()) {
      // The next piece is read only when the last has gone out: a client
      // that reads slowly holds the answer to its pace.
      while (!stream->closed && (session_.Queued(id) >= kPiece || QueuedAnswers() >= kQueuedAnswers)) {
        co_await Wait(stream->room);
      }
      if (stream->closed) co_return;
      parser->get().body().data = piece.get();
      parser->get().body().size = kPiece;
      co_await http::async_read_some(*stream->pipe, buffer, *parser, redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (stream->closed) co_return;
      if (ec) {
        // The answer was cut: the client must see it as cut, not as ended.
        session_.Reset(id, NGHTTP2_INTERNAL_ERROR);
        Flush();
        co_return;
      }
      const std::size_t got = kPiece - parser->get().body().size;
      if (got > 0) {
        session_.AddBody(id, std::string_view(piece.get(), got));
        Flush();
      }
    }
    session_.EndBody(id, FieldsOf(parser->get(), headFields));
    Flush();
  }

  Runtime& runtime_;
  ContextState& context_;
  TlsStream& tls_;
  const ClientInfo info_;
  std::unique_ptr<UpstreamConnection> first_;
  Http2ServerSession session_;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer idle_;
  asio::steady_timer writerIdle_;
  asio::steady_timer childrenDone_;
  std::size_t live_ = 0;
  bool writing_ = false;
  bool gone_ = false;
};

}  // namespace

void PrepareAlpn(SSL_CTX* context) {
  // A context is shared by every connection for its name, on every thread:
  // the choice is installed once, before any of them uses it.
  static std::mutex sync;
  std::lock_guard lock(sync);
  if (SSL_CTX_get_ex_data(context, PreparedIndex()) != nullptr) return;
  SSL_CTX_set_alpn_select_cb(context, &SelectProtocol, nullptr);
  SSL_CTX_set_ex_data(context, PreparedIndex(), context);
}

void OfferHttp2(SSL* ssl) { SSL_set_ex_data(ssl, OfferIndex(), ssl); }

bool ChoseHttp2(const SSL* ssl) {
  const unsigned char* chosen = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &chosen, &length);
  return length == 2 && std::memcmp(chosen, "h2", 2) == 0;
}

asio::awaitable<void> ServeHttp2(Runtime& runtime, ContextState& context, TlsStream& tls, beast::flat_buffer& buffer,
                                 const ClientInfo& info, std::unique_ptr<UpstreamConnection> first) {
  auto connection = std::make_shared<Http2Connection>(runtime, context, tls, info, std::move(first));
  co_await connection->Serve(buffer);
}

}  // namespace veltrox::proxy
