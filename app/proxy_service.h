#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log_sink.h"

namespace veltrox {

class EngineBridge;

// A face the service serves with it, through the engine's own address (the
// console): opened before the engine starts, closed once it stops.
class ServiceFace {
 public:
  virtual ~ServiceFace() = default;
  // Before the engine starts on `port`: the Unix socket the engine is to
  // relay its own pages to, or "" when the face could not open.
  virtual std::string Open(std::uint16_t port) = 0;
  // The "[系统]" line that tells the user where the face answers (GB18030).
  virtual std::string AddressLine() const = 0;
  // After the engine stopped, or did not start.
  virtual void Close() = 0;
};

// What the engine keeps of the requests it handles, for the console: the
// newest heads within this budget, some two thousand requests. The page keeps
// what it has fetched, so the list it shows grows past them; a larger record
// turns over memory the caches have long forgotten on every request, which
// every request pays for (16 MiB cost a fifth of the small requests' rate).
inline constexpr std::uint64_t kRecordBudgetBytes = 4u << 20;

// The interception service without a window: makes sure the root is trusted,
// starts the engine on a port and stops it, and reports each outcome as the
// log lines the tool has always written (with the reason after a failed
// start). Runs on the thread that owns the engine bridge.
class ProxyService {
 public:
  // What a start may change on the desktop: the system proxy and the
  // certificate stores (where a desktop is there to take them), or nothing
  // (a run in CI that points its own browser at the proxy).
  enum class Desktop { Changed, LeftAlone };

  // `engine` outlives the service, and `face` (may be null) too.
  ProxyService(const EngineBridge& engine, LogSink log, Desktop desktop = Desktop::Changed,
               ServiceFace* face = nullptr);

  // Trusts the root (a new one only when none was saved; with the desktop
  // left alone, the root is made and saved but trusted nowhere), then starts
  // the engine on the port `portText` (GB18030, as typed) names. Logs
  // "端口：<portText>启动成功!" or "...启动失败!" with its reason, then what
  // could not be changed on the machine, then where the face answers. True
  // when the engine started.
  bool Start(std::string_view portText);
  // Logs what the engine has noted since the last call (a site whose
  // certificate failed its check); for now and then while it runs.
  void LogNotes();
  // Stops the engine and logs "结束成功!", whatever it was doing.
  void Stop();
  // Stops the engine without a word: the program is ending.
  void Close();

 private:
  const EngineBridge& engine_;
  LogSink log_;
  Desktop desktop_;
  ServiceFace* face_;
};

// Gives the engine its root without trusting it anywhere: the one an earlier
// start saved, else a new one, saved for later starts. False when no root
// could be made.
bool UseRootWithoutTrust(const EngineBridge& engine);

}  // namespace veltrox
