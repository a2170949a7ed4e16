// The built program's command line, with no display at all, and its manual page.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "run_within.h"

namespace veltrox {
namespace {

using testing::ProgramResult;
using testing::RunWithin;

// No X11 or Wayland display: a text request must not need one.
const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

// Runs the built program with the given arguments behind VELTROX_PROGRAM as argv[0], bounded at 60
// seconds, and passes kNoDisplay so every text request here is made without the display variables.
ProgramResult Veltrox(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {VELTROX_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunWithin(std::chrono::seconds(60), argv, kNoDisplay);
}

// Splits on any whitespace and rejoins with single spaces, so text that is wrapped or indented
// differently still matches: "  a\n   b " becomes "a b". All-blank input gives an empty string,
// and the empty check keeps a space off the front.
std::string Collapsed(const std::string& text) {
  std::istringstream words(text);
  std::string out, word;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST(CommandLineTest, TextRequestsAndMisuseWithoutADisplay) {
  const std::string usage = "Usage: veltrox [OPTION]\n";
  const std::string tryHelp = "Try 'veltrox --help' for more information.\n";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // 0 for every text request in the table below and 2 for every misuse.
    int exitCode;
    std::string outStart;  // what standard output starts with ("" for nothing at all)
    std::string err;       // standard error, whole
  };
  // Text requests exit 0 with nothing on standard error. Misuse exits 2, prints nothing on
  // standard output and writes one line naming the problem, then the try-help line. Options of a
  // run without a window are refused unless --headless is given, yet a --help in front of them
  // still wins.
  const Case cases[] = {
      {"help", {"--help"}, 0, usage, ""},
      {"short help", {"-h"}, 0, usage, ""},
      {"version", {"--version"}, 0, "veltrox 1.0.0\n", ""},
      {"first request wins", {"--version", "--help"}, 0, "veltrox 1.0.0\n", ""},
      {"Qt's options are Qt's", {"-platform", "offscreen", "--help"}, 0, usage, ""},
      // Misuse: one line that says what was wrong, and where to look.
      {"unknown option", {"--frobnicate"}, 2, "", "veltrox: unrecognised option '--frobnicate'\n" + tryHelp},
      {"unknown short option", {"-x"}, 2, "", "veltrox: unrecognised option '-x'\n" + tryHelp},
      {"argument", {"p.ini"}, 2, "", "veltrox: unexpected argument 'p.ini'\n" + tryHelp},
      {"Qt option without its value", {"-platform"}, 2, "", "veltrox: option '-platform' needs a value\n" + tryHelp},
      {"help before the options of a run without a window", {"--help", "--no-system-proxy", "--port", "8080"}, 0,
       usage, ""},
      {"port 0", {"--headless", "--port", "0"}, 2, "",
       "veltrox: invalid port '0' (a number from 1 to 65535)\n" + tryHelp},
      {"port above 65535", {"--headless", "--port=65536"}, 2, "",
       "veltrox: invalid port '65536' (a number from 1 to 65535)\n" + tryHelp},
      {"port that is no number", {"--headless", "--port", "80a"}, 2, "",
       "veltrox: invalid port '80a' (a number from 1 to 65535)\n" + tryHelp},
      {"port without its value", {"--headless", "--port"}, 2, "", "veltrox: option '--port' needs a value\n" + tryHelp},
      {"rules without their file", {"--headless", "--rules"}, 2, "",
       "veltrox: option '--rules' needs a value\n" + tryHelp},
      {"rules followed by another option", {"--headless", "--rules", "--port", "8080"}, 2, "",
       "veltrox: option '--rules' needs a value\n" + tryHelp},
      {"unknown option of a run without a window", {"--headless", "--proxy-port", "8080"}, 2, "",
       "veltrox: unrecognised option '--proxy-port'\n" + tryHelp},
      {"port for the window", {"--port", "8080"}, 2, "",
       "veltrox: option '--port' goes with --headless only\n" + tryHelp},
      {"no system proxy for --print-root", {"--print-root", "--no-system-proxy"}, 2, "",
       "veltrox: option '--no-system-proxy' goes with --headless only\n" + tryHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = Veltrox(c.arguments);
    // Standard error is shown on a mismatch, since it usually tells why the code differs.
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    // An empty outStart demands no output at all; otherwise only the start is fixed, so the text
    // after the first line can change without touching the table.
    EXPECT_TRUE(c.outStart.empty() ? result.out.empty() : result.out.starts_with(c.outStart)) << result.out;
    // Compared whole, so an extra line or a missing try-help line fails.
    EXPECT_EQ(result.err, c.err);
  }
  // Checked whole as well, because starts_with above would also pass with text after the version
  // line.
  EXPECT_EQ(Veltrox({"--version"}).out, "veltrox 1.0.0\n");
}

// /dev/full fails every write, so the help text cannot be written; exit code 1 keeps this apart
// from misuse, which uses 2.
TEST(CommandLineTest, AFailedWriteIsAFailure) {
  // The shell takes VELTROX_PROGRAM as $0, and exec replaces the shell, so the exit code and
  // standard error seen are the program's own.
  const ProgramResult result = RunWithin(std::chrono::seconds(60), {"sh", "-c", "exec \"$0\" --help >/dev/full", VELTROX_PROGRAM},
                                         kNoDisplay);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "veltrox: cannot write the text\n");
}

TEST(CommandLineTest, TheManualPageRendersCleanlyAndSaysWhatHelpSays) {
  // Rendered as man shows it, with groff's warnings on.
  const ProgramResult man = RunWithin(std::chrono::seconds(60), {"man", "--warnings", "-l", VELTROX_MANUAL},
                                      {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=80", "LC_ALL=C.UTF-8"});
  // For the man run above, MANPAGER and PAGER set to cat keep man from waiting on a pager, while
  // MANWIDTH and LC_ALL fix the width at 80 columns and the locale, so the rendering does not
  // follow the caller's terminal.
  EXPECT_EQ(man.exitCode, 0) << man.err;
  // Rendering warnings land on standard error, so an empty err means the page rendered without
  // one.
  EXPECT_EQ(man.err, "");
  // gzip -dc means the manual is stored compressed; groff -ww turns on all warnings and -z throws
  // the output away, leaving only diagnostics on standard error.
  const ProgramResult groff = RunWithin(
      std::chrono::seconds(60), {"sh", "-c", "gzip -dc \"$0\" | groff -man -Tutf8 -ww -z", VELTROX_MANUAL});
  EXPECT_EQ(groff.exitCode, 0);
  EXPECT_EQ(groff.err, "");

  // Every paragraph of --help, and each option and exit status with its text, is in the page.
  std::vector<std::string> pieces;  // paragraphs, row names and row texts
  // Each help line is sorted as a heading, a row or paragraph text, and pieces gathers what must
  // appear in the page.
  std::istringstream help(Veltrox({"--help"}).out);
  std::string line;
  // inParagraph tells whether the next plain line continues the last piece; inUsage whether the
  // line is still inside the usage block.
  bool inParagraph = false, inUsage = false;  // the usage block is the page's synopsis, in other words
  while (std::getline(help, line)) {
    // A usage block starts at a line beginning "Usage:" and lasts until the next empty line; its
    // lines are not searched for in the page.
    inUsage = line.starts_with("Usage:") || (inUsage && !line.empty());
    // Usage lines, empty lines and headings ending in ':' are not collected and end any paragraph,
    // so the next text starts a new piece.
    if (inUsage || line.empty() || line.ends_with(":")) {
      inParagraph = false;
    } else if (const std::size_t name = line.find_first_not_of(' '), gap = line.find("  ", name);
               line.starts_with("  ") && gap != std::string::npos) {  // a row: name, two spaces or more, text
      // A row is indented by two spaces with a run of two or more spaces after its name: "  --port
      // N  listen on N" gives the name "--port N" and the text "  listen on N", whose leading
      // blanks Collapsed drops later.
      pieces.push_back(line.substr(name, gap - name));
      pieces.push_back(line.substr(gap));
      // Set so that the row's wrapped lines join its text rather than start new pieces.
      inParagraph = true;
    } else if (inParagraph) {
      // A continuation joins the last piece, which for a row is its text, never its name.
      pieces.back() += ' ' + line;
    } else {
      pieces.push_back(line);
      inParagraph = true;
    }
  }
  // Line breaks and indentation of the rendered page vanish in the collapsed form, so each piece
  // matches however the page wraps it.
  const std::string page = Collapsed(man.out);
  for (const std::string& piece : pieces) {
    EXPECT_NE(page.find(Collapsed(piece)), std::string::npos) << Collapsed(piece) << "\nnot in\n" << man.out;
  }
  // If --help printed nothing, the loop above would check no piece and pass; this catches that.
  EXPECT_GE(pieces.size(), 10u) << "the help text was not read";
}

// What a user looks up: prefix rules in --help and the page, and the page's
// files for each way of installing, environment and examples.
TEST(CommandLineTest, HelpAndManualSayWhatAUserLooksUp) {
  // Both texts are collapsed, so the prefix sentence matches across line breaks.
  const std::string help = Collapsed(Veltrox({"--help"}).out);
  // Rendered as in the previous test but without --warnings; a clean rendering is checked there.
  const ProgramResult man = RunWithin(std::chrono::seconds(60), {"man", "-l", VELTROX_MANUAL},
                                      {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=80", "LC_ALL=C.UTF-8"});
  const std::string page = Collapsed(man.out);
  const std::string prefix = "A specified address that ends in * makes a prefix rule";
  EXPECT_NE(help.find(prefix), std::string::npos) << help;
  EXPECT_NE(page.find(prefix), std::string::npos);
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // in the page, in this order
  } cases[] = {
      {"sections", {"DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "ENVIRONMENT", "EXAMPLES"}},
      {"p.ini for each way of installing",
       {"p.ini", "build/bin/", "~/.local/lib/veltrox/", "/usr/lib/veltrox/veltrox", "$XDG_DATA_HOME/veltrox/p.ini"}},
      {"the key, the root and the records",
       {"$XDG_DATA_HOME/kv/ssl.key", "mode 0600", "$XDG_DATA_HOME/fiddler/", "trust-added.txt", "system-proxy.ini"}},
      {"the support files where programs may not run", {"efd.dll", "noexec", "$XDG_RUNTIME_DIR/veltrox/"}},
      {"environment", {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "QT_QPA_PLATFORM"}},
      {"a run without a window",
       {"--headless", "--port N", "--rules FILE", "--no-system-proxy", "--no-console", "--print-root", "EXIT STATUS", "--headless"}},
      {"the console",
       {"console", "http://127.0.0.1:PORT/", "http://localhost:PORT/", "only the console's own page", "FILES",
        "/run/user/UID/veltrox-console-PID"}},
      {"examples",
       {"http://localhost:5173/api/* -> https://api.example.com/v1/*", "veltrox --headless --no-system-proxy",
        "veltrox --print-root", "veltrox --remove-root"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each search starts just past the previous match, so texts must come in the listed order, and
    // a repeated text such as --headless after EXIT STATUS needs a second occurrence there.
    std::size_t at = 0;
    for (const std::string& text : c.texts) {
      const std::size_t found = page.find(text, at);
      EXPECT_NE(found, std::string::npos) << text << "\nnot in\n" << man.out;
      // A missing text leaves at unchanged, so the rest are still searched from the last match and
      // each miss is reported.
      if (found != std::string::npos) at = found + text.size();
    }
  }
}

}  // namespace
}  // namespace veltrox
