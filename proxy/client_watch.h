#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "asio.h"
#include "runtime.h"

namespace veltrox::proxy {

// While the proxy waits for a server, notices a client that hangs up and
// closes the server connection with it, so that the exchange ends at once
// instead of when the server has finished. An abrupt close (a reset) counts
// as gone. An orderly close may be a half-close, after which the client still
// reads its answer: the server hears the same (its connection is shut for
// writing, and never reused), so a server that takes it as an abort stops,
// and one that answers is passed on. Bytes from the client (a pipelined
// request, a TLS alert) end the watch without a verdict.
class ClientWatch {
 public:
  ClientWatch() = default;
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  ~ClientWatch() { Stop(); }

  void Start(tcp::socket& client, UpstreamConnection& server) {
    client_ = &client;
    state_ = std::make_shared<State>();
    asio::co_spawn(client.get_executor(), Watch(client, server, state_), asio::detached);
  }
  // Ends the watch before the client is written to or read again.
  void Stop() {
    if (!state_ || state_->finished) return;
    state_->finished = true;
    error_code ec;
    client_->cancel(ec);
  }
  bool ClientGone() const { return state_ && state_->clientGone; }

 private:
  struct State {
    bool finished = false;
    bool clientGone = false;
  };

  // Both sockets outlive the watch while `finished` is false: they belong to
  // the exchange, which stops the watch before it lets go of either.
  static asio::awaitable<void> Watch(tcp::socket& client, UpstreamConnection& server, std::shared_ptr<State> state) {
    error_code ec;
    co_await client.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (state->finished || ec) co_return;
    state->finished = true;
    char probe;
    ssize_t n = ::recv(client.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      server.writeShut = true;
      server.Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      state->clientGone = true;
      server.Tcp().socket().close(ec);
    }
  }

  tcp::socket* client_ = nullptr;
  std::shared_ptr<State> state_;
};

}  // namespace veltrox::proxy
