/*
 * Makes the block and slot area a hook gets for one event and reads back its edits; ReadEdits
 * walks the slots after the hook returns.
 */
#include "session_block.h"

namespace veltrox::engine {

EventRecord::EventRecord(std::array<std::string, kBlockTexts> texts, std::uint32_t number, EventType type)
    : texts_(std::move(texts)),
      block_(new unsigned char[kBlockBytes + 1]()),
      slots_(new unsigned char[kSlotAreaBytes + 1]()) {
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    // These addresses hold while the record lives: texts_ is built before the block and never
    // changed.
    WriteWord(BlockAddress(), i, reinterpret_cast<RecordWord>(texts_[i].c_str()));
  }
  WriteWord(BlockAddress(), kWordSessionId, static_cast<RecordWord>(number));
  WriteWord(BlockAddress(), kWordTypeCode, static_cast<RecordWord>(static_cast<std::uint32_t>(type)));
}

void EventRecord::PointWordAt(BlockWord index, const char* text) {
  WriteWord(BlockAddress(), index, reinterpret_cast<RecordWord>(text));
}

std::vector<Edit> ReadEdits(RecordWord slots) {
  std::vector<Edit> edits;
  if (slots == 0) return edits;
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    RecordWord codeWord = ReadWord(slots, slot * kSlotWords);
    // Only the low byte counts: a code word of 0x1FF reads as -1, and 0x100 as 0, ending the list.
    auto code = static_cast<std::int8_t>(static_cast<std::uint8_t>(codeWord & 0xff));
    if (code == 0) break;
    Edit edit;
    edit.code = code;
    edit.text1 = ReadWord(slots, slot * kSlotWords + 1);
    edit.text2 = ReadWord(slots, slot * kSlotWords + 2);
    edits.push_back(std::move(edit));
  }
  return edits;
}

}  // namespace veltrox::engine
