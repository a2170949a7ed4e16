/*
 * Holds every text about the command line in constant tables (description paragraphs, options,
 * exit statuses, and the manual-only FILES, ENVIRONMENT and EXAMPLES entries) and renders them two
 * ways: HelpText wraps them to 79 columns for --help, and ManualPage escapes them into roff. The
 * same kOptions rows also drive ParseCommandLine, so an option's name, value and text are written
 * once for parsing, help and manual. ParseCommandLine walks argv once: the first request option
 * wins, --port, --rules, --no-system-proxy and --no-console become settings, and Qt's standard
 * options are skipped with their values. AnswerWithoutWindow parses the arguments and serves only
 * help, version and misuse, returning nothing for the requests main() serves.
 */
#include "command_line.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "footprint.h"

namespace veltrox {
namespace {

// Used in the usage line, the version line, the manual's NAME and SYNOPSIS, and every error
// message.
constexpr std::string_view kProgram = "veltrox";
// HelpText capitalises its first letter and adds a full stop; the manual's NAME line uses it as it
// stands after "\-".
constexpr std::string_view kSummary = "local rewriting HTTP(S) proxy for web development";

// Plain ASCII, one paragraph each: --help wraps them, the manual page lets roff fill them.
constexpr std::string_view kDescription[] = {
    "Opens the tool's window and, once its service is started, runs a local intercepting HTTP(S) proxy: every "
    "request whose full URL equals the specified (local) address of one of the rules is sent to that rule's target "
    "(remote) address instead. A page under development can so call a remote web API as if it were on its own "
    "origin.",
    "A specified address that ends in * makes a prefix rule: it takes every URL that begins with the text before "
    "the *. When the target ends in * too, the rest of the URL takes the place of the target's *; otherwise every "
    "such request goes to the target as it stands. Rules are tried from the top of the list, and the first that "
    "takes a URL wins.",
    "The rules are kept in p.ini next to the program, or in $XDG_DATA_HOME/veltrox/ (~/.local/share/veltrox/ when "
    "XDG_DATA_HOME is not set) when the program's folder cannot be written or is a system folder (below /usr/, "
    "which the program never writes, not even as root). One copy runs per folder: starting the "
    "program again brings the running window to the front.",
    "With --headless the service runs without a window and without a display (in CI, in a container): it starts "
    "at once with the rules of p.ini, or of the file --rules names, on the port --port names, writes the log to "
    "standard output, and stops on SIGINT or SIGTERM, putting back what it changed. It holds the same lock as the "
    "window, so a second copy on the same rules is refused. With --no-system-proxy it leaves the desktop alone "
    "(no system proxy, no certificate store changed): the browser is pointed at the proxy by hand and trusts the "
    "root that --print-root writes.",
    "While the service runs, the console answers in a browser on this machine at the proxy's own address, "
    "http://127.0.0.1:PORT/ or http://localhost:PORT/ (sent straight to the port or through the proxy; the log "
    "names it after the start): every request the proxy handles, live, with the rule that took it, where it went, "
    "its status, time and size or why it failed; the same rules as the window's, to add, edit, move, switch off "
    "and on, delete, test against a URL, export and import. Only clients on this machine get an answer, only "
    "under those names, and only the console's own page may read or change anything.",
    "Qt's standard options (-platform, -display, -style and the like) are passed on to Qt.",
};

// What an option does beyond choosing the request.
enum class OptionSetting { None, Port, Rules, NoSystemProxy, NoConsole };

// One row per option, read by ParseCommandLine, HelpText and ManualPage alike, so a new option
// needs only a new row here plus its handling in ParseCommandLine.
struct OptionText {
  std::string_view shortName;  // empty when there is none
  std::string_view longName;
  std::string_view description;
  CommandLineRequest request;  // OpenWindow for an option that chooses none
  // Only an option with a value name is accepted in the --name=value form; --no-console=x is
  // therefore an unrecognised option.
  std::string_view valueName = {};  // the value it takes, if any
  // Any setting other than None and NoConsole marks the option as one that only --headless takes.
  OptionSetting setting = OptionSetting::None;
};
// The order here is the order of --help and of the manual's OPTIONS section.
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
    {"", "--headless",
     "Run the service without a window and without a display: start it at once, write each log line, stamped as "
     "in the window, to standard output, and stop on SIGINT or SIGTERM, putting back what it changed.",
     CommandLineRequest::Headless},
    {"", "--port", "With --headless: the port the proxy listens on, 1 to 65535 (7788 when not given).",
     CommandLineRequest::OpenWindow, "N", OptionSetting::Port},
    {"", "--rules",
     "With --headless: the rules file to use instead of p.ini (in the same form). Its folder is locked as the "
     "window locks the folder of p.ini.",
     CommandLineRequest::OpenWindow, "FILE", OptionSetting::Rules},
    {"", "--no-system-proxy",
     "With --headless: leave the desktop alone: the system proxy is not set and no certificate store is changed. "
     "The root is still made and saved.",
     CommandLineRequest::OpenWindow, "", OptionSetting::NoSystemProxy},
    {"", "--no-console",
     "Run the service without the console: its address answers 508 as any request for the proxy itself, and no "
     "record of requests is kept. With or without --headless.",
     CommandLineRequest::OpenWindow, "", OptionSetting::NoConsole},
    {"", "--print-root",
     "Write the root certificate (PEM) to standard output and exit; the root is made first when there is none, "
     "as a start would make it, and trusted nowhere.",
     CommandLineRequest::PrintRoot},
};

// The status is printed in a column of its own; HelpText's layout assumes it is at most three
// characters.
struct ExitText {
  std::string_view status;
  std::string_view meaning;
};
// One row per exit status, used by --help and by the manual's EXIT STATUS section.
constexpr ExitText kExitStatus[] = {
    {"0", "The window was closed, a copy already running on the same folder was brought to the front, a text "
          "was printed, or a --headless run was ended by SIGINT or SIGTERM."},
    {"1", "The engine could not be loaded, a copy already running on the same folder did not answer (or, for "
          "--headless, runs at all), --remove-root was at work for this user, the output could not be written, "
          "--remove-root could not remove everything (it says what is left), or a --headless service could not "
          "start (the port is held, the rules file cannot be read; it says why)."},
    {"2", "The command line was not understood."},
};

// Sections of the manual page only: a name (a path, a variable, a command)
// and what to know about it.
struct ManualEntry {
  // Set in bold as the tag of a .TP paragraph.
  std::string_view name;
  // Escaped by Roff, so it must be plain text without roff requests.
  std::string_view text;
};

// The FILES section, with the names of what the tool leaves from footprint.h.
std::span<const ManualEntry> Files() {
  using std::string;
  // These strings are static because the ManualEntry rows keep only string_views into them; built
  // as locals, the views in the returned span would dangle.
  static const string lock(kLockFile);
  // Built once, on the first call, from the names in footprint.h.
  static const string lockText = "Held in the folder of " + string(kRulesFile) + " (or of the --rules file) while a copy of the program runs there.";
  static const string saved = "$XDG_DATA_HOME/" + string(kSavedRootFolder) + "/";
  // Both root files under one tag, e.g. "$XDG_DATA_HOME/<folder>/<key>,
  // $XDG_DATA_HOME/<folder>/<cert>".
  static const string rootFiles = saved + string(kRootKeyFile) + ", " + saved + string(kRootCertFile);
  static const string rootText =
      "The root certificate's key (mode 0600, in a folder of mode 0700) and the certificate, kept for later starts "
      "(~/.local/share/" + string(kSavedRootFolder) + "/ when XDG_DATA_HOME is not set), the same for every way of "
      "installing. veltrox --remove-root deletes them.";
  // UID and PID stay literal words in the manual, standing for the user's and the process's
  // numbers.
  static const string console = "/run/user/UID/" + string(kConsoleSocketPrefix) + "PID";
  static const string consoleText =
      "The socket of the console while the service runs (in /tmp/" + string(kNamePrefix) +
      "UID/ where the system made no /run/user/UID/), in a folder of the user's alone: the proxy passes the "
      "requests for its own address (http://127.0.0.1:PORT/) to it. It goes when the service stops.";
  static const string records = "$XDG_DATA_HOME/" + string(kRecordsFolder) + "/";
  static const string recordsText =
      "The tool's records (~/.local/share/" + string(kRecordsFolder) + "/): " + string(kTrustAddedRecord) +
      ", every certificate store the root was put in; " + string(kTrustRefusedRecord) +
      ", the stores that refused it; " + string(kSystemProxyRecord) +
      ", the desktop's proxy settings as they were, while the service runs. veltrox --remove-root reads and "
      "deletes them.";
  // Static as well, so the span returned below stays valid after the call.
  static const ManualEntry entries[] = {
      {kRulesFile,
       "The rules: section [user], key data, specified----target| for each rule, in GB18030. It lies next to the "
       "program when the program's folder can be written and is not below /usr/: in build/bin/ for a program run "
       "from its build folder (scripts/run.sh), in ~/.local/lib/veltrox/ for a per-user install (scripts/install.sh). "
       "For the Debian package (/usr/lib/veltrox/veltrox), and wherever the program's folder cannot be written, it "
       "is $XDG_DATA_HOME/veltrox/p.ini (~/.local/share/veltrox/p.ini)."},
      {"FiddlerCore4.dll, efd.dll, BCMakeCert.dll, CertMaker.dll, ssleay32.dll, libeay32.dll, makecert.exe",
       "The support files the program carries, written into the folder of p.ini at every start. Where that folder "
       "lets no program run (a file system mounted noexec), they are written to and loaded from a folder of the "
       "user's own instead, one for each folder of p.ini: $XDG_RUNTIME_DIR/veltrox/ID/, else "
       "$XDG_CACHE_HOME/veltrox/ID/ (~/.cache/veltrox/ID/). The log says where, and why."},
      {lock, lockText},
      {console, consoleText},
      {rootFiles, rootText},
      {records, recordsText},
      {"~/.pki/nssdb, ~/.mozilla/firefox/*/cert9.db",
       "Certificate databases of the user's browsers in which the root is trusted while the tool is used (with the "
       "snap and Flatpak browsers' own; see the README)."},
  };
  // The array converts to a span over its whole length.
  return entries;
}

// Manual page only; --help does not print this section.
constexpr ManualEntry kEnvironment[] = {
    {"XDG_DATA_HOME",
     "The data folder (~/.local/share when unset): p.ini and the support files of the Debian package, the root's "
     "key and certificate, the tool's records."},
    {"XDG_CONFIG_HOME", "Where KDE's kioslaverc and Firefox's profiles are also looked for (~/.config when unset)."},
    {"XDG_RUNTIME_DIR",
     "The user's runtime folder: the socket through which a second start reaches the running copy, and the first "
     "folder tried for the support files when the folder of p.ini lets no program run."},
    {"XDG_CACHE_HOME", "The cache folder (~/.cache when unset): the second folder tried for the support files."},
    {"HOME", "The base of the folders above when their variables are unset, and of the browsers' databases."},
    {"XDG_CURRENT_DESKTOP, KDE_FULL_SESSION",
     "Which desktop runs, so that its proxy settings are the ones changed while the service runs (GNOME's through "
     "GSettings, KDE Plasma's in kioslaverc)."},
    {"GSETTINGS_BACKEND, DBUS_SESSION_BUS_ADDRESS",
     "How GNOME's settings are reached, and the session bus on which KDE is told to read its proxy settings again."},
    {"XDG_ACTIVATION_TOKEN, DESKTOP_STARTUP_ID",
     "The desktop's token for raising the running copy's window when the program is started again."},
    {"QT_QPA_PLATFORM", "wayland or xcb chooses the windowing system by hand; Qt picks the desktop's own otherwise."},
    {"VELTROX_RESPONSE_TIMEOUT_MS, VELTROX_IDLE_TIMEOUT_MS, VELTROX_LOCALHOST_TLS_PORT",
     "The proxy's time-outs in milliseconds (60,000 for a response header, 120,000 for an idle connection or "
     "body) and the port of its localhost TLS endpoint (7777; 0 for none); a value out of range is ignored."},
};

// Manual page only; each name is the command or rule shown in bold, the text what it does.
constexpr ManualEntry kExamples[] = {
    {"veltrox",
     "Opens the window. Type http://localhost:5173/api/user in the specified box and "
     "https://api.example.com/v1/user in the target box, press Enter, then start the service on the port shown "
     "(7788): the page's call to /api/user now reaches the remote API, and the log shows each one."},
    {"http://localhost:5173/api/* -> https://api.example.com/v1/*",
     "A prefix rule: http://localhost:5173/api/items?page=2 goes to https://api.example.com/v1/items?page=2."},
    {"curl -x http://127.0.0.1:7788 http://localhost:5173/api/user",
     "Tries a rule from a shell while the service runs on port 7788."},
    {"QT_QPA_PLATFORM=xcb veltrox", "Opens the window through X11 (XWayland) on a Wayland desktop."},
    {"veltrox --headless --no-system-proxy --port 8080 --rules ci/rules.ini",
     "Runs the proxy in a CI job, without a display, on the rules of ci/rules.ini; the log goes to standard "
     "output. The README shows how Chromium is pointed at it."},
    {"veltrox --print-root > veltrox-root.pem", "Writes the root certificate, for a browser's trust store."},
    {"veltrox --remove-root", "Takes the tool's root out of every store and deletes its data before the tool goes."},
};

// Qt's standard options, which QApplication takes out of the arguments itself.
constexpr std::string_view kQtOptionsWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon", "qwindowtitle",
    "display",  "geometry",           "name",          "title",  "style",           "stylesheet",  "session"};
