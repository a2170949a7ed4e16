/*
 * Turns each Failure and its detail into the status and text a client is told, plus the kind word
 * kept for the record, and writes such an answer out as complete HTTP/1.1 bytes. AnswerFor is the
 * entry point: WordsFor picks the status and cause, and KindOf picks the record's word. Both
 * decide whether a time-out happened through Same, which matches error codes by value and category
 * name. IsHarmless uses the same match to pick out errors that only mean a peer went away.
 * AnswerBytes is the last step and frames the cause as a text/plain body.
 */
#include "failures.h"

#include <cstring>

namespace veltrox::proxy {
namespace {

// Asio's and Beast's error categories are objects of each shared library that
// uses them, and two categories compare by address: a code made elsewhere (a
// test, the engine) would never equal ours. Name and value say the same thing
// everywhere.
bool Same(const error_code& ec, const error_code& kind) {
  return ec.value() == kind.value() && std::strcmp(ec.category().name(), kind.category().name()) == 0;
}

// The record's word for each failure.
const char* KindOf(Failure failure, bool timedOut) {
  // One failure can map to different words: CannotConnect is "timeout" when timedOut holds and
  // "refused" otherwise, while a TLS handshake, a missing response head or a cut body fall to
  // "other" unless they timed out.
  switch (failure) {
    case Failure::PassedHereBefore:
    case Failure::TargetsThisProxy:
    case Failure::SentOnToThisProxy:
    case Failure::TunnelToThisProxy:
    case Failure::ResolvesHere:
      return "loop";
    case Failure::HeadCut:
    case Failure::HeadTooLarge:
    case Failure::BodyMalformed:
    case Failure::ConnectWithBody:
    case Failure::ConnectInTunnel:
    case Failure::ConnectTarget:
    case Failure::LoopbackForRemote:
    case Failure::NamesLoopbackForRemote:
    case Failure::OwnPagesForRemote:
    case Failure::OwnPagesForOtherUser:
    case Failure::OwnPagesBodyTooLarge:
      return "refused-by-proxy";
    case Failure::CannotResolve:
      return "resolve";
    case Failure::CannotConnect:
      return timedOut ? "timeout" : "refused";
    case Failure::UntrustedCertificate:
      return "certificate";
    case Failure::OwnPagesTimeout:
      return "timeout";
    case Failure::TlsHandshake:
    case Failure::NoResponseHead:
    case Failure::ResponseBodyCut:
      return timedOut ? "timeout" : "other";
    case Failure::UpstreamProxyBroke:
    case Failure::UpstreamProxyRefused:
    case Failure::SendCut:
    case Failure::TooManyInterim:
    case Failure::UnaskedSwitch:
    case Failure::OwnPagesAbsent:
    case Failure::OwnPagesSilent:
    case Failure::OwnPagesBodiesFull:
      return "other";
  }
  // Every enumerator returns inside the switch, so this is reached only by a value outside the
  // enum, such as a cast integer.
  return "other";
}

// Status and words of each failure.
Answer WordsFor(Failure failure, const FailureDetail& d) {
  // The view is copied once so that the cases below can build their text with operator+.
  const std::string where(d.where);
  // Computed once and shared by CannotConnect, TlsHandshake, NoResponseHead and ResponseBodyCut,
  // which turn 502 into 504 on a time-out.
  const bool timedOut = Same(d.ec, beast::error::timeout);
  // This is the shared tail of both loopback refusals. LoopbackForRemote joins it with ", "
  // because `where` already reads "host:port is address", and NamesLoopbackForRemote adds " is "
  // after a bare host name.
  const char* const kNotForRemote = "a loopback address, which clients on other machines may not reach through this proxy";
  switch (failure) {
    case Failure::HeadCut:
      return {400, "malformed request: the connection ended inside the request head"};
    case Failure::HeadTooLarge:
      // With number 16384 the text reads "the request header is larger than 16384 bytes".
      return {431, "the request header is larger than " + std::to_string(d.number) + " bytes"};
    case Failure::BodyMalformed:
      return {400, "malformed request body: " + d.ec.message()};
    case Failure::ConnectWithBody:
      return {400, "a CONNECT request has no body: Content-Length and Transfer-Encoding are refused"};
    case Failure::ConnectInTunnel:
      return {400, "CONNECT inside a tunnel is not supported"};
    case Failure::ConnectTarget:
      return {400, "CONNECT needs host:port, not \"" + where + "\""};
    case Failure::PassedHereBefore:
      return {508, "the request has already passed this proxy: it went round in a loop"};
    case Failure::TargetsThisProxy:
      return {508, "the request targets this proxy itself"};
    case Failure::SentOnToThisProxy:
      return {508, "the request was sent on to this proxy itself"};
    case Failure::TunnelToThisProxy:
      return {508, "the tunnel would lead back to this proxy"};
    case Failure::ResolvesHere:
      return {508, where + ", this proxy itself: the request would go round in a loop"};
    case Failure::LoopbackForRemote:
      return {403, where + ", " + kNotForRemote};
    case Failure::NamesLoopbackForRemote:
      return {403, where + " is " + kNotForRemote};
    case Failure::CannotResolve:
      return {502, "cannot resolve " + where + ": " + d.ec.message()};
    case Failure::CannotConnect:
      if (timedOut) return {504, "timed out connecting to " + where};
      return {502, "cannot connect to " + where + ": " + d.ec.message()};
    case Failure::TlsHandshake:
      return {timedOut ? 504 : 502, "TLS handshake with " + where + " failed: " + d.ec.message()};
    case Failure::UntrustedCertificate:
      return {502, "the server's certificate failed its check, so the request was not sent: " + where};
    case Failure::UpstreamProxyBroke:
      return {502, "upstream proxy: " + d.ec.message()};
    case Failure::UpstreamProxyRefused:
      // Only 508 passes through unchanged. Any other upstream status, such as 403, becomes 502,
      // while the text still names the upstream number.
      return {d.number == 508 ? 508 : 502, "upstream proxy refused the tunnel with " + std::to_string(d.number)};
    case Failure::SendCut:
      return {502, "the server closed the connection while the request was sent"};
    case Failure::NoResponseHead:
      if (timedOut) {
        // The wait is in milliseconds. std::to_string prints six decimals and substr keeps five
        // characters, so 30000 ms gives "30.00", 1500 ms gives "1.500" and 120000 ms gives
        // "120.0".
        return {504, "no answer from " + where + " within " + std::to_string(d.wait.count() / 1000.0).substr(0, 5) +
                         " s"};
      }
      // A response head past the parser's limit gets its own wording instead of the parser's
      // message.
      if (Same(d.ec, http::error::header_limit)) return {502, "the server's response header is too large"};
      return {502, "no valid response from " + where + ": " + d.ec.message()};
    case Failure::TooManyInterim:
      return {502, "the server sent more than " + std::to_string(d.number) +
                       " interim (1xx) answers without a final one"};
    case Failure::UnaskedSwitch:
      return {502, "the server switched protocols without being asked"};
    case Failure::ResponseBodyCut:
      return {timedOut ? 504 : 502, "the server stopped in the middle of the response body: " + d.ec.message()};
    case Failure::OwnPagesForRemote:
      return {403, "this address's own pages answer only programs on this machine"};
    case Failure::OwnPagesForOtherUser:
      return {403, "this address's own pages answer only programs of the user who runs the proxy"};
    case Failure::OwnPagesBodyTooLarge:
      return {413, "a request for this address's own pages may carry at most " + std::to_string(d.number) +
                       " bytes"};
    case Failure::OwnPagesBodiesFull:
      return {503, "the proxy holds as many bodies as it may at once; this address's own pages can take this one later"};
    case Failure::OwnPagesAbsent:
      return {503, "this address's own pages are not being served: " + d.ec.message()};
    case Failure::OwnPagesSilent:
      return {502, "this address's own pages closed without an answer"};
    case Failure::OwnPagesTimeout:
      return {504, "this address's own pages gave no answer within " +
                       std::to_string(d.wait.count() / 1000.0).substr(0, 5) + " s"};
  }
  // As in KindOf, only a value outside the enum reaches this line.
  return {500, "unknown failure"};
}

}  // namespace

Answer AnswerFor(Failure failure, const FailureDetail& d) {
  Answer answer = WordsFor(failure, d);
  // The kind is set after WordsFor, replacing the default "other" that Answer carries.
  answer.kind = KindOf(failure, Same(d.ec, beast::error::timeout));
  // A loop found further along is a loop here too.
  if (failure == Failure::UpstreamProxyRefused && answer.status == 508) answer.kind = "loop";
  return answer;
}

Answer ThroughUpstreamProxy(std::string_view proxyAuthority, Answer answer) {
  // Only the cause changes; status and kind stay. With authority "gw.local:3128" and cause "cannot
  // resolve a.test: …" the text becomes "upstream proxy gw.local:3128: cannot resolve a.test: …".
  answer.cause = "upstream proxy " + std::string(proxyAuthority) + ": " + answer.cause;
  return answer;
}

bool IsHarmless(const error_code& ec) {
  // The list is built once, and each entry is matched with Same, so a code made in another shared
  // library still counts.
  static const error_code kGoneAway[] = {asio::error::eof,         asio::error::connection_reset,
                                         asio::error::operation_aborted, asio::error::broken_pipe,
                                         beast::error::timeout,    http::error::end_of_stream,
                                         ssl::error::stream_truncated};
  for (const error_code& kind : kGoneAway) {
    if (Same(ec, kind)) return true;
  }
  return false;
}

std::string AnswerBytes(int status, std::string_view cause, bool close) {
  const std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  // The reason phrase appears both in the status line and on the body's first line. For status 502
  // and cause "x" the body is "502 Bad Gateway\r\nx\r\n", and Content-Length counts its bytes
  // rather than its characters.
  std::string body = std::to_string(status) + " " + reason + "\r\n" + std::string(cause) + "\r\n";
  // The body quotes the request: no browser may read it as anything but text.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff"
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n" + body;
}

}  // namespace veltrox::proxy
