#include "own_pages.h"

#include <array>
#include <vector>

#include "body_pump.h"
#include "failures.h"
#include "text_scan.h"

namespace veltrox::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using PageStream = beast::basic_stream<asio::local::stream_protocol>;

// The head the page server gets: origin-form, the fields as they came, the
// body's framing as it now is (read whole, so a length).
std::string PageRequestHead(const Session& s, std::size_t bodySize, bool hadBody) {
  std::string head = s.method + " " + s.url.target + (s.httpVersion == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& [name, value] : s.requestHeaders.Entries()) {
    if (EqualsText(name, "Content-Length", true) || EqualsText(name, "Transfer-Encoding", true)) continue;
    head += name + ": " + value + "\r\n";
  }
  if (hadBody || bodySize > 0) head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

bool NamesOwnPages(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || EqualsText(host, "localhost", true);
}

asio::awaitable<void> RelayOwnPage(Runtime& runtime, beast::tcp_stream& client, beast::flat_buffer& buffer,
                                   RequestParser& parser, Session& s) {
  const Settings& settings = runtime.settings;
  const auto idle = settings.idleTimeout;
  // The page server gets the body whole; the client that waits to be told
  // to send it is told here, not by the page server.
  const bool expects = s.requestHeaders.HasToken("Expect", "100-continue");
  s.requestHeaders.RemoveAll("Expect");
  if (expects && !parser.is_done()) {
    if (co_await WriteAll(client, std::string_view("HTTP/1.1 100 Continue\r\n\r\n"), idle)) co_return;
  }
  const bool hadBody = parser.content_length().has_value() || parser.chunked();
  std::string body;
  BodyLease held(runtime.heldBudget.get());
  if (error_code ec = co_await ReadBody(client, buffer, parser, body, kOwnPagesBodyLimit, idle, held)) {
    if (!IsHarmless(ec) && ec != http::error::partial_message) {
      co_await SendError(client, Failure::BodyMalformed, {.ec = ec}, true);
    }
    co_return;
  }
  if (!parser.is_done()) {
    // Past the cap, or no room left in the budget of all held bodies.
    if (body.size() > kOwnPagesBodyLimit) {
      co_await SendError(client, Failure::OwnPagesBodyTooLarge,
                         {.number = static_cast<long long>(kOwnPagesBodyLimit)}, true);
    } else {
      co_await SendError(client, Failure::OwnPagesBodiesFull, {}, true);
    }
    co_return;
  }

  PageStream page(client.get_executor());
  error_code ec;
  page.expires_after(settings.connectTimeout);
  co_await page.async_connect(asio::local::stream_protocol::endpoint(settings.ownPagesSocket),
                              redirect_error(use_awaitable, ec));
  page.expires_never();
  if (ec) {
    co_await SendError(client, Failure::OwnPagesAbsent, {.ec = ec}, true);
    co_return;
  }
  const std::string head = PageRequestHead(s, body.size(), hadBody);
  const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
  page.expires_after(idle);
  co_await asio::async_write(page, request, redirect_error(use_awaitable, ec));
  page.expires_never();
  // A server that stopped reading may still have answered (a 413 of its own).
  const bool sent = !ec;

  // Each read has the idle time-out anew: a stream of events that keeps
  // writing goes on for as long as it writes, a server that stalls is let go.
  std::vector<char> piece(kPiece);
  bool any = false;
  for (;;) {
    page.expires_after(idle);
    const std::size_t n = co_await page.async_read_some(asio::buffer(piece), redirect_error(use_awaitable, ec));
    page.expires_never();
    if (n > 0) {
      any = true;
      if (co_await WriteAll(client, std::string_view(piece.data(), n), idle)) co_return;
    }
    if (ec) break;
  }
  if (!any) {
    if (sent && ec == beast::error::timeout) {
      co_await SendError(client, Failure::OwnPagesTimeout, {.wait = idle}, true);
    } else {
      co_await SendError(client, Failure::OwnPagesSilent, {}, true);
    }
    co_return;
  }
  HalfClose(client);
}

}  // namespace veltrox::proxy
