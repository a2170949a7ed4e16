#pragma once

// The proxy's own entry in the Via field of what it forwards. A request that
// comes back carrying it has gone round a loop, whatever names and other
// proxies it passed on the way.

#include <string>
#include <string_view>

#include "http_headers.h"
#include "proxy_export.h"

namespace veltrox::proxy {

// A pseudonym no other proxy, nor another run of this one, will use.
VELTROX_PROXY_API std::string NewViaToken();

// True when one of the Via entries of `headers` names `token` as its receiver.
VELTROX_PROXY_API bool CarriesViaToken(const HeaderList& headers, std::string_view token);

// Every Via entry of `headers`, in order, as one field value.
std::string ViaEntries(const HeaderList& headers);

// The Via field line this proxy adds to a message it received as HTTP/1.0 (10) or HTTP/1.1 (11).
std::string ViaLine(unsigned httpVersion, std::string_view token);

}  // namespace veltrox::proxy
