#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_export.h"
#include "record.h"
#include "session.h"

namespace veltrox::proxy {

// An HTTP proxy that this one passes its onward connections through.
struct UpstreamProxy {
  std::string host;
  std::uint16_t port = 0;
  // Hosts reached directly: exact names, "*.suffix" / ".suffix" for a domain
  // and its sub-domains, "<local>" for names without a dot.
  std::vector<std::string> bypass;
  // When set, decides instead of `bypass` whether a host is reached directly.
  std::function<bool(const std::string& host)> bypasses;
};

struct Settings {
  std::uint16_t port = 0;           // 0: a port of the kernel's choosing
  bool allowRemoteClients = true;   // every interface, IPv4 and IPv6; otherwise loopback only
  // Terminate TLS inside CONNECT tunnels with a leaf of the core's certificate
  // maker (see certificates.h) and serve the requests inside.
  bool decryptHttps = false;
  // A further listener on every interface that speaks TLS with the leaf for
  // "localhost" and serves the requests inside like the main port; 0: none.
  // When its port cannot be listened on the proxy runs without it.
  std::uint16_t localhostTlsPort = 0;
  std::optional<UpstreamProxy> upstreamProxy;        // for plain http requests
  std::optional<UpstreamProxy> secureUpstreamProxy;  // for https and tunnels; unset: upstreamProxy
  // When set, chooses the upstream proxy of each request in place of the two
  // above (its host and port count, not its bypass): nothing to go direct.
  // Called on I/O threads with the request's URL, a tunnel's as
  // https://host:port/; it must not wait on the network.
  std::function<std::optional<UpstreamProxy>(const Url& url)> upstreamFor;
  // A body larger than this is streamed through, not held (see README).
  std::size_t bodyMemoryLimit = std::size_t{16} << 20;
  // All bodies held at one time, over every connection; a body that finds no
  // room left is streamed through like one past bodyMemoryLimit.
  std::size_t heldBodiesLimit = std::size_t{256} << 20;
  std::size_t maxHeaderBytes = 64 * 1024;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds responseTimeout{60000};  // from the request sent to the response header
  // A client or server connection with nothing to do, and a read or write
  // of a body that moves no byte for so long.
  std::chrono::milliseconds idleTimeout{120000};
  // A client that goes away mid-response takes the server connection with it;
  // otherwise a response of known length within the memory cap is read to its
  // end so that the server connection can serve the next request.
  bool abortWithClient = false;
  // When set, a request for the proxy's own address by one of the machine's
  // own names (127.0.0.1, localhost, [::1]) on its main port, straight or
  // through it, from a client on this machine, goes to the HTTP server on
  // this Unix socket (own_pages.h); from another machine it gets 403.
  std::string ownPagesSocket;
  // When set, every exchange is recorded in it when it ends (record.h). Unset,
  // nothing of the record is done at all.
  std::shared_ptr<Record> record;
  // 0: one per two cores, from 1 to 4. Each I/O thread runs its own connections;
  // on a small machine the client, the server and the hook threads need the rest.
  unsigned ioThreads = 0;
  // Offer HTTP/2 (ALPN "h2" beside "http/1.1") to clients in decrypted
  // tunnels and on the localhost TLS listener. Off: ALPN offers nothing.
  bool http2 = false;
};

// One WebSocket frame on its way; a handler may change `payload` (and for a
// Close frame the reason in it).
struct WebSocketMessage {
  std::uint32_t id = 0;  // counts the frames of one connection, both ways, from 1
  bool outbound = false; // client to server
  bool fin = true;
  std::uint8_t opcode = 0;
  std::uint16_t closeCode = 0;  // Close frames only
  std::string payload;          // for Close, the reason after the code
};

// Called on hook threads (they may block); the connection waits until they return.
struct Handlers {
  std::function<void(Session&)> beforeRequest;   // before the request goes on
  std::function<void(Session&)> beforeResponse;  // only for sessions with bufferResponse set
  std::function<void(Session&, WebSocketMessage&)> webSocketMessage;
  // A line for the host's log about the proxy's own doing (a site whose
  // certificate failed its check). Called on I/O threads; must not block.
  std::function<void(const std::string& utf8Line)> systemNote;
  // A request whose URL the request handler changed got no answer from where
  // it went: `cause` says why, as the proxy's own answer to the client does,
  // before the client hears it. Called on a hook thread.
  std::function<void(Session&, const std::string& cause)> sentOnFailed;
  // When set, the sessions it answers false for are none of the handlers'
  // business: no handler above is called for them, nor for their WebSocket
  // messages, and they are served on their I/O thread without a hand-off.
  // Asked once per request (a tunnel's too) with its URL as it arrived, on an
  // I/O thread: it must be cheap and must not block. Unset: every session.
  std::function<bool(const Session&)> takes;

  // What the handlers read, so that nothing else is done for them. A body
  // that is not held goes on as it arrives, as one past the memory cap does:
  // the handler sees it streamed (empty, with its declared length).
  bool holdRequestBody = true;   // read whole (up to the cap) before beforeRequest
  bool holdResponseBody = true;  // read whole (up to the cap) before beforeResponse
  bool clientProcess = true;     // Session::clientProcess named for beforeRequest
};

class VELTROX_PROXY_API Proxy {
 public:
  Proxy();
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Stops a running proxy first. False when the port cannot be listened on.
  bool Start(Settings settings, Handlers handlers);
  // Closes the listeners and every connection. Returns without waiting for
  // handlers still running; their results are dropped.
  void Stop();
  bool IsRunning() const;
  std::uint16_t Port() const;
  // The port of the localhost TLS listener; 0 when it is not listening.
  std::uint16_t LocalhostTlsPort() const;

  struct Runtime;

 private:
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace veltrox::proxy
