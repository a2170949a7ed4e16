/*
 * Sends one HTTP or HTTPS exchange at a time and keeps the last response for reading back. Create
 * sets up libcurl once per process and pairs an easy handle with a multi handle. Open checks the
 * verb and URL and clears earlier headers and response. SetRequestHeader, SetProxy, SetOption and
 * SetTimeouts only store settings in Impl. Send applies those settings in Perform, which drives
 * the multi handle in its own loop to enforce connect, send and receive limits. The response
 * accessors report data only after a Perform that succeeded.
 */
#include "http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <utility>

#include "text_encoding.h"
#include "text_scan.h"

namespace veltrox {
namespace {

using Clock = std::chrono::steady_clock;

// When set through SetHttpRequestCreationFailsForTesting, Create returns null before touching
// libcurl.
std::atomic<bool> gCreationFails{false};

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanksAndLineEnd(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The caller's GB18030 URL as the ASCII form that goes on the wire, or nothing
// when it is not an http or https URL.
std::optional<std::string> WireUrl(std::string_view url) {
  // Bytes of 0x80 and above and spaces are percent-encoded: a UTF-8 "é" (C3 A9) becomes "%C3%A9".
  // Any other control byte makes the URL unusable.
  const std::string utf8 = Gb18030ToUtf8(url);
  std::string encoded;
  for (unsigned char c : utf8) {
    if (c >= 0x80 || c == ' ') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    } else if (c < 0x20 || c == 0x7F) {
      return std::nullopt;
    } else {
      encoded += static_cast<char>(c);
    }
  }
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::string> result;
  char* scheme = nullptr;
  char* host = nullptr;
  // libcurl must parse the whole URL and report a scheme and a non-empty host; only then is the
  // scheme compared, ignoring case.
  if (curl_url_set(parsed, CURLUPART_URL, encoded.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0') {
    const std::string_view s(scheme);
    if (EqualsText(s, "http", true) || EqualsText(s, "https", true)) result = encoded;
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return result;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the head of the grown list, which for a non-empty list is the same
// pointer. The old pointer is released first so that reset does not free the list that `grown`
// still heads. On failure the list is left unchanged.
bool Append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

}  // namespace

struct HttpRequest::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // owns the connection cache, so a kept object reuses connections

  Timeouts timeouts;
  std::string proxy;  // empty: direct
  bool redirects = true;
  std::int32_t sslIgnoreFlags = 0;

  bool opened = false;
  std::string verb;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;

  bool haveResponse = false;
  ByteArray body;
  std::string responseHeaders;
  std::int32_t status = 0;

  // Per exchange.
  std::vector<std::string> headerLines;
  // Body bytes of the response now arriving. They are cleared when another status line starts, and
  // moved into `body` only when the exchange succeeds.
  ByteArray received;
  // Header and body bytes seen so far in this exchange. Perform reads it to detect progress and to
  // tell whether anything has been received yet.
  std::size_t bytesIn = 0;
  // Set by OnConnected, which libcurl calls once a connection is ready and before the request goes
  // out; until then the connect limit applies.
  bool connected = false;
  // Set when a callback caught an exception and returned 0. That return makes libcurl abort the
  // transfer, and Perform then reports failure.
  bool failedInCallback = false;

  // The easy handle is detached from the multi handle before either is cleaned up. Either pointer
  // may be null after a partly failed Create.
  ~Impl() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // libcurl calls this once per header line, including status lines and the blank line that ends a
  // header block. Returning anything other than `n` aborts the transfer.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const std::size_t n = size * count;
    try {
      std::string_view line(data, n);
      impl->bytesIn += n;
      if (StartsWithText(line, "HTTP/", true)) {
        // A new response begins (after a redirect, a 1xx, or a proxy's CONNECT
        // answer): only the last one is reported.
        impl->headerLines.clear();
        impl->received.clear();
        return n;
      }
      line = TrimBlanksAndLineEnd(line);
      if (line.empty()) return n;
      // The first byte of `data` is tested because `line` has already been trimmed. A line
      // starting with a blank continues the previous header and is joined to it with one space.
      if (IsBlank(data[0]) && !impl->headerLines.empty()) {
        impl->headerLines.back() += ' ';
        impl->headerLines.back() += line;
      } else {
        impl->headerLines.emplace_back(line);
      }
      return n;
    } catch (...) {
      impl->failedInCallback = true;
      return 0;
    }
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const std::size_t n = size * count;
    try {
      impl->received.insert(impl->received.end(), data, data + n);
      impl->bytesIn += n;
      return n;
    } catch (...) {
      impl->failedInCallback = true;
      return 0;
    }
  }

  static int OnConnected(void* self, char*, char*, int, int) {
    static_cast<Impl*>(self)->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  // Lines without a colon are skipped. "Content-Type:   text/html  " comes out as "Content-Type:
  // text/html\r\n", with the name kept as the server sent it.
  std::string HeaderText() const {
    std::string text;
    for (const std::string& line : headerLines) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      text += std::string_view(line).substr(0, colon);
      text += ": ";
      text += TrimBlanksAndLineEnd(std::string_view(line).substr(colon + 1));
      text += "\r\n";
    }
    return text;
  }
};

void SetHttpRequestCreationFailsForTesting(bool fail) { gCreationFails = fail; }

// curl_global_init runs once per process. A failure is remembered, so every later call also
// returns null.
std::shared_ptr<HttpRequest> HttpRequest::Create() {
  if (gCreationFails) return nullptr;
  static std::once_flag once;
  static bool initialised = false;
  std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!initialised) return nullptr;
  try {
    auto impl = std::make_unique<Impl>();
    impl->easy = curl_easy_init();
    impl->multi = curl_multi_init();
    // If only one handle was made, Impl's destructor frees it when `impl` goes out of scope.
    if (impl->easy == nullptr || impl->multi == nullptr) return nullptr;
    return std::shared_ptr<HttpRequest>(new HttpRequest(std::move(impl)));
  } catch (...) {
    return nullptr;
  }
}

HttpRequest::HttpRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpRequest::~HttpRequest() = default;

bool HttpRequest::SetTimeouts(std::int32_t resolveMs, std::int32_t connectMs, std::int32_t sendMs,
                              std::int32_t receiveMs) {
  // The values are stored as given. Perform treats zero or negative values as no limit.
  impl_->timeouts = {resolveMs, connectMs, sendMs, receiveMs};
  return true;
}

HttpRequest::Timeouts HttpRequest::CurrentTimeouts() const { return impl_->timeouts; }

// Default and direct both mean no proxy. A named server must stay non-empty after trimming and
// hold only printable ASCII without spaces. A refused call leaves the earlier proxy in place.
bool HttpRequest::SetProxy(std::int32_t setting, std::string_view server) {
  try {
    if (setting == kProxyDefault || setting == kProxyDirect) {
      impl_->proxy.clear();
      return true;
    }
    if (setting != kProxyNamed) return false;
    const std::string_view trimmed = TrimBlanksAndLineEnd(server);
    if (trimmed.empty() || std::any_of(trimmed.begin(), trimmed.end(), [](char c) {
          return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F;
        })) {
      return false;
    }
    impl_->proxy = trimmed;
    return true;
  } catch (...) {
    return false;
  }
}

// Only synchronous use is accepted. A failed Open leaves the earlier request, headers and response
// as they were.
bool HttpRequest::Open(std::string_view verb, std::string_view url, bool async) {
  try {
    if (async || !IsToken(verb)) return false;
    std::optional<std::string> wire = WireUrl(url);
    if (!wire) return false;
    impl_->verb = verb;
    impl_->url = std::move(*wire);
    impl_->headers.clear();
    impl_->haveResponse = false;
    impl_->body.clear();
    impl_->responseHeaders.clear();
    impl_->status = 0;
    impl_->opened = true;
    return true;
  } catch (...) {
    return false;
  }
}

bool HttpRequest::SetOption(std::int32_t index, std::int32_t value) {
  switch (index) {
    case kOptionEnableRedirects:
      impl_->redirects = value != 0;
      return true;
    case kOptionSslErrorIgnoreFlags:
      impl_->sslIgnoreFlags = value;
      return true;
    default:
      return false;
  }
}

std::int32_t HttpRequest::Option(std::int32_t index) const {
  switch (index) {
    case kOptionEnableRedirects:
      return impl_->redirects ? 1 : 0;
    case kOptionSslErrorIgnoreFlags:
      return impl_->sslIgnoreFlags;
    default:
      return 0;
  }
}

// Headers can only be set after Open. A name already present, compared ignoring case, gets the new
// value in place and keeps its first spelling and position.
bool HttpRequest::SetRequestHeader(std::string_view name, std::string_view value) {
  if (!impl_->opened || !IsToken(name)) return false;
  // The view has length 3 so that NUL is searched for as well; CR or LF would split the header
  // line.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  try {
    for (auto& header : impl_->headers) {
      if (EqualsText(header.first, name, true)) {
        header.second = value;
        return true;
      }
    }
    impl_->headers.emplace_back(name, value);
    return true;
  } catch (...) {
    return false;
  }
}

