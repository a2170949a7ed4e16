#include "record.h"

#include <algorithm>
#include <array>

namespace veltrox::proxy {

// An entry as kept: its numbers, and its texts one after the other in one
// block. A kept entry is two blocks of memory instead of ten: a full record
// turns over its oldest entries with every new one, and each block freed is
// memory the cache has long forgotten.
struct KeptEntry {
  static constexpr std::size_t kTexts = 9;
  std::uint64_t id = 0, bytesOut = 0, bytesIn = 0;
  std::int64_t started = 0;
  double duration = 0;
  std::uint32_t session = 0;
  int status = 0;
  bool tunnel = false;
  std::array<std::uint32_t, kTexts> ends{};
  std::string texts;
  std::size_t size = 0;
};

namespace {

// The texts of an entry in the order they are kept.
constexpr std::array<std::string RecordEntry::*, 9> kTextFields = {
    &RecordEntry::method,     &RecordEntry::url,        &RecordEntry::sentTo,
    &RecordEntry::failure,    &RecordEntry::cause,      &RecordEntry::requestIn,
    &RecordEntry::requestOut, &RecordEntry::responseIn, &RecordEntry::responseOut};

std::size_t TextLength(const RecordEntry& entry) {
  std::size_t length = 0;
  for (auto field : kTextFields) length += (entry.*field).size();
  return length;
}

// What a kept entry holds in memory: the entry with its shared block and
// the allocator's header, its place in the list, and its block of texts
// when that is too long to stay inside the string.
std::size_t KeptSize(std::size_t textLength, std::size_t fixed) {
  constexpr std::size_t kInPlace = 15;  // libstdc++ keeps this many bytes inside the string
  constexpr std::size_t kBlockHeader = 16;
  return fixed + 32 + 16 + (textLength > kInPlace ? textLength + 1 + kBlockHeader : 0);
}

}  // namespace

std::size_t RecordEntry::Size() const {
  // The same sum Record::Add makes for the entry it keeps.
  return KeptSize(TextLength(*this), sizeof(KeptEntry));
}

void Record::Add(const RecordEntry& entry) {
  // Packed before the lock: the copying is the writer's own work.
  auto kept = std::make_shared<KeptEntry>();
  kept->texts.reserve(TextLength(entry));
  for (std::size_t i = 0; i < KeptEntry::kTexts; ++i) {
    kept->texts += entry.*kTextFields[i];
    kept->ends[i] = static_cast<std::uint32_t>(kept->texts.size());
  }
  kept->bytesOut = entry.bytesOut;
  kept->bytesIn = entry.bytesIn;
  kept->started = entry.started;
  kept->duration = entry.duration;
  kept->session = entry.session;
  kept->status = entry.status;
  kept->tunnel = entry.tunnel;
  kept->size = KeptSize(kept->texts.size(), sizeof(KeptEntry));
  const std::size_t size = kept->size;
  // What goes is released outside the lock: freeing many entries is work.
  std::vector<std::shared_ptr<const KeptEntry>> gone;
  std::lock_guard lock(sync_);
  kept->id = next_++;
  entries_.push_back(std::move(kept));
  used_ += size;
  while (used_ > budget_ && !entries_.empty()) {
    used_ -= entries_.front()->size;
    gone.push_back(std::move(entries_.front()));
    entries_.pop_front();
    ++dropped_;
  }
}

namespace {

std::shared_ptr<const RecordEntry> Unpack(const KeptEntry& kept) {
  auto entry = std::make_shared<RecordEntry>();
  entry->id = kept.id;
  entry->session = kept.session;
  entry->started = kept.started;
  entry->duration = kept.duration;
  entry->status = kept.status;
  entry->bytesOut = kept.bytesOut;
  entry->bytesIn = kept.bytesIn;
  entry->tunnel = kept.tunnel;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < KeptEntry::kTexts; ++i) {
    (*entry).*kTextFields[i] = kept.texts.substr(begin, kept.ends[i] - begin);
    begin = kept.ends[i];
  }
  return entry;
}

}  // namespace

Record::Slice Record::Read(std::uint64_t after, std::int64_t limit) const {
  Slice out;
  std::vector<std::shared_ptr<const KeptEntry>> taken;
  {
    std::lock_guard lock(sync_);
    out.last = entries_.empty() ? 0 : entries_.back()->id;
    out.dropped = dropped_;
    // Ids rise with the position: the first entry above `after` is found by halving.
    auto from = std::upper_bound(entries_.begin(), entries_.end(), after,
                                 [](std::uint64_t id, const auto& kept) { return id < kept->id; });
    std::size_t count = static_cast<std::size_t>(entries_.end() - from);
    if (limit >= 0) count = std::min(count, static_cast<std::size_t>(limit));
    taken.assign(from, from + static_cast<std::ptrdiff_t>(count));
  }
  out.entries.reserve(taken.size());
  for (const auto& kept : taken) out.entries.push_back(Unpack(*kept));
  return out;
}

}  // namespace veltrox::proxy
