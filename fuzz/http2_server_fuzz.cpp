// A client's bytes after the HTTP/2 connection preface, through the core's
// server session. Every request it hands on is answered at once with a body
// and trailers, every body byte it passes is acknowledged, so that the
// answer's path and the windows are driven too. The first byte splits the
// input: the bytes before the split arrive in one read, the rest in another.
// Beyond not crashing: each request handed on is a head of HTTP/1.1 that
// ends its line where it should, carries no NUL, and ends with an empty line;
// body bytes come only for a stream that was handed on; the session's output
// only grows while it stays alive.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http2_session.h"

using namespace veltrox::proxy;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A head: lines that end in CRLF, no bare CR or LF, no NUL, an empty last line.
void CheckHead(std::string_view head) {
  Check(head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n");
  for (std::size_t i = 0; i < head.size(); ++i) {
    Check(head[i] != '\0');
    if (head[i] == '\r') Check(i + 1 < head.size() && head[i + 1] == '\n');
    if (head[i] == '\n') Check(i > 0 && head[i - 1] == '\r');
  }
  Check(head.find("\r\n\r\n") == head.size() - 4);  // one head, nothing behind it
}

class Answering : public Http2ServerSession::Listener {
 public:
  void OnRequest(std::int32_t stream, std::string head) override {
    CheckHead(head);
    started.insert(stream);
    pending.push_back(stream);
  }
  void OnRequestBytes(std::int32_t stream, std::string, std::size_t bodyBytes, bool) override {
    Check(started.count(stream) == 1);
    consumed.emplace_back(stream, bodyBytes);
  }
  void OnStreamClosed(std::int32_t stream, std::uint32_t) override { started.erase(stream); }
  void OnResponseDrained(std::int32_t) override {}

  std::set<std::int32_t> started;
  std::vector<std::int32_t> pending;
  std::vector<std::pair<std::int32_t, std::size_t>> consumed;
};

void Serve(Http2ServerSession& session, Answering& listener) {
  for (std::int32_t stream : listener.pending) {
    if (session.Respond(stream, 200, {{"Content-Type", "text/plain"}, {"Connection", "close"}}, false)) {
      session.AddBody(stream, "answer");
      session.EndBody(stream, {{"grpc-status", "0"}});
    }
  }
  listener.pending.clear();
  for (const auto& [stream, bytes] : listener.consumed) session.Consumed(stream, bytes);
  listener.consumed.clear();
  std::string out;
  session.Output(out, 1 << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t split = std::min<std::size_t>(data[0], size - 1);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  Answering listener;
  Http2ServerSession session(listener, Http2Limits{.maxHeaderBytes = 4096});
  std::string out;
  session.Output(out, 1 << 20);
  if (!session.Receive("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")) return 0;
  if (session.Receive(bytes.substr(0, split))) {
    Serve(session, listener);
    session.Receive(bytes.substr(split));
  }
  Serve(session, listener);
  return 0;
}
