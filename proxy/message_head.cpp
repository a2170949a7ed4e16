#include "message_head.h"

#include "text_scan.h"

namespace veltrox::proxy {
namespace {

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

HeadVerdict Refuse(std::string cause) { return HeadVerdict{400, std::move(cause)}; }

// Fields that servers which read '_' as '-' (CGI and the frameworks after it)
// would take for the message's framing, beside the framing the proxy writes.
bool LooksLikeFraming(std::string_view name) {
  return EqualsText(name, "Content_Length", true) || EqualsText(name, "Transfer_Encoding", true);
}

template <class Fields>
void TakeFields(const Fields& fields, HeaderList& into) {
  for (const auto& field : fields) {
    if (!LooksLikeFraming(View(field.name_string()))) into.Add(View(field.name_string()), View(field.value()));
  }
}

// A transfer coding besides chunked (gzip from a server that was asked with
// TE) belongs to the hop: the proxy takes the body off its chunks and frames
// it anew, so the coding still on the bytes goes on as a content coding,
// applied after any the server named, which every client decodes.
void KeepTransferCodings(HeaderList& headers) {
  std::string codings;
  for (const auto& [name, value] : headers.Entries()) {
    if (!EqualsText(name, "Transfer-Encoding", true)) continue;
    for (const std::string& piece : SplitText(value, ",")) {
      const std::string_view coding = TrimBlanks(piece);
      if (coding.empty() || EqualsText(coding, "chunked", true) || EqualsText(coding, "identity", true)) continue;
      codings += (codings.empty() ? "" : ", ") + std::string(coding);
    }
  }
  if (codings.empty()) return;
  const std::string named = headers.Get("Content-Encoding");
  headers.Set("Content-Encoding", named.empty() ? codings : named + ", " + codings);
}

}  // namespace

HeadVerdict TakeRequestHead(std::string_view head, RequestParser& parser, Session& s,
                            const std::optional<Url>& tunnelOrigin, bool tlsListener) {
  if (HeadFault fault = ScanRequestHead(head); fault != HeadFault::None) {
    return Refuse(std::string("malformed request: ") + HeadFaultText(fault));
  }
  error_code ec;
  std::size_t used = parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec == http::error::header_limit) {
    return HeadVerdict{431, "the request header is larger than the limit"};
  }
  if (!ec && (!parser.is_header_done() || used != head.size())) ec = http::error::partial_message;
  if (ec) return Refuse("malformed request: " + ec.message());

  const auto& request = parser.get();
  s.method = std::string(request.method_string());
  s.requestTarget = std::string(request.target());
  s.httpVersion = request.version() == 10 ? 10 : 11;
  TakeFields(request, s.requestHeaders);

  // Lengths that two servers could read differently are how requests get
  // smuggled past a proxy: refuse them rather than pick one.
  if (s.requestHeaders.Has("Transfer-Encoding")) {
    if (s.requestHeaders.Has("Content-Length") || !parser.chunked()) {
      return Refuse("the request's Transfer-Encoding and Content-Length disagree");
    }
    // HTTP/1.0 has no chunked coding: a server of that version reads the
    // chunks as the next request.
    if (s.httpVersion == 10) return Refuse("Transfer-Encoding in an HTTP/1.0 request");
  }
  // Two Host fields name two servers; which one a server picks is its own affair.
  if (s.requestHeaders.Count("Host") > 1) return Refuse("the request has more than one Host field");

  if (request.method() == http::verb::connect) return {};

  std::optional<Url> url;
  if (!s.requestTarget.empty() && s.requestTarget.front() == '/') {
    if (tunnelOrigin) {
      url = *tunnelOrigin;
    } else {
      std::string host = s.requestHeaders.Get("Host");
      if (!host.empty()) url = ParseAuthority(host, tlsListener ? 443 : 80);
      if (url) url->scheme = tlsListener ? "https" : "http";
    }
    if (url) url->target = s.requestTarget;
  } else {
    url = ParseAbsoluteUrl(s.requestTarget);
    if (url) {
      // The target names the server; a Host header that says otherwise is replaced.
      if (url->scheme == "ws") url->scheme = "http";
      if (url->scheme == "wss") url->scheme = "https";
      s.requestHeaders.Set("Host", url->Authority());
    }
  }
  if (!url) return Refuse("cannot tell where the request goes: \"" + s.requestTarget + "\"");
  s.url = *url;
  return {};
}

void TakeResponseHead(const ResponseParser& parser, Session& s) {
  const auto& response = parser.get();
  s.hasResponse = true;
  s.status = response.result_int();
  s.reason = std::string(response.reason());
  if (s.reason.empty()) s.reason = std::string(http::obsolete_reason(static_cast<http::status>(s.status)));
  TakeFields(response, s.responseHeaders);
  KeepTransferCodings(s.responseHeaders);
}

}  // namespace veltrox::proxy
