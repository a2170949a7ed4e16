// Protocol pieces of the core that do not touch sockets: URLs, header lists,
// content codings, WebSocket frames and the session's decode step.

#include <gtest/gtest.h>

#include <random>

#include "body_codec.h"
#include "http_headers.h"
#include "local_origin.h"
#include "session.h"
#include "url.h"
#include "websocket_frame.h"

namespace veltrox::proxy {
namespace {

// Each row is parsed and, when accepted, checked field by field. The scheme comes back in lower
// case while the host keeps its case. A missing path becomes "/" and the fragment is dropped.
// Rejected rows use empty placeholders that are never compared: wrong schemes, user info, port 0
// or above 65535, non-digit ports, empty hosts, relative text, and control bytes such as CR, LF,
// tab or DEL. A plain space in the path is accepted as it stands.
TEST(UrlTest, ParsesAbsoluteUrls) {
  struct Case {
    const char* text;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* full;
  } cases[] = {
      {"http://example.com/a?b=1", true, "http", "example.com", 80, "/a?b=1", "http://example.com/a?b=1"},
      {"HTTP://Example.com:8080", true, "http", "Example.com", 8080, "/", "http://Example.com:8080/"},
      {"https://h:443/x", true, "https", "h", 443, "/x", "https://h/x"},
      {"https://h:80/x", true, "https", "h", 80, "/x", "https://h:80/x"},
      {"http://[::1]:9000/p", true, "http", "::1", 9000, "/p", "http://[::1]:9000/p"},
      {"http://h?q=1", true, "http", "h", 80, "/?q=1", "http://h/?q=1"},
      {"http://h/p#frag", true, "http", "h", 80, "/p", "http://h/p"},
      {"ws://h:81/chat", true, "ws", "h", 81, "/chat", "ws://h:81/chat"},
      {"ftp://h/", false, "", "", 0, "", ""},
      {"http://user@h/", false, "", "", 0, "", ""},
      {"http://h:0/", false, "", "", 0, "", ""},
      {"http://h:65536/", false, "", "", 0, "", ""},
      {"http://h:12x/", false, "", "", 0, "", ""},
      {"http:///path", false, "", "", 0, "", ""},
      {"/relative", false, "", "", 0, "", ""},
      {"http://h/a\r\nX-Evil: 1", false, "", "", 0, "", ""},
      {"http://h/a\tb", false, "", "", 0, "", ""},
      {"http://h\x7f/", false, "", "", 0, "", ""},
      {"http://h/a b", true, "http", "h", 80, "/a b", "http://h/a b"},
  };
  // ASSERT_EQ inside the loop returns from the whole test, so one row parsed the wrong way stops
  // the rows after it from running at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseAbsoluteUrl(c.text);
    ASSERT_EQ(url.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->Full(), c.full);
  }
}

// The second argument is the port used when the text names none. With 0 a port is required, so "h"
// alone fails. An IPv6 host must be bracketed, because "::1:80" cannot be split into host and
// port.
TEST(UrlTest, ParsesAuthorities) {
  EXPECT_EQ(ParseAuthority("h:8443", 0)->Full(), "h:8443");
  EXPECT_EQ(ParseAuthority("[::1]:8443", 0)->Full(), "[::1]:8443");
  EXPECT_EQ(ParseAuthority("h", 443)->port, 443);
  EXPECT_FALSE(ParseAuthority("h", 0));
  EXPECT_FALSE(ParseAuthority("::1:80", 0));
  EXPECT_FALSE(ParseAuthority(":80", 0));
  EXPECT_FALSE(ParseAuthority("a b:80", 0));
}

// Spaces and bytes of 0x80 and above become %XX in upper-case hex. Existing escapes, '?', '&' and
// '=' pass through untouched, so the second call gives back its input and nothing is escaped
// twice.
TEST(UrlTest, WireTargetEscapesWhatARequestLineCannotCarry) {
  EXPECT_EQ(WireTarget("/a b?c=\xe4\xb8\xad"), "/a%20b?c=%E4%B8%AD");
  EXPECT_EQ(WireTarget("/plain?x=%41&y"), "/plain?x=%41&y");
}

// The base carries a non-default port and a query, so each row shows which parts of the base a
// reference keeps. "?page=2" replaces only the query and "#top" keeps the query. Extra ".."
// segments stop at the root. Dot segments are removed even when escaped, in either letter case.
// Backslashes count as slashes for an https URL. An absolute reference takes its own port, so 8080
// is not inherited. A reference in another scheme comes back unchanged.
TEST(UrlTest, ResolvesReferencesAsABrowserDoes) {
  const Url base = *ParseAbsoluteUrl("https://api.example.com:8080/v2/users/login?next=1");
  struct Case {
    const char* reference;
    const char* resolved;
  } cases[] = {
      {"https://other.example/x?y#z", "https://other.example/x?y#z"},
      {"//cdn.example/a", "https://cdn.example/a"},
      {"/v2/me", "https://api.example.com:8080/v2/me"},
      {"me?x=1", "https://api.example.com:8080/v2/users/me?x=1"},
      {"../me", "https://api.example.com:8080/v2/me"},
      {"./a/./b/../c", "https://api.example.com:8080/v2/users/a/c"},
      {"../../../../up", "https://api.example.com:8080/up"},
      {"?page=2", "https://api.example.com:8080/v2/users/login?page=2"},
      {"#top", "https://api.example.com:8080/v2/users/login?next=1#top"},
      {"", "https://api.example.com:8080/v2/users/login?next=1"},
      {"/a/..", "https://api.example.com:8080/"},
      {"https://api.example.com/v2/../admin?x", "https://api.example.com/admin?x"},
      {"https://api.example.com/v2/%2e%2E/admin", "https://api.example.com/admin"},
      {"https://api.example.com/v2/.%2e/x/%2e/y", "https://api.example.com/x/y"},
      {"..\\me", "https://api.example.com:8080/v2/me"},
      {"https:\\\\evil.example\\x", "https://evil.example/x"},
      {"//cdn.example/a/../b", "https://cdn.example/b"},
      {"https://api.example.com", "https://api.example.com"},
      {"mailto:a@b", "mailto:a@b"},
  };
  // The reference is streamed on failure, so a mismatch names the row without SCOPED_TRACE.
  for (const Case& c : cases) EXPECT_EQ(ResolveReference(base, c.reference), c.resolved) << c.reference;
}

// Answers to a request sent on by a rule: the cookie attributes that would
// keep a browser from storing the cookie for the page's host go; the rest stays.
TEST(LocalOriginTest, CookiesBelongToThePagesHost) {
  // LocalCookie drops Domain in every row. When the second argument is true it also drops Secure
  // and turns SameSite=None into Lax, while Strict stays. Empty attributes between semicolons are
  // dropped and the rest are rejoined with "; ". Attribute names must match whole, so the cookie
  // "DomainName" and the path "/Domain" are kept. A quoted value keeps its semicolons, but an
  // unclosed quote is still split at the semicolon, so "Domain=x" after it is removed.
  struct Case {
    const char* in;
    bool plainRemoteHost;
    const char* out;
  } cases[] = {
      {"sid=1; Domain=api.example.com; Path=/; Secure; HttpOnly; SameSite=None", false,
       "sid=1; Path=/; Secure; HttpOnly; SameSite=None"},
      {"sid=1; Domain=api.example.com; Path=/; Secure; HttpOnly; SameSite=None", true,
       "sid=1; Path=/; HttpOnly; SameSite=Lax"},
      {"sid=1;domain=.example.com;secure;samesite=none", true, "sid=1; SameSite=Lax"},
      {"a=b=c; Expires=Wed, 21 Oct 2026 07:28:00 GMT;  ; SameSite=Strict", true,
       "a=b=c; Expires=Wed, 21 Oct 2026 07:28:00 GMT; SameSite=Strict"},
      {"DomainName=x; Path=/Domain", false, "DomainName=x; Path=/Domain"},
      {"plain", true, "plain"},
      {"sid=\"a;b\"; Domain=x; Path=/", false, "sid=\"a;b\"; Path=/"},
      {"sid=\"a; b\";Secure", true, "sid=\"a; b\""},
      {"half=\"a;Domain=x", false, "half=\"a"},
  };
  // Streaming the input on failure names the row that went wrong.
  for (const Case& c : cases) EXPECT_EQ(LocalCookie(c.in, c.plainRemoteHost), c.out) << c.in;
}

// The request was sent on from the local address to the target, so a Location the target answers
// with is mapped back when it falls under the rule. A Location outside the rule is returned
// exactly as it came, and a relative one stays relative. Only the form resolved against the target
// is used for matching.
TEST(LocalOriginTest, ALocationUnderTheTargetBecomesTheLocalAddress) {
  const Url local = *ParseAbsoluteUrl("http://localhost:5173/api/users/login");
  const Url target = *ParseAbsoluteUrl("https://api.example.com/v2/users/login");
  // Where the page's requests went: under a prefix, or one address to one.
  const AddressPair api{"http://localhost:5173/api/", "https://api.example.com/v2/", false};
  // The third field true makes this an exact pair: only the target address itself maps back,
  // unlike the prefix pair above, which covers everything beneath it.
  const AddressPair login{"http://localhost:5173/api/users/login", "https://api.example.com/v2/users/login", true};
  struct Case {
    const char* name;
    AddressPair sentOn;
    const char* in;
    const char* out;
  } cases[] = {
      {"absolute, under a prefix target", api, "https://api.example.com/v2/me?x=1", "http://localhost:5173/api/me?x=1"},
      {"relative to the target", api, "../me#top", "http://localhost:5173/api/me#top"},
      {"outside the target stays as it came", api, "/v3/me", "/v3/me"},
      {"another site", api, "https://login.example/sso", "https://login.example/sso"},
      {"a plain rule's target", login,
       "https://api.example.com/v2/users/login", "http://localhost:5173/api/users/login"},
      {"beside a plain rule's target", login, "https://api.example.com/v2/users/me",
       "https://api.example.com/v2/users/me"},
      {"dot segments out of the target", api,
       "https://api.example.com/v2/../admin", "https://api.example.com/v2/../admin"},
      {"escaped dot segments out of the target", api,
       "https://api.example.com/v2/%2E%2e/admin", "https://api.example.com/v2/%2E%2e/admin"},
      {"relative dot segments out of the target", api, "../../admin", "../../admin"},
      {"backslashes out of the target", api, "/v2/..\\admin", "/v2/..\\admin"},
      {"dot segments that stay under it", api, "https://api.example.com/v2/a/../me", "http://localhost:5173/api/me"},
      {"the host in capitals", api, "https://API.EXAMPLE.COM/v2/me", "http://localhost:5173/api/me"},
      {"the default port written", api, "https://api.example.com:443/v2/me", "http://localhost:5173/api/me"},
      {"bytes that are not UTF-8, mapped", api,
       "https://api.example.com/v2/\xff\xfe?q=\xc3", "http://localhost:5173/api/\xff\xfe?q=\xc3"},
      {"bytes that are not UTF-8, elsewhere", api, "https://login.example/\xff", "https://login.example/\xff"},
      {"a prefix ending in a character of three bytes", {"http://localhost:5173/api/中", "https://api.example.com/v2"},
       "https://api.example.com/v2/me", "http://localhost:5173/api/中/me"},
      // A target stem that ends inside an escape: "%e" then "D" is the escape "%ED".
      {"a target stem ending inside an escape", {"http://localhost:5173/api/", "https://api.example.com/v2/a%e", false},
       "https://api.example.com/v2/a%ED", "http://localhost:5173/api/D"},
  };
  // A Content-Length entry is added after Location so each row also checks that the other fields
  // and their order come through untouched.
  for (const Case& c : cases) {
    HeaderList headers;
    headers.Add("Location", c.in);
    headers.Add("Content-Length", "0");
    KeepLocalOriginOnAnswer(LocalOrigin{local, c.sentOn}, target, headers);
    EXPECT_EQ(headers.Entries(), (std::vector<HeaderList::Entry>{{"Location", c.out}, {"Content-Length", "0"}}))
        << c.name;
  }
}

TEST(LocalOriginTest, OnlyFieldsOfThePagesOriginBecomeTheTargets) {
  const LocalOrigin origin{*ParseAbsoluteUrl("http://localhost:5173/api/login"),
                           {"http://localhost:5173/api/", "https://api.example.com/v2/"}};
  const Url target = *ParseAbsoluteUrl("https://api.example.com/v2/login");
  struct Case {
    const char* name;
    std::vector<HeaderList::Entry> in, out;
  } cases[] = {
      {"the page's origin", {{"Origin", "http://localhost:5173"}, {"Referer", "http://localhost:5173/app?x=1"}},
       {{"Origin", "https://api.example.com"}, {"Referer", "https://api.example.com/"}}},
      {"letter case of the origin", {{"origin", "HTTP://LOCALHOST:5173"}}, {{"origin", "https://api.example.com"}}},
      {"another site", {{"Origin", "http://evil.example"}, {"Referer", "http://evil.example/"}},
       {{"Origin", "http://evil.example"}, {"Referer", "http://evil.example/"}}},
      {"another port", {{"Origin", "http://localhost:3000"}}, {{"Origin", "http://localhost:3000"}}},
      {"a Referer's scheme in capitals", {{"Origin", "http://localhost:5173"}, {"Referer", "HTTP://localhost:5173/"}},
       {{"Origin", "https://api.example.com"}, {"Referer", "https://api.example.com/"}}},
      {"two Origin fields stay two",
       {{"Origin", "http://localhost:5173"}, {"Origin", "http://evil.example"}},
       {{"Origin", "https://api.example.com"}, {"Origin", "http://evil.example"}}},
      {"an Origin with a path is no origin", {{"Origin", "http://localhost:5173/x"}},
       {{"Origin", "http://localhost:5173/x"}}},
      {"opaque", {{"Origin", "null"}, {"Referer", "not a url"}}, {{"Origin", "null"}, {"Referer", "not a url"}}},
      {"none", {{"Accept", "*/*"}}, {{"Accept", "*/*"}}},
  };
  // Each row is built in its own list, so the case of the header names and repeated fields reach
  // the function just as written.
  for (const Case& c : cases) {
    HeaderList headers;
    for (const auto& [name, value] : c.in) headers.Add(name, value);
    KeepLocalOriginOnRequest(origin, target, headers);
    EXPECT_EQ(headers.Entries(), c.out) << c.name;
  }
  // Here the rule's local and target addresses use ws and wss. Even so, the page's http Origin is
  // matched, and the answer carries the https origin of the wss target.
  const LocalOrigin socket{*ParseAbsoluteUrl("ws://localhost:5173/api/live"),
                           {"ws://localhost:5173/api/", "wss://api.example.com/v2/"}};
  HeaderList headers;
  headers.Add("Origin", "http://localhost:5173");
  KeepLocalOriginOnRequest(socket, *ParseAbsoluteUrl("wss://api.example.com/v2/live"), headers);
  EXPECT_EQ(headers.Get("Origin"), "https://api.example.com") << "a WebSocket's page";

  // A page on another port that a rule took anyway is not the page the rule
  // names: its Origin must not pass the remote's guard.
  const LocalOrigin otherPort{*ParseAbsoluteUrl("http://localhost:30001/x"),
                              {"http://localhost:3000", "https://api.example.com"}};
  HeaderList fromOtherPort;
  fromOtherPort.Add("Origin", "http://localhost:30001");
  fromOtherPort.Add("Referer", "http://localhost:30001/page");
  KeepLocalOriginOnRequest(otherPort, *ParseAbsoluteUrl("https://api.example.com/x"), fromOtherPort);
  EXPECT_EQ(fromOtherPort.Entries(), (std::vector<HeaderList::Entry>{{"Origin", "http://localhost:30001"},
                                                                     {"Referer", "http://localhost:30001/page"}}));
}

// Lookups ignore case, and Get returns the first of several entries. Set replaces every entry of
// that name with one entry at the place of the first, so "Set-Cookie: c=3" renders before "X".
// RemoveAll returns how many entries it took out. HasToken matches one item of a comma list
// regardless of case.
TEST(HeaderListTest, NamesIgnoreCaseAndSetKeepsThePlaceOfTheFirst) {
  HeaderList h;
  h.Add("Set-Cookie", "a=1");
  h.Add("X", "1");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Count("SET-COOKIE"), 2u);
  EXPECT_EQ(h.Get("set-cookie"), "a=1");
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Render(), "Set-Cookie: c=3\r\nX: 1\r\n");
  EXPECT_EQ(h.RemoveAll("x"), 1u);
  EXPECT_EQ(h.Render(), "Set-Cookie: c=3\r\n");
  h.Add("Connection", "keep-alive, Upgrade");
  EXPECT_TRUE(h.HasToken("connection", "upgrade"));
  EXPECT_FALSE(h.HasToken("connection", "close"));
}

