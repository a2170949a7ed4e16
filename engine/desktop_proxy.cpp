#include "desktop_proxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "files.h"
#include "footprint.h"
#include "system_notes.h"
#include "system_proxy.h"
#include "text_scan.h"

namespace veltrox::engine {
namespace {

std::optional<proxy::UpstreamProxy> ForCore(const std::optional<ProxyAddress>& address,
                                            const UpstreamProxy& upstream) {
  if (!address || address->host.empty() || address->port <= 0 || address->port > 65535) return std::nullopt;
  proxy::UpstreamProxy out;
  out.host = address->host;
  out.port = static_cast<std::uint16_t>(address->port);
  out.bypass = upstream.bypass;
  // The desktop's notation (IP prefixes, "*") is richer than the core's own.
  // A proxy elsewhere cannot reach this machine's loopback, so those hosts go
  // direct whatever the bypass list says (as browsers do).
  out.bypasses = [upstream](const std::string& host) {
    return IsLoopbackHost(host) || BypassesUpstream(upstream, host);
  };
  return out;
}

// How the log names another copy: its folder and its port.
std::string OtherCopy(const ProxyCopy& copy) {
  std::string text = "另一个副本（";
  if (!copy.folder.empty()) text += copy.folder + "，";
  return text + "127.0.0.1:" + std::to_string(copy.port) + "）";
}

// How often a proxy auto-config file is fetched again while the service runs:
// a minute, or VELTROX_PAC_REFRESH_MS (1 ms to a day) for tests and tuning.
std::chrono::milliseconds PacRefreshInterval() {
  constexpr long long kDayMs = 24LL * 60 * 60 * 1000;
  const char* text = std::getenv("VELTROX_PAC_REFRESH_MS");
  std::optional<long long> ms = text != nullptr ? WholeNumberIn(text, 1, kDayMs) : std::nullopt;
  return ms ? std::chrono::milliseconds(*ms) : std::chrono::minutes(1);
}

}  // namespace

Chain DesktopProxy::PrepareStart(std::uint16_t port) {
  std::string path = SystemProxyRecordPath();
  if (path.empty()) return {};
  SystemProxy system(path);
  // Left by runs that all ended without restoring (this process is not
  // registered now: a record naming it is stale too); another copy's that
  // still runs stays, and its record still holds the settings from before.
  if (!registered_ && system.Registered() && !system.OthersRunning()) system.Unregister();
  UpstreamProxy upstream = system.Upstream(port);
  Chain chain{ForCore(upstream.http, upstream), ForCore(upstream.https, upstream), {}};
  if (!upstream.autoConfigUrl.empty()) chain.choose = PacChooser(upstream.autoConfigUrl, PacRefreshInterval());
  return chain;
}

bool DesktopProxy::Register(std::uint16_t port) {
  StopWatching();
  std::string path = SystemProxyRecordPath();
  bool desktop = false;
  std::optional<ProxyCopy> before;
  if (!path.empty()) {
    // The record goes into the data folder, which may not exist yet.
    ::mkdir(ApplicationDataFolder().c_str(), 0700);
    ::mkdir(RecordsFolder().c_str(), 0700);
    SystemProxy system(path);
    before = system.Holder();
    desktop = system.Register(port);
    // Firefox's preference may be recorded even where no desktop setting was.
    registered_ = system.Registered();
  }
  if (!desktop) {
    // XFCE, LXQt, a bare window manager or a sandbox: the browsers must be
    // told by hand, and the user must know it.
    AddSystemNote("[系统] 未能设置系统代理，请将浏览器代理设为 127.0.0.1:" + std::to_string(port));
  } else if (before && before->pid != getpid()) {
    AddSystemNote("[系统] 系统代理现由本副本使用（127.0.0.1:" + std::to_string(port) + "）；本副本停止后交还给" +
                  OtherCopy(*before));
  }
  if (registered_) {
    stopWatching_ = false;
    watcher_ = std::thread([this, port] { Watch(port); });
  }
  return desktop;
}

void DesktopProxy::Restore() {
  StopWatching();
  std::string path = SystemProxyRecordPath();
  if (path.empty()) return;
  SystemProxy system(path);
  if (registered_) {
    const std::optional<ProxyCopy> held = system.Holder();
    const bool ours = held && held->pid == getpid();
    if (system.Withdraw()) registered_ = false;
    // Another copy that runs keeps the desktop, or gets it back.
    if (const std::optional<ProxyCopy> now = system.Holder(); now && now->pid != getpid()) {
      AddSystemNote(std::string(ours ? "[系统] 系统代理交还给" : "[系统] 系统代理仍由") + OtherCopy(*now) +
                    (ours ? "" : "使用"));
    }
  } else if (system.Registered() && !system.OthersRunning()) {
    // A run that was killed before it could put things back.
    system.Unregister();
  }
}

void DesktopProxy::Watch(std::uint16_t port) {
  const std::string path = SystemProxyRecordPath();
  std::optional<ProxyCopy> holder = SystemProxy(path).Holder();
  for (;;) {
    {
      std::unique_lock lock(watchMutex_);
      // Once a second is soon enough for a person to read, and costs a small
      // file read.
      if (watchWake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopWatching_; })) return;
    }
    const std::optional<ProxyCopy> now = SystemProxy(path).Settle();
    if (now && (!holder || holder->pid != now->pid)) {
      AddSystemNote(now->pid == getpid()
                        ? "[系统] 系统代理现由本副本使用（127.0.0.1:" + std::to_string(port) + "）"
                        : "[系统] 系统代理现由" + OtherCopy(*now) + "使用");
    }
    holder = now;
  }
}

void DesktopProxy::StopWatching() {
  if (!watcher_.joinable()) return;
  {
    std::lock_guard lock(watchMutex_);
    stopWatching_ = true;
  }
  watchWake_.notify_all();
  watcher_.join();
}

}  // namespace veltrox::engine
