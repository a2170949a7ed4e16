// What a client is told for each way an exchange fails, and which network
// errors pass without a word: one row per kind of failure, and one per branch
// where the error itself chooses the status (a time-out is a 504).

#include <gtest/gtest.h>

#include "failures.h"

namespace veltrox::proxy {
namespace {

using namespace std::chrono_literals;

// Each row runs AnswerFor on one failure and its detail and checks three things: the status, the
// cause the client reads, and the record's kind word. Some failures appear in more than one row,
// because the error in the detail picks a different branch.
TEST(FailuresTest, EveryFailureHasItsAnswer) {
  const error_code refused = asio::error::connection_refused;
  const error_code timeout = beast::error::timeout;
  // The message texts come from the error categories and can differ between systems, so expected
  // causes are built from them rather than written out.
  const std::string refusedText = refused.message();
  const std::string timeoutText = timeout.message();
  // Rows fill FailureDetail with designated initializers, so each sets only what that failure
  // reads: where, ec, number or wait.
  struct Case {
    const char* name;
    Failure failure;
    FailureDetail detail;
    // The expected status is often not 502: 400, 403, 413, 431, 503, 504 and 508 each appear for
    // particular failures.
    int status;
    std::string cause;
    std::string kind;  // the record's word for it
  } cases[] = {
      {"HeadCut", Failure::HeadCut, {}, 400, "malformed request: the connection ended inside the request head", "refused-by-proxy"},
      {"HeadTooLarge", Failure::HeadTooLarge, {.number = 65536}, 431,
       "the request header is larger than 65536 bytes", "refused-by-proxy"},
      {"BodyMalformed", Failure::BodyMalformed, {.ec = http::error::bad_chunk}, 400,
       "malformed request body: " + error_code(http::error::bad_chunk).message(), "refused-by-proxy"},
      {"ConnectWithBody", Failure::ConnectWithBody, {}, 400,
       "a CONNECT request has no body: Content-Length and Transfer-Encoding are refused", "refused-by-proxy"},
      {"ConnectInTunnel", Failure::ConnectInTunnel, {}, 400, "CONNECT inside a tunnel is not supported", "refused-by-proxy"},
      {"ConnectTarget", Failure::ConnectTarget, {.where = "h"}, 400, "CONNECT needs host:port, not \"h\"", "refused-by-proxy"},
      {"PassedHereBefore", Failure::PassedHereBefore, {}, 508,
       "the request has already passed this proxy: it went round in a loop", "loop"},
      {"TargetsThisProxy", Failure::TargetsThisProxy, {}, 508, "the request targets this proxy itself", "loop"},
      {"SentOnToThisProxy", Failure::SentOnToThisProxy, {}, 508, "the request was sent on to this proxy itself", "loop"},
      {"TunnelToThisProxy", Failure::TunnelToThisProxy, {}, 508, "the tunnel would lead back to this proxy", "loop"},
      {"ResolvesHere", Failure::ResolvesHere, {.where = "h:80 is 127.0.0.1"}, 508,
       "h:80 is 127.0.0.1, this proxy itself: the request would go round in a loop", "loop"},
      {"LoopbackForRemote", Failure::LoopbackForRemote, {.where = "h:80 is 127.0.0.1"}, 403,
       "h:80 is 127.0.0.1, a loopback address, which clients on other machines may not reach through this proxy", "refused-by-proxy"},
      {"NamesLoopbackForRemote", Failure::NamesLoopbackForRemote, {.where = "localhost"}, 403,
       "localhost is a loopback address, which clients on other machines may not reach through this proxy", "refused-by-proxy"},
      {"CannotResolve", Failure::CannotResolve, {.where = "nowhere", .ec = asio::error::host_not_found}, 502,
       "cannot resolve nowhere: " + error_code(asio::error::host_not_found).message(), "resolve"},
      {"CannotConnect", Failure::CannotConnect, {.where = "h:81", .ec = refused}, 502,
       "cannot connect to h:81: " + refusedText, "refused"},
      {"ConnectTimedOut", Failure::CannotConnect, {.where = "h:81", .ec = timeout}, 504, "timed out connecting to h:81", "timeout"},
      {"TlsHandshake", Failure::TlsHandshake, {.where = "h:443", .ec = refused}, 502,
       "TLS handshake with h:443 failed: " + refusedText, "other"},
      {"TlsHandshakeTimedOut", Failure::TlsHandshake, {.where = "h:443", .ec = timeout}, 504,
       "TLS handshake with h:443 failed: " + timeoutText, "timeout"},
      {"UpstreamProxyBroke", Failure::UpstreamProxyBroke, {.ec = refused}, 502, "upstream proxy: " + refusedText, "other"},
      {"UpstreamProxyRefused", Failure::UpstreamProxyRefused, {.number = 407}, 502,
       "upstream proxy refused the tunnel with 407", "other"},
      {"UpstreamProxyFoundALoop", Failure::UpstreamProxyRefused, {.number = 508}, 508,
       "upstream proxy refused the tunnel with 508", "loop"},
      {"SendCut", Failure::SendCut, {}, 502, "the server closed the connection while the request was sent", "other"},
      {"NoResponseInTime", Failure::NoResponseHead, {.where = "h:81", .ec = timeout, .wait = 1500ms}, 504,
       "no answer from h:81 within 1.500 s", "timeout"},
      {"ResponseHeadTooLarge", Failure::NoResponseHead, {.where = "h:81", .ec = http::error::header_limit}, 502,
       "the server's response header is too large", "other"},
      {"InvalidResponse", Failure::NoResponseHead, {.where = "h:81", .ec = refused}, 502,
       "no valid response from h:81: " + refusedText, "other"},
      {"TooManyInterim", Failure::TooManyInterim, {.number = 16}, 502,
       "the server sent more than 16 interim (1xx) answers without a final one", "other"},
      {"UnaskedSwitch", Failure::UnaskedSwitch, {}, 502, "the server switched protocols without being asked", "other"},
      {"ResponseBodyCut", Failure::ResponseBodyCut, {.ec = refused}, 502,
       "the server stopped in the middle of the response body: " + refusedText, "other"},
      {"ResponseBodyTimedOut", Failure::ResponseBodyCut, {.ec = timeout}, 504,
       "the server stopped in the middle of the response body: " + timeoutText, "timeout"},
      {"UntrustedCertificate", Failure::UntrustedCertificate, {.where = "h:443: expired"}, 502,
       "the server's certificate failed its check, so the request was not sent: h:443: expired", "certificate"},
      {"OwnPagesForRemote", Failure::OwnPagesForRemote, {}, 403,
       "this address's own pages answer only programs on this machine", "refused-by-proxy"},
      {"OwnPagesForOtherUser", Failure::OwnPagesForOtherUser, {}, 403,
       "this address's own pages answer only programs of the user who runs the proxy", "refused-by-proxy"},
      {"OwnPagesBodyTooLarge", Failure::OwnPagesBodyTooLarge, {.number = 4194304}, 413,
       "a request for this address's own pages may carry at most 4194304 bytes", "refused-by-proxy"},
      {"OwnPagesBodiesFull", Failure::OwnPagesBodiesFull, {}, 503,
       "the proxy holds as many bodies as it may at once; this address's own pages can take this one later", "other"},
      {"OwnPagesAbsent", Failure::OwnPagesAbsent, {.ec = refused}, 503,
       "this address's own pages are not being served: " + refusedText, "other"},
      {"OwnPagesSilent", Failure::OwnPagesSilent, {}, 502, "this address's own pages closed without an answer", "other"},
      {"OwnPagesTimeout", Failure::OwnPagesTimeout, {.wait = 1500ms}, 504,
       "this address's own pages gave no answer within 1.500 s", "timeout"},
  };
  // CannotConnect with a refused connection gives 502 and kind refused; with beast's timeout it
  // gives 504, kind timeout, and a cause without the error text. TlsHandshake with a timeout gives
  // 504 but keeps the text. UpstreamProxyRefused passes a 508 through as 508 with kind loop, while
  // 407 becomes 502 with kind other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A wait of 1500 ms is written with three decimals, as 1.500 s, in both time-out causes that
    // carry a wait.
    const Answer answer = AnswerFor(c.failure, c.detail);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.cause, c.cause);
    // kind is compared with EXPECT_STREQ, so it is checked by its characters and not by pointer
    // identity.
    EXPECT_STREQ(answer.kind, c.kind.c_str());
  }
  // ThroughUpstreamProxy keeps the wrapped answer's status and prefixes its cause with "upstream
  // proxy" and the proxy's address.
  const Answer through = ThroughUpstreamProxy("p:3128", AnswerFor(Failure::CannotConnect, {.where = "p:3128", .ec = refused}));
  EXPECT_EQ(through.status, 502);
  EXPECT_EQ(through.cause, "upstream proxy p:3128: cannot connect to p:3128: " + refusedText);
}

