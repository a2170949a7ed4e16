#include "http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "body_pump.h"
#include "forwarding_rules.h"
#include "text_scan.h"

namespace veltrox::proxy {
namespace {

// A client that resets streams faster than this is tearing work down as fast
// as it starts it (the "rapid reset" attack): its connection goes.
constexpr double kResetBurst = 200;
constexpr double kResetsPerSecond = 20;
// A header block in more pieces than this is a flood, not a large block.
constexpr std::size_t kMaxContinuations = 16;
// Our own HPACK table towards the client; the client's towards us is bounded
// by the table size we announce (the default, 4096).
constexpr std::size_t kDeflateTable = 4096;

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// An HTTP/2 field name: a token in lower case.
bool IsFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// A field value that cannot break a line of HTTP/1.1 nor hide at its edges.
bool IsFieldValue(std::string_view value) {
  for (char c : value) {
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  return value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                           value.back() != '\t');
}

// Fields that mean something for one HTTP/1.1 connection only; HTTP/2 has
// none of them.
bool IsConnectionSpecific(std::string_view name) {
  for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (EqualsText(name, n, true)) return true;
  }
  return false;
}

// A request target and an authority go into an HTTP/1.1 request line and
// Host field as they are: nothing that ends or splits them.
bool IsVisibleText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

}  // namespace

struct Http2ServerSession::State {
  struct Stream {
    std::string method, scheme, authority, path;
    std::vector<Http2Field> fields;
    std::vector<Http2Field> trailers;
    std::size_t headerBytes = 0;
    bool inTrailers = false;
    bool refused = false;   // malformed: reset, nothing more taken from it
    bool tooLarge = false;  // its header list passed the limit
    bool started = false;   // handed on as a request
    bool chunked = false;   // its body goes on chunk-framed
    // The answer's body on its way to the client.
    std::string queued;
    bool responseEnded = false;
    std::vector<Http2Field> responseTrailers;
  };

  State(Listener& l, const Http2Limits& lim) : listener(l), limits(lim) {}

  Listener& listener;
  Http2Limits limits;
  nghttp2_session* session = nullptr;
  std::unordered_map<std::int32_t, Stream> streams;
  // Resets the client may still send now, refilled with time.
  double resetsLeft = kResetBurst;
  std::chrono::steady_clock::time_point resetsCounted = std::chrono::steady_clock::now();

