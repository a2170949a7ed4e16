#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "asio.h"
#include "proxy_export.h"

namespace veltrox::proxy {

// "name:pid" of the local program that owns the client end of the TCP
// connection between `client` and `server` (the two ends as the proxy's
// socket sees them), found through the kernel's socket diagnostics and /proc;
// "" when none is found (the client is on another machine, belongs to another
// user, or holds so many descriptors that the search gave up).
// The search leaves out the proxy's own process, which holds the far end of
// every client connection.
VELTROX_PROXY_API std::string DescribeLocalProcess(const tcp::endpoint& client, const tcp::endpoint& server);

// The user who made the client end of the TCP connection between `client` and
// `server` (as above), asked of the kernel; nothing when it is not a socket of
// this machine or cannot be found.
VELTROX_PROXY_API std::optional<uid_t> LocalClientOwner(const tcp::endpoint& client, const tcp::endpoint& server);

// Descriptors of other processes read by every search so far.
VELTROX_PROXY_API std::uint64_t DescriptorsExamined();

}  // namespace veltrox::proxy
