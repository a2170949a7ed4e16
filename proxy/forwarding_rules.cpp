/*
 * Builds, from a Session alone, the request head for the server and the response head for the
 * client, together with the tests that decide which header fields travel. Both heads share
 * EndToEnd, which drops hop-by-hop fields and any field that Connection or Proxy-Connection names,
 * unless KeptDespiteConnection protects it. FramingFor turns what is known of a response body into
 * a ResponseFraming, which ResponseHead then writes as Content-Length, chunked or nothing. Because
 * EndToEnd never passes Content-Length or Transfer-Encoding on, both heads add their own framing
 * fields.
 */
#include "forwarding_rules.h"

#include <vector>

#include "text_scan.h"
#include "url.h"
#include "via_token.h"

namespace veltrox::proxy {

bool IsHopByHop(std::string_view name) {
  static const char* const kNames[] = {"Connection", "Proxy-Connection", "Keep-Alive", "TE", "Trailer",
                                       "Transfer-Encoding", "Upgrade", "Proxy-Authorization", "Content-Length"};
  for (const char* n : kNames) {
    if (EqualsText(name, n, true)) return true;
  }
  return false;
}

bool KeptDespiteConnection(std::string_view name) {
  static const char* const kNames[] = {"Host", "Content-Type", "Content-Encoding", "Content-Range", "Range",
                                       "Authorization", "Cookie", "Set-Cookie", "Cache-Control", "Via"};
  for (const char* n : kNames) {
    if (EqualsText(name, n, true)) return true;
  }
  return false;
}

// Two passes are needed: the first gathers every name listed in Connection or Proxy-Connection,
// and the second copies the fields. For "Connection: close, X-Trace, Cookie", X-Trace is dropped,
// Cookie stays and close names no field.
std::string EndToEnd(const HeaderList& headers) {
  std::vector<std::string> named;
  for (const auto& [name, value] : headers.Entries()) {
    if (!EqualsText(name, "Connection", true) && !EqualsText(name, "Proxy-Connection", true)) continue;
    for (std::string& token : SplitText(value, ",")) {
      std::size_t b = token.find_first_not_of(" \t");
      std::size_t e = token.find_last_not_of(" \t");
      // A blank token, as in "a,,b", names nothing and is skipped.
      if (b == std::string::npos) continue;
      std::string listed = token.substr(b, e - b + 1);
      if (!KeptDespiteConnection(listed)) named.push_back(std::move(listed));
    }
  }
  std::string out;
  for (const auto& [name, value] : headers.Entries()) {
    if (IsHopByHop(name)) continue;
    bool listed = false;
    for (const std::string& n : named) listed = listed || EqualsText(n, name, true);
    if (listed) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  return out;
}

bool PassesAsTrailer(std::string_view name) {
  static const char* const kNames[] = {"Host", "Content-Type", "Content-Encoding", "Content-Range", "Range",
                                       "Authorization", "Proxy-Authenticate", "WWW-Authenticate", "Cookie",
                                       "Set-Cookie", "Expect", "Max-Forwards", "Cache-Control", "Via", "Location"};
  // Empty names and names starting with ':' never pass, nor does any hop-by-hop field.
  if (IsHopByHop(name) || name.empty() || name.front() == ':') return false;
  for (const char* n : kNames) {
    if (EqualsText(name, n, true)) return false;
  }
  return true;
}

bool IsWebSocketUpgrade(const HeaderList& headers) {
  return headers.HasToken("Connection", "upgrade") && EqualsText(headers.Get("Upgrade"), "websocket", true);
}

bool Bodiless(const Session& session) {
  return session.method == "HEAD" || session.status == 204 || session.status == 304 ||
         (session.status >= 100 && session.status < 200);
}

std::string RequestHead(const Session& s, const OnwardRequest& onward) {
  // Through an upstream proxy the request line carries the full URL; otherwise it carries only the
  // target.
  std::string out = s.method + " " + (onward.absoluteForm ? WireTarget(s.url.Full()) : WireTarget(s.url.target)) +
                    " HTTP/1.1\r\n";
  // The URL's authority is added only when the client sent no Host, since EndToEnd passes on a
  // Host the client gave.
  if (!s.requestHeaders.Has("Host")) out += "Host: " + s.url.Authority() + "\r\n";
  out += EndToEnd(s.requestHeaders);
  // A held body always gets its length when one was framed or present, and POST and PUT always get
  // one, so an empty POST sends "Content-Length: 0". A bare GET sends none.
  if (onward.streamed) {
    out += onward.chunked ? "Transfer-Encoding: chunked\r\n"
                          : "Content-Length: " + std::to_string(s.requestBodyDeclaredLength) + "\r\n";
  } else if (!s.requestBody.empty() || s.requestHeaders.Has("Content-Length") ||
             s.requestHeaders.Has("Transfer-Encoding") || s.method == "POST" || s.method == "PUT") {
    out += "Content-Length: " + std::to_string(s.requestBody.size()) + "\r\n";
  }
  // EndToEnd has already removed Connection and Upgrade as hop-by-hop, so a WebSocket request must
  // have them written again here.
  if (onward.upgrade) out += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  out += ViaLine(s.httpVersion, onward.viaToken);
  out += "\r\n";
  return out;
}

ResponseFraming FramingFor(const BodyState& body) {
  ResponseFraming framing;
  // The order matters: a complete body is sent whole even when the server chunked it.
  if (body.complete) {
    framing.whole = true;
  } else if (body.serverChunked || body.closeDelimited) {
    if (body.clientVersion == 11) {
      framing.chunked = true;
    } else {
      // An HTTP/1.0 client gets no framing field, and its body ends when the connection closes.
      framing.closeAfter = true;
    }
  } else {
    framing.lengthKnown = true;
  }
  return framing;
}

std::string ResponseHead(const Session& s, const ClientResponse& answer) {
  const ResponseFraming& framing = answer.framing;
  std::string out = "HTTP/1.1 " + std::to_string(s.status) + " " + s.reason + "\r\n";
  out += EndToEnd(s.responseHeaders);
  if (answer.upgraded) {
    out += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  } else if (Bodiless(s)) {
    std::string given = s.responseHeaders.Get("Content-Length");
    // Only a HEAD answer repeats the server's Content-Length; 204, 304 and 1xx get none.
    if (!given.empty() && s.method == "HEAD") out += "Content-Length: " + given + "\r\n";
  } else if (framing.whole) {
    out += "Content-Length: " + std::to_string(s.responseBody.size()) + "\r\n";
  } else if (framing.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (framing.lengthKnown && answer.length) {
    out += "Content-Length: " + std::to_string(*answer.length) + "\r\n";
  }
  if (answer.closeClient && !answer.upgraded) out += "Connection: close\r\n";
  else if (!answer.upgraded && s.httpVersion == 10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

}  // namespace veltrox::proxy
