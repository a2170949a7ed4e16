#include "pac_chain.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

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

// The script in use, which a refresher replaces when the file changes.
struct CurrentScript {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::string text;
  std::shared_ptr<ProxyAutoConfig> pac;

  std::shared_ptr<ProxyAutoConfig> Get() {
    std::lock_guard lock(mutex);
    return pac;
  }
};

// Fetches the file again every `every`, on a thread of its own, and puts a
// changed script that compiles in place of the old; one that cannot be read
// or run leaves the old in use, and the log hears why once. Owned by the
// chooser: when the chooser goes (the service stops), the thread ends.
class Refresher {
 public:
  Refresher(std::shared_ptr<CurrentScript> current, std::string pacUrl, std::shared_ptr<NotedOnce> noted,
            std::chrono::milliseconds every)
      : current_(std::move(current)) {
    std::thread([current = current_, pacUrl = std::move(pacUrl), noted = std::move(noted), every] {
      std::unique_lock lock(current->mutex);
      while (!current->wake.wait_for(lock, every, [&] { return current->stopping; })) {
        const std::string known = current->text;
        lock.unlock();
        std::string error;
        std::optional<std::string> script = FetchProxyAutoConfig(pacUrl, error);
        std::shared_ptr<ProxyAutoConfig> fresh;
        if (!script) {
          noted->Note("[系统] 无法再次读取自动代理脚本 " + pacUrl + ": " + error + ", 仍用上次读到的脚本");
        } else if (*script != known) {
          fresh = ProxyAutoConfig::Compile(*script, error);
          if (!fresh) noted->Note("[系统] 自动代理脚本 " + pacUrl + " 的新内容无法运行: " + error + ", 仍用上次读到的脚本");
        }
        lock.lock();
        if (fresh) {
          current->pac = std::move(fresh);
          current->text = std::move(*script);
        }
      }
    }).detach();
  }
  ~Refresher() {
    {
      std::lock_guard lock(current_->mutex);
      current_->stopping = true;
    }
    current_->wake.notify_all();
  }
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

 private:
  std::shared_ptr<CurrentScript> current_;
};

}  // namespace

UpstreamChooser PacChooser(const std::string& pacUrl, std::chrono::milliseconds refreshEvery) {
  std::string error;
  std::optional<std::string> script = FetchProxyAutoConfig(pacUrl, error);
  if (!script) {
    AddSystemNote("[系统] 无法读取自动代理脚本 " + pacUrl + ": " + error + ", 请求将直接连接");
    return {};
  }
  std::shared_ptr<ProxyAutoConfig> pac = ProxyAutoConfig::Compile(*script, error);
  if (!pac) {
    AddSystemNote("[系统] 自动代理脚本 " + pacUrl + " 无法运行: " + error + ", 请求将直接连接");
    return {};
  }
  auto noted = std::make_shared<NotedOnce>();
  auto current = std::make_shared<CurrentScript>();
  current->text = std::move(*script);
  current->pac = std::move(pac);
  auto refresher = std::make_shared<Refresher>(current, pacUrl, noted, refreshEvery);
  return [current, refresher, noted, pacUrl](const proxy::Url& url) -> std::optional<proxy::UpstreamProxy> {
    // A proxy elsewhere cannot reach this machine's loopback.
    if (IsLoopbackHost(url.host)) return std::nullopt;
    std::string failure;
    std::optional<std::string> answer = current->Get()->FindProxy(AskedUrl(url), url.host, failure);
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
