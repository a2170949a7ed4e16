#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efd_boundary.h"

namespace veltrox::engine {

// The record of one event as the hook sees it: the session block, its text
// words pointing at zero-terminated GB18030 texts, and a zeroed area of edit
// slots. Both live until the record is destroyed, after the edits have been
// read.
class EventRecord {
 public:
  EventRecord(std::array<std::string, kBlockTexts> texts, std::uint32_t number, EventType type);
  EventRecord(const EventRecord&) = delete;
  EventRecord& operator=(const EventRecord&) = delete;

  // Points text word `index` at a text that outlives the record instead of
  // the record's own copy; saves copying a large body.
  void PointWordAt(BlockWord index, const char* text);

  RecordWord BlockAddress() const { return reinterpret_cast<RecordWord>(block_.get()); }
  RecordWord SlotsAddress() const { return reinterpret_cast<RecordWord>(slots_.get()); }

 private:
  std::array<std::string, kBlockTexts> texts_;
  // One byte more than the words need, zeroed, as the program expects.
  std::unique_ptr<unsigned char[]> block_;
  std::unique_ptr<unsigned char[]> slots_;
};

struct Edit {
  int code = 0;  // the low byte of the code word, read as signed 8-bit
  RecordWord text1 = 0;
  RecordWord text2 = 0;
};

// The edits in slot order: from the first slot up to the first zero code or
// the last slot. Texts are read only for edits that are applied (TextAt).
std::vector<Edit> ReadEdits(RecordWord slots);

}  // namespace veltrox::engine
