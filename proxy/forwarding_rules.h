#pragma once

// What the proxy sends on, decided from a session alone: which header fields
// travel end to end, the request head for the server and how a response is
// framed towards the client. No sockets here; the connection code writes
// what these return.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http_headers.h"
#include "proxy_export.h"
#include "session.h"

namespace veltrox::proxy {

// Fields that concern one connection only, never forwarded.
VELTROX_PROXY_API bool IsHopByHop(std::string_view name);

// Fields that carry what a message means; naming them in Connection does not
// remove them. (Content-Length and Transfer-Encoding are the proxy's own to set.)
VELTROX_PROXY_API bool KeptDespiteConnection(std::string_view name);

// The header fields that go on, as "Name: value\r\n" lines: end-to-end fields
// only, and none that Connection or Proxy-Connection names, unless they carry
// the message's meaning.
VELTROX_PROXY_API std::string EndToEnd(const HeaderList& headers);

// Fields a trailer may carry on: none that frames, routes, authenticates or
// describes the content, which a receiver would have had to know before the body.
VELTROX_PROXY_API bool PassesAsTrailer(std::string_view name);

VELTROX_PROXY_API bool IsWebSocketUpgrade(const HeaderList& headers);

// A response that has no body whatever its header says: to HEAD, 1xx, 204, 304.
VELTROX_PROXY_API bool Bodiless(const Session& session);

// How the request goes to the server.
struct OnwardRequest {
  bool absoluteForm = false;  // a plain request through an upstream proxy
  bool upgrade = false;       // the client asks for a WebSocket
  // The body follows as it arrives, chunk-framed or with its declared length;
  // otherwise the held body's length is given.
  bool streamed = false;
  bool chunked = false;
  std::string_view viaToken;  // this proxy's Via entry
};

// The request head for the server.
VELTROX_PROXY_API std::string RequestHead(const Session& s, const OnwardRequest& onward);

// How a response travels to the client.
struct ResponseFraming {
  bool whole = false;        // Content-Length of the held body
  bool chunked = false;      // chunk-framed as it streams
  bool lengthKnown = false;  // Content-Length as the server gave it
  bool closeAfter = false;   // the connection's end marks the body's end
};

// What is known of a response body when its head goes to the client.
struct BodyState {
  bool complete = false;        // the whole body is in hand
  bool serverChunked = false;   // the server sends it in chunks
  bool closeDelimited = false;  // neither chunked nor a length: the server's close ends it
  unsigned clientVersion = 11;  // the client's HTTP version, 10 or 11
};

// A body of unknown length (chunked or ended by the server's close) is
// chunk-framed for an HTTP/1.1 client; an HTTP/1.0 client cannot read chunks
// and learns the end from the close.
VELTROX_PROXY_API ResponseFraming FramingFor(const BodyState& body);

// How the response head goes to the client.
struct ClientResponse {
  ResponseFraming framing;
  std::optional<std::uint64_t> length;  // the server's Content-Length
  bool closeClient = false;             // the client's connection ends after this answer
  bool upgraded = false;                // a 101 that turns the connection into a WebSocket
};

// The response head for the client.
VELTROX_PROXY_API std::string ResponseHead(const Session& s, const ClientResponse& answer);

}  // namespace veltrox::proxy
