#pragma once

// Every answer of the proxy's own, in one place: which status and which words
// a client gets for each way an exchange can fail, and which failures are only
// a peer going away and deserve no word at all.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "asio.h"
#include "proxy_export.h"
#include "stream_io.h"

namespace veltrox::proxy {

enum class Failure {
  // The request as the client sent it.
  HeadCut,             // the connection ended inside the request head
  HeadTooLarge,        // `number`: the limit in bytes
  BodyMalformed,       // `ec`: what the parser found
  ConnectWithBody,     // a CONNECT that announces a body
  ConnectInTunnel,     // a CONNECT inside a decrypted tunnel
  ConnectTarget,       // `where`: a CONNECT target that is not host:port
  // Loops and places a client may not go.
  PassedHereBefore,    // the request carries this run's Via entry
  TargetsThisProxy,    // the request names one of the proxy's endpoints
  SentOnToThisProxy,   // the request handler pointed it at the proxy
  TunnelToThisProxy,   // a tunnel that would lead back in
  ResolvesHere,        // `where`: "host:port is address", one of the proxy's endpoints
  LoopbackForRemote,   // `where`: "host:port is address", asked by a client on another machine
  NamesLoopbackForRemote,  // `where`: a host name that is loopback by itself, likewise
  // On the way to the server.
  CannotResolve,       // `where`: the host; `ec`
  CannotConnect,       // `where`: host:port; `ec` (a time-out is a 504)
  TlsHandshake,        // `where`: host:port; `ec` (a time-out is a 504)
  UntrustedCertificate,  // `where`: "host:port: why its certificate failed the check"
  UpstreamProxyBroke,  // `ec`: the upstream proxy's connection failed while asked for a tunnel
  UpstreamProxyRefused,  // `number`: its status (508 stays 508: a loop further along)
  // The exchange.
  SendCut,             // the server closed while the request was sent
  NoResponseHead,      // `where`: the authority; `ec`; `wait`: the response time-out
  TooManyInterim,      // `number`: how many interim answers are taken
  UnaskedSwitch,       // a 101 to a request that asked for no upgrade
  ResponseBodyCut,     // `ec` (a time-out is a 504)
  // The host's own pages (Settings::ownPagesSocket).
  OwnPagesForRemote,   // asked by a client on another machine
  OwnPagesForOtherUser,  // asked by a program of another user of this machine
  OwnPagesBodyTooLarge,  // `number`: the cap in bytes
  OwnPagesBodiesFull,  // the bodies held at once have taken their whole budget
  OwnPagesAbsent,      // `ec`: nothing listens on the pages' socket
  OwnPagesSilent,      // the page server closed without a byte
  OwnPagesTimeout,     // `wait`: the page server said nothing for so long
};

struct FailureDetail {
  std::string_view where;
  error_code ec;
  long long number = 0;
  std::chrono::milliseconds wait{0};
};

// What the client is told: the status and the cause its text body gives.
struct Answer {
  int status = 0;
  std::string cause;
  // What kind of failure it was, for the record: "resolve", "refused",
  // "certificate", "timeout", "loop", "refused-by-proxy" or "other".
  const char* kind = "other";
};

VELTROX_PROXY_API Answer AnswerFor(Failure failure, const FailureDetail& detail = {});

// A failure on the way through the user's upstream proxy, named as such.
VELTROX_PROXY_API Answer ThroughUpstreamProxy(std::string_view proxyAuthority, Answer answer);

// Harmless network errors (the peer went away, a time-out) need no word;
// others are worth a line.
VELTROX_PROXY_API bool IsHarmless(const error_code& ec);

// The bytes of an answer of the proxy's own: `cause` becomes its text body.
VELTROX_PROXY_API std::string AnswerBytes(int status, std::string_view cause, bool close);

template <class Stream>
asio::awaitable<void> SendError(Stream& stream, int status, std::string_view cause, bool close) {
  const std::string bytes = AnswerBytes(status, cause, close);
  co_await WriteAll(stream, bytes);
  if (close) HalfClose(stream);
}

template <class Stream>
asio::awaitable<void> SendError(Stream& stream, const Answer& answer, bool close) {
  co_await SendError(stream, answer.status, answer.cause, close);
}

// The answer is made inside: GCC 12 destroys a string member of a temporary
// made among a co_await's arguments twice.
template <class Stream>
asio::awaitable<void> SendError(Stream& stream, Failure failure, FailureDetail detail, bool close) {
  const Answer answer = AnswerFor(failure, detail);
  co_await SendError(stream, answer.status, answer.cause, close);
}

}  // namespace veltrox::proxy