  // One more reset from the client; false once it has sent too many too fast.
  bool TakeReset() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - resetsCounted).count();
    resetsCounted = now;
    resetsLeft = std::min(kResetBurst, resetsLeft + seconds * kResetsPerSecond);
    if (resetsLeft < 1) return false;
    resetsLeft -= 1;
    return true;
  }

  Stream* Find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }

  void Refuse(std::int32_t id, Stream& s, std::uint32_t code = NGHTTP2_PROTOCOL_ERROR) {
    if (s.refused) return;
    s.refused = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, code);
  }

  // The proxy's own bodiless answer; what the client still sends is not read.
  void Answer(std::int32_t id, Stream& s, const char* status, bool ended) {
    std::uint8_t name[] = ":status";
    const nghttp2_nv field[] = {{name, (std::uint8_t*)status, 7, 3, NGHTTP2_NV_FLAG_NONE}};
    nghttp2_submit_response(session, id, field, 1, nullptr);
    s.refused = true;
    if (!ended) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
  }

  // The request's head as HTTP/1.1 would carry it; nothing when the
  // stream is malformed.
  std::optional<std::string> RequestHead(Stream& s, bool ended) {
    if (s.method.empty() || !std::all_of(s.method.begin(), s.method.end(), [](char c) {
          return IsTokenChar(ToLowerAscii(c));
        })) {
      return std::nullopt;
    }
    if (!IsVisibleText(s.authority) || s.authority.find('/') != std::string::npos ||
        s.authority.find('@') != std::string::npos) {
      return std::nullopt;
    }
    std::string host;
    for (const auto& [name, value] : s.fields) {
      if (name != "host") continue;
      if (!host.empty()) return std::nullopt;  // two Hosts: which one is meant?
      host = value;
    }
    // :authority and Host name one server, or the request is malformed: each
    // leg of the proxy could otherwise act on another one.
    if (!host.empty() && !s.authority.empty() && !EqualsText(host, s.authority, true)) return std::nullopt;
    if (host.empty()) host = s.authority;
    if (host.empty() || !IsVisibleText(host)) return std::nullopt;
    const std::string& target = s.path;
    if (!IsVisibleText(target) || target.empty()) return std::nullopt;
    if (target.front() != '/' && !(target == "*" && s.method == "OPTIONS")) return std::nullopt;

    std::string head = s.method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    std::string cookies;
    std::optional<std::string> length;
    for (const auto& [name, value] : s.fields) {
      if (name == "host" || name == "expect" || name == "te") continue;
      if (name == "content-length") {
        if (length || value.empty() || !std::all_of(value.begin(), value.end(), [](char c) {
              return c >= '0' && c <= '9';
            })) {
          return std::nullopt;
        }
        length = value;
        continue;
      }
      // Split into several fields for HTTP/2's compression; one field again
      // for HTTP/1.1, which allows only one.
      if (name == "cookie") {
        cookies += cookies.empty() ? value : "; " + value;
        continue;
      }
      head += name + ": " + value + "\r\n";
    }
    if (!cookies.empty()) head += "cookie: " + cookies + "\r\n";
    if (length) {
      head += "Content-Length: " + *length + "\r\n";
    } else if (!ended) {
      s.chunked = true;
      head += "Transfer-Encoding: chunked\r\n";
    }
    // One request per HTTP/1.1 leg: nothing can follow it there.
    head += "Connection: close\r\n\r\n";
    return head;
  }

  // The end of the request's body, with its trailers when it is chunk-framed
  // (a body of declared length has nowhere to put them).
  std::string BodyEnd(const Stream& s) {
    if (!s.chunked) return {};
    std::string end = "0\r\n";
    for (const auto& [name, value] : s.trailers) {
      if (PassesAsTrailer(name)) end += name + ": " + value + "\r\n";
    }
    return end + "\r\n";
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* data) {
    auto& self = *static_cast<State*>(data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.streams[frame->hd.stream_id] = Stream{};
    } else if (Stream* s = self.Find(frame->hd.stream_id)) {
      s->inTrailers = true;
      s->headerBytes = 0;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* namePtr, std::size_t nameLength,
                      const std::uint8_t* valuePtr, std::size_t valueLength, std::uint8_t, void* data) {
    auto& self = *static_cast<State*>(data);
    const std::int32_t id = frame->hd.stream_id;
    Stream* s = self.Find(id);
    if (s == nullptr || s->refused || s->tooLarge) return 0;
    const std::string_view name(reinterpret_cast<const char*>(namePtr), nameLength);
    const std::string_view value(reinterpret_cast<const char*>(valuePtr), valueLength);
    s->headerBytes += nameLength + valueLength + 32;
    if (s->headerBytes > self.limits.maxHeaderBytes) {
      s->tooLarge = true;
      return 0;
    }
    if (!IsFieldValue(value)) {
      self.Refuse(id, *s);
      return 0;
    }
    if (!name.empty() && name.front() == ':') {
      std::string* slot = nullptr;
      if (name == ":method") slot = &s->method;
      if (name == ":scheme") slot = &s->scheme;
      if (name == ":authority") slot = &s->authority;
      if (name == ":path") slot = &s->path;
      if (slot == nullptr || s->inTrailers || !slot->empty()) {
        self.Refuse(id, *s);
        return 0;
      }
      *slot = value;
      return 0;
    }
    if (!IsFieldName(name) || IsConnectionSpecific(name) || (name == "te" && !EqualsText(value, "trailers", true))) {
      self.Refuse(id, *s);
      return 0;
    }
    (s->inTrailers ? s->trailers : s->fields).emplace_back(name, value);
    return 0;
  }

  // A field the library found malformed (a name in upper case, say): the
  // stream is refused, not served without it.
  static int OnInvalidHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t*, std::size_t,
                             const std::uint8_t*, std::size_t, std::uint8_t, void* data) {
    auto& self = *static_cast<State*>(data);
    if (Stream* s = self.Find(frame->hd.stream_id)) s->refused = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  static int OnFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* data) {
    auto& self = *static_cast<State*>(data);
    if (frame->hd.type == NGHTTP2_RST_STREAM && !self.TakeReset()) {
      nghttp2_session_terminate_session(self.session, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    const std::int32_t id = frame->hd.stream_id;
    Stream* s = self.Find(id);
    if (s == nullptr || s->refused) return 0;
    const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // Answered, not merely reset, so that the client can tell why. A
      // tunnel inside a stream is none of this proxy's.
      if (s->tooLarge || s->method == "CONNECT") {
        self.Answer(id, *s, s->tooLarge ? "431" : "501", ended);
        return 0;
      }
      std::optional<std::string> head = self.RequestHead(*s, ended);
      if (!head) {
        self.Refuse(id, *s);
        return 0;
      }
      s->started = true;
      self.listener.OnRequest(id, std::move(*head));
      if (ended) self.listener.OnRequestBytes(id, {}, 0, true);
      return 0;
    }
    if (!s->started) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      // Trailers; the library has made sure they end the stream.
      if (s->tooLarge) {
        self.Refuse(id, *s);
        return 0;
      }
      if (ended) self.listener.OnRequestBytes(id, self.BodyEnd(*s), 0, true);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_DATA && ended) self.listener.OnRequestBytes(id, self.BodyEnd(*s), 0, true);
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* bytes,
                         std::size_t length, void* data) {
    auto& self = *static_cast<State*>(data);
    Stream* s = self.Find(id);
    if (s == nullptr || s->refused || !s->started) {
      nghttp2_session_consume(session, id, length);
      return 0;
    }
    const std::string_view piece(reinterpret_cast<const char*>(bytes), length);
    std::string out;
    if (s->chunked) {
      AppendChunk(out, piece);
    } else {
      out.assign(piece);
    }
    self.listener.OnRequestBytes(id, std::move(out), length, false);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* data) {
    auto& self = *static_cast<State*>(data);
    auto it = self.streams.find(id);
    if (it == self.streams.end()) return 0;
    const bool started = it->second.started;
    self.streams.erase(it);
    if (started) self.listener.OnStreamClosed(id, code);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* data) {
    auto& self = *static_cast<State*>(data);
    Stream* s = self.Find(id);
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, s->queued.size());
    std::memcpy(buffer, s->queued.data(), n);
    s->queued.erase(0, n);
    if (s->queued.empty() && s->responseEnded) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      std::vector<nghttp2_nv> nv = Names(s->responseTrailers);
      if (!nv.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        nghttp2_submit_trailer(session, id, nv.data(), nv.size());
      }
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
    if (n > 0) self.listener.OnResponseDrained(id);
    return static_cast<ssize_t>(n);
  }

  static std::vector<nghttp2_nv> Names(const std::vector<Http2Field>& fields) {
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (const auto& [name, value] : fields) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
  }
};

