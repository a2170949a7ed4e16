#include "local_origin.h"

#include <optional>

#include "destination_guard.h"
#include "http_headers.h"
#include "session.h"
#include "text_scan.h"

namespace veltrox::proxy {
namespace {

// A browser keeps Secure cookies of a plain http origin only on loopback.
bool PlainRemoteHost(const Url& local) {
  return (local.scheme == "http" || local.scheme == "ws") && !NamesLoopback(local.host);
}

// The server of the page that the pair's local side stands for.
std::optional<AddressHead> PageOf(const LocalOrigin& origin) { return ReadAddressHead(origin.sentOn.local); }

// Whether a field's value names the page's origin: an Origin field is that
// origin exactly; a Referer is any address on it.
bool NamesPage(const std::optional<AddressHead>& page, std::string_view value, bool whole) {
  if (!page) return false;
  const auto head = ReadAddressHead(value);
  return head && (!whole || head->length == value.size()) && head->SameOrigin(*page);
}

std::string LocalLocation(const LocalOrigin& origin, const Url& target, std::string_view location) {
  // Dot segments are resolved first, so that nothing that leaves the target's
  // prefix on the way to the server can look as if it were under it. The
  // bytes are compared as they came: nothing is re-encoded.
  const std::string resolved = ResolveReference(target, TrimBlanks(location));
  auto local = LocalAddressUnder(resolved, origin.sentOn);
  return local ? *local : std::string(location);
}

}  // namespace

std::string OriginOf(const Url& url) {
  Url page = url;
  if (page.scheme == "ws") page.scheme = "http";
  if (page.scheme == "wss") page.scheme = "https";
  return page.scheme + "://" + page.Authority();
}

void KeepLocalOriginOnRequest(const LocalOrigin& origin, const Url& target, HeaderList& headers) {
  const auto page = PageOf(origin);
  const std::string remote = OriginOf(target);
  // Field by field: two Origin fields stay two, each judged on its own.
  HeaderList fixed;
  for (const auto& [name, value] : headers.Entries()) {
    const std::string_view trimmed = TrimBlanks(value);
    if (EqualsText(name, "Origin", true) && NamesPage(page, trimmed, true)) {
      fixed.Add(name, remote);
    } else if (EqualsText(name, "Referer", true) && NamesPage(page, trimmed, false)) {
      fixed.Add(name, remote + "/");
    } else {
      fixed.Add(name, value);
    }
  }
  headers = std::move(fixed);
}

std::size_t SetCookieNameValueEnd(std::string_view setCookie) {
  const std::size_t plain = setCookie.find(';');
  const std::size_t equals = setCookie.find('=');
  if (equals == std::string_view::npos || equals > plain) return plain;
  const std::size_t open = setCookie.find_first_not_of(" \t", equals + 1);
  if (open == std::string_view::npos || setCookie[open] != '"') return plain;
  const std::size_t close = setCookie.find('"', open + 1);
  if (close == std::string_view::npos) return plain;
  const std::size_t after = setCookie.find_first_not_of(" \t", close + 1);
  if (after != std::string_view::npos && setCookie[after] != ';') return plain;
  return after;
}

std::string LocalCookie(std::string_view setCookie, bool plainRemoteHost) {
  std::size_t end = SetCookieNameValueEnd(setCookie);
  std::string out(TrimBlanks(setCookie.substr(0, end)));
  while (end != std::string_view::npos) {
    const std::size_t start = end + 1;
    end = setCookie.find(';', start);
    const std::string_view attribute = TrimBlanks(setCookie.substr(start, end == std::string_view::npos ? end : end - start));
    if (attribute.empty()) continue;
    const std::size_t equals = attribute.find('=');
    const std::string_view name = TrimBlanks(attribute.substr(0, equals));
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : TrimBlanks(attribute.substr(equals + 1));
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
