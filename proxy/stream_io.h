#pragma once

// The few things every connection of the core does to a stream, plain or TLS,
// client or server side: reach its socket, write bytes whole, end it.

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "asio.h"

namespace veltrox::proxy {

// The size of one read of a body or of relayed bytes.
inline constexpr std::size_t kPiece = 64 * 1024;

template <class Stream>
beast::tcp_stream& Lowest(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

// Tells the peer that nothing more comes. TLS has no half-close that every
// peer honours, so a TLS stream is closed.
template <class Stream>
void HalfClose(Stream& stream) {
  error_code ec;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    Lowest(stream).socket().close(ec);
  }
}

template <class Stream>
void CloseStream(Stream& stream) {
  error_code ec;
  Lowest(stream).socket().close(ec);
}

template <class Stream>
asio::awaitable<error_code> WriteAll(Stream& stream, std::string_view bytes) {
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace veltrox::proxy
