#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Proxy auto-config (PAC) files, which a desktop may name in place of a proxy:
// a JavaScript function FindProxyForURL(url, host) that answers, for each
// request, where it goes ("PROXY proxy.corp:3128; DIRECT"). The file is
// fetched once and run with pacparser (Mozilla's PAC functions on
// SpiderMonkey). pacparser keeps one script for the whole process and is not
// thread-safe, so every call into it goes through one lock here.

namespace veltrox {

// One entry of a FindProxyForURL answer.
struct PacEntry {
  enum class Kind {
    Direct,       // DIRECT
    Proxy,        // PROXY or HTTP host[:port]: a plain HTTP proxy (port 80 when none is given)
    Unsupported,  // anything else (SOCKS, HTTPS to a TLS proxy, QUIC, a malformed entry)
  };
  Kind kind = Kind::Direct;
  std::string host;  // Proxy only; an IPv6 address without brackets
  int port = 0;      // Proxy only
  std::string text;  // the entry as written, blanks trimmed
  bool operator==(const PacEntry&) const = default;
};

// The entries of a FindProxyForURL answer, in order. Entries are separated by
// ';', keywords are read without regard to case, empty entries are left out.
std::vector<PacEntry> ParsePacAnswer(std::string_view answer);

class ProxyAutoConfig {
 public:
  // The script ready to run, or nothing with the reason in `error` (a syntax
  // error with its line, a script that throws, no FindProxyForURL).
  static std::shared_ptr<ProxyAutoConfig> Compile(std::string script, std::string& error);

  ~ProxyAutoConfig();
  ProxyAutoConfig(const ProxyAutoConfig&) = delete;
  ProxyAutoConfig& operator=(const ProxyAutoConfig&) = delete;

  // FindProxyForURL(url, host), or nothing with the reason in `error`. The
  // URL goes in with every byte but the plain ASCII of URLs percent-encoded,
  // and a host that is not a name or an address is refused: pacparser pastes
  // both into a line of script. Any thread; calls wait for each other. The
  // script's dnsResolve, isInNet and myIpAddress resolve names as they run.
  std::optional<std::string> FindProxy(std::string_view url, std::string_view host, std::string& error) const;

 private:
  explicit ProxyAutoConfig(std::string script) : script_(std::move(script)) {}
  std::string script_;
};

// The text of the PAC file at `url` (http, https or file, or a plain path),
// fetched directly, never through a proxy; nothing with the reason in `error`
// when it cannot be read (no answer within 15 s, a status other than 200, an
// empty file, one over 4 MiB).
std::optional<std::string> FetchProxyAutoConfig(const std::string& url, std::string& error);

}  // namespace veltrox
