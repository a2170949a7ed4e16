#pragma once

#include <string_view>

namespace veltrox::proxy {

// True when a Content-Type names a response that is meant to be read as it
// arrives and may never end: server-sent events, newline-delimited JSON, a
// multipart stream that replaces its last part, gRPC-web. Holding such a
// response whole would hold back every event, or hang for good.
bool IsStreamType(std::string_view contentType);

}  // namespace veltrox::proxy
