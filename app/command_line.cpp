#include "command_line.h"

#include <cctype>
#include <cstdio>
#include <string_view>
#include <utility>

namespace veltrox {
namespace {

constexpr std::string_view kProgram = "veltrox";
constexpr std::string_view kSummary = "local rewriting HTTP(S) proxy for web development";

// Plain ASCII, one paragraph each: --help wraps them, the manual page lets roff fill them.
constexpr std::string_view kDescription[] = {
    "Opens the tool's window and, once its service is started, runs a local intercepting HTTP(S) proxy: every "
    "request whose full URL equals the specified (local) address of one of the rules is sent to that rule's target "
    "(remote) address instead. A page under development can so call a remote web API as if it were on its own "
    "origin.",
    "The rules are kept in p.ini next to the program, or in $XDG_DATA_HOME/veltrox/ (~/.local/share/veltrox/ when "
    "XDG_DATA_HOME is not set) when the program's folder cannot be written or is a system folder (below /usr/, "
    "which the program never writes, not even as root). One copy runs per folder: starting the "
    "program again brings the running window to the front.",
    "Qt's standard options (-platform, -display, -style and the like) are passed on to Qt.",
};

struct OptionText {
  std::string_view shortName;  // empty when there is none
  std::string_view longName;
  std::string_view description;
  CommandLineRequest request;
};
constexpr OptionText kOptions[] = {
    {"-h", "--help", "Show this help and exit.", CommandLineRequest::Help},
    {"", "--version", "Show the version and exit.", CommandLineRequest::Version},
    {"", "--remove-root",
     "Remove what the tool added for this user, then exit: its root certificate from every certificate store it "
     "was put in, the root's key and certificate, desktop proxy settings a killed copy left, and its data folders. "
     "Only files the tool made go, and nothing is deleted through a symbolic link. The rules in p.ini are kept; "
     "the command says where. It refuses while any copy of the tool runs for this user, from whatever folder. Run "
     "it before removing the package.",
     CommandLineRequest::RemoveRoot},
};

struct ExitText {
  std::string_view status;
  std::string_view meaning;
};
constexpr ExitText kExitStatus[] = {
    {"0", "The window was closed, a copy already running on the same folder was brought to the front, or a text "
          "was printed."},
    {"1", "The engine could not be loaded, a copy already running on the same folder did not answer, "
          "--remove-root was at work for this user, the output could not be written, or --remove-root could not "
          "remove everything (it says what is left)."},
    {"2", "The command line was not understood."},
};

// Qt's standard options, which QApplication takes out of the arguments itself.
constexpr std::string_view kQtOptionsWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon", "qwindowtitle",
    "display",  "geometry",           "name",          "title",  "style",           "stylesheet",  "session"};
constexpr std::string_view kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// How many arguments, counting `argument` itself, a Qt option takes; 0 when it is none.
int QtOptionLength(std::string_view argument) {
  if (argument.size() < 2 || argument[0] != '-') return 0;
  argument.remove_prefix(argument.starts_with("--") ? 2 : 1);
  const std::size_t equals = argument.find('=');
  const std::string_view name = argument.substr(0, equals);
  for (std::string_view option : kQtOptionsWithValue) {
    if (name == option) return equals == std::string_view::npos ? 2 : 1;
  }
  for (std::string_view flag : kQtFlags) {
    if (argument == flag) return 1;
  }
  return 0;
}

// Breaks `text` into lines of at most `width` columns after `indent` spaces.
std::string Wrapped(std::string_view text, std::size_t width, std::size_t indent = 0) {
  std::string out, line;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + '\n';
      line.clear();
    }
    line += line.empty() ? std::string(word) : ' ' + std::string(word);
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + '\n';
  return out;
}