// Flags take no value, so they count as one argument each.
constexpr std::string_view kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// How many arguments, counting `argument` itself, a Qt option takes; 0 when it is none.
int QtOptionLength(std::string_view argument) {
  // A lone "-" or a word without a dash is no Qt option; the caller then reports it.
  if (argument.size() < 2 || argument[0] != '-') return 0;
  // Qt takes its options with one dash or two, so "-style" and "--style" are both recognised.
  argument.remove_prefix(argument.starts_with("--") ? 2 : 1);
  const std::size_t equals = argument.find('=');
  const std::string_view name = argument.substr(0, equals);
  for (std::string_view option : kQtOptionsWithValue) {
    // "-platform xcb" takes 2 arguments; "-platform=xcb" carries its value and takes 1.
    if (name == option) return equals == std::string_view::npos ? 2 : 1;
  }
  for (std::string_view flag : kQtFlags) {
    // A flag is compared with the whole argument, so "-reverse=1" is not taken as a flag.
    if (argument == flag) return 1;
  }
  return 0;
}

// Breaks `text` into lines of at most `width` columns after `indent` spaces.
std::string Wrapped(std::string_view text, std::size_t width, std::size_t indent = 0) {
  // The line being filled is held in `line`; `out` collects finished lines, each ending in '\n'.
  std::string out, line;
  while (!text.empty()) {
    // Words are split at single spaces only; the texts are written with no line breaks.
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    // A line is closed when adding a space and the word would pass `width`, counting the indent:
    // with indent 0 and width 79, a line never passes 79 columns unless one word alone is longer.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + '\n';
      line.clear();
    }
    // A word longer than the width is never split; it starts a line of its own and overruns it.
    line += line.empty() ? std::string(word) : ' ' + std::string(word);
  }
  // The last partial line is flushed; an empty text gives an empty result.
  if (!line.empty()) out += std::string(indent, ' ') + line + '\n';
  return out;
}

