#pragma once

// A client that chose HTTP/2 in its TLS handshake. Each of its streams is
// served as one HTTP/1.1 request on a connection of its own inside the
// process (a socket pair), by the same ClientConnection steps as any other
// request: the handlers' judgement and hook, the checks, the onward request,
// the answer's fix-ups. This file only translates between the two.

#include <openssl/ssl.h>

#include <memory>

#include "client_connection.h"

namespace veltrox::proxy {

// Installs the choice of protocol on a leaf's context; it picks "h2" only for
// a connection marked by OfferHttp2, and nothing for any other, as before.
void PrepareAlpn(SSL_CTX* context);
// Marks a connection, before its handshake, as one that may speak HTTP/2.
void OfferHttp2(SSL* ssl);
// After the handshake: whether the client chose HTTP/2.
bool ChoseHttp2(const SSL* ssl);

// Serves the connection until it ends. `buffer` holds the bytes read past
// the handshake; `first`, when given, is a server connection made for the
// tunnel before the client spoke, for its first stream.
asio::awaitable<void> ServeHttp2(Runtime& runtime, ContextState& context, beast::ssl_stream<beast::tcp_stream>& tls,
                                 beast::flat_buffer& buffer, const ClientInfo& info,
                                 std::unique_ptr<UpstreamConnection> first);

}  // namespace veltrox::proxy
