#pragma once

// The server side of one HTTP/2 connection, without sockets: client bytes go
// in, frames for the client come out, and each stream's request is handed on
// as the bytes of an HTTP/1.1 request (head, framed body, trailers), which is
// how the rest of the core serves it. The answer comes back as a status,
// fields, body pieces and trailers. nghttp2 does the framing, HPACK and flow
// control; what is checked and translated here is the core's own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy_export.h"

struct nghttp2_session;

namespace veltrox::proxy {

struct Http2Limits {
  std::size_t maxHeaderBytes = 64 * 1024;  // a header list, counted as HTTP/2 counts it
  std::uint32_t maxConcurrentStreams = 100;
  std::uint32_t streamWindow = 256 * 1024;      // request body bytes a stream may have in flight
  std::int32_t connectionWindow = 1024 * 1024;  // and all streams of a connection together
};

using Http2Field = std::pair<std::string, std::string>;

class VELTROX_PROXY_API Http2ServerSession {
 public:
  // What the session asks of the connection that carries it. Called from
  // within Receive and Output only.
  class Listener {
   public:
    virtual ~Listener() = default;
    // A new request, as the head of an HTTP/1.1 request.
    virtual void OnRequest(std::int32_t stream, std::string head) = 0;
    // More of that request in HTTP/1.1 framing; `bodyBytes` of them are body
    // bytes of the client's, to be told back through Consumed once they are
    // passed on. `ended`: the request is whole.
    virtual void OnRequestBytes(std::int32_t stream, std::string bytes, std::size_t bodyBytes, bool ended) = 0;
    // The stream is over (`errorCode` 0: it ended cleanly); nothing more is
    // asked or taken for it.
    virtual void OnStreamClosed(std::int32_t stream, std::uint32_t errorCode) = 0;
    // Body bytes queued for the client went out: there is room for more.
    virtual void OnResponseDrained(std::int32_t stream) = 0;
  };

  Http2ServerSession(Listener& listener, const Http2Limits& limits);
  ~Http2ServerSession();
  Http2ServerSession(const Http2ServerSession&) = delete;
  Http2ServerSession& operator=(const Http2ServerSession&) = delete;

  // Takes the client's bytes (the connection preface first). False when the
  // connection must end: what Output gives then is its last word (GOAWAY).
  bool Receive(std::string_view bytes);
  // Appends frames for the client to `out` until about `budget` bytes.
  void Output(std::string& out, std::size_t budget);
  // Whether the connection has anything left to read or write.
  bool Alive() const;
  std::size_t OpenStreams() const;

  // The answer's head; `ended` when no body follows. Fields that concern one
  // HTTP/1.1 connection only are dropped and names lower-cased. False when
  // the stream is gone.
  bool Respond(std::int32_t stream, int status, const std::vector<Http2Field>& fields, bool ended);
  // More of the answer's body, and its end with trailers (possibly none).
  void AddBody(std::int32_t stream, std::string_view bytes);
  void EndBody(std::int32_t stream, std::vector<Http2Field> trailers);
  // Body bytes queued for the client and not yet framed.
  std::size_t Queued(std::int32_t stream) const;
  void Reset(std::int32_t stream, std::uint32_t errorCode);
  // Body bytes of the request that were passed on: the client may send as many more.
  void Consumed(std::int32_t stream, std::size_t bodyBytes);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace veltrox::proxy