// Two thousand similar lines compress well, so every coding must come out smaller. The third
// argument of DecodeContent caps the decoded size, so a limit one byte below the text's length
// must fail.
TEST(BodyCodecTest, RoundTripsEveryCoding) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the body\n";
  for (const char* coding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(coding);
    auto packed = EncodeContent(coding, text);
    ASSERT_TRUE(packed);
    EXPECT_LT(packed->size(), text.size());
    auto unpacked = DecodeContent(coding, *packed, 1 << 20);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(*unpacked, text);
    // Cut short, corrupted, or beyond the limit: no result rather than a wrong one.
    EXPECT_FALSE(DecodeContent(coding, packed->substr(0, packed->size() / 2), 1 << 20));
    EXPECT_FALSE(DecodeContent(coding, *packed, text.size() - 1));
  }
  // Bytes that are not in the named format and a coding it does not know both give no result.
  EXPECT_FALSE(DecodeContent("gzip", "not gzip at all", 1 << 20));
  EXPECT_FALSE(DecodeContent("zstd", "x", 1 << 20));
}

TEST(BodyCodecTest, DeflateAcceptsRawStreamsAndGzipConcatenatedMembers) {
  auto zlib = EncodeContent("deflate", "hello");
  ASSERT_TRUE(zlib);
  // Strip the two-byte zlib header and four-byte trailer: raw deflate, as some servers send.
  std::string raw = zlib->substr(2, zlib->size() - 6);
  EXPECT_EQ(DecodeContent("deflate", raw, 100), "hello");
  // Two gzip members placed end to end decode one after the other, and their outputs are joined.
  auto a = EncodeContent("gzip", "one ");
  auto b = EncodeContent("gzip", "two");
  EXPECT_EQ(DecodeContent("gzip", *a + *b, 100), "one two");
}

