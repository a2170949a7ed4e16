#include "record.h"

#include <algorithm>

namespace veltrox::proxy {

namespace {

// What a string holds in memory: its own bytes, or for a longer one the heap
// block too, with the allocator's header.
std::size_t Held(const std::string& text) {
  constexpr std::size_t kInPlace = 15;  // libstdc++ keeps this many bytes inside the string
  constexpr std::size_t kBlockHeader = 16;
  return text.capacity() > kInPlace ? text.capacity() + 1 + kBlockHeader : 0;
}

}  // namespace

std::size_t RecordEntry::Size() const {
  // The entry with its shared block and allocator header, its place in the
  // list, and the strings' heap blocks: what the process really holds for it,
  // so that the budget bounds the memory and not only the text.
  constexpr std::size_t kOverhead = sizeof(RecordEntry) + 32 + 16;
  return kOverhead + Held(method) + Held(url) + Held(sentTo) + Held(failure) + Held(cause) + Held(requestIn) +
         Held(requestOut) + Held(responseIn) + Held(responseOut);
}

void Record::Add(RecordEntry entry) {
  const std::size_t size = entry.Size();
  auto kept = std::make_shared<RecordEntry>(std::move(entry));
  // What goes is released outside the lock: freeing many strings is work.
  std::vector<std::shared_ptr<const RecordEntry>> gone;
  std::lock_guard lock(sync_);
  kept->id = next_++;
  entries_.push_back(std::move(kept));
  used_ += size;
  while (used_ > budget_ && !entries_.empty()) {
    used_ -= entries_.front()->Size();
    gone.push_back(std::move(entries_.front()));
    entries_.pop_front();
    ++dropped_;
  }
}

Record::Slice Record::Read(std::uint64_t after, std::int64_t limit) const {
  Slice out;
  std::lock_guard lock(sync_);
  out.last = entries_.empty() ? 0 : entries_.back()->id;
  out.dropped = dropped_;
  // Ids rise with the position: the first entry above `after` is found by halving.
  auto from = std::upper_bound(entries_.begin(), entries_.end(), after,
                               [](std::uint64_t id, const auto& entry) { return id < entry->id; });
  std::size_t count = static_cast<std::size_t>(entries_.end() - from);
  if (limit >= 0) count = std::min(count, static_cast<std::size_t>(limit));
  out.entries.assign(from, from + static_cast<std::ptrdiff_t>(count));
  return out;
}

}  // namespace veltrox::proxy