namespace {

// The fields of an HTTP/1.1 answer that HTTP/2 can carry: lower-cased, none
// of one connection's, none that could not be written as a field.
std::vector<Http2Field> Carried(const std::vector<Http2Field>& fields, bool trailers) {
  std::vector<Http2Field> out;
  for (const auto& [name, value] : fields) {
    std::string lower = Lower(name);
    if (IsConnectionSpecific(lower) || lower == "te" || !IsFieldName(lower) || !IsFieldValue(value)) continue;
    if (trailers && !PassesAsTrailer(lower)) continue;
    out.emplace_back(std::move(lower), value);
  }
  return out;
}

}  // namespace

Http2ServerSession::Http2ServerSession(Listener& listener, const Http2Limits& limits)
    : state_(std::make_unique<State>(listener, limits)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &State::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &State::OnHeader);
  nghttp2_session_callbacks_set_on_invalid_header_callback(callbacks, &State::OnInvalidHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &State::OnFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &State::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &State::OnStreamClose);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Request bodies are acknowledged only once they have gone on: a client
  // can have no more in flight than the windows allow, however slow the server.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(option, kDeflateTable);
  nghttp2_option_set_max_continuations(option, kMaxContinuations);
  nghttp2_session_server_new2(&state_->session, callbacks, state_.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.streamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.maxHeaderBytes)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  nghttp2_submit_settings(state_->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(state_->session, NGHTTP2_FLAG_NONE, 0, limits.connectionWindow);
}

