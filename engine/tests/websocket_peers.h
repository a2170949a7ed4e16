#pragma once

// The two ends of a WebSocket through the engine: a server that echoes every
// message, and a client that connects through the proxy.

#include "asio.h"

#include <boost/beast/websocket.hpp>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"

namespace veltrox::engine::testing {

namespace websocket = beast::websocket;

// Echoes every message back as it came; records messages and upgrade headers.
class EchoWebSocketServer {
 public:
  EchoWebSocketServer() : acceptor_(io_, tcp::v4(), veltrox::testing::ListenOnLoopback()) {
    thread_ = std::thread([this] {
      for (;;) {
        beast::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) break;
        std::lock_guard lock(mutex_);
        sessions_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
      }
    });
  }
  ~EchoWebSocketServer() {
    // Closing does not wake a blocking accept on Linux; shutting it down does.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    thread_.join();
    acceptor_.close(ec);
    for (auto& s : sessions_) s.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::string UpgradeHeaders() {
    std::lock_guard lock(mutex_);
    return upgradeHeaders_;
  }

 private:
  void Serve(tcp::socket socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      std::ostringstream text;
      text << request.base();
      upgradeHeaders_ = text.str();
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(request, ec);
    while (!ec) {
      beast::flat_buffer message;
      ws.read(message, ec);
      if (ec) break;
      {
        std::lock_guard lock(mutex_);
        messages_.push_back(beast::buffers_to_string(message.data()));
      }
      ws.text(ws.got_text());
      ws.write(message.data(), ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::vector<std::string> messages_;
  std::string upgradeHeaders_;
};

// A client through the proxy on `proxyPort`, with an absolute-form target as
// browsers' proxies receive, asking for compression that must not reach the
// server.
inline std::unique_ptr<websocket::stream<tcp::socket>> ConnectThroughProxy(asio::io_context& io,
                                                                           std::uint16_t proxyPort,
                                                                           const std::string& url,
                                                                           const std::string& host) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxyPort));
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(http::field::sec_websocket_extensions, "permessage-deflate; client_max_window_bits");
  }));
  ws->handshake(host, url);
  return ws;
}

inline std::string Exchange(websocket::stream<tcp::socket>& ws, const std::string& text, bool binary = false) {
  ws.binary(binary);
  ws.write(asio::buffer(text));
  beast::flat_buffer reply;
  ws.read(reply);
  return beast::buffers_to_string(reply.data());
}

}  // namespace veltrox::engine::testing
