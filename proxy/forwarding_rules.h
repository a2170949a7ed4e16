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

VELTROX_PROXY_API bool IsWebSocketUpgrade(const HeaderList& headers);

// A response that has no body whatever its header says: to HEAD, 1xx, 204, 304.
VELTROX_PROXY_API bool Bodiless(const Session& session);

// The request head for the server. `absoluteForm` for a plain request through
// an upstream proxy; `streamed` when the body follows as it arrives (chunked,
// or with its declared length), otherwise the held body's length is given.
VELTROX_PROXY_API std::string RequestHead(const Session& s, bool absoluteForm, bool upgrade, bool streamed,
                                          bool chunked, std::string_view viaToken);

// How a response travels to the client.
struct ResponseFraming {
  bool whole = false;        // Content-Length of the held body
  bool chunked = false;      // chunk-framed as it streams
  bool lengthKnown = false;  // Content-Length as the server gave it
  bool closeAfter = false;   // the connection's end marks the body's end
};

// `complete`: the whole body is in hand. A body of unknown length (chunked or
// ended by the server's close) is chunk-framed for an HTTP/1.1 client; an
// HTTP/1.0 client cannot read chunks and learns the end from the close.
VELTROX_PROXY_API ResponseFraming FramingFor(bool complete, bool serverChunked, bool closeDelimited,
                                             unsigned clientVersion);

// The response head for the client. `length` is the server's Content-Length;
// `upgraded` for a 101 that turns the connection into a WebSocket.
VELTROX_PROXY_API std::string ResponseHead(const Session& s, const ResponseFraming& framing,
                                           std::optional<std::uint64_t> length, bool closeClient, bool upgraded);

}  // namespace veltrox::proxy
