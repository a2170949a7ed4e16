#pragma once

#include <functional>
#include <string>

namespace veltrox {

// Where the program's core reports an outcome: one GB18030 line at a time, in
// order. The window hands it AppendLog; a caller without a window, its own.
using LogSink = std::function<void(const std::string& line)>;

}  // namespace veltrox
