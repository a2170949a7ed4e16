/*
 * Parses absolute http, https, ws and wss URLs and host:port authorities into Url, prints them
 * back, percent-encodes targets for the request line, and resolves a reference such as a Location
 * value against a base Url. ParseAbsoluteUrl lowercases and checks the scheme, then hands the
 * authority to ParseAuthority with that scheme's default port. ResolveReference and
 * WithPathResolved both end in WithoutDotSegments, which first has DotsSpelt turn percent-encoded
 * dot segments into plain ones. Every function works on string views and returns new strings, or
 * an empty optional on rejection, keeping no state between calls.
 */
#include "url.h"

#include <cctype>

#include "text_scan.h"

namespace veltrox::proxy {

std::uint16_t DefaultPort(std::string_view scheme) {
  // Scheme matching ignores case, so "HTTPS" gives 443; any scheme outside these four gives 0,
  // which callers treat as unsupported.
  if (EqualsText(scheme, "https", true) || EqualsText(scheme, "wss", true)) return 443;
  if (EqualsText(scheme, "http", true) || EqualsText(scheme, "ws", true)) return 80;
  return 0;
}

std::string Url::Authority() const {
  // A ':' in the host can only come from an IPv6 literal, so host "::1" with port 8080 under http
  // prints as "[::1]:8080".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // A tunnel has no scheme, so its port is always printed; under a scheme the port appears only
  // when it differs from that scheme's default.
  if (scheme.empty() || port != DefaultPort(scheme)) {
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

std::string Url::Full() const {
  if (scheme.empty()) return Authority();
  return scheme + "://" + Authority() + target;
}

std::optional<Url> ParseAuthority(std::string_view text, std::uint16_t defaultPort) {
  Url url;
  std::string_view portText;
  bool hasPort = false;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // Rejects an unclosed bracket and the empty "[]"; after the bracket only ":port" may follow.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    url.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {
    std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      if (text.find(':') != colon) return std::nullopt;  // a bare IPv6 address is ambiguous
      portText = text.substr(colon + 1);
      hasPort = true;
      text = text.substr(0, colon);
    }
    url.host = std::string(text);
  }
  // Refuses an empty host, as in ":80" or an empty string.
  if (url.host.empty()) return std::nullopt;
  for (char c : url.host) {
    // Bytes that would split or disguise the host in a request line or URL (controls, space,
    // slashes, '@', '?', '#') refuse it.
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#') {
      return std::nullopt;
    }
  }
  if (hasPort) {
    auto value = WholeNumberIn(portText, 1, 65535);
    if (!value) return std::nullopt;
    url.port = static_cast<std::uint16_t>(*value);
  } else {
    // With no port written, a zero default means the caller requires one.
    if (defaultPort == 0) return std::nullopt;
    url.port = defaultPort;
  }
  return url;
}

std::optional<Url> ParseAbsoluteUrl(std::string_view text) {
  // A control byte has no place in a URL; escaped it would still not be what
  // was meant, and passed on it could end the request line.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(text.substr(0, sep));
  // Lowercased so the exact comparisons in IsSecure match whatever case was sent.
  for (char& c : scheme) c = ToLowerAscii(c);
  std::uint16_t defaultPort = DefaultPort(scheme);
  if (defaultPort == 0) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information ("user@host") is refused before the authority is parsed.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  auto url = ParseAuthority(authority, defaultPort);
  if (!url) return std::nullopt;
  url->scheme = scheme;
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  if (target.empty() || target.front() != '/') {
    url->target = "/" + std::string(target);
  } else {
    url->target = std::string(target);
  }
  return url;
}

std::string WireTarget(std::string_view target) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    // Space, controls, DEL and every byte from 0x80 up become %XX with upper-case digits: a space
    // gives "%20", byte 0xC3 gives "%C3"; an existing '%' is kept as it is.
    if (b <= 0x20 || b >= 0x7f) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

bool HasScheme(std::string_view reference) {
  // A scheme is a letter, then letters, digits, '+', '-' or '.', up to a ':'; "a/b:c" has none, so
  // it is read as a path.
  if (reference.empty() || !std::isalpha(static_cast<unsigned char>(reference[0]))) return false;
  for (char c : reference) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// A path with its dot segments spelt plainly: a browser takes "%2e" (in
// either case) for "." in a segment that is only dots.
std::string DotsSpelt(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    // substr with npos takes the rest, so the last segment is handled like the others;
    // "/a/%2E%2e/b" becomes "/a/../b".
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (EqualsText(segment, "%2e", true)) {
      out += '.';
    } else if (EqualsText(segment, ".%2e", true) || EqualsText(segment, "%2e.", true) ||
               EqualsText(segment, "%2e%2e", true)) {
      out += "..";
    } else {
      out.append(segment);
    }
    if (end == std::string_view::npos) return out;
    out += '/';
    start = end + 1;
  }
}

