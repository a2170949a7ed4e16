#pragma once

#include <string_view>

#include "log_sink.h"

namespace veltrox {

class EngineBridge;

// The interception service without a window: makes sure the root is trusted,
// starts the engine on a port and stops it, and reports each outcome as the
// log lines the tool has always written (with the reason after a failed
// start). Runs on the thread that owns the engine bridge.
class ProxyService {
 public:
  // `engine` outlives the service.
  ProxyService(const EngineBridge& engine, LogSink log);

  // Trusts the root (a new one only when none was saved), then starts the
  // engine on the port `portText` (GB18030, as typed) names. Logs
  // "端口：<portText>启动成功!" or "...启动失败!" with its reason, then what
  // could not be changed on the machine. True when the engine started.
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
};

}  // namespace veltrox
