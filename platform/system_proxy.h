#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The desktop's system proxy: GNOME's org.gnome.system.proxy settings and KDE
// Plasma's kioslaverc, which Chromium, Firefox (with "use system proxy"), and
// the desktops' own programs follow. Registration points them at the tool on
// 127.0.0.1 and keeps loopback going through it, since rewriting local
// addresses is the tool's purpose; Firefox profiles are told to let loopback
// through a proxy at all. What was there before is written to a record file
// first and put back exactly on unregistration; a record whose run has ended
// is a registration a crash left behind, and is undone first.

namespace veltrox {

struct ProxyAddress {
  std::string host;
  int port = 0;
  bool operator==(const ProxyAddress&) const = default;
};

// Where the tool's own outgoing requests go: the system proxy as it was
// before the tool registered itself, never the tool.
struct UpstreamProxy {
  std::optional<ProxyAddress> http;   // for http:// requests
  std::optional<ProxyAddress> https;  // for https:// requests (CONNECT)
  // Hosts that go direct, in the system's own notation: names, ".suffix" or
  // "*.suffix", "*", IP addresses and IPv4 prefixes such as 10.0.0.0/8.
  std::vector<std::string> bypass;
  // The proxy auto-config file the desktop named instead (GNOME's mode
  // 'auto' with its autoconfig-url, KDE's "use proxy configuration URL"):
  // it chooses the proxy for each request; `http` and `https` are then unset.
  std::string autoConfigUrl;
};

// True when `host` matches an entry of `upstream.bypass`.
bool BypassesUpstream(const UpstreamProxy& upstream, std::string_view host);

// True when `host` is this machine's loopback: localhost or a name under it,
// an address in 127.0.0.0/8, or ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);

// The bypass list to register: the user's entries without those that name
// loopback (Firefox would send a loopback page around the tool because of
// them), and "<-loopback>" last.
std::vector<std::string> OwnBypassList(const std::vector<std::string>& userEntries);

// True when GNOME's proxy schema is installed and the settings backend is one
// that other programs read (not GIO's in-memory fallback, and dconf only with a
// session bus to reach it).
bool SystemProxySettingsAvailable();

class SystemProxy {
 public:
  // `recordPath`: the file in the data folder that keeps the settings found
  // before registration.
  explicit SystemProxy(std::string recordPath);

  // Undoes a leftover registration, saves the current settings to the record
  // and points HTTP and HTTPS at 127.0.0.1:`port` in every desktop setting
  // that applies (GNOME's, KDE's), and sets every Firefox profile to send
  // loopback through a proxy. True when at least one desktop setting now
  // points at the tool; a setting that could not be changed is left as it was.
  bool Register(std::uint16_t port);

  // Puts back what the record holds and deletes it. True when nothing was
  // registered or the old settings are back.
  bool Unregister();

  // True while a record exists (a registration of this or an earlier run).
  bool Registered() const;

  // True when a record exists whose process has ended (a crash, a kill):
  // never a registration of a copy that still runs.
  bool LeftBehind() const;

  // The system proxy to chain to for a tool listening on `ownPort`, as it was
  // before registration: GNOME's manual proxy, else GNOME's or KDE's proxy
  // auto-config file, else http_proxy, https_proxy, all_proxy and no_proxy of
  // this process's environment. A proxy that is the tool itself (loopback on
  // `ownPort`) is left out.
  UpstreamProxy Upstream(std::uint16_t ownPort) const;

  const std::string& recordPath() const { return recordPath_; }

 private:
  std::string recordPath_;
};

}  // namespace veltrox