// Text as roff prints it: backslashes and hyphens escaped, and a line that
// would start with a control character made plain.
std::string Roff(std::string_view text) {
  std::string out;
  // A line starting with '.' or '\'' would be read as a roff request; "\&" is a zero-width
  // character that keeps it text.
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') {
      // "\e" prints the current escape character, a literal backslash.
      out += "\\e";
    } else if (c == '-') {
      // "\-" is a real minus, so option names like --help print and can be searched for as typed.
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// The manual's entries, one tagged paragraph each.
std::string RoffEntries(std::string_view section, std::span<const ManualEntry> entries) {
  // Each entry becomes ".TP", then its name in bold on the tag line, then the escaped text as the
  // indented paragraph.
  std::string page = ".SH " + std::string(section) + '\n';
  for (const ManualEntry& entry : entries) page += ".TP\n.B " + Roff(entry.name) + '\n' + Roff(entry.text) + '\n';
  return page;
}

// A port as typed on the command line: decimal digits only, 1 to 65535.
std::optional<int> PortNumber(std::string_view text) {
  // At most five digits, so the sum below stays far inside int: the largest is 99999.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    // No sign, no spaces, no leading '+': "-1" and " 80" are both refused.
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  // "0" and "65536" fail here; "07788" passes as 7788.
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const argv[]) {
  // Starts with the defaults of CommandLine: window, port 7788, p.ini, system proxy and console
  // on.
  CommandLine command;
  // Kept as a name so the final check can tell the user which option needs --headless.
  std::string_view headlessOnly;  // the first option given that only --headless takes
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const OptionText* matched = nullptr;
    std::optional<std::string_view> value;  // given as --name=value
    // The loop does not stop at a match; no two rows can both match, since only exact names and
    // name= prefixes count.
    for (const OptionText& option : kOptions) {
      if (argument == option.longName || (!option.shortName.empty() && argument == option.shortName)) {
        matched = &option;
      } else if (!option.valueName.empty() && argument.starts_with(std::string(option.longName) + "=")) {
        matched = &option;
        // For "--port=8080" the value is "8080"; for "--port=" it is empty and refused below.
        value = argument.substr(option.longName.size() + 1);
      }
    }
    if (matched != nullptr) {
      // The first request wins (--help before --version), as with most programs.
      if (command.request == CommandLineRequest::OpenWindow) command.request = matched->request;
      if (matched->setting == OptionSetting::None) continue;
      // --no-console is allowed with or without --headless, so it does not mark headlessOnly.
      if (matched->setting == OptionSetting::NoConsole) {
        command.console = false;
        continue;
      }
      if (headlessOnly.empty()) headlessOnly = matched->longName;
      if (matched->setting == OptionSetting::NoSystemProxy) {
        command.systemProxy = false;
        continue;
      }
      // A value is the next argument, unless that is another option.
      if (!value && i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) value = argv[++i];
      if (!value || value->empty()) {
        return {CommandLineRequest::Misuse, "option '" + std::string(matched->longName) + "' needs a value"};
      }
      // The rules path is kept as given; nothing here checks that it exists.
      if (matched->setting == OptionSetting::Rules) {
        command.rulesFile = std::string(*value);
        continue;
      }
      const std::optional<int> port = PortNumber(*value);
      if (!port) {
        return {CommandLineRequest::Misuse, "invalid port '" + std::string(*value) + "' (a number from 1 to 65535)"};
      }
      // A later --port overrides an earlier one; the same holds for --rules.
      command.port = *port;
      continue;
    }
    // Only arguments no option row matched get here; Qt's options and their values are skipped so
    // QApplication can take them later.
    if (const int length = QtOptionLength(argument); length > 0) {
      // "-platform" as the last argument would need a value past the end of argv.
      if (i + length > argc) return {CommandLineRequest::Misuse, "option '" + std::string(argument) + "' needs a value"};
      // One less than the length, as the loop's ++i steps past the option itself.
      i += length - 1;
      continue;
    }
    // Anything else ends the parse at once: "-x" is an unrecognised option, "file.txt" an
    // unexpected argument.
    return {CommandLineRequest::Misuse, argument.starts_with('-') ? "unrecognised option '" + std::string(argument) + "'"
                                                                  : "unexpected argument '" + std::string(argument) + "'"};
  }
  const bool textOnly = command.request == CommandLineRequest::Help || command.request == CommandLineRequest::Version;
  // Checked after the loop because --headless may come after --port. Help and version win over
  // this check: "--port 80 --help" prints the help, but "--port 80" alone or with --remove-root is
  // misuse.
  if (!headlessOnly.empty() && command.request != CommandLineRequest::Headless && !textOnly) {
    return {CommandLineRequest::Misuse, "option '" + std::string(headlessOnly) + "' goes with --headless only"};
  }
  return command;
}