bool HttpRequest::Send(std::string_view text) { return Perform(text); }

// The bytes are viewed as characters without copying; Perform reads them only during the transfer.
bool HttpRequest::Send(const ByteArray& bytes) {
  return Perform(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Perform returns true for any completed exchange, whatever the HTTP status. It returns false on a
// time-out, on a libcurl error or when a callback failed; in those cases no response is reported.
bool HttpRequest::Perform(std::string_view body) {
  Impl& d = *impl_;
  if (!d.opened) return false;
  try {
    // Clearing first means that a failure anywhere below leaves no stale response from an earlier
    // Send.
    d.haveResponse = false;
    d.body.clear();
    d.responseHeaders.clear();
    d.status = 0;
    d.headerLines.clear();
    d.received.clear();
    d.bytesIn = 0;
    d.connected = false;
    d.failedInCallback = false;

    CURL* easy = d.easy;
    // Resetting keeps the connection and DNS caches.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A name look-up runs on libcurl's resolver thread, which cannot be
    // stopped; without this, giving up on the exchange would wait for that
    // thread, and a hanging resolver would hold the caller past its time-outs.
    // The thread is left to finish on its own.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, d.url.c_str());
    // Redirects are limited to the same two schemes, and MAXREDIRS below stops following after 10.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, d.redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // An empty proxy also keeps libcurl from reading proxy variables from the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, d.proxy.c_str());
    // With separate header lists, CURLOPT_HTTPHEADER goes only to the server and
    // CURLOPT_PROXYHEADER only to the proxy.
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    constexpr std::int32_t kChainFlags = kIgnoreUnknownAuthority | kIgnoreWrongUsage | kIgnoreDateInvalid;
    // Chain checks are skipped only when all three flags are set. Unknown authority alone still
    // verifies the peer, while the common-name flag alone turns off host checks.
    const bool skipChain = (d.sslIgnoreFlags & kChainFlags) == kChainFlags;
    const bool skipHost = (d.sslIgnoreFlags & kIgnoreCommonName) != 0;
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, skipChain ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, skipHost ? 0L : 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, skipChain ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, skipHost ? 0L : 2L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &d);

    const bool head = d.verb == "HEAD";
    // A body goes out for any verb except HEAD when it is non-empty, and for POST or PUT even when
    // it is empty. For example, DELETE with "x" is sent as POSTFIELDS with a custom DELETE verb.
    const bool sendsBody = !head && (!body.empty() || d.verb == "POST" || d.verb == "PUT");
    if (head) {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // A null body would make libcurl read the request body from stdin.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
      // libcurl's own POST turns into GET on 301/302/303, as browsers do.
      if (d.verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, d.verb.c_str());
    } else {
      // A verb other than GET that carries no body, such as DELETE, goes out as a GET request line
      // with the verb replaced.
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      if (d.verb != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, d.verb.c_str());
    }

    // The lists must live until the transfer ends, which happens within this function; they are
    // freed when it returns.
    Slist serverHeaders;
    Slist proxyHeaders;
    bool hasAccept = false;
    bool hasContentType = false;
    for (const auto& [name, value] : d.headers) {
      hasAccept |= EqualsText(name, "Accept", true);
      hasContentType |= EqualsText(name, "Content-Type", true);
      // "Name;" is libcurl's way of sending a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      // Proxy-* headers go to the proxy list only when a proxy is set; without one they go to the
      // server.
      const bool forProxy = !d.proxy.empty() && StartsWithText(name, "Proxy-", true);
      if (!Append(forProxy ? proxyHeaders : serverHeaders, line)) return false;
    }
    // Only what the caller set goes out: none of libcurl's own defaults.
    if (!hasAccept && !Append(serverHeaders, "Accept:")) return false;
    if (!hasContentType && !Append(serverHeaders, "Content-Type:")) return false;
    // A name with nothing after the colon removes libcurl's own header. Without this, a POST body
    // could wait for a "100 Continue" answer.
    if (!Append(serverHeaders, "Expect:")) return false;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, serverHeaders.get());
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxyHeaders.get());

    // The connect limit counts from the start and includes the resolve time. With connect 5000 and
    // resolve 2000 the limit is 7 s; with resolve -1 it is 5 s. If connect is 0 or less, there is
    // no connect limit at all.
    const Timeouts limits = d.timeouts;
    const auto ms = [](std::int64_t v) { return std::chrono::milliseconds(v); };
    // Zero: no limit.
    const Clock::duration connectLimit =
        limits.connectMs > 0 ? Clock::duration(ms(std::int64_t{limits.connectMs} + std::max(limits.resolveMs, 0)))
                             : Clock::duration::zero();
    // The send and receive limits measure idle time since the last progress, not the total time.
    const Clock::duration sendLimit = limits.sendMs > 0 ? Clock::duration(ms(limits.sendMs)) : Clock::duration::zero();
    const Clock::duration receiveLimit =
        limits.receiveMs > 0 ? Clock::duration(ms(limits.receiveMs)) : Clock::duration::zero();

    // From here on, every path removes the handle again, either after the loop or in the catch
    // block.
    if (curl_multi_add_handle(d.multi, easy) != CURLM_OK) return false;
    const Clock::time_point start = Clock::now();
    Clock::time_point lastProgress = start;
    curl_off_t lastUploaded = 0;
    std::size_t lastBytesIn = 0;
    bool wasConnected = false;
    bool timedOut = false;
    int running = 1;
    for (;;) {
      if (curl_multi_perform(d.multi, &running) != CURLM_OK) break;
      if (running == 0) break;
      const Clock::time_point now = Clock::now();
      curl_off_t uploaded = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      // Progress means the connection was made, or more bytes went up, or more came in. Any of
      // these restarts the idle clock.
      if (d.connected != wasConnected || uploaded != lastUploaded || d.bytesIn != lastBytesIn) {
        wasConnected = d.connected;
        lastUploaded = uploaded;
        lastBytesIn = d.bytesIn;
        lastProgress = now;
      }
      std::optional<Clock::time_point> deadline;
      if (!d.connected) {
        if (connectLimit > Clock::duration::zero()) deadline = start + connectLimit;
      } else {
        // The send limit applies while the body is not fully uploaded and nothing has arrived yet.
        // With a 10 KB body, 4 KB uploaded and no reply, sendMs applies; after that, receiveMs
        // does.
        const bool sending = sendsBody && static_cast<std::size_t>(uploaded) < body.size() && d.bytesIn == 0;
        const Clock::duration idle = sending ? sendLimit : receiveLimit;
        if (idle > Clock::duration::zero()) deadline = lastProgress + idle;
      }
      if (deadline && now >= *deadline) {
        timedOut = true;
        break;
      }
      int waitMs = 1000;
      if (deadline) {
        // The duration is truncated to milliseconds, so 1 is added: 250.4 ms left gives a 251 ms
        // wait. The wait is kept between 1 ms and 1 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
        waitMs = static_cast<int>(std::clamp<std::int64_t>(left, 1, 1000));
      }
      curl_multi_poll(d.multi, nullptr, 0, waitMs, nullptr);
    }

    // If the loop ends without a DONE message for this handle, as after a time-out or a multi
    // error, the result stays a failure.
    CURLcode result = CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(d.multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    curl_multi_remove_handle(d.multi, easy);
    if (timedOut || result != CURLE_OK || d.failedInCallback) return false;

    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // The code is clamped into the int32 range.
    d.status = static_cast<std::int32_t>(std::clamp<long>(code, 0, INT32_MAX));
    d.responseHeaders = d.HeaderText();
    d.body = std::move(d.received);
    // The moved-from vector is cleared so that the next exchange starts from a known empty state.
    d.received.clear();
    d.haveResponse = true;
    return true;
  } catch (...) {
    curl_multi_remove_handle(d.multi, d.easy);
    d.haveResponse = false;
    d.body.clear();
    d.responseHeaders.clear();
    d.status = 0;
    return false;
  }
}

ByteArray HttpRequest::ResponseBody() const {
  try {
    // Copying the body may throw; in that case an empty body is returned.
    return impl_->haveResponse ? impl_->body : ByteArray();
  } catch (...) {
    return {};
  }
}

std::string HttpRequest::GetAllResponseHeaders() const {
  try {
    return impl_->haveResponse ? impl_->responseHeaders : std::string();
  } catch (...) {
    return {};
  }
}

// Stays 0 until a Send succeeds, and again after the next Open.
std::int32_t HttpRequest::Status() const { return impl_->haveResponse ? impl_->status : 0; }

}  // namespace veltrox
