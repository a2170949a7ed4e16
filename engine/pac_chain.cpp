#include "pac_chain.h"

#include <memory>
#include <mutex>
#include <set>

#include "proxy_auto_config.h"
#include "system_notes.h"
#include "system_proxy.h"

namespace veltrox::engine {
namespace {

// Notes about requests are said once each, and a script that fails in many
// ways does not fill the log.
class NotedOnce {
 public:
  void Note(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (said_.size() >= kMostNotes || !said_.insert(line).second) return;
    AddSystemNote(line);
  }

 private:
  static constexpr std::size_t kMostNotes = 64;
  std::mutex mutex_;
  std::set<std::string> said_;
};

// The URL the script is asked about, as browsers ask it: WebSocket as its
// HTTP twin, and for https only the origin (a tunnel shows no more, and a
// path is not the proxy's to know).
std::string AskedUrl(const proxy::Url& url) {
  proxy::Url asked = url;
  asked.scheme = url.IsSecure() ? "https" : "http";
  if (url.IsSecure()) asked.target = "/";
  return asked.Full();
}

}  // namespace

UpstreamChooser PacChooser(const std::string& pacUrl) {
  std::string error;
  std::optional<std::string> script = FetchProxyAutoConfig(pacUrl, error);
  if (!script) {
    AddSystemNote("[系统] 无法读取自动代理脚本 " + pacUrl + ": " + error + ", 请求将直接连接");
    return {};
  }
  std::shared_ptr<ProxyAutoConfig> pac = ProxyAutoConfig::Compile(std::move(*script), error);
  if (!pac) {
    AddSystemNote("[系统] 自动代理脚本 " + pacUrl + " 无法运行: " + error + ", 请求将直接连接");
    return {};
  }
  auto noted = std::make_shared<NotedOnce>();
  return [pac, noted, pacUrl](const proxy::Url& url) -> std::optional<proxy::UpstreamProxy> {
    // A proxy elsewhere cannot reach this machine's loopback.
    if (IsLoopbackHost(url.host)) return std::nullopt;
    std::string failure;
    std::optional<std::string> answer = pac->FindProxy(AskedUrl(url), url.host, failure);
    if (!answer) {
      noted->Note("[系统] 自动代理脚本 " + pacUrl + " 出错: " + failure + ", 请求将直接连接");
      return std::nullopt;
    }
    for (const PacEntry& entry : ParsePacAnswer(*answer)) {
      switch (entry.kind) {
        case PacEntry::Kind::Direct:
          return std::nullopt;
        case PacEntry::Kind::Proxy:
          return proxy::UpstreamProxy{.host = entry.host, .port = static_cast<std::uint16_t>(entry.port)};
        case PacEntry::Kind::Unsupported:
          noted->Note("[系统] 自动代理脚本给出的 \"" + entry.text + "\" 不受支持 (只能经 HTTP 代理转发), 已跳过");
          break;
      }
    }
    // Nothing usable (or nothing at all): as a browser without a proxy would.
    return std::nullopt;
  };
}

}  // namespace veltrox::engine