std::string HelpText() {
  std::string summary(kSummary);
  // The cast through unsigned char keeps toupper defined for every byte value.
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::string text = "Usage: " + std::string(kProgram) + " [OPTION]\n" + summary + ".\n";
  // A blank line goes before each paragraph, each wrapped to 79 columns.
  for (std::string_view paragraph : kDescription) text += '\n' + Wrapped(paragraph, 79);
  text += "\nOptions:\n";
  for (const OptionText& option : kOptions) {
    // Four spaces where there is no short name, so long names line up under "-h, --help".
    std::string names = option.shortName.empty() ? "    " : std::string(option.shortName) + ", ";
    names += option.longName;
    if (!option.valueName.empty()) names += " " + std::string(option.valueName);
    // Names shorter than 16 columns are padded to 16; longer ones get two spaces: "-h, --help"
    // (10) gives an 18-column lead, "    --no-system-proxy" (21) gives 25.
    const std::string lead = "  " + names + std::string(names.size() < 16 ? 16 - names.size() : 2, ' ');
    // The description is wrapped with the lead's width as indent, then the first line's indent is
    // cut and replaced by the lead itself, so the text starts beside the names and later lines
    // align with it.
    text += lead + Wrapped(option.description, 79, lead.size()).substr(lead.size());
  }
  text += "\nExit status:\n";
  for (const ExitText& exit : kExitStatus) {
    // Wrapped with an indent of 5; the first line's indent is trimmed to make room for "  " and
    // the status, e.g. "  0" plus two of the five spaces for status "0".
    const std::string lines = Wrapped(exit.meaning, 79, 5);
    text += "  " + std::string(exit.status) + lines.substr(2 + exit.status.size());
  }
  return text;
}

