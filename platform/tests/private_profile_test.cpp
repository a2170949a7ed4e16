/*
 * Tests the INI-style profile code at two levels. Text functions take the whole file contents and
 * return the edited text. File functions read a path, apply the change, and replace the file
 * whole. The text cases pin down case-blind matching, trimming and quoting, how line endings are
 * chosen, and that an edit touches only its own line. The file cases check that a failed write
 * leaves the old file and no temporary behind, that only a small regular file is read or replaced,
 * and that a linked file is written where the link leads.
 */
#include "private_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "file_size_limit.h"
#include "files.h"
#include "temp_dir.h"

namespace veltrox {
namespace {

TEST(ProfileText, ReadsIgnoringCaseOfSectionAndKey) {
  const std::string ini =
      "; comment\r\n[other]\r\ndata=wrong\r\n[ USER ]\r\n  Data =  value with blanks  \r\nnext=1\r\n";
  // "[ USER ]" matches "user" and "  Data " matches "data" once blanks are trimmed and case is
  // ignored. The value loses its outer blanks. The data=wrong in [other] is skipped.
  EXPECT_EQ(ReadProfileValue(ini, "user", "data"), "value with blanks");
  EXPECT_EQ(ReadProfileValue(ini, "user", "missing"), std::nullopt);
  EXPECT_EQ(ReadProfileValue(ini, "nosection", "data"), std::nullopt);
  // Surrounding double quotes are removed. An empty value gives "" rather than nullopt.
  EXPECT_EQ(ReadProfileValue("[user]\ndata=\"quoted\"\n", "user", "data"), "quoted");
  EXPECT_EQ(ReadProfileValue("[user]\ndata=\n", "user", "data"), "");
}

TEST(ProfileText, ReadsAValueOfAnyLength) {
  // A 200000-character value must come back whole, so no fixed-size buffer cuts it.
  std::string value(200000, 'x');
  EXPECT_EQ(ReadProfileValue("[user]\r\ndata=" + value + "\r\n", "user", "data"), value);
}

TEST(ProfileText, WriteKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string before, value, after;
  };
  // The key is written with the caller's spelling, so DATA becomes data. A new key goes after the
  // section's last key, before the blank line that separates sections. When the section is
  // missing, the missing line end is added first and the section is appended at the end.
  const Case cases[] = {
      {"new file", "", "v", "[user]\r\ndata=v\r\n"},
      {"empty value", "", "", "[user]\r\ndata=\r\n"},
      {"replace in place", "; c\r\n[user]\r\nDATA=old\r\nx=1\r\n[b]\r\ny=2\r\n", "new",
       "; c\r\n[user]\r\ndata=new\r\nx=1\r\n[b]\r\ny=2\r\n"},
      {"key added to section", "[User]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n", "v", "[User]\r\nx=1\r\ndata=v\r\n\r\n[b]\r\ny=2\r\n"},
      {"section appended", "[b]\r\ny=2", "v", "[b]\r\ny=2\r\n[user]\r\ndata=v\r\n"},
      {"unix line ends kept", "[user]\nx=1\n", "v", "[user]\nx=1\ndata=v\n"},
      {"only the first key of the name", "[user]\ndata=1\ndata=2\n", "v", "[user]\ndata=v\ndata=2\n"},
      {"last line ending in a bare CR", "[user]\r\nx=1\r", "v", "[user]\r\nx=1\r\ndata=v\r\n"},
      {"last bare LF of CR LF lines", "[user]\r\nx=1\n", "v", "[user]\r\nx=1\r\ndata=v\r\n"},
      {"bare LF inside the value replaced whole", "[user]\r\ndata=a|b\nc|d\r\nx=1\r\n", "n", "[user]\r\ndata=n\r\nx=1\r\n"},
      {"value with a bare LF into CR LF lines", "[user]\r\n", "a\nb", "[user]\r\ndata=a\nb\r\n"},
      {"a key after one whose last line ends in a bare CR", "[user]\r\nother=1\n1\r", "v",
       "[user]\r\nother=1\n1\r\ndata=v\r\n"},
  };
  // Line ends follow the file's first line: a file of LF lines gets LF, and one of CR LF lines
  // gets CR LF. In a CR LF file, a last line ending in a bare CR or a bare LF is closed with CR LF
  // before anything is appended.
  for (const auto& c : cases) {
    EXPECT_EQ(WriteProfileValue(c.before, "user", "data", c.value), c.after) << c.name;
  }
}

// Only CR LF ends a line of a file written with CR LF, so a bare LF that got
// into a value (an editor, a paste) does not cut off what follows it.
TEST(ProfileText, BareLineFeedsInCrLfLinesStayInTheValue) {
  struct Case {
    const char* name;
    std::string ini;
    std::optional<std::string> data;
  };
  // In a CR LF file, "x=1\ndata=v" is one line, so data is part of x's value and is not found.
  // Once the first line ends with a bare LF, every LF ends a line, and the value stops at "a".
  const Case cases[] = {
      {"inside a value", "[user]\r\ndata=a----b\nc|d----e|\r\n", "a----b\nc|d----e|"},
      {"several, last line without an end", "[user]\r\ndata=a\n\nb|c", "a\n\nb|c"},
      {"a last LF still ends the line", "[user]\r\ndata=a|\n", "a|"},
      {"so does a last bare CR", "[user]\r\ndata=a\nb|\r", "a\nb|"},
      {"a LF file ends lines at every LF", "[user]\ndata=a\nb|\n", "a"},
      {"a line that follows a bare LF is no key", "[user]\r\nx=1\ndata=v\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadProfileValue(c.ini, "user", "data"), c.data) << c.name;
}

TEST(ProfileText, EveryValueWithoutLineBreaksReadsBackAsWritten) {
  // Values with outer blanks, tabs, quotes, lone quotes, '=' or ';' must survive a write followed
  // by a read.
  const std::string values[] = {"", "x", " lead", "trail ", "\ttab", "\"q\"", "'q'", "\"", "\"open", " \"both\" ", "a=b;c"};
  for (const auto& value : values) {
    EXPECT_EQ(ReadProfileValue(WriteProfileValue("", "user", "data", value), "user", "data"), value) << value;
  }
  // A value with a leading blank is written inside quotes, so the read, which trims blanks and
  // strips quotes, gives back " x".
  EXPECT_EQ(WriteProfileValue("", "user", "data", " x"), "[user]\r\ndata=\" x\"\r\n");
}

// Removing a key takes its line and nothing else, so that a key written and
// removed again leaves the text as it was.
TEST(ProfileText, RemovingAKeyTakesOnlyItsLine) {
  struct Case {
    const char* name;
    std::string before, after;
  };
  // The key is matched without regard to case (OFF). Removing the last line keeps the previous
  // line's CR LF. An "off" in another section is left alone. A missing key or section leaves the
  // text unchanged.
  const Case cases[] = {
      {"between two keys", "[user]\r\ndata=a|\r\noff=a|\r\nx=1\r\n", "[user]\r\ndata=a|\r\nx=1\r\n"},
      {"last line without an end", "[user]\r\ndata=a|\r\nOFF=a|", "[user]\r\ndata=a|\r\n"},
      {"only in its own section", "[b]\noff=1\n[user]\noff=2\n", "[b]\noff=1\n[user]\n"},
      {"no such key", "[user]\r\ndata=a|\r\n", "[user]\r\ndata=a|\r\n"},
      {"no such section", "[b]\r\noff=1\r\n", "[b]\r\noff=1\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveProfileKey(c.before, "user", "off"), c.after) << c.name;
  const std::string text = "; c\r\n[user]\r\ndata=a|\r\n\r\n[b]\r\ny=2\r\n";
  // A write followed by a removal gives back the exact text, including the comment and the blank
  // line.
  EXPECT_EQ(RemoveProfileKey(WriteProfileValue(text, "user", "off", "a|"), "user", "off"), text);
}

TEST(ProfileText, SeveralKeysGoInOneWriteOrNone) {
  veltrox::testing::TempDir dir{"ini"};
  const std::string path = dir / "p.ini";
  ASSERT_TRUE(WritePrivateProfileString("user", "off", "x|", path));
  // nullopt removes "off", and both changes land in a single write of the file.
  ASSERT_TRUE(WritePrivateProfileEntries("user", {{"data", "a|"}, {"off", std::nullopt}}, path));
  EXPECT_EQ(ReadWholeFile(path), "[user]\r\ndata=a|\r\n");
  // A value that cannot be stored stops the whole write: nothing of it lands.
  EXPECT_FALSE(WritePrivateProfileEntries("user", {{"data", "b|"}, {"off", "a\rb"}}, path));
  EXPECT_EQ(ReadWholeFile(path), "[user]\r\ndata=a|\r\n");
}

class ProfileFile : public ::testing::Test {
 protected:
  veltrox::testing::TempDir dir_{"ini"};
  std::string path_ = dir_ / "p.ini";
};

TEST_F(ProfileFile, MissingFileReadsDefaultAndFirstWriteCreatesIt) {
  // A missing file reads as the default. The first write then creates it with CR LF lines.
  EXPECT_EQ(GetPrivateProfileString("user", "data", "", path_), "");
  ASSERT_TRUE(WritePrivateProfileString("user", "data", "A----B|", path_));
  EXPECT_EQ(GetPrivateProfileString("user", "data", "", path_), "A----B|");
  EXPECT_EQ(ReadWholeFile(path_), "[user]\r\ndata=A----B|\r\n");
}

TEST_F(ProfileFile, FailedWriteLeavesTheOldFileWhole) {
  ASSERT_TRUE(WritePrivateProfileString("user", "data", "old", path_));
  {
    testing::FileSizeLimit limit(8);  // stands for a full disk, also for root
    // The 4096-character value cannot fit under the size limit, so the write fails and the file
    // still holds "old".
    EXPECT_FALSE(WritePrivateProfileString("user", "data", std::string(4096, 'n'), path_));
  }
  // The file p.ini is used here as if it were a folder, so nothing can be created under it.
  EXPECT_FALSE(WritePrivateProfileString("user", "data", "new", dir_ / "p.ini/x.ini"));
  // A value holding CR LF is refused, since it would add a second [user] section to the file.
  EXPECT_FALSE(WritePrivateProfileString("user", "data", "a\r\n[user]\r\ndata=b", path_));
  EXPECT_EQ(GetPrivateProfileString("user", "data", "", path_), "old");
  // Only p.ini may remain: no failed write leaves a temporary file behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename(), "p.ini") << "temporary file left behind";
  }
}

// What is not a small regular file is neither read (which could wait forever
// or fill memory) nor replaced.
TEST_F(ProfileFile, OnlyASmallRegularFileIsReadOrReplaced) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    FileProblem problem;
  };
  // The file is padded with zero bytes up to the size, after the text, so "x" still reads back. At
  // exactly kProfileFileLimit the file is accepted; one byte more makes it TooLarge.
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, FileProblem::NotRegular},
      {"link to the zero device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, FileProblem::NotRegular},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, FileProblem::NotRegular},
      {"too large", [](const std::string& p) {
         std::ofstream(p) << "[user]\r\ndata=x\r\n";
         fs::resize_file(p, kProfileFileLimit + 1);
       }, FileProblem::TooLarge},
      {"largest", [](const std::string& p) {
         std::ofstream(p) << "[user]\r\ndata=x\r\n";
         fs::resize_file(p, kProfileFileLimit);
       }, FileProblem::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    c.make(path);
    // symlink_status looks at the entry itself, so a link is compared as a link and not as the
    // device it points to.
    const fs::file_status before = fs::symlink_status(path);
    const ProfileRead read = ReadPrivateProfileValue("user", "data", "default", path);
    EXPECT_EQ(read.problem, c.problem);
    // On any problem the caller's default comes back instead of a value.
    EXPECT_EQ(read.value, c.problem == FileProblem::None ? "x" : "default");
    EXPECT_EQ(WritePrivateProfileString("user", "data", "new", path), c.problem == FileProblem::None);
    if (c.problem != FileProblem::None) {
      // A refused file keeps its type: the FIFO stays a FIFO, the link stays a link, the folder
      // stays a folder.
      EXPECT_EQ(fs::symlink_status(path).type(), before.type());
    }
  }
  // A missing file is its own problem, separate from one that is not regular.
  EXPECT_EQ(ReadPrivateProfileValue("user", "data", "default", dir_ / "missing").problem, FileProblem::Missing);
}

// A p.ini kept elsewhere (a dotfiles folder, say) and linked beside the
// program stays a link: the file it leads to gets the new rules, written
// whole in its own folder, and keeps its permissions.
TEST_F(ProfileFile, ALinkedFileIsWrittenWhereItLivesAndStaysLinked) {
  namespace fs = std::filesystem;
  const fs::path elsewhere = dir_ / "dotfiles";
  struct Case {
    const char* name;
    std::string linkText;          // what the link p.ini says
    fs::path target;               // the file that must get the rules
    std::function<void()> extra;   // further links on the way
  };
  // A relative link is resolved from the link's own folder, so "dotfiles/b.ini" reaches
  // elsewhere/b.ini. In the link-to-a-link case, hop.ini in turn names c.ini beside itself.
  const Case cases[] = {
      {"absolute link", (elsewhere / "a.ini").string(), elsewhere / "a.ini", {}},
      {"relative link", "dotfiles/b.ini", elsewhere / "b.ini", {}},
      {"link to a link", "dotfiles/hop.ini", elsewhere / "c.ini",
       [&] { fs::create_symlink("c.ini", elsewhere / "hop.ini"); }},
      {"link to a file not made yet", "dotfiles/new.ini", elsewhere / "new.ini", {}},
  };
  fs::create_directory(elsewhere);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = dir_ / (std::string(c.name) + ".ini");
    if (c.name != std::string("link to a file not made yet")) {
      std::ofstream(c.target, std::ios::binary) << "; mine\r\n[user]\r\ndata=old\r\n";
      // Owner read and write plus group read are set so the test can check that the rewritten file
      // keeps them.
      fs::permissions(c.target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    if (c.extra) c.extra();
    fs::create_symlink(c.linkText, link);
    ASSERT_TRUE(WritePrivateProfileString("user", "data", "new", link));
    ASSERT_TRUE(fs::is_symlink(link)) << "replaced by a plain file";
    EXPECT_EQ(fs::read_symlink(link), c.linkText);
    EXPECT_EQ(GetPrivateProfileString("user", "data", "", link), "new");
    if (c.name != std::string("link to a file not made yet")) {
      EXPECT_EQ(ReadWholeFile(c.target), "; mine\r\n[user]\r\ndata=new\r\n");
      EXPECT_EQ(fs::status(c.target).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    } else {
      // A link to a file that does not exist yet gets a new file made at its target, holding only
      // the section.
      EXPECT_EQ(ReadWholeFile(c.target), "[user]\r\ndata=new\r\n");
    }
  }
  // Temporary files carry ".tmp." in their names. None may be left in the link's folder or in the
  // target's folder.
  for (const fs::path& folder : {fs::path(dir_.path()), elsewhere}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    }
  }
  // A loop of links leads to no file: nothing is written, the links stay.
  fs::create_symlink("loop-b.ini", dir_ / "loop-a.ini");
  fs::create_symlink("loop-a.ini", dir_ / "loop-b.ini");
  EXPECT_FALSE(WritePrivateProfileString("user", "data", "new", dir_ / "loop-a.ini"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "loop-a.ini"));
}

}  // namespace
}  // namespace veltrox
