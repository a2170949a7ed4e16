#pragma once

#include <optional>
#include <string>

namespace veltrox {

// The program's command line, and every text about it: --help prints the same
// text that the manual page (veltrox.1, made at build time) sets in roff.
enum class CommandLineRequest { OpenWindow, Help, Version, RemoveRoot, Headless, PrintRoot, Misuse };

struct CommandLine {
  CommandLineRequest request = CommandLineRequest::OpenWindow;
  std::string problem;  // for Misuse: what was wrong
  // For Headless: the port, the rules file ("" for the p.ini of the run
  // folder), and whether the desktop's proxy and certificate stores are used.
  int port = 7788;
  std::string rulesFile;
  bool systemProxy = true;
  // Whether the service serves the console and keeps its record (window and
  // headless runs alike).
  bool console = true;
};

// Reads the arguments without Qt, so that --help needs no display. Qt's own
// standard options (-platform, -display, -style, ...) are left for Qt.
// --port, --rules and --no-system-proxy go with --headless only.
CommandLine ParseCommandLine(int argc, const char* const argv[]);

std::string HelpText();
std::string VersionText();
std::string ManualPage();

// Answers a request that needs no window: prints to standard output (or, for
// misuse, the problem and the usage to standard error) and gives the exit
// status (0, 1 when the output cannot be written, 2 for misuse). Nothing for a
// command line that opens the window or asks for --remove-root, --headless or
// --print-root, which main() serves.
std::optional<int> AnswerWithoutWindow(int argc, const char* const argv[]);

}  // namespace veltrox
