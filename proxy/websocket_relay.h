#pragma once

// After a 101: the connection carries WebSocket frames both ways, each one
// reported to the message handler and re-framed when it was changed.

#include <memory>

#include "asio.h"
#include "runtime.h"

namespace veltrox::proxy {

// Relays frames between `client` and `server` until both directions have
// ended. The buffers may hold the first bytes already read from each side.
// Instantiated for plain and TLS streams on either side.
template <class Client, class Server>
asio::awaitable<void> RelayWebSocket(Runtime& runtime, std::shared_ptr<Session> session, Client& client,
                                     beast::flat_buffer& clientBuffer, Server& server,
                                     beast::flat_buffer& serverBuffer);

}  // namespace veltrox::proxy
