#pragma once

// The host's own pages: a request for the proxy's own address by one of the
// machine's own names, passed to the HTTP server the host runs on a Unix
// socket (Settings::ownPagesSocket) and its answer back, byte for byte.

#include <string>

#include "asio.h"
#include "message_head.h"
#include "runtime.h"

namespace veltrox::proxy {

// The largest request body taken for the pages; a larger one gets 413.
inline constexpr std::size_t kOwnPagesBodyLimit = std::size_t{4} << 20;

// Whether `host` (as a URL holds it, an IPv6 address without brackets) is one
// of the names the pages answer to: 127.0.0.1, localhost (in any case), ::1.
// Other names for this machine (127.1, a LAN address, a DNS name) are not:
// a page that a name of someone else's DNS leads here must not read ours.
bool NamesOwnPages(const std::string& host);

// Reads the rest of the request (its body whole, up to the limit), sends it
// to the page server with an origin-form target and passes what the server
// writes back to `client` until it closes. The client's connection ends with
// it. Answers 413, 503, 502 or 504 of the proxy's own when it cannot.
asio::awaitable<void> RelayOwnPage(Runtime& runtime, beast::tcp_stream& client, beast::flat_buffer& buffer,
                                   RequestParser& parser, Session& session);

}  // namespace veltrox::proxy
