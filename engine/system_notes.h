#pragma once

#include <string>

namespace veltrox::engine {

// Lines for the program's log about what the engine could not do to the
// machine (a trust store that refused the root, no desktop proxy setting).
// The program fetches them with the TakeSystemNotes export after a start.
void AddSystemNote(const std::string& utf8Line);

}  // namespace veltrox::engine
