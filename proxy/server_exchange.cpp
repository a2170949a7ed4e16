// A client connection's request on to its server and the answer back: the
// server connection, the request sent, the final response head, its body held
// for the response handler or streamed, and a switch to a WebSocket. The
// request was read in client_connection.cpp.

#include "client_connection.h"

#include "client_watch.h"
#include "failures.h"
#include "forwarding_rules.h"
#include "local_origin.h"
#include "stream_type.h"
#include "websocket_relay.h"

namespace veltrox::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

// Interim (1xx) answers accepted before the final one; a server sending more is
// holding the exchange open, not informing.
constexpr int kMaxInterimAnswers = 16;

// Methods that a client may send twice with the effect of once.
bool IsIdempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == m) return true;
  }
  return false;
}

}  // namespace

template <class Stream>
asio::awaitable<bool> ClientConnection<Stream>::Exchange(Turn& turn) {
  const Settings& settings = runtime_.settings;
  Session& s = *turn.session;
  // Nothing of a refused request may stay on a connection that goes on
  // unless the whole request has been read.
  const bool carriesOn = turn.keepAlive && !turn.streamedRequest;

  for (int attempt = 0;; ++attempt) {
    Acquired acquired;
    if (reserved_ && Suits(runtime_, *reserved_, s.url, ChecksCertificate(turn))) {
      // Made a moment ago, before the client spoke: like a reused connection,
      // it may have been closed since.
      acquired.connection = std::move(reserved_);
      acquired.reused = true;
    } else {
      if (reserved_) ReleaseUpstream(runtime_, context_, std::move(reserved_));
      const UpstreamNeeds needs{.allowReuse = attempt == 0,
                                .remoteClient = !info_.loopback,
                                .checkCertificate = ChecksCertificate(turn)};
      acquired = co_await AcquireUpstream(runtime_, context_, s.url, needs);
    }
    if (!acquired.connection) {
      if (draft_) Note(Answer{acquired.status, acquired.cause, acquired.kind});
      co_await TellSentOnFailed(turn, acquired.cause);
      if (runtime_.stopping.load()) co_return false;
      co_await SendError(stream_, acquired.status, acquired.cause, !carriesOn);
      co_return carriesOn;
    }
    UpstreamConnection& up = *acquired.connection;
    // A reused connection that the server closed meanwhile fails at once; the
    // request then goes again on a new one, unless part of it is already gone
    // or it is not idempotent: the server may have acted on it before it
    // closed, and a proxy never repeats such a request on its own.
    const bool mayRetry = acquired.reused && !turn.streamedRequest && IsIdempotent(s.method);

    const StreamFailure sent = co_await SendRequest(turn, up);
    if (sent == StreamFailure::Reader) {
      NoteGone();  // the client gave up in the middle of its body
      co_return false;
    }
    if (sent == StreamFailure::Malformed) {
      // Nothing of an answer has gone to the client yet: it hears why.
      co_await Refuse(Failure::BodyMalformed, {.ec = turn.malformedBody});
      co_return false;
    }
    if (sent == StreamFailure::Writer) {
      if (mayRetry) continue;
      // Made before the co_await, as GCC 12 would destroy a temporary's string twice.
      const Answer answer = AnswerFor(Failure::SendCut, {});
      Note(answer);
      co_await TellSentOnFailed(turn, answer.cause);
      if (runtime_.stopping.load()) co_return false;
      co_await SendError(stream_, answer, !carriesOn);
      co_return carriesOn;
    }

    ClientWatch watch;
    if (settings.abortWithClient) watch.Start(Lowest(stream_).socket(), up);
    const ResponseHeadRead read = co_await ReadResponseHead(turn, up);
    if (std::holds_alternative<TooManyInterim>(read)) {
      watch.Stop();
      const Answer answer = AnswerFor(Failure::TooManyInterim, {.number = kMaxInterimAnswers});
      Note(answer);
      co_await SendError(stream_, answer, !turn.keepAlive);
      co_return turn.keepAlive;
    }
    if (const error_code* failed = std::get_if<error_code>(&read)) {
      const error_code ec = *failed;
      if (watch.ClientGone()) {
        NoteGone();
        co_return false;
      }
      watch.Stop();
      const bool timedOut = ec == beast::error::timeout;
      if (mayRetry && !timedOut && attempt == 0) continue;
      const std::string authority = s.url.Authority();
      const FailureDetail detail{.where = authority, .ec = ec, .wait = settings.responseTimeout};
      const Answer answer = AnswerFor(Failure::NoResponseHead, detail);
      Note(answer);
      co_await TellSentOnFailed(turn, answer.cause);
      if (runtime_.stopping.load()) co_return false;
      co_await SendError(stream_, answer, !turn.keepAlive);
      co_return turn.keepAlive;
    }

    ResponseParser& parser = *std::get<ResponseParser*>(read);
    TakeResponseHead(parser, s);
    if (draft_) draft_->responseIn = s.ResponseHeaderText();
    KeepLocalOriginOnAnswer(s);
    // A body held for the response handler is read before the client hears
    // anything, so the watch goes on through it.
    if (s.status == 101 || !s.bufferResponse || !runtime_.handlers.beforeResponse) watch.Stop();

    if (s.status == 101) {
      co_await SwitchToWebSocket(turn, up);
      co_return false;
    }

    BodyShape shape;
    shape.serverChunked = parser.chunked();
    if (parser.content_length()) shape.serverLength = *parser.content_length();
    shape.closeDelimited = !parser.is_done() && !shape.serverChunked && !shape.serverLength;
    ResponseBody body = co_await TakeResponseBody(turn, up, watch, shape);
    if (const Ended* ended = std::get_if<Ended>(&body)) co_return ended->goOn;
    co_return co_await ForwardResponse(turn, std::move(acquired.connection), shape, std::get<BodyInHand>(body));
  }
}

