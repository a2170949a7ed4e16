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

ProgramResult Veltrox(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {VELTROX_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunWithin(std::chrono::seconds(60), argv, kNoDisplay);
}

std::string Collapsed(const std::string& text) {
  std::istringstream words(text);
  std::string out, word;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST(CommandLineTest, TextRequestsAndMisuseWithoutADisplay) {
  const std::string usage = "Usage: veltrox [OPTION]\n";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string outStart;  // what standard output starts with ("" for nothing at all)
    std::string errStart;  // the same for standard error
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, usage, ""},
      {"short help", {"-h"}, 0, usage, ""},
      {"version", {"--version"}, 0, "veltrox 1.0.0\n", ""},
      {"first request wins", {"--version", "--help"}, 0, "veltrox 1.0.0\n", ""},
      {"Qt's options are Qt's", {"-platform", "offscreen", "--help"}, 0, usage, ""},
      {"unknown option", {"--frobnicate"}, 2, "", "veltrox: unrecognised option '--frobnicate'\n" + usage},
      {"unknown short option", {"-x"}, 2, "", "veltrox: unrecognised option '-x'\n" + usage},
      {"argument", {"p.ini"}, 2, "", "veltrox: unexpected argument 'p.ini'\n" + usage},
      {"Qt option without its value", {"-platform"}, 2, "", "veltrox: option '-platform' needs a value\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = Veltrox(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_TRUE(c.outStart.empty() ? result.out.empty() : result.out.starts_with(c.outStart)) << result.out;
    EXPECT_TRUE(c.errStart.empty() ? result.err.empty() : result.err.starts_with(c.errStart)) << result.err;
  }
  EXPECT_EQ(Veltrox({"--version"}).out, "veltrox 1.0.0\n");
}

TEST(CommandLineTest, AFailedWriteIsAFailure) {
  const ProgramResult result = RunWithin(std::chrono::seconds(60), {"sh", "-c", "exec \"$0\" --help >/dev/full", VELTROX_PROGRAM},
                                         kNoDisplay);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "veltrox: cannot write the text\n");
}

TEST(CommandLineTest, TheManualPageRendersCleanlyAndSaysWhatHelpSays) {
  // Rendered as man shows it, with groff's warnings on.
  const ProgramResult man = RunWithin(std::chrono::seconds(60), {"man", "--warnings", "-l", VELTROX_MANUAL},
                                      {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=80", "LC_ALL=C.UTF-8"});
  EXPECT_EQ(man.exitCode, 0) << man.err;
  EXPECT_EQ(man.err, "");
  const ProgramResult groff = RunWithin(
      std::chrono::seconds(60), {"sh", "-c", "gzip -dc \"$0\" | groff -man -Tutf8 -ww -z", VELTROX_MANUAL});
  EXPECT_EQ(groff.exitCode, 0);
  EXPECT_EQ(groff.err, "");

  // Every paragraph of --help, and each option and exit status with its text, is in the page.
  std::vector<std::string> pieces;  // paragraphs, row names and row texts
  std::istringstream help(Veltrox({"--help"}).out);
  std::string line;
  bool inParagraph = false, inUsage = false;  // the usage block is the page's synopsis, in other words
  while (std::getline(help, line)) {
    inUsage = line.starts_with("Usage:") || (inUsage && !line.empty());
    if (inUsage || line.empty() || line.ends_with(":")) {
      inParagraph = false;
    } else if (const std::size_t name = line.find_first_not_of(' '), gap = line.find("  ", name);
               line.starts_with("  ") && gap != std::string::npos) {  // a row: name, two spaces or more, text
      pieces.push_back(line.substr(name, gap - name));
      pieces.push_back(line.substr(gap));
      inParagraph = true;
    } else if (inParagraph) {
      pieces.back() += ' ' + line;
    } else {
      pieces.push_back(line);
      inParagraph = true;
    }
  }
  const std::string page = Collapsed(man.out);
  for (const std::string& piece : pieces) {
    EXPECT_NE(page.find(Collapsed(piece)), std::string::npos) << Collapsed(piece) << "\nnot in\n" << man.out;
  }
  EXPECT_GE(pieces.size(), 10u) << "the help text was not read";
}

}  // namespace
}  // namespace veltrox
