/*
 * Gathers log lines from any thread under one mutex, in GB18030, and TakeSystemNotes hands them
 * out and empties them.
 */
#include "system_notes.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "efd_boundary.h"
#include "export_guard.h"
#include "text_encoding.h"

namespace veltrox::engine {
namespace {

struct Notes {
  std::mutex mutex;
  std::string pending;  // GB18030 lines, each ending in '\n'
};

Notes& TheNotes() {
  static Notes* notes = new Notes;  // never destroyed: exports may run at exit
  return *notes;
}

}  // namespace

void AddSystemNote(const std::string& utf8Line) {
  Notes& notes = TheNotes();
  std::lock_guard lock(notes.mutex);
  notes.pending += Utf8ToGb18030(utf8Line) + "\n";
}

}  // namespace veltrox::engine

const char* EFD_CALL TakeSystemNotes() {
  thread_local std::string held;
  return veltrox::engine::Guarded(
      [] {
        veltrox::engine::Notes& notes = veltrox::engine::TheNotes();
        std::lock_guard lock(notes.mutex);
        // The swap leaves this thread's held text pointing at the lines until its next call; the
        // clear drops the lines returned before.
        held.swap(notes.pending);
        notes.pending.clear();
        return held.c_str();
      },
      "");
}
