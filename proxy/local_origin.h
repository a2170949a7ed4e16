#pragma once

// A request that the request handler sent elsewhere on a rule's behalf, seen
// from the page that made it: the page asked its own origin (the local
// address) and must get an answer that reads as its own origin's. Only such
// requests carry a LocalOrigin; everything else passes untouched.

#include <string>
#include <string_view>

#include "address_pair.h"
#include "proxy_export.h"
#include "url.h"

namespace veltrox::proxy {

class HeaderList;
class Session;

struct LocalOrigin {
  Url local;  // the URL as the client asked for it
  // Where requests of the page went (UTF-8): the answer's addresses that the
  // pair's target stands for are read back as its local ones.
  AddressPair sentOn;
};

// "scheme://authority" of a URL; a WebSocket URL gives its page's scheme
// (ws: http, wss: https).
VELTROX_PROXY_API std::string OriginOf(const Url& url);

// Before the request leaves: each Origin field that is the origin of the
// pair's local address becomes the target's origin, and each Referer on
// that origin becomes the target's origin and "/". Fields of any other origin
// (another port of the same host too) stay as they are, and each field stays
// a field of its own.
VELTROX_PROXY_API void KeepLocalOriginOnRequest(const LocalOrigin& origin, const Url& target, HeaderList& headers);

// When the answer's head arrives: a Location (absolute, or relative to the
// target; its dot segments resolved, its server compared as a server) that
// the pair's target stands for becomes the local address (LocalAddressUnder), and every
// Set-Cookie goes through LocalCookie. Bytes that are not UTF-8 pass as they
// came.
VELTROX_PROXY_API void KeepLocalOriginOnAnswer(const LocalOrigin& origin, const Url& target, HeaderList& headers);

// A Set-Cookie value for the local host: its Domain attribute goes. When the
// local address is plain http on a host that is not loopback (a browser keeps
// no Secure cookie there), Secure goes too and SameSite=None becomes Lax (a
// browser refuses None without Secure). The name, value and every other
// attribute stay as they came; a value in double quotes keeps its ';'.
VELTROX_PROXY_API std::string LocalCookie(std::string_view setCookie, bool plainRemoteHost);
// Where a Set-Cookie value's name and value end and its attributes begin (at
// a ';', or npos): a value in double quotes holds its ';', as RFC 6265 quotes
// it; anything else ends at the first ';'.
VELTROX_PROXY_API std::size_t SetCookieNameValueEnd(std::string_view setCookie);

// Both of the above for a session that carries a LocalOrigin.
VELTROX_PROXY_API void KeepLocalOriginOnRequest(Session& session);
VELTROX_PROXY_API void KeepLocalOriginOnAnswer(Session& session);

}  // namespace veltrox::proxy
