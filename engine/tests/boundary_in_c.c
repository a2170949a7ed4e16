/* The engine's boundary header read by a C compiler, as any C caller of
 * efd.dll would read it; building this file is the check. */

#include "efd_boundary.h"

/* A hook in C: takes the block's URL and leaves one edit in the first slot. */
void BoundaryHookInC(uintptr_t block, uintptr_t slots) {
  const char* url = TextAt(ReadWord(block, kWordUrl));
  if (ReadWord(block, kWordTypeCode) != kTypeSend || url[0] == '\0') return;
  WriteWord(slots, 0, kEditSetUrl);
  WriteWord(slots, 1, (RecordWord)url);
  WriteWord(slots, 2, (RecordWord)kUnusedText);
}

EfdHook* const kBoundaryHookInC = BoundaryHookInC;
