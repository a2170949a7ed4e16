#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "files.h"

// INI files in the manner of the Windows private-profile functions, with the
// behaviour the settings file relies on: section and key names match ignoring
// ASCII case; a missing file, section or key reads as the default; a write
// keeps every other section, key, comment and line byte for byte. Values are
// bytes (GB18030 in this tool) and are read whole, however long.

namespace veltrox {

// The value of `key` in the first `section` of an INI text, with blanks and
// tabs around it removed and one pair of enclosing quotes taken off, or nothing
// when section or key is missing. In a text whose first line ends in CR LF
// (the way this tool and the Windows edition write), only CR LF ends a line:
// a bare LF inside a value is part of it, so the rules after it are kept.
std::optional<std::string> ReadProfileValue(std::string_view iniText, std::string_view section,
                                            std::string_view key);

// The INI text with `key` of `section` set to `value` ("key=value"); the
// section and key are appended when missing. Line endings follow the text's
// own (CR LF for a text that has none). A value with blanks at either end or
// with enclosing quotes is written in quotes, so that it reads back unchanged.
std::string WriteProfileValue(std::string_view iniText, std::string_view section, std::string_view key,
                              std::string_view value);

// The INI text without the line of `key` in `section`; the text as it is when
// there is none. Nothing else moves, so writing a key and removing it again
// gives back the same bytes.
std::string RemoveProfileKey(std::string_view iniText, std::string_view section, std::string_view key);

// A settings file larger than this is not read, nor replaced by a write.
inline constexpr std::size_t kProfileFileLimit = std::size_t{16} << 20;

struct ProfileRead {
  std::string value;
  // Why the file gave nothing; a missing file (FileProblem::Missing) reads as
  // the default like a missing key.
  FileProblem problem = FileProblem::None;
};

// The value of `key`, or `defaultValue` when the file, section or key is
// missing or the file cannot be read: only a regular file of at most
// kProfileFileLimit bytes is read, so a FIFO or a link to a device neither
// blocks nor fills memory.
ProfileRead ReadPrivateProfileValue(std::string_view section, std::string_view key, std::string_view defaultValue,
                                    const std::string& path);

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::string& path);

// Replaces the file atomically; on failure (a file that cannot be read as
// above included) the file stays as it was and the result is false. A value
// holding CR cannot be stored and is refused, and so is one holding LF unless
// the file's lines end in CR LF (see ReadProfileValue). When `path` is a
// symbolic link, the file it leads to is replaced, in its own folder, and the
// link stays.
bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& path);

// One key of a write that sets several at once: its value, or nothing to
// remove the key.
struct ProfileEntry {
  std::string_view key;
  std::optional<std::string_view> value;
};
// Sets and removes the keys of `section` in one replacement of the file, so
// that no reader ever sees some of them changed and not the others; refuses
// as WritePrivateProfileString does, for any value.
bool WritePrivateProfileEntries(std::string_view section, std::initializer_list<ProfileEntry> entries,
                                const std::string& path);

}  // namespace veltrox
