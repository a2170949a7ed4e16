#pragma once

// One client connection, served to its end: it owns the stream, the one read
// buffer and a fresh parser per message, reads requests one after another
// and carries each to its server and the answer back, until the connection
// ends or becomes a tunnel or a WebSocket.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "asio.h"
#include "body_pump.h"
#include "failures.h"
#include "message_head.h"
#include "record.h"
#include "runtime.h"

namespace veltrox::proxy {

class ClientWatch;

struct ClientInfo {
  std::string address;
  tcp::endpoint peer, local;  // the connection's two ends, as this side sees them
  // The client runs on this machine: it connects from a loopback address, or
  // from the very address of ours it reached.
  bool loopback = false;
  std::optional<std::string> process;  // looked up once, on a hook thread
  // Inside a decrypted tunnel, origin-form requests go to this origin.
  std::optional<Url> tunnelOrigin;
  // The tunnel's site failed its certificate check and the client was shown
  // a leaf it does not trust: its requests to that site go on as it chose.
  bool tunnelUntrusted = false;
  // On the localhost TLS listener origin-form requests go to https://Host.
  bool tlsListener = false;
};

// Fills `info` from the socket's two ends; false when the peer has gone already.
bool DescribeClient(tcp::socket& socket, ClientInfo& info);

// The client's program, looked up the first time a handler needs it. Runs on a hook thread.
void FillProcess(ClientInfo& info, Session& session);

// Calls the request handler on a hook thread, naming the client's program
// first when the handlers read it. True when the handler changed where the
// request goes (to a server the user named).
bool CallRequestHandler(Runtime& runtime, ClientInfo& info, Session& session);

// Whether the handlers take `session` (Handlers::takes), noted in it. Runs on
// the I/O thread.
bool HandlersTake(const Runtime& runtime, Session& session);

// Instantiated for a plain client stream and for one inside TLS.
template <class Stream>
class ClientConnection {
 public:
  // `buffer` may hold bytes already read from the client.
  template <class... StreamArgs>
  ClientConnection(Runtime& runtime, ContextState& context, ClientInfo info, beast::flat_buffer buffer,
                   StreamArgs&&... streamArgs)
      : runtime_(runtime),
        context_(context),
        stream_(std::forward<StreamArgs>(streamArgs)...),
        buffer_(std::move(buffer)),
        info_(std::move(info)) {}
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  Stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }

  // HTTP/1.1 requests until the connection ends, becomes a tunnel or a WebSocket.
  asio::awaitable<void> ServeHttp();

  // A server connection made for this client before it spoke: its first
  // request goes there when it suits, otherwise it joins the idle list.
  void Reserve(std::unique_ptr<UpstreamConnection> connection) { reserved_ = std::move(connection); }

 private:
  // One request on its way to the server and its response on the way back.
  struct Turn {
    explicit Turn(HeldBudget& budget) : held(&budget) {}
    std::shared_ptr<Session> session;
    BodyLease held;  // the memory of the bodies this exchange holds
    std::string requestPrefix;  // body bytes held before the body turned out too large to hold
    bool keepAlive = false;
    bool upgrade = false;
    bool streamedRequest = false;
    bool chunkedRequest = false;
    // The request handler changed where the request goes: to a server the
    // user named, whose certificate is taken as it is.
    bool redirected = false;
    error_code malformedBody;  // what was wrong with a streamed request body
  };
  // What the response head said about the body behind it.
  struct BodyShape {
    bool serverChunked = false;
    std::optional<std::uint64_t> serverLength;
    bool closeDelimited = false;  // neither chunked nor a length: the server's close ends it
  };
  // What a step of reading a request leaves the connection to do: serve the
  // request, stop (an answer of refusal is sent), or read the next request.
  enum class Next { Serve, Stop, Continue };
  // The response body as far as it was read before the client hears of it:
  // whole in the session, or a first part that the rest streams behind.
  struct BodyInHand {
    bool whole = false;
    std::string prefix;  // when not whole
  };
  // The exchange ended before its answer went on; `goOn` says whether the
  // connection carries another request.
  struct Ended {
    bool goOn = false;
  };
  using ResponseBody = std::variant<BodyInHand, Ended>;
  // The server sent more interim (1xx) answers than a server may.
  struct TooManyInterim {};
  // The final response head (the parser in response_), or why there is none.
  using ResponseHeadRead = std::variant<ResponseParser*, TooManyInterim, error_code>;