// Not a coroutine itself: the step's one frame is SendOn's.
template <class Stream>
asio::awaitable<StreamFailure> ClientConnection<Stream>::SendRequest(Turn& turn, UpstreamConnection& up) {
  return up.Visit([this, &turn, &up](auto& server) { return SendOn(server, turn, up); });
}

template <class Stream>
template <class Server>
asio::awaitable<StreamFailure> ClientConnection<Stream>::SendOn(Server& server, Turn& turn, UpstreamConnection& up) {
  const Session& s = *turn.session;
  std::string head = RequestHead(s, {.absoluteForm = up.viaProxy,
                                     .upgrade = turn.upgrade,
                                     .streamed = turn.streamedRequest,
                                     .chunked = turn.chunkedRequest,
                                     .viaToken = runtime_.viaToken});
  const auto timeout = runtime_.settings.idleTimeout;
  if (draft_) draft_->requestOut = head;
  if (!turn.streamedRequest) {
    error_code failed = co_await WriteAll(server, head, s.requestBody, timeout);
    if (draft_ && !failed) draft_->bytesOut = s.requestBody.size();
    co_return failed ? StreamFailure::Writer : StreamFailure::None;
  }
  if (co_await WriteAll(server, head, timeout)) co_return StreamFailure::Writer;
  co_return co_await StreamBody(stream_, buffer_, *request_, server, turn.requestPrefix, turn.chunkedRequest,
                                runtime_.settings.idleTimeout, &turn.malformedBody,
                                draft_ ? &draft_->bytesOut : nullptr);
}

template <class Stream>
asio::awaitable<typename ClientConnection<Stream>::ResponseHeadRead> ClientConnection<Stream>::ReadResponseHead(
    Turn& turn, UpstreamConnection& up) {
  ResponseHeadRead read = TooManyInterim{};
  // One deadline for the final answer: interim answers do not extend it.
  up.Tcp().expires_after(runtime_.settings.responseTimeout);
  for (int interim = 0; interim <= kMaxInterimAnswers; ++interim) {
    ResponseParser& parser = response_.emplace();
    parser.header_limit(static_cast<std::uint32_t>(runtime_.settings.maxHeaderBytes));
    parser.body_limit(kNoBodyLimit);
    if (turn.session->method == "HEAD") parser.skip(true);
    error_code ec;
    co_await up.Visit([&](auto& server) {
      return http::async_read_header(server, up.buffer, parser, redirect_error(use_awaitable, ec));
    });
    if (ec) {
      read = ec;
      break;
    }
    int status = parser.get().result_int();
    // Three digits are not yet a status: "000" and the like would go on as "HTTP/1.1 0".
    if (status < 100 || status > 599) {
      read = make_error_code(http::error::bad_status);
      break;
    }
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answers stay here
    read = &parser;
    break;
  }
  up.Tcp().expires_never();
  co_return read;
}