// The path with its "." and ".." segments taken out, the way a browser does.
std::string WithoutDotSegments(std::string_view spelt) {
  const std::string plain = DotsSpelt(spelt);
  std::string_view path = plain;
  std::string out;
  while (!path.empty()) {
    // Each pass strips one leading dot segment or moves one "/segment" to out. Tracing
    // "/a/b/../c": "/a" and "/b" are copied, "/../c" drops the last copied segment leaving "/a",
    // then "/c" is copied, giving "/a/c".
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // At "/.." exactly the path becomes "/" so a trailing slash survives; out loses everything
      // from its last '/', or all of it when it has none.
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      const std::size_t next = path.find('/', 1);
      out.append(path.substr(0, next));
      path = next == std::string_view::npos ? std::string_view() : path.substr(next);
    }
  }
  return out;
}

}  // namespace

// An absolute http(s) or ws(s) reference with its dot segments resolved, as
// a browser reads it; others as they stand.
std::string WithPathResolved(std::string_view reference) {
  const std::size_t sep = reference.find("://");
  // A reference without "://" or with a scheme DefaultPort does not know is returned unchanged.
  if (sep == std::string_view::npos || DefaultPort(reference.substr(0, sep)) == 0) return std::string(reference);
  const std::size_t pathAt = reference.find_first_of("/?#", sep + 3);
  if (pathAt == std::string_view::npos) return std::string(reference);
  const std::size_t pathEnd = reference.find_first_of("?#", pathAt);
  // The path runs from the first '/' after the authority up to '?' or '#'; when the authority is
  // followed directly by '?' or '#' it is empty and the reference comes back as given.
  const std::string_view path = reference.substr(pathAt, pathEnd == std::string_view::npos ? pathEnd : pathEnd - pathAt);
  std::string out(reference.substr(0, pathAt));
  if (!path.empty()) out += WithoutDotSegments(path);
  // Keeps a '/' right after the authority when dot removal leaves the path empty or without one.
  if (!path.empty() && (out.size() == pathAt || out[pathAt] != '/')) out.insert(pathAt, "/");
  if (pathEnd != std::string_view::npos) out.append(reference.substr(pathEnd));
  return out;
}

std::string ResolveReference(const Url& base, std::string_view given) {
  // A browser reads a backslash in a path as a slash.
  std::string slashed(given);
  // Backslashes become slashes only up to the first '?' or '#', leaving query and fragment bytes
  // as sent.
  for (std::size_t at = 0; at < slashed.size() && slashed[at] != '?' && slashed[at] != '#'; ++at) {
    if (slashed[at] == '\\') slashed[at] = '/';
  }
  const std::string_view reference = slashed;
  if (HasScheme(reference)) return WithPathResolved(reference);
  if (reference.starts_with("//")) return WithPathResolved(base.scheme + ":" + std::string(reference));
  const std::string origin = base.scheme + "://" + base.Authority();
  const std::string_view target = base.target;
  const std::string_view basePath = target.substr(0, target.find('?'));
  // An empty reference is the base itself, query included; a fragment-only one keeps the base
  // query, while a query-only one replaces it.
  if (reference.empty()) return origin + base.target;
  if (reference.front() == '#') return origin + base.target + std::string(reference);
  if (reference.front() == '?') return origin + std::string(basePath) + std::string(reference);
  const std::size_t pathEnd = reference.find_first_of("?#");
  const std::string_view path = reference.substr(0, pathEnd);
  const std::string_view tail = pathEnd == std::string_view::npos ? std::string_view() : reference.substr(pathEnd);
  std::string merged;
  if (path.starts_with("/")) {
    merged = std::string(path);
  } else {
    // A relative path replaces the base's last segment: base "/d/e?q" and "f/../g#x" merge to
    // "/d/f/../g", resolve to "/d/g" and give origin + "/d/g#x". With no '/' in the base path,
    // npos + 1 wraps to 0 and none of it is kept.
    merged = std::string(basePath.substr(0, basePath.rfind('/') + 1)).append(path);
  }
  std::string resolved = WithoutDotSegments(merged);
  if (resolved.empty() || resolved.front() != '/') resolved.insert(0, "/");
  return origin + resolved + std::string(tail);
}

}  // namespace veltrox::proxy