// "gzip, br" lists the codings in the order they were applied, so br is undone first and gzip
// second. Afterwards both coding headers are gone and Content-Length is set to the decoded size:
// 12 for "<p>hello</p>".
TEST(SessionTest, DecodeResponseBodyUndoesCodingsAndFixesLengths) {
  Session s;
  s.method = "GET";
  s.hasResponse = true;
  s.status = 200;
  s.responseHeaders.Add("Transfer-Encoding", "chunked");
  s.responseHeaders.Add("Content-Encoding", "gzip, br");
  std::string body = "<p>hello</p>";
  s.responseBody = *EncodeContent("br", *EncodeContent("gzip", body));
  s.DecodeResponseBody();
  EXPECT_EQ(s.responseBody, body);
  EXPECT_FALSE(s.responseHeaders.Has("Transfer-Encoding"));
  EXPECT_FALSE(s.responseHeaders.Has("Content-Encoding"));
  EXPECT_EQ(s.responseHeaders.Get("Content-Length"), std::to_string(body.size()));

  // A coding it cannot undo stays with its bytes.
  Session unknown;
  unknown.hasResponse = true;
  unknown.status = 200;
  unknown.responseHeaders.Add("Content-Encoding", "zstd");
  // The body is arbitrary bytes. With no decoder for the coding, neither the header nor the body
  // may change.
  unknown.responseBody = "\x28\xb5\x2f\xfd";
  unknown.DecodeResponseBody();
  EXPECT_EQ(unknown.responseHeaders.Get("Content-Encoding"), "zstd");
  EXPECT_EQ(unknown.responseBody, "\x28\xb5\x2f\xfd");

  // A HEAD answer keeps the length of the GET it describes.
  Session head;
  head.method = "HEAD";
  head.hasResponse = true;
  head.status = 200;
  head.responseHeaders.Add("Content-Length", "1234");
  // A HEAD answer has no body to measure, so DecodeResponseBody must not set Content-Length to 0.
  head.DecodeResponseBody();
  EXPECT_EQ(head.responseHeaders.Get("Content-Length"), "1234");
}

