#pragma once

// Moving a message body: read whole into a string up to a cap, or passed on
// piece by piece as it arrives, chunk-framed when its length is not known.
// Templates on the stream types so that plain and TLS peers share one path.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "asio.h"
#include "forwarding_rules.h"
#include "held_budget.h"
#include "piece_body.h"
#include "stream_io.h"

namespace veltrox::proxy {

// Bodies are capped by the session logic, not the parser. (Beast 1.74 compares
// an empty optional limit as smaller than every length, so "none" cannot be used.)
inline constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

// Room for one read of a body: as much as a known length still needs, at most
// kPiece. Not zero-filled: most responses are small, and clearing 64 KiB per
// request showed as the largest cost of the whole proxy.
template <bool isRequest>
std::unique_ptr<char[]> PieceFor(const http::parser<isRequest, PieceBody>& parser, std::size_t& size) {
  size = kPiece;
  if (auto remaining = parser.content_length_remaining(); remaining && *remaining < size) {
    size = std::max<std::size_t>(static_cast<std::size_t>(*remaining), 1);
  }
  return std::unique_ptr<char[]>(new char[size]);
}

// Beast reads into the free room of the connection's buffer, which after a
// header is a few hundred bytes: a large body would take a read call per
// packet. Bodies of unknown or larger length get a 64 KiB buffer first.
template <bool isRequest>
void RoomForBody(beast::flat_buffer& buffer, const http::parser<isRequest, PieceBody>& parser) {
  auto remaining = parser.content_length_remaining();
  if ((!remaining || *remaining > 8192) && buffer.capacity() - buffer.size() < kPiece) {
    buffer.reserve(buffer.size() + kPiece);
  }
}

// A body whose end is the server's close arrives whole also from a server
// that closes its TLS without close_notify, as many do: browsers take the
// close as the end, and so does the proxy. A body with a length or chunks
// that is cut that way stays an error.
template <bool isRequest>
void EndAtClose(http::parser<isRequest, PieceBody>& parser, error_code& ec) {
  if (ec == ssl::error::stream_truncated && parser.is_header_done() && parser.need_eof()) parser.put_eof(ec);
}

// Reads body bytes into `out` until the message ends, `out` holds more than
// `limit` bytes, or `lease` cannot cover the next read; the caller tells these
// apart by the parser, which is done only in the first case. The time-out
// counts from the last byte that came: the stream gets `timeout` again before
// every read, and a read ends with whatever has arrived.
template <class Stream, bool isRequest>
asio::awaitable<error_code> ReadBody(Stream& stream, beast::flat_buffer& buffer,
                                     http::parser<isRequest, PieceBody>& parser, std::string& out,
                                     std::size_t limit, std::chrono::milliseconds timeout, BodyLease& lease) {
  if (parser.is_done()) co_return error_code{};
  RoomForBody(buffer, parser);
  std::size_t covered = 0;
  // Room for the whole body, or for the cap and the one byte that tells a
  // longer body: growing a string of the cap's size would copy it.
  if (auto length = parser.content_length()) {
    const std::size_t whole = *length <= limit ? static_cast<std::size_t>(*length) : limit + 1;
    if (lease.Extend(whole)) {
      covered = whole;
      out.reserve(whole);
    }
  }
  PieceBody::value_type& body = parser.get().body();
  body.heldIn = &out;
  while (!parser.is_done() && out.size() <= limit) {
    // Never more than one byte past the limit: that byte tells a body over the cap.
    body.size = limit - out.size() < kPiece ? limit - out.size() + 1 : kPiece;
    if (const std::size_t wanted = out.size() + body.size; wanted > covered) {
      if (!lease.Extend(wanted - covered)) break;
      covered = wanted;
    }
    error_code ec;
    Lowest(stream).expires_after(timeout);
    co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    Lowest(stream).expires_never();
    if (ec == http::error::need_buffer) ec = {};
    EndAtClose(parser, ec);
    if (ec) {
      body.heldIn = nullptr;
      co_return ec;
    }
  }
  body.heldIn = nullptr;
  co_return error_code{};
}

inline void AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  out += size;
  out += data;
  out += "\r\n";
}

// Which side of a pumped body failed: the one read from or the one written to.
// Reader: the side read from went away or went quiet; Malformed: it sent
// bytes that are no body of the framing it announced.
enum class StreamFailure { None, Reader, Malformed, Writer };

// Passes the rest of a body from `in` to `out`: `prefix` first, then what the
// parser yields, chunk-framed when `chunked`. A read or a write that moves
// nothing for `timeout` fails; `malformed`, when given, learns what was wrong
// with bytes that are no body; `moved`, when given, counts the body bytes
// written (framing not counted).
template <class In, class Out, bool isRequest>
asio::awaitable<StreamFailure> StreamBody(In& in, beast::flat_buffer& buffer,
                                          http::parser<isRequest, PieceBody>& parser, Out& out,
                                          std::string_view prefix, bool chunked, std::chrono::milliseconds timeout,
                                          error_code* malformed = nullptr, std::uint64_t* moved = nullptr) {
  std::string frame;
  if (chunked) {
    AppendChunk(frame, prefix);
    if (!frame.empty() && co_await WriteAll(out, frame, timeout)) co_return StreamFailure::Writer;
  } else if (!prefix.empty()) {
    // Written from where it lies: a held part can be as large as the memory cap.
    if (co_await WriteAll(out, prefix, timeout)) co_return StreamFailure::Writer;
  }
  if (moved != nullptr) *moved += prefix.size();
  RoomForBody(buffer, parser);
  // Fields the parser adds after these are the body's trailers.
  const auto headFields = std::distance(parser.get().begin(), parser.get().end());
  std::size_t size = 0;
  auto piece = PieceFor(parser, size);
  while (!parser.is_done()) {
    parser.get().body().data = piece.get();
    parser.get().body().size = size;
    error_code ec;
    Lowest(in).expires_after(timeout);
    // What has arrived goes on at once: waiting for a whole piece would hold
    // back the events of a stream that sends a few bytes at a time.
    co_await http::async_read_some(in, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    Lowest(in).expires_never();
    if (ec == http::error::need_buffer) ec = {};
    EndAtClose(parser, ec);
    if (ec) {
      if (ec.category() != error_code(http::error::bad_chunk).category() || ec == http::error::partial_message) {
        co_return StreamFailure::Reader;
      }
      if (malformed != nullptr) *malformed = ec;
      co_return StreamFailure::Malformed;
    }
    std::size_t got = size - parser.get().body().size;
    if (got == 0) continue;
    std::string_view data(piece.get(), got);
    if (chunked) {
      frame.clear();
      AppendChunk(frame, data);
      if (co_await WriteAll(out, frame, timeout)) co_return StreamFailure::Writer;
    } else if (co_await WriteAll(out, data, timeout)) {
      co_return StreamFailure::Writer;
    }
    if (moved != nullptr) *moved += got;
  }
  if (chunked) {
    // Trailers go on behind the last chunk (gRPC's status travels so).
    frame = "0\r\n";
    auto field = parser.get().begin();
    std::advance(field, headFields);
    for (; field != parser.get().end(); ++field) {
      const std::string_view name(field->name_string().data(), field->name_string().size());
      if (!PassesAsTrailer(name)) continue;
      frame += name;
      frame += ": ";
      frame.append(field->value().data(), field->value().size());
      frame += "\r\n";
    }
    frame += "\r\n";
    if (co_await WriteAll(out, frame, timeout)) co_return StreamFailure::Writer;
  }
  co_return StreamFailure::None;
}

}  // namespace veltrox::proxy