  // Checks and takes the next request, in the steps below (client_connection.cpp).
  asio::awaitable<Next> ReadRequest(Turn& turn);
  // Whether the request is one for the host's own pages (ownPagesSocket).
  bool IsForOwnPages(const Session& s) const;
  // Whether the server's certificate is checked for this request.
  bool ChecksCertificate(const Turn& turn) const;
  // The head read, checked and parsed into a new session.
  asio::awaitable<Next> TakeHead(Turn& turn);
  // A CONNECT becomes a tunnel (or is refused); the HTTP loop ends either way.
  asio::awaitable<Next> ServeConnect(Turn& turn);
  // Where it goes, an Expect to answer, a WebSocket upgrade.
  asio::awaitable<Next> PrepareRequest(Turn& turn);
  // Held whole for the request handler, or left to stream to the server.
  asio::awaitable<Next> TakeRequestBody(Turn& turn);
  asio::awaitable<Next> RunRequestHandler(Turn& turn);
  asio::awaitable<Next> Refuse(Failure failure, FailureDetail detail = {});
  // What the record keeps of the exchange in hand (only while a record is
  // kept): the answer of the proxy's own it got, a client that went away,
  // and the entry kept when the exchange has ended.
  void Note(const Answer& answer);
  void NoteGone();
  void Commit(const Turn& turn);
  // The answer of the proxy's own to a request the request handler sent on:
  // the handlers hear why first.
  asio::awaitable<void> TellSentOnFailed(const Turn& turn, const std::string& cause);

  // Sends one request on and its response back, in the steps below
  // (server_exchange.cpp). False when the connection cannot carry another request.
  asio::awaitable<bool> Exchange(Turn& turn);
  asio::awaitable<StreamFailure> SendRequest(Turn& turn, UpstreamConnection& up);
  template <class Server>
  asio::awaitable<StreamFailure> SendOn(Server& server, Turn& turn, UpstreamConnection& up);
  // The final response head, interim (1xx) answers passed over.
  asio::awaitable<ResponseHeadRead> ReadResponseHead(Turn& turn, UpstreamConnection& up);
  // The body of a response whose head is in: held and handed to the response
  // handler, or only what has already arrived.
  asio::awaitable<ResponseBody> TakeResponseBody(Turn& turn, UpstreamConnection& up, ClientWatch& watch,
                                                 const BodyShape& shape);
  // A buffered session's body is read (unless it streams) and the response handler runs.
  asio::awaitable<ResponseBody> HandToHook(Turn& turn, UpstreamConnection& up, ClientWatch& watch,
                                           const BodyShape& shape);
  asio::awaitable<ResponseBody> ReadHeldBody(Turn& turn, UpstreamConnection& up, ClientWatch& watch,
                                             const BodyShape& shape);
  // A body that came whole behind its head is taken as it is: holding it
  // waits for nothing. Anything else streams.
  asio::awaitable<BodyInHand> TakeArrivedBody(Turn& turn, UpstreamConnection& up);
  // The response head and body to the client.
  asio::awaitable<bool> ForwardResponse(Turn& turn, std::unique_ptr<UpstreamConnection> connection,
                                        const BodyShape& shape, const BodyInHand& body);
  asio::awaitable<void> SwitchToWebSocket(Turn& turn, UpstreamConnection& up);

  Runtime& runtime_;
  ContextState& context_;
  Stream stream_;
  beast::flat_buffer buffer_;
  ClientInfo info_;
  std::optional<RequestParser> request_;    // fresh for each request
  std::optional<ResponseParser> response_;  // fresh for each response head, interim ones included
  std::unique_ptr<UpstreamConnection> reserved_;
  // The record's entry for the exchange in hand; null while no record is kept.
  std::unique_ptr<RecordEntry> draft_;
  std::chrono::steady_clock::time_point draftSince_;
};

}  // namespace veltrox::proxy
