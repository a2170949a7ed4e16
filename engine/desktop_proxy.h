#pragma once

#include <cstdint>
#include <optional>

#include "pac_chain.h"
#include "proxy.h"

namespace veltrox::engine {

// Where the engine's own onward connections go: the desktop's proxy as it was
// before the engine registered itself.
struct Chain {
  std::optional<proxy::UpstreamProxy> http;
  std::optional<proxy::UpstreamProxy> https;
  // Set when the desktop named a proxy auto-config file: it chooses instead.
  UpstreamChooser choose;
};

// The engine's registration as the desktop's system proxy, kept in the record
// file fiddler/system-proxy.ini of the data folder. Callers serialise.
class DesktopProxy {
 public:
  // Puts back a registration that an earlier run left behind (its settings
  // are the real ones), then reads the proxy to chain to for `port`, fetching
  // the desktop's proxy auto-config file when it names one.
  Chain PrepareStart(std::uint16_t port);
  // Points the desktop at 127.0.0.1:`port`; false, with a note for the
  // program's log, when no desktop setting could be written.
  bool Register(std::uint16_t port);
  // Puts back what was there before Register, and what a run that was killed
  // left registered; nothing else.
  void Restore();

 private:
  bool registered_ = false;
};

}  // namespace veltrox::engine