// Harmless means a peer closing, resetting, aborting, breaking the pipe, timing out or cutting a
// TLS stream short. A refused connection and malformed input are real failures.
TEST(FailuresTest, OnlyAPeerGoingAwayIsHarmless) {
  struct Case {
    const char* name;
    error_code ec;
    bool harmless;
  } cases[] = {
      {"Eof", asio::error::eof, true},
      {"Reset", asio::error::connection_reset, true},
      {"Aborted", asio::error::operation_aborted, true},
      {"BrokenPipe", asio::error::broken_pipe, true},
      {"TimedOut", beast::error::timeout, true},
      {"EndOfStream", http::error::end_of_stream, true},
      {"TlsTruncated", ssl::error::stream_truncated, true},
      {"Refused", asio::error::connection_refused, false},
      {"BadChunk", http::error::bad_chunk, false},
      {"PartialMessage", http::error::partial_message, false},
  };
  // Beast reports end_of_stream when the stream ends before a message starts and partial_message
  // when it ends inside one, so only the first counts as a peer simply going away.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsHarmless(c.ec), c.harmless);
  }
}

// AnswerBytes builds a whole plain-text answer: the body is the status code and reason, CRLF, the
// cause, CRLF, and Content-Length counts it.
TEST(FailuresTest, AnswerIsPlainTextThatSaysItsLength) {
  // For 502 and "why" the body is 22 bytes: 15 for "502 Bad Gateway", 2 for CRLF, 3 for "why" and
  // 2 for the final CRLF.
  const std::string body = "502 Bad Gateway\r\nwhy\r\n";
  // nosniff keeps browsers from reading the text as another content type.
  const std::string head = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "X-Content-Type-Options: nosniff\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  EXPECT_EQ(AnswerBytes(502, "why", false), head + "\r\n" + body);
  // Passing true adds Connection: close as the last field, after Content-Length, and changes
  // nothing else in the bytes.
  EXPECT_EQ(AnswerBytes(502, "why", true), head + "Connection: close\r\n\r\n" + body);
}

}  // namespace
}  // namespace veltrox::proxy