template <class Stream>
asio::awaitable<void> ClientConnection<Stream>::SwitchToWebSocket(Turn& turn, UpstreamConnection& up) {
  Session& s = *turn.session;
  if (!turn.upgrade) {
    const Answer answer = AnswerFor(Failure::UnaskedSwitch, {});
    Note(answer);
    co_await SendError(stream_, answer, true);
    co_return;
  }
  const std::string head = ResponseHead(s, {.upgraded = true});
  if (draft_) {
    draft_->status = s.status;
    draft_->responseOut = head;
  }
  if (co_await WriteAll(stream_, head)) {
    NoteGone();
    co_return;
  }
  co_await up.Visit([&](auto& server) {
    return RelayWebSocket(runtime_, turn.session, stream_, buffer_, server, up.buffer);
  });
}

template <class Stream>
asio::awaitable<typename ClientConnection<Stream>::ResponseBody> ClientConnection<Stream>::TakeResponseBody(
    Turn& turn, UpstreamConnection& up, ClientWatch& watch, const BodyShape& shape) {
  if (turn.session->bufferResponse && runtime_.handlers.beforeResponse) {
    co_return co_await HandToHook(turn, up, watch, shape);
  }
  co_return co_await TakeArrivedBody(turn, up);
}

template <class Stream>
asio::awaitable<typename ClientConnection<Stream>::ResponseBody> ClientConnection<Stream>::HandToHook(
    Turn& turn, UpstreamConnection& up, ClientWatch& watch, const BodyShape& shape) {
  ResponseBody body = co_await ReadHeldBody(turn, up, watch, shape);
  if (std::holds_alternative<Ended>(body)) co_return body;
  Session& s = *turn.session;
  co_await RunHandler(runtime_, [&] { runtime_.handlers.beforeResponse(s); });
  if (runtime_.stopping.load()) co_return Ended{false};
  co_return body;
}

template <class Stream>
asio::awaitable<typename ClientConnection<Stream>::ResponseBody> ClientConnection<Stream>::ReadHeldBody(
    Turn& turn, UpstreamConnection& up, ClientWatch& watch, const BodyShape& shape) {
  Session& s = *turn.session;
  ResponseParser& parser = *response_;
  error_code ec;
  // A stream goes on as it arrives; its handler sees the header alone, as
  // for a body past the memory cap. Nothing is read ahead of the handler;
  // nor for a handler that does not read the body.
  if (runtime_.handlers.holdResponseBody && !IsStreamType(s.responseHeaders.Get("Content-Type"))) {
    ec = co_await up.Visit([&](auto& server) {
      return ReadBody(server, up.buffer, parser, s.responseBody, runtime_.settings.bodyMemoryLimit,
                      runtime_.settings.idleTimeout, turn.held);
    });
  }
  if (ec && watch.ClientGone()) {
    NoteGone();
    co_return Ended{false};
  }
  watch.Stop();
  if (ec) {
    const Answer answer = AnswerFor(Failure::ResponseBodyCut, {.ec = ec});
    Note(answer);
    co_await SendError(stream_, answer, !turn.keepAlive);
    co_return Ended{turn.keepAlive};
  }
  BodyInHand body;
  body.whole = parser.is_done();
  if (!body.whole) {
    body.prefix = std::move(s.responseBody);
    s.responseBody.clear();
    s.responseBodyStreamed = true;
    s.responseBodyDeclaredLength = shape.serverLength.value_or(0);
  }
  co_return body;
}

