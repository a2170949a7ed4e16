#pragma once

// The few things every connection of the core does to a stream, plain or TLS,
// client or server side: reach its socket, write bytes whole, end it.

#include <algorithm>
#include <array>
#include <chrono>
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

// Writes `bytes` whole. With a `timeout`, a write that moves nothing for that
// long fails with beast::error::timeout: the bytes go in pieces, each with the
// time-out anew, so a slow but steady reader is never cut off and one that
// does not read at all cannot hold the connection (and what it was sent) for
// ever. The stream must have no read pending meanwhile.
template <class Stream>
asio::awaitable<error_code> WriteAll(Stream& stream, std::string_view bytes,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) {
  error_code ec;
  if (timeout == std::chrono::milliseconds::zero()) {
    co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  do {
    const std::size_t piece = std::min(bytes.size(), kPiece);
    Lowest(stream).expires_after(timeout);
    co_await asio::async_write(stream, asio::buffer(bytes.data(), piece), asio::redirect_error(asio::use_awaitable, ec));
    Lowest(stream).expires_never();
    if (ec) co_return ec;
    bytes.remove_prefix(piece);
  } while (!bytes.empty());
  co_return ec;
}

// Writes `head`, then `body`, each as WriteAll above. A plain socket takes a
// head and a body of one piece in one gather write. Through TLS they go one
// after the other: Beast's TLS stream writes nothing for a sequence whose
// first buffer is empty and whose next one is over 16 KiB (the part of a head
// and a body that is left once the head is out), and asio::async_write takes
// that empty write as the end and reports the whole message sent.
template <class Stream>
asio::awaitable<error_code> WriteAll(Stream& stream, std::string_view head, std::string_view body,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    if (body.size() <= kPiece) {
      error_code ec;
      std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                              asio::buffer(body.data(), body.size())};
      if (timeout != std::chrono::milliseconds::zero()) Lowest(stream).expires_after(timeout);
      co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
      if (timeout != std::chrono::milliseconds::zero()) Lowest(stream).expires_never();
      co_return ec;
    }
  }
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    if (error_code ec = co_await WriteAll(stream, head, body.substr(0, kPiece), timeout)) co_return ec;
    co_return co_await WriteAll(stream, body.substr(kPiece), timeout);
  } else {
    if (error_code ec = co_await WriteAll(stream, head, timeout)) co_return ec;
    if (body.empty()) co_return error_code{};
    co_return co_await WriteAll(stream, body, timeout);
  }
}

}  // namespace veltrox::proxy
