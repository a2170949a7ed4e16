#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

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
// file SystemProxyRecordPath() (footprint.h). Callers serialise.
//
// Two copies of the tool (two installs side by side) may both be running: the
// desktop points at the latest that started, is handed back to the other when
// that one stops, and each copy's log says when the desktop turns to another
// copy or back to it (a system note, which the program shows).
class DesktopProxy {
 public:
  // Puts back a registration that an earlier run left behind (its settings
  // are the real ones), then reads the proxy to chain to for `port`, fetching
  // the desktop's proxy auto-config file when it names one.
  Chain PrepareStart(std::uint16_t port);
  // Points the desktop at 127.0.0.1:`port`; false, with a note for the
  // program's log, when no desktop setting could be written.
  bool Register(std::uint16_t port);
  // Takes back this run's registration, handing the desktop to another copy
  // that still runs, else putting back what was there before; and puts back
  // what a run that was killed left registered. Nothing else.
  void Restore();

 private:
  // While registered: notes which copy the desktop uses when that changes,
  // and takes the desktop back for a running copy when the copy it pointed
  // at was killed.
  void Watch(std::uint16_t port);
  void StopWatching();

  bool registered_ = false;
  std::thread watcher_;
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool stopWatching_ = false;
};

}  // namespace veltrox::engine
