#pragma once

// CONNECT: a tunnel opened to where the client asks, relayed as bytes, or,
// when HTTPS is decrypted, answered at once and served as requests inside the
// client's TLS.

#include <memory>

#include "asio.h"
#include "client_connection.h"
#include "record.h"
#include "runtime.h"

namespace veltrox::proxy {

// Answers the CONNECT request of `session` on `client` and serves the tunnel
// to its end. `buffer` holds what the client sent after its request head.
// `note`, when a record is kept, learns the refusal or the opaque tunnel's
// bytes; a tunnel served as requests leaves it untouched.
asio::awaitable<void> HandleConnect(Runtime& runtime, ContextState& context, beast::tcp_stream& client,
                                    beast::flat_buffer& buffer, ClientInfo& info, std::shared_ptr<Session> session,
                                    RecordEntry* note = nullptr);

}  // namespace veltrox::proxy