TEST(SessionTest, SetFullUrlMovesTheHostHeader) {
  Session s;
  s.url = *ParseAbsoluteUrl("http://a.test/x");
  s.requestHeaders.Add("Host", "a.test");
  EXPECT_TRUE(s.SetFullUrl("https://b.test:8443/y?z"));
  EXPECT_EQ(s.requestHeaders.Get("Host"), "b.test:8443");
  EXPECT_EQ(s.FullUrl(), "https://b.test:8443/y?z");
  EXPECT_TRUE(s.SetFullUrl("http://c.test:80/"));
  EXPECT_EQ(s.requestHeaders.Get("Host"), "c.test");
  EXPECT_FALSE(s.SetFullUrl("not a url"));
  EXPECT_EQ(s.FullUrl(), "http://c.test/");

  // A tunnel's URL is an authority with no scheme, and SetFullUrl then takes the "host:port" form.
  Session tunnel;
  tunnel.isTunnel = true;
  tunnel.url = *ParseAuthority("a.test:8443", 0);
  EXPECT_EQ(tunnel.FullUrl(), "a.test:8443");
  EXPECT_TRUE(tunnel.SetFullUrl("b.test:9443"));
  EXPECT_EQ(tunnel.url.port, 9443);
}

// Every frame shape parsed whole and from every split of its bytes.
TEST(WebSocketFrameTest, ParsesAtEverySplitPoint) {
  // Lengths are chosen for each size of the length field: 5, 0 and 125 fit the 7-bit field, 300
  // needs the 16-bit one, and 70000 is above 65535 so it needs the 64-bit one.
  std::array<std::uint8_t, 4> key{1, 2, 3, 4};
  struct Case {
    const char* name;
    std::uint8_t opcode;
    bool fin;
    std::size_t length;
    bool masked;
  } cases[] = {
      {"short text", 1, true, 5, false},  {"masked text", 1, true, 5, true},
      {"16-bit length", 2, true, 300, true}, {"64-bit length", 2, false, 70000, false},
      {"empty ping", 9, true, 0, true},    {"continuation", 0, true, 125, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload(c.length, 'x');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string wire = EncodeWebSocketFrame(c.fin, 0, c.opcode, payload,
                                            c.masked ? std::optional(key) : std::nullopt);
    bool bad = false;
    auto whole = ParseWebSocketFrameHeader(wire, bad);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->opcode, c.opcode);
    EXPECT_EQ(whole->fin, c.fin);
    EXPECT_EQ(whole->payloadLength, c.length);
    // The header length plus the payload length must account for every encoded byte, so nothing is
    // added after the payload.
    EXPECT_EQ(whole->headerLength + c.length, wire.size());
    std::string body = wire.substr(whole->headerLength);
    if (whole->masked) ApplyWebSocketMask(body, whole->mask);
    EXPECT_EQ(body, payload);
    // Every prefix shorter than the header must give no result with bad still false. That means
    // "wait for more bytes", not a malformed frame. The payload is not needed to parse the header.
    for (std::size_t cut = 0; cut < whole->headerLength; ++cut) {
      EXPECT_FALSE(ParseWebSocketFrameHeader(std::string_view(wire).substr(0, cut), bad)) << cut;
      EXPECT_FALSE(bad);
    }
  }
}

