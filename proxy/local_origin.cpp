#include "local_origin.h"

#include "destination_guard.h"
#include "http_headers.h"
#include "rule_address.h"
#include "session.h"
#include "text_encoding.h"
#include "text_scan.h"

namespace veltrox::proxy {
namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The origin of an absolute URL in a header field, or "" for anything else.
std::string OriginOfText(std::string_view text) {
  auto url = ParseAbsoluteUrl(text);
  return url ? OriginOf(*url) : std::string();
}

// A browser keeps Secure cookies of a plain http origin only on loopback.
bool PlainRemoteHost(const Url& local) {
  return (local.scheme == "http" || local.scheme == "ws") && !NamesLoopback(local.host);
}

std::string LocalLocation(const LocalOrigin& origin, const Url& target, std::string_view location) {
  const std::string resolved = Utf8ToGb18030(ResolveReference(target, Trimmed(location)));
  auto local = LocalAddressFor(resolved, origin.specified, origin.target);
  return local ? Gb18030ToUtf8(*local) : std::string(location);
}

}  // namespace

std::string OriginOf(const Url& url) {
  Url page = url;
  if (page.scheme == "ws") page.scheme = "http";
  if (page.scheme == "wss") page.scheme = "https";
  return page.scheme + "://" + page.Authority();
}

void KeepLocalOriginOnRequest(const LocalOrigin& origin, const Url& target, HeaderList& headers) {
  const std::string local = OriginOf(origin.local);
  const std::string remote = OriginOf(target);
  if (headers.Has("Origin") && EqualsText(Trimmed(headers.Get("Origin")), local, true)) {
    headers.Set("Origin", remote);
  }
  if (headers.Has("Referer") && EqualsText(OriginOfText(Trimmed(headers.Get("Referer"))), local, true)) {
    headers.Set("Referer", remote + "/");
  }
}

std::string LocalCookie(std::string_view setCookie, bool plainRemoteHost) {
  std::size_t end = setCookie.find(';');
  std::string out(Trimmed(setCookie.substr(0, end)));
  while (end != std::string_view::npos) {
    const std::size_t start = end + 1;
    end = setCookie.find(';', start);
    const std::string_view attribute = Trimmed(setCookie.substr(start, end == std::string_view::npos ? end : end - start));
    if (attribute.empty()) continue;
    const std::size_t equals = attribute.find('=');
    const std::string_view name = Trimmed(attribute.substr(0, equals));
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : Trimmed(attribute.substr(equals + 1));
    if (EqualsText(name, "Domain", true)) continue;
    if (plainRemoteHost && EqualsText(name, "Secure", true)) continue;
    out += "; ";
    if (plainRemoteHost && EqualsText(name, "SameSite", true) && EqualsText(value, "None", true)) {
      out += "SameSite=Lax";
    } else {
      out += attribute;
    }
  }
  return out;
}

void KeepLocalOriginOnAnswer(const LocalOrigin& origin, const Url& target, HeaderList& headers) {
  const bool plainRemote = PlainRemoteHost(origin.local);
  HeaderList fixed;
  for (const auto& [name, value] : headers.Entries()) {
    if (EqualsText(name, "Location", true)) {
      fixed.Add(name, LocalLocation(origin, target, value));
    } else if (EqualsText(name, "Set-Cookie", true)) {
      fixed.Add(name, LocalCookie(value, plainRemote));
    } else {
      fixed.Add(name, value);
    }
  }
  headers = std::move(fixed);
}

void KeepLocalOriginOnRequest(Session& session) {
  if (session.localOrigin) KeepLocalOriginOnRequest(*session.localOrigin, session.url, session.requestHeaders);
}

void KeepLocalOriginOnAnswer(Session& session) {
  if (session.localOrigin) KeepLocalOriginOnAnswer(*session.localOrigin, session.url, session.responseHeaders);
}

}  // namespace veltrox::proxy
