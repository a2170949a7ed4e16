#include "desktop_proxy.h"

#include <sys/stat.h>

#include <string>

#include "files.h"
#include "system_notes.h"
#include "system_proxy.h"

namespace veltrox::engine {
namespace {

std::string RecordPath() {
  std::string folder = ApplicationDataFolder();
  return folder.empty() ? std::string() : folder + "fiddler/system-proxy.ini";
}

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

}  // namespace

Chain DesktopProxy::PrepareStart(std::uint16_t port) {
  std::string path = RecordPath();
  if (path.empty()) return {};
  SystemProxy system(path);
  // Left by a run that ended without restoring, or by this run's last start.
  if (system.Registered() && system.Unregister()) registered_ = false;
  UpstreamProxy upstream = system.Upstream(port);
  Chain chain{ForCore(upstream.http, upstream), ForCore(upstream.https, upstream), {}};
  if (!upstream.autoConfigUrl.empty()) chain.choose = PacChooser(upstream.autoConfigUrl);
  return chain;
}

bool DesktopProxy::Register(std::uint16_t port) {
  std::string path = RecordPath();
  bool desktop = false;
  if (!path.empty()) {
    // The record goes into the data folder, which may not exist yet.
    std::string folder = ApplicationDataFolder() + "fiddler";
    ::mkdir(ApplicationDataFolder().c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    SystemProxy system(path);
    desktop = system.Register(port);
    // Firefox's preference may be recorded even where no desktop setting was.
    registered_ = system.Registered();
  }
  if (!desktop) {
    // XFCE, LXQt, a bare window manager or a sandbox: the browsers must be
    // told by hand, and the user must know it.
    AddSystemNote("[系统] 未能设置系统代理，请将浏览器代理设为 127.0.0.1:" + std::to_string(port));
  }
  return desktop;
}

void DesktopProxy::Restore() {
  std::string path = RecordPath();
  if (path.empty()) return;
  SystemProxy system(path);
  // This run's own registration, or one whose run was killed before it could
  // put things back; never that of another copy that still runs.
  if ((registered_ || system.LeftBehind()) && system.Unregister()) registered_ = false;
}

}  // namespace veltrox::engine
