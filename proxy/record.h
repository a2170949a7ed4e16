#pragma once

// The record of the exchanges the proxy handled: heads only, newest last,
// within a budget of bytes. The I/O threads add to it when an exchange ends;
// a reader takes shared copies of the entries under a short lock and unpacks
// them outside it, so a reader never holds an I/O thread for long.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy_export.h"

namespace veltrox::proxy {

struct VELTROX_PROXY_API RecordEntry {
  std::uint64_t id = 0;       // given by the record, from 1
  std::uint32_t session = 0;  // Session::id
  std::int64_t started = 0;   // ms since 1970 (UTC), when the head arrived
  double duration = 0;        // ms, to the end of the answer or the failure
  std::string method;
  std::string url;            // absolute, as the client sent it
  std::string sentTo;         // after the handlers' edits
  int status = 0;             // what the client got; 0 for none
  std::string failure;        // "" or one of the kinds of failures.h's FailureKind
  std::string cause;
  std::uint64_t bytesOut = 0;  // request body bytes sent on
  std::uint64_t bytesIn = 0;   // response body bytes passed to the client
  bool tunnel = false;         // an opaque CONNECT tunnel
  std::string requestIn, requestOut, responseIn, responseOut;

  // What the entry counts against the budget: the memory it holds once kept.
  std::size_t Size() const;
};

// An entry as the record keeps it (record.cpp).
struct KeptEntry;

class VELTROX_PROXY_API Record {
 public:
  explicit Record(std::uint64_t budgetBytes) : budget_(budgetBytes) {}

  // Numbers the entry and keeps it, dropping the oldest ones past the budget
  // (an entry larger than the whole budget is dropped at once). Any thread.
  void Add(const RecordEntry& entry);

  struct Slice {
    std::vector<std::shared_ptr<const RecordEntry>> entries;  // oldest first
    std::uint64_t last = 0;     // the newest entry kept; 0: none
    std::uint64_t dropped = 0;  // by the budget, since the record began
  };
  // The entries numbered above `after`, at most `limit` of them (negative:
  // all). Any thread.
  Slice Read(std::uint64_t after, std::int64_t limit) const;

 private:
  const std::uint64_t budget_;
  mutable std::mutex sync_;
  std::deque<std::shared_ptr<const KeptEntry>> entries_;
  std::uint64_t used_ = 0;
  std::uint64_t next_ = 1;
  std::uint64_t dropped_ = 0;
};

}  // namespace veltrox::proxy
