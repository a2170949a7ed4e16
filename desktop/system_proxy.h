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

// A running copy of the tool that has registered itself.
struct ProxyCopy {
  long pid = 0;
  std::uint16_t port = 0;
  std::string folder;  // the program's folder, which names the copy to its user
};

// Several copies of the tool (two installs side by side) may register at once.
// The record then keeps what the first found, and lists every copy that
// registered; the desktop points at the latest that still runs. A copy that
// withdraws hands the desktop back to the one registered before it, and the
// last one puts everything back. Every change of the record is made under an
// flock on the record's folder, so that copies never interleave.
class SystemProxy {
 public:
  // `recordPath`: the file in the data folder that keeps the settings found
  // before registration.
  explicit SystemProxy(std::string recordPath);

  // Undoes a leftover registration (one whose copies have all ended), saves
  // the current settings to the record and points HTTP and HTTPS at
  // 127.0.0.1:`port` in every desktop setting that applies (GNOME's, KDE's),
  // and sets every Firefox profile to send loopback through a proxy. When
  // copies that still run are registered, the record stays theirs: this
  // process joins them and the desktop points at it. True when at least one
  // desktop setting now points at the tool; a setting that could not be
  // changed is left as it was.
  bool Register(std::uint16_t port);

  // Takes this process's registration back: the desktop points again at the
  // latest other copy that still runs, or, when none does, gets back what the
  // record holds (Unregister). True when that went through.
  bool Withdraw();

  // Puts back what the record holds and deletes it, whoever registered. True
  // when nothing was registered or the old settings are back.
  bool Unregister();

  // True while a record exists (a registration of this or an earlier run).
  bool Registered() const;

  // True when a record exists whose copies have all ended (a crash, a kill):
  // never a registration of a copy that still runs.
  bool LeftBehind() const;

  // True when a copy other than this process has registered and still runs.
  bool OthersRunning() const;

  // The copy the desktop points at, when it still runs.
  std::optional<ProxyCopy> Holder() const;

  // The copy the desktop points at after this call: when the one it pointed
  // at has ended without withdrawing (killed), the desktop is pointed at the
  // latest registered copy that still runs.
  std::optional<ProxyCopy> Settle();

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
