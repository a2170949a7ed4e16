#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "proxy.h"

namespace veltrox::engine {

// Chooses the upstream proxy of each request; nothing to go direct. Empty
// when there is nothing to choose.
using UpstreamChooser = std::function<std::optional<proxy::UpstreamProxy>(const proxy::Url& url)>;

// The chooser of the desktop's proxy auto-config file at `pacUrl`, fetched and
// compiled now; empty, with a note for the program's log that says why, when
// the file cannot be read or run (requests then go direct). The chooser
// runs the file's FindProxyForURL for each request and takes the first entry
// of its answer that the core can use; an entry it cannot (SOCKS, a TLS
// proxy) and a request the script fails for are noted once each. While the
// chooser lives the file is fetched again every `refreshEvery`, and a changed
// script that runs takes the old one's place.
UpstreamChooser PacChooser(const std::string& pacUrl,
                           std::chrono::milliseconds refreshEvery = std::chrono::minutes(1));

}  // namespace veltrox::engine