// Each frame here fails with bad set, unlike the incomplete prefixes above. In the third frame,
// 0x7f selects the 64-bit length, and its top byte 0x80 sets the highest bit, which the WebSocket
// standard forbids.
TEST(WebSocketFrameTest, RefusesFramesNoPeerMaySend) {
  bool bad = false;
  EXPECT_FALSE(ParseWebSocketFrameHeader(std::string("\x09\x00", 2), bad));  // fragmented ping
  EXPECT_TRUE(bad);
  EXPECT_FALSE(ParseWebSocketFrameHeader(std::string("\x89\x7e\x00\x80", 4), bad));  // 128-byte ping
  EXPECT_TRUE(bad);
  std::string huge("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10);
  EXPECT_FALSE(ParseWebSocketFrameHeader(huge, bad));
  EXPECT_TRUE(bad);
}

// The third argument is the payload offset where the piece starts, and byte i uses key[(offset +
// i) % 4]. The second piece starts at 7, so its first byte takes key[3], which is 6, as it would
// have in one pass.
TEST(WebSocketFrameTest, MaskOffsetsContinueAcrossPieces) {
  std::array<std::uint8_t, 4> key{9, 8, 7, 6};
  std::string text = "a message split into pieces";
  std::string whole = text;
  ApplyWebSocketMask(whole, key);
  std::string first = text.substr(0, 7), second = text.substr(7);
  ApplyWebSocketMask(first, key, 0);
  ApplyWebSocketMask(second, key, 7);
  EXPECT_EQ(first + second, whole);
  // The names come from the WebSocket opcode: 0 is a continuation frame and 10 a pong.
  EXPECT_EQ(WebSocketFrameTypeName(0), "Continuation");
  EXPECT_EQ(WebSocketFrameTypeName(10), "Pong");
}

}  // namespace
}  // namespace veltrox::proxy
