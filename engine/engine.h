#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efd_boundary.h"

namespace veltrox::proxy {
class Record;
}

namespace veltrox::engine {

using HookFunction = EfdHook*;

// The engine behind the exported functions: one per process. Every member is
// safe to call from any thread; starting and stopping are serialised.
class Engine {
 public:
  static Engine& Instance();

  void SetDecryptHttps(bool on);
  void SetRegisterSystemProxy(bool on);
  // Sessions whose full URL contains `pattern` get their body in base64.
  void SetBase64Pattern(std::string pattern);
  // The events the hook is called for and the words it reads (HookEvents and
  // HookWords bits), from the next start on.
  void SetHookReads(std::uint32_t events, std::uint32_t words);
  // The leading texts of the URLs the hook acts on, or nothing for every URL;
  // in force for the next request, whether the engine runs or not.
  void SetHookTakes(std::optional<std::vector<std::string>> leadingTexts);
  // HTTP/2 offered to TLS clients, from the next start on.
  void SetHttp2(bool on);

  // The Unix socket of the host's own pages, "" for none; from the next start on.
  void SetOwnPages(std::string socketPath);
  // The record's budget in bytes, 0 for no record; from the next start on.
  void SetRecord(std::uint64_t budgetBytes);
  // The record of the last start; null when it kept none.
  std::shared_ptr<proxy::Record> CurrentRecord();

  // Starts (or restarts) listening on the low 16 bits of `port` with `hook`.
  // False when that port is 0 or cannot be listened on.
  bool Start(std::int32_t port, std::uintptr_t hook);
  // Returns once no connection is served any more; hook calls still running
  // finish on their own and their edits are dropped.
  void Stop();

 private:
  Engine() = default;
};

}  // namespace veltrox::engine