Http2ServerSession::~Http2ServerSession() { nghttp2_session_del(state_->session); }

bool Http2ServerSession::Receive(std::string_view bytes) {
  const ssize_t taken =
      nghttp2_session_mem_recv(state_->session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (taken < 0) {
    // The library gives up on the connection without a word for some
    // faults; the client is told why all the same.
    const bool flood = taken == NGHTTP2_ERR_FLOODED || taken == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
    nghttp2_session_terminate_session(state_->session, flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return Alive();
}

void Http2ServerSession::Output(std::string& out, std::size_t budget) {
  while (out.size() < budget) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(state_->session, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

bool Http2ServerSession::Alive() const {
  return nghttp2_session_want_read(state_->session) != 0 || nghttp2_session_want_write(state_->session) != 0;
}

std::size_t Http2ServerSession::OpenStreams() const { return state_->streams.size(); }

bool Http2ServerSession::Respond(std::int32_t stream, int status, const std::vector<Http2Field>& fields, bool ended) {
  if (state_->Find(stream) == nullptr || status < 100 || status > 999) return false;
  std::vector<Http2Field> carried{{":status", std::to_string(status)}};
  for (Http2Field& field : Carried(fields, false)) carried.push_back(std::move(field));
  std::vector<nghttp2_nv> nv = State::Names(carried);
  nghttp2_data_provider body{};
  body.read_callback = &State::ReadBody;
  return nghttp2_submit_response(state_->session, stream, nv.data(), nv.size(), ended ? nullptr : &body) == 0;
}

void Http2ServerSession::AddBody(std::int32_t stream, std::string_view bytes) {
  State::Stream* s = state_->Find(stream);
  if (s == nullptr || bytes.empty()) return;
  s->queued.append(bytes);
  nghttp2_session_resume_data(state_->session, stream);
}

void Http2ServerSession::EndBody(std::int32_t stream, std::vector<Http2Field> trailers) {
  State::Stream* s = state_->Find(stream);
  if (s == nullptr) return;
  s->responseEnded = true;
  s->responseTrailers = Carried(trailers, true);
  nghttp2_session_resume_data(state_->session, stream);
}

std::size_t Http2ServerSession::Queued(std::int32_t stream) const {
  const State::Stream* s = state_->Find(stream);
  return s == nullptr ? 0 : s->queued.size();
}

void Http2ServerSession::Reset(std::int32_t stream, std::uint32_t errorCode) {
  if (State::Stream* s = state_->Find(stream)) {
    s->refused = true;
    nghttp2_submit_rst_stream(state_->session, NGHTTP2_FLAG_NONE, stream, errorCode);
  }
}

void Http2ServerSession::Consumed(std::int32_t stream, std::size_t bodyBytes) {
  if (bodyBytes > 0) nghttp2_session_consume(state_->session, stream, bodyBytes);
}

}  // namespace veltrox::proxy
