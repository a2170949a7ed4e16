#pragma once

// The name a TLS client asks for (its SNI), read from the bytes of its hello
// before the proxy answers it, so that the certificate the proxy shows can be
// held to the place the tunnel really goes. OpenSSL parses the hello; this
// only watches it go by.

#include <string>
#include <string_view>

#include "proxy_export.h"

namespace veltrox::proxy {

struct HelloName {
  enum class State {
    NeedMore,  // the hello is not complete yet
    Read,      // `name` holds the SNI, empty when the client sent none
    NotHello,  // the bytes are not a TLS client hello
  };
  State state = State::NeedMore;
  std::string name;
};

// Reads the client hello at the start of `bytes` (what the client has sent so
// far). The bytes are only looked at.
VELTROX_PROXY_API HelloName ReadHelloName(std::string_view bytes);

// True when two host names name the same host: ASCII letter case and one
// final dot make no difference.
VELTROX_PROXY_API bool SameHostName(std::string_view a, std::string_view b);

// The name without a final dot, as certificates spell it.
VELTROX_PROXY_API std::string_view WithoutFinalDot(std::string_view name);

}  // namespace veltrox::proxy
