// The exports of the host's pages and of the record: what the proxy keeps of
// each exchange, read out as JSON.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "efd_boundary.h"
#include "engine.h"
#include "export_guard.h"
#include "record.h"

namespace {

using veltrox::engine::Engine;
using veltrox::engine::Guarded;
using veltrox::proxy::Record;
using veltrox::proxy::RecordEntry;
// Fields in the order the boundary lists them, for a reader's eye.
using Json = nlohmann::ordered_json;

Json EntryJson(const RecordEntry& e) {
  return {{"id", e.id},
          {"session", e.session},
          {"started", e.started},
          {"duration", e.duration},
          {"method", e.method},
          {"url", e.url},
          {"sentTo", e.sentTo},
          {"status", e.status},
          {"failure", e.failure},
          {"cause", e.cause},
          {"bytesOut", e.bytesOut},
          {"bytesIn", e.bytesIn},
          {"tunnel", e.tunnel},
          {"requestIn", e.requestIn},
          {"requestOut", e.requestOut},
          {"responseIn", e.responseIn},
          {"responseOut", e.responseOut}};
}

}  // namespace

void EFD_CALL SetOwnPages(const char* socketPath) {
  Guarded([&] { Engine::Instance().SetOwnPages(socketPath != nullptr ? socketPath : ""); });
}

void EFD_CALL SetRecord(std::uint64_t budgetBytes) {
  Guarded([&] { Engine::Instance().SetRecord(budgetBytes); });
}

const char* EFD_CALL ReadRecord(std::uint64_t after, std::int32_t limit) {
  thread_local std::string held;
  return Guarded(
      [&]() -> const char* {
        const std::shared_ptr<Record> record = Engine::Instance().CurrentRecord();
        if (!record) return nullptr;
        // The entries are shared copies: the text is made outside the
        // record's lock, while the I/O threads go on adding to it.
        const Record::Slice slice = record->Read(after, limit);
        Json entries = Json::array();
        for (const auto& entry : slice.entries) entries.push_back(EntryJson(*entry));
        const Json out{{"entries", std::move(entries)}, {"last", slice.last}, {"dropped", slice.dropped}};
        // Heads are bytes as they came: what is not UTF-8 becomes U+FFFD.
        held = out.dump(-1, ' ', false, Json::error_handler_t::replace);
        return held.c_str();
      },
      static_cast<const char*>(nullptr));
}
