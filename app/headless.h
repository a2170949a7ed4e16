#pragma once

#include <span>

#include "command_line.h"
#include "support_files.h"

namespace veltrox {

// The service without a window and without a display (--headless): claims the
// rules file's folder as the window claims the folder of p.ini, loads the
// engine, the rules and starts at once on the command line's port; every log
// line, stamped as in the window, goes to standard output (UTF-8, one write
// per line). SIGINT or SIGTERM stops the service, which puts back what it
// changed, and ends the run with 0. Ends with 1 and the reason on standard
// error when the folder is taken, the engine cannot be loaded, the rules
// cannot be read or the service cannot start. Makes its own QCoreApplication.
int RunHeadless(int argc, char* argv[], const CommandLine& command, std::span<const EmbeddedFile> supportFiles);

// --print-root: the engine's root certificate (PEM) on standard output, made
// and saved first when there is none, trusted nowhere. 0, or 1 with the
// reason on standard error.
int PrintRoot(std::span<const EmbeddedFile> supportFiles);

}  // namespace veltrox