std::string VersionText() { return std::string(kProgram) + ' ' + VELTROX_VERSION + '\n'; }

std::string ManualPage() {
  // The VELTROX_VERSION macro is joined as text, so it must expand to a string.
  std::string page = ".TH VELTROX 1 \"\" \"" + std::string(kProgram) + ' ' + VELTROX_VERSION + "\" \"User Commands\"\n";
  // No hyphenation: an option's text reads (and is searched for) as --help prints it.
  page += ".nh\n";
  // The NAME line "veltrox \- summary" is the form whatis and apropos read.
  page += ".SH NAME\n" + std::string(kProgram) + " \\- " + Roff(kSummary) + '\n';
  page += ".SH SYNOPSIS\n.B " + std::string(kProgram) + "\n[\\fIOPTION\\fR]\n";
  page += ".SH DESCRIPTION\n";
  bool first = true;
  for (std::string_view paragraph : kDescription) {
    // std::exchange returns the old flag, so ".PP" separates paragraphs but does not precede the
    // first.
    if (!std::exchange(first, false)) page += ".PP\n";
    page += Roff(paragraph) + '\n';
  }
  page += ".SH OPTIONS\n";
  for (const OptionText& option : kOptions) {
    page += ".TP\n";
    if (!option.valueName.empty()) {
      // .BI alternates bold and italic: the option name and a space in bold, its value name in
      // italic, e.g. "--port N".
      page += ".BI \"" + Roff(option.longName) + " \" " + Roff(option.valueName);
    } else {
      page += option.shortName.empty() ? ".B " + Roff(option.longName)
                                       : ".BR " + Roff(option.shortName) + " \", \" " + Roff(option.longName);
    }
    page += '\n' + Roff(option.description) + '\n';
  }
  page += ".SH EXIT STATUS\n";
  for (const ExitText& exit : kExitStatus) page += ".TP\n.B " + Roff(exit.status) + '\n' + Roff(exit.meaning) + '\n';
  // Files() rows come from static strings, built on the first manual page.
  page += RoffEntries("FILES", Files());
  page += RoffEntries("ENVIRONMENT", kEnvironment);
  page += RoffEntries("EXAMPLES", kExamples);
  return page;
}

std::optional<int> AnswerWithoutWindow(int argc, const char* const argv[]) {
  // Parsed again here so that main() can call this before any Qt object exists.
  const CommandLine command = ParseCommandLine(argc, argv);
  std::string text;
  switch (command.request) {
    case CommandLineRequest::OpenWindow:
    case CommandLineRequest::RemoveRoot:
    case CommandLineRequest::Headless:
    case CommandLineRequest::PrintRoot:
      // These requests are served by main(); nothing is printed here.
      return std::nullopt;
    case CommandLineRequest::Misuse:
      // Misuse goes to standard error with a hint to --help, and exit status 2.
      std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", std::string(kProgram).c_str(),
                   command.problem.c_str(), std::string(kProgram).c_str());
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