template <class Stream>
asio::awaitable<typename ClientConnection<Stream>::BodyInHand> ClientConnection<Stream>::TakeArrivedBody(
    Turn& turn, UpstreamConnection& up) {
  Session& s = *turn.session;
  ResponseParser& parser = *response_;
  BodyInHand body;
  const auto remaining = parser.content_length_remaining();
  if (!parser.is_done() && remaining && *remaining <= up.buffer.size()) {
    // Bytes in hand cannot time out; a framing fault shows again when the
    // rest is streamed, which then cuts the client off.
    co_await up.Visit([&](auto& server) {
      return ReadBody(server, up.buffer, parser, s.responseBody, runtime_.settings.bodyMemoryLimit,
                      runtime_.settings.idleTimeout, turn.held);
    });
  }
  body.whole = parser.is_done();
  if (!body.whole) {
    body.prefix = std::move(s.responseBody);
    s.responseBody.clear();
  }
  co_return body;
}

template <class Stream>
asio::awaitable<bool> ClientConnection<Stream>::ForwardResponse(Turn& turn,
                                                                std::unique_ptr<UpstreamConnection> connection,
                                                                const BodyShape& shape, const BodyInHand& body) {
  Session& s = *turn.session;
  ResponseParser& parser = *response_;
  UpstreamConnection& up = *connection;
  const Settings& settings = runtime_.settings;
  const ResponseFraming framing = FramingFor({.complete = body.whole,
                                              .serverChunked = shape.serverChunked,
                                              .closeDelimited = shape.closeDelimited,
                                              .clientVersion = s.httpVersion});
  const bool closeClient = !turn.keepAlive || framing.closeAfter;
  std::string head =
      ResponseHead(s, {.framing = framing, .length = shape.serverLength, .closeClient = closeClient});
  StreamFailure relayed = StreamFailure::None;
  if (draft_) {
    draft_->status = s.status;
    draft_->responseOut = head;
  }
  if (framing.whole) {
    // Header and body without copying the body behind the header.
    const std::string_view whole = Bodiless(s) ? std::string_view() : std::string_view(s.responseBody);
    if (co_await WriteAll(stream_, head, whole, settings.idleTimeout)) {
      relayed = StreamFailure::Writer;
    } else if (draft_) {
      draft_->bytesIn = whole.size();
    }
  } else if (co_await WriteAll(stream_, head, settings.idleTimeout)) {
    relayed = StreamFailure::Writer;
  } else {
    std::uint64_t* moved = draft_ ? &draft_->bytesIn : nullptr;
    relayed = co_await up.Visit([&](auto& server) {
      return StreamBody(server, up.buffer, parser, stream_, body.prefix, framing.chunked, settings.idleTimeout,
                        nullptr, moved);
    });
  }
  if (relayed == StreamFailure::Writer) NoteGone();
  if (draft_ && (relayed == StreamFailure::Reader || relayed == StreamFailure::Malformed)) {
    draft_->failure = "other";
    draft_->cause = "the server stopped in the middle of the response body";
  }
  if (relayed == StreamFailure::Writer) {
    // The client went away. Unless told to abort with it, finish reading the
    // response so that the server connection can serve the next request.
    if (!settings.abortWithClient && !parser.is_done() && shape.serverLength &&
        *shape.serverLength <= settings.bodyMemoryLimit) {
      std::string discard;
      BodyLease draining(runtime_.heldBudget.get());
      error_code drained = co_await up.Visit([&](auto& server) {
        return ReadBody(server, up.buffer, parser, discard, SIZE_MAX, settings.idleTimeout, draining);
      });
      if (!drained && parser.is_done() && parser.keep_alive()) {
        ReleaseUpstream(runtime_, context_, std::move(connection));
      }
    }
    co_return false;
  }
  if (relayed == StreamFailure::Reader || relayed == StreamFailure::Malformed) {
    // Framing already promised more than arrived: the client must see the cut.
    CloseStream(stream_);
    co_return false;
  }
  if (parser.is_done() && parser.keep_alive() && !shape.closeDelimited) {
    ReleaseUpstream(runtime_, context_, std::move(connection));
  }
  if (closeClient) HalfClose(stream_);
  co_return !closeClient;
}

// The rest of the exchange is instantiated with it, from here.
template asio::awaitable<bool> ClientConnection<beast::tcp_stream>::Exchange(Turn& turn);
template asio::awaitable<bool> ClientConnection<beast::ssl_stream<beast::tcp_stream>>::Exchange(Turn& turn);

}  // namespace veltrox::proxy
