#pragma once

// The few things every connection of the core does to a stream, plain or TLS,
// client or server side: reach its socket, write bytes whole, end it.

#include <array>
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

// Writes `head`, then `body`. A plain socket takes both in one gather write.
// Through TLS they go one after the other: Beast's TLS stream writes nothing
// for a sequence whose first buffer is empty and whose next one is over
// 16 KiB (the part of a head and a body that is left once the head is out),
// and asio::async_write takes that empty write as the end and reports the
// whole message sent.
template <class Stream>
asio::awaitable<error_code> WriteAll(Stream& stream, std::string_view head, std::string_view body) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    error_code ec;
    std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                            asio::buffer(body.data(), body.size())};
    co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  } else {
    if (error_code ec = co_await WriteAll(stream, head)) co_return ec;
    if (body.empty()) co_return error_code{};
    co_return co_await WriteAll(stream, body);
  }
}

}  // namespace veltrox::proxy
