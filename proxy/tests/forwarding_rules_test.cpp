// The forwarding rules fed sessions directly, without sockets: which fields go
// on, the request head the server gets and how a response is framed for the
// client. The table has a row for every branch of EndToEnd, IsWebSocketUpgrade,
// Bodiless, RequestHead, FramingFor and ResponseHead (each hop-by-hop name,
// each field kept despite Connection, each way a request body is framed, each
// way a response travels), so that a rule lost in a change shows by name.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "forwarding_rules.h"
#include "url.h"

namespace veltrox::proxy {
namespace {

using Fields = std::initializer_list<std::pair<const char*, const char*>>;

// Add is used for every pair, so order and duplicate names are kept as given.
HeaderList Headers(Fields fields) {
  HeaderList out;
  for (const auto& [name, value] : fields) out.Add(name, value);
  return out;
}

// The URL is dereferenced without a check, so every url passed here must parse as absolute; the
// request handler's view of a session is built without sockets.
Session Request(const char* method, const char* url, Fields fields, unsigned version = 11) {
  Session s;
  s.method = method;
  s.url = *ParseAbsoluteUrl(url);
  s.httpVersion = version;
  s.requestHeaders = Headers(fields);
  return s;
}

// Only the method, status, version and fields vary; the URL is fixed and the reason is always R,
// which every response head then shows.
Session Response(const char* method, int status, Fields fields, unsigned version = 11) {
  Session s = Request(method, "http://h/", {}, version);
  s.status = status;
  s.reason = "R";
  s.responseHeaders = Headers(fields);
  return s;
}

// Booleans become words so that every rule's result is a string and shares one comparison.
std::string Flag(bool on) { return on ? "yes" : "no"; }

// Every set flag's word is joined with no separator, so a framing with two flags set would read,
// say, wholeclose and fail a single-word row.
std::string Describe(const ResponseFraming& f) {
  return std::string(f.whole ? "whole" : "") + (f.chunked ? "chunked" : "") + (f.lengthKnown ? "length" : "") +
         (f.closeAfter ? "close" : "");
}

// Only the Via token is set, so the head is in origin form, with no streaming, chunking or
// upgrade.
std::string RequestFor(const Session& s) { return RequestHead(s, {.viaToken = "tok"}); }

// Each row's result comes from a lambda returning a string, so rules of different result types
// share one table and one loop.
struct Case {
  const char* name;
  std::function<std::string()> actual;
  const char* expected;
};

const Case kCases[] = {
    // End-to-end fields.
    {"HopByHopFieldsStay", [] {
       // Every hop-by-hop field leaves, and Content-Length goes as well because the head builders
       // write their own; only A is left.
       return EndToEnd(Headers({{"Connection", "keep-alive"}, {"Proxy-Connection", "keep-alive"},
                                {"Keep-Alive", "timeout=5"}, {"TE", "trailers"}, {"Trailer", "X-T"},
                                {"Transfer-Encoding", "chunked"}, {"Upgrade", "h2c"},
                                {"Proxy-Authorization", "Basic eA=="}, {"Content-Length", "3"}, {"A", "1"}}));
     }, "A: 1\r\n"},
    {"HopByHopNamesIgnoreCase", [] { return EndToEnd(Headers({{"proxy-AUTHORIZATION", "x"}, {"te", "y"}})); }, ""},
    {"OtherFieldsGoOnInOrder", [] { return EndToEnd(Headers({{"B", "2"}, {"A", "1"}, {"B", "3"}})); },
     "B: 2\r\nA: 1\r\nB: 3\r\n"},
    {"FieldNamedByConnectionStays", [] {
       // The Connection value is split on commas with spaces trimmed and empty items skipped; its
       // tokens x-hop and close remove X-Hop and Close regardless of case, and Connection itself
       // goes too.
       return EndToEnd(Headers({{"Connection", " x-hop ,, close"}, {"X-Hop", "1"}, {"Close", "2"}, {"A", "3"}}));
     }, "A: 3\r\n"},
    {"FieldNamedByProxyConnectionStays", [] {
       // Proxy-Connection names hop-by-hop fields the same way Connection does.
       return EndToEnd(Headers({{"Proxy-Connection", "X-Hop"}, {"x-hop", "1"}, {"A", "2"}}));
     }, "A: 2\r\n"},
    {"EveryConnectionFieldIsRead", [] {
       // Each Connection field is read, not only the first, so both named fields leave.
       return EndToEnd(Headers({{"Connection", "X-One"}, {"Connection", "X-Two"}, {"X-One", "1"}, {"X-Two", "2"}}));
     }, ""},
    {"MeaningFieldsSurviveConnection", [] {
       // Fields that carry meaning end to end stay, in their order, even when Connection names
       // them; only Connection itself is removed.
       return EndToEnd(Headers({{"Connection", "Host, Content-Type, Content-Encoding, Content-Range, Range, "
                                               "Authorization, Cookie, Set-Cookie, Cache-Control, Via"},
                                {"Host", "h"}, {"Content-Type", "t"}, {"Content-Encoding", "gzip"},
                                {"Content-Range", "bytes 0-1/2"}, {"Range", "bytes=0-1"}, {"Authorization", "a"},
                                {"Cookie", "c=1"}, {"Set-Cookie", "s=1"}, {"Cache-Control", "no-cache"},
                                {"Via", "1.1 x"}}));
     },
     "Host: h\r\nContent-Type: t\r\nContent-Encoding: gzip\r\nContent-Range: bytes 0-1/2\r\nRange: bytes=0-1\r\n"
     "Authorization: a\r\nCookie: c=1\r\nSet-Cookie: s=1\r\nCache-Control: no-cache\r\nVia: 1.1 x\r\n"},

    // WebSocket upgrades.
    {"UpgradeToWebSocket", [] {
       // Upgrade is found among other Connection tokens, and websocket matches without regard to
       // case.
       return Flag(IsWebSocketUpgrade(Headers({{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}})));
     }, "yes"},
    {"UpgradeToAnotherProtocol", [] {
       // Both are needed: Upgrade must name websocket and Connection must carry the Upgrade token;
       // each of these two rows lacks one.
       return Flag(IsWebSocketUpgrade(Headers({{"Connection", "Upgrade"}, {"Upgrade", "h2c"}})));
     }, "no"},
    {"UpgradeFieldWithoutConnectionToken", [] {
       return Flag(IsWebSocketUpgrade(Headers({{"Connection", "keep-alive"}, {"Upgrade", "websocket"}})));
     }, "no"},

    // Answers without a body.
    {"HeadResponseIsBodiless", [] { return Flag(Bodiless(Response("HEAD", 200, {}))); }, "yes"},
    {"NoContentIsBodiless", [] { return Flag(Bodiless(Response("GET", 204, {}))); }, "yes"},
    {"NotModifiedIsBodiless", [] { return Flag(Bodiless(Response("GET", 304, {}))); }, "yes"},
    {"InterimIsBodiless", [] { return Flag(Bodiless(Response("GET", 100, {}))) + Flag(Bodiless(Response("GET", 199, {}))); },
     "yesyes"},
    {"OkHasBody", [] { return Flag(Bodiless(Response("GET", 200, {}))); }, "no"},

    // The request head for the server.
    {"OriginFormWithGivenHost", [] { return RequestFor(Request("GET", "http://h:81/p?q", {{"Host", "h:81"}})); },
     "GET /p?q HTTP/1.1\r\nHost: h:81\r\nVia: 1.1 tok\r\n\r\n"},
    {"HostAddedWhenMissing", [] { return RequestFor(Request("GET", "http://h:81/", {})); },
     "GET / HTTP/1.1\r\nHost: h:81\r\nVia: 1.1 tok\r\n\r\n"},
    {"AbsoluteFormThroughUpstreamProxy", [] {
       // With absoluteForm the request line carries the whole URL, and Host is still sent.
       return RequestHead(Request("GET", "http://h/p", {{"Host", "h"}}), {.absoluteForm = true, .viaToken = "tok"});
     }, "GET http://h/p HTTP/1.1\r\nHost: h\r\nVia: 1.1 tok\r\n\r\n"},
    {"TargetBytesPercentEncoded", [] {
       Session s = Request("GET", "http://h/", {{"Host", "h"}});
       // Setting target directly skips URL parsing; the space and the byte 0x7f come out as %20
       // and %7F, in uppercase hex, while other printable bytes stay.
       s.url.target = "/a b\x7f";
       return RequestFor(s);
     }, "GET /a%20b%7F HTTP/1.1\r\nHost: h\r\nVia: 1.1 tok\r\n\r\n"},
    {"HttpTenClientStillSendsHttpElevenWithItsVia", [] {
       // The request line always says HTTP/1.1, but Via records the client's own version, 1.0
       // here.
       return RequestFor(Request("GET", "http://h/", {{"Host", "h"}}, 10));
     }, "GET / HTTP/1.1\r\nHost: h\r\nVia: 1.0 tok\r\n\r\n"},
    {"HopByHopFieldsLeaveTheRequest", [] {
       return RequestFor(Request("GET", "http://h/", {{"Host", "h"}, {"Connection", "close"}, {"TE", "trailers"}}));
     }, "GET / HTTP/1.1\r\nHost: h\r\nVia: 1.1 tok\r\n\r\n"},
    {"HeldBodyGetsItsLength", [] {
       // A held body wins over the declared length: 99 becomes 3, the size of abc.
       Session s = Request("PATCH", "http://h/", {{"Host", "h"}, {"Content-Length", "99"}});
       s.requestBody = "abc";
       return RequestFor(s);
     }, "PATCH / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nVia: 1.1 tok\r\n\r\n"},
    {"EmptyBodyKeepsAGivenLength", [] {
       // With no body, a Content-Length the client sent, even 0, is kept; a GET without one gets
       // none, as in HostAddedWhenMissing.
       return RequestFor(Request("GET", "http://h/", {{"Host", "h"}, {"Content-Length", "0"}}));
     }, "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nVia: 1.1 tok\r\n\r\n"},
    {"ChunkedBodyHeldBecomesALength", [] {
       // A chunked body held whole goes with a length instead: Transfer-Encoding is dropped and
       // Content-Length: 2 is written.
       Session s = Request("DELETE", "http://h/", {{"Host", "h"}, {"Transfer-Encoding", "chunked"}});
       s.requestBody = "xy";
       return RequestFor(s);
     }, "DELETE / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nVia: 1.1 tok\r\n\r\n"},
    {"EmptyPostAndPutSayLengthZero", [] {
       // Empty POST and PUT without a declared length get Content-Length: 0, unlike the GET rows.
       return RequestFor(Request("POST", "http://h/", {{"Host", "h"}})) +
              RequestFor(Request("PUT", "http://h/", {{"Host", "h"}}));
     }, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nVia: 1.1 tok\r\n\r\n"
        "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nVia: 1.1 tok\r\n\r\n"},
    {"StreamedBodyWithDeclaredLength", [] {
       Session s = Request("POST", "http://h/", {{"Host", "h"}, {"Content-Length", "1000"}});
       // requestBody is empty for a streamed body, so the 1000 in the head must come from the
       // declaration, not from the held bytes.
       s.requestBodyDeclaredLength = 1000;
       return RequestHead(s, {.streamed = true, .viaToken = "tok"});
     }, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\nVia: 1.1 tok\r\n\r\n"},
    {"StreamedChunkedBody", [] {
       // Streamed and chunked keeps Transfer-Encoding: chunked and writes no length.
       return RequestHead(Request("POST", "http://h/", {{"Host", "h"}, {"Transfer-Encoding", "chunked"}}),
                          {.streamed = true, .chunked = true, .viaToken = "tok"});
     }, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nVia: 1.1 tok\r\n\r\n"},
    {"WebSocketUpgradeRequest", [] {
       const Session s = Request("GET", "http://h/ws", {{"Host", "h"}, {"Connection", "Upgrade"},
                                                        {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"}});
       // With upgrade set, the client's Connection and Upgrade go like other hop-by-hop fields and
       // are written anew after the end-to-end fields and before Via.
       return RequestHead(s, {.upgrade = true, .viaToken = "tok"});
     }, "GET /ws HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: k\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Via: 1.1 tok\r\n\r\n"},

    // How a response travels.
    {"BodyInHandGoesWhole", [] {
       // A body already complete outranks every other flag and goes whole, even from a chunked
       // server.
       return Describe(FramingFor({.complete = true, .serverChunked = true, .clientVersion = 11}));
     }, "whole"},
    {"ChunkedToHttpElevenStaysChunked", [] {
       // An HTTP/1.1 client can read chunked framing, so chunked and close-delimited bodies both
       // reach it chunked; the HTTP/1.0 rows below end both with the close of its connection.
       return Describe(FramingFor({.serverChunked = true, .clientVersion = 11}));
     }, "chunked"},
    {"CloseDelimitedToHttpElevenIsChunked", [] {
       return Describe(FramingFor({.closeDelimited = true, .clientVersion = 11}));
     }, "chunked"},
    {"ChunkedToHttpTenEndsWithTheClose", [] {
       return Describe(FramingFor({.serverChunked = true, .clientVersion = 10}));
     }, "close"},
    {"CloseDelimitedToHttpTenEndsWithTheClose", [] {
       return Describe(FramingFor({.closeDelimited = true, .clientVersion = 10}));
     }, "close"},
    {"KnownLengthStreamsWithIt", [] {
       // With no flags but the version, the server's length is known and the body streams under
       // it.
       return Describe(FramingFor({.clientVersion = 11}));
     }, "length"},

    // The response head for the client.
    {"WholeBodyGetsItsLength", [] {
       Session s = Response("GET", 200, {{"Content-Length", "99"}, {"X", "1"}});
       s.responseBody = "abcd";
       // For a whole body the 99 passed in is ignored: Content-Length counts the 4 bytes held and
       // is written after the other fields.
       return ResponseHead(s, {.framing = {.whole = true}, .length = 99});
     }, "HTTP/1.1 200 R\r\nX: 1\r\nContent-Length: 4\r\n\r\n"},
    {"ChunkedResponse", [] {
       return ResponseHead(Response("GET", 200, {{"Transfer-Encoding", "chunked"}}), {.framing = {.chunked = true}});
     }, "HTTP/1.1 200 R\r\nTransfer-Encoding: chunked\r\n\r\n"},
    {"StreamedResponseKeepsServerLength", [] {
       // A streamed body is announced with the length passed in, 5000 here.
       return ResponseHead(Response("GET", 200, {{"Content-Length", "5000"}}),
                           {.framing = {.lengthKnown = true}, .length = 5000});
     }, "HTTP/1.1 200 R\r\nContent-Length: 5000\r\n\r\n"},
    {"KnownLengthWithoutANumberSaysNone", [] {
       // lengthKnown with no length given writes no Content-Length at all.
       return ResponseHead(Response("GET", 200, {}), {.framing = {.lengthKnown = true}});
     }, "HTTP/1.1 200 R\r\n\r\n"},
    {"CloseDelimitedResponseSaysClose", [] {
       // closeAfter writes no framing field; closeClient adds Connection: close, and the 1.0
       // client gets no keep-alive since it will be closed.
       return ResponseHead(Response("GET", 200, {}, 10), {.framing = {.closeAfter = true}, .closeClient = true});
     }, "HTTP/1.1 200 R\r\nConnection: close\r\n\r\n"},
    {"HeadKeepsTheServersLength", [] {
       // A HEAD answer keeps the server's Content-Length with an empty body, since it states the
       // size a GET would carry; without one, none is invented.
       return ResponseHead(Response("HEAD", 200, {{"Content-Length", "1234"}}), {.framing = {.whole = true}});
     }, "HTTP/1.1 200 R\r\nContent-Length: 1234\r\n\r\n"},
    {"HeadWithoutLengthSaysNone", [] {
       return ResponseHead(Response("HEAD", 200, {}), {.framing = {.whole = true}});
     }, "HTTP/1.1 200 R\r\n\r\n"},
    {"NoContentDropsAnyLength", [] {
       // 204 and 304 lose any Content-Length, even one the server sent, and get none of their own.
       return ResponseHead(Response("GET", 204, {{"Content-Length", "7"}}), {.framing = {.whole = true}});
     }, "HTTP/1.1 204 R\r\n\r\n"},
    {"NotModifiedDropsAnyLength", [] {
       return ResponseHead(Response("GET", 304, {{"Content-Length", "7"}}), {.framing = {.whole = true}});
     }, "HTTP/1.1 304 R\r\n\r\n"},
    {"ClosingClientIsTold", [] {
       Session s = Response("GET", 200, {});
       s.responseBody = "ok";
       // Content-Length is written before Connection: close.
       return ResponseHead(s, {.framing = {.whole = true}, .closeClient = true});
     }, "HTTP/1.1 200 R\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
    {"HttpTenClientIsToldKeepAlive", [] {
       // An HTTP/1.0 client that is kept open is told so with Connection: keep-alive, since 1.0
       // closes by default; the status line still says HTTP/1.1.
       return ResponseHead(Response("GET", 200, {}, 10), {.framing = {.whole = true}});
     }, "HTTP/1.1 200 R\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
    {"HopByHopFieldsLeaveTheResponse", [] {
       // Keep-Alive and the field that Connection names leave, and a whole empty body still gets
       // Content-Length: 0.
       return ResponseHead(Response("GET", 200, {{"Connection", "X-Hop"}, {"X-Hop", "1"}, {"Keep-Alive", "5"}}),
                           {.framing = {.whole = true}});
     }, "HTTP/1.1 200 R\r\nContent-Length: 0\r\n\r\n"},
    {"SwitchedToWebSocket", [] {
       // An upgraded 101 drops the server's Connection and Upgrade and writes them anew with
       // Upgrade capitalised; closeClient adds no close here, and neither a length nor keep-alive
       // is written.
       return ResponseHead(Response("GET", 101, {{"Connection", "upgrade"}, {"Upgrade", "websocket"},
                                                  {"Sec-WebSocket-Accept", "a"}}, 10),
                           {.closeClient = true, .upgraded = true});
     }, "HTTP/1.1 101 R\r\nSec-WebSocket-Accept: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
};

// SCOPED_TRACE puts each row's name on a failure, and EXPECT_EQ is not fatal, so one failing row
// does not hide the rest.
TEST(ForwardingRulesTest, EveryRule) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual(), c.expected);
  }
}

}  // namespace
}  // namespace veltrox::proxy