// Text as roff prints it: backslashes and hyphens escaped, and a line that
// would start with a control character made plain.
std::string Roff(std::string_view text) {
  std::string out;
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const argv[]) {
  CommandLine command;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    bool known = false;
    for (const OptionText& option : kOptions) {
      if (argument == option.longName || (!option.shortName.empty() && argument == option.shortName)) {
        // The first of --help and --version wins, as with most programs.
        if (command.request == CommandLineRequest::OpenWindow) command.request = option.request;
        known = true;
      }
    }
    if (known) continue;
    if (const int length = QtOptionLength(argument); length > 0) {
      if (i + length > argc) return {CommandLineRequest::Misuse, "option '" + std::string(argument) + "' needs a value"};
      i += length - 1;
      continue;
    }
    return {CommandLineRequest::Misuse, argument.starts_with('-') ? "unrecognised option '" + std::string(argument) + "'"
                                                                  : "unexpected argument '" + std::string(argument) + "'"};
  }
  return command;
}

std::string HelpText() {
  std::string summary(kSummary);
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::string text = "Usage: " + std::string(kProgram) + " [OPTION]\n" + summary + ".\n";
  for (std::string_view paragraph : kDescription) text += '\n' + Wrapped(paragraph, 79);
  text += "\nOptions:\n";
  for (const OptionText& option : kOptions) {
    std::string names = option.shortName.empty() ? "    " : std::string(option.shortName) + ", ";
    names += option.longName;
    const std::string lead = "  " + names + std::string(names.size() < 16 ? 16 - names.size() : 2, ' ');
    text += lead + Wrapped(option.description, 79, lead.size()).substr(lead.size());
  }
  text += "\nExit status:\n";
  for (const ExitText& exit : kExitStatus) {
    const std::string lines = Wrapped(exit.meaning, 79, 5);
    text += "  " + std::string(exit.status) + lines.substr(2 + exit.status.size());
  }
  return text;
}

std::string VersionText() { return std::string(kProgram) + ' ' + VELTROX_VERSION + '\n'; }

std::string ManualPage() {
  std::string page = ".TH VELTROX 1 \"\" \"" + std::string(kProgram) + ' ' + VELTROX_VERSION + "\" \"User Commands\"\n";
  page += ".SH NAME\n" + std::string(kProgram) + " \\- " + Roff(kSummary) + '\n';
  page += ".SH SYNOPSIS\n.B " + std::string(kProgram) + "\n[\\fIOPTION\\fR]\n";
  page += ".SH DESCRIPTION\n";
  bool first = true;
  for (std::string_view paragraph : kDescription) {
    if (!std::exchange(first, false)) page += ".PP\n";
    page += Roff(paragraph) + '\n';
  }
  page += ".SH OPTIONS\n";
  for (const OptionText& option : kOptions) {
    page += ".TP\n";
    page += option.shortName.empty() ? ".B " + Roff(option.longName)
                                     : ".BR " + Roff(option.shortName) + " \", \" " + Roff(option.longName);
    page += '\n' + Roff(option.description) + '\n';
  }
  page += ".SH EXIT STATUS\n";
  for (const ExitText& exit : kExitStatus) page += ".TP\n.B " + Roff(exit.status) + '\n' + Roff(exit.meaning) + '\n';
  return page;
}

std::optional<int> AnswerWithoutWindow(int argc, const char* const argv[]) {
  const CommandLine command = ParseCommandLine(argc, argv);
  std::string text;
  switch (command.request) {
    case CommandLineRequest::OpenWindow:
    case CommandLineRequest::RemoveRoot:
      return std::nullopt;
    case CommandLineRequest::Misuse:
      std::fprintf(stderr, "%s: %s\n%s", std::string(kProgram).c_str(), command.problem.c_str(), HelpText().c_str());
      return 2;
    case CommandLineRequest::Help:
      text = HelpText();
      break;
    case CommandLineRequest::Version:
      text = VersionText();
      break;
  }
  // A full disk or a closed pipe is a failure, not a printed text.
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write the text\n", std::string(kProgram).c_str());
    return 1;
  }
  return 0;
}

}  // namespace veltrox
