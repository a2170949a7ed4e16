#include "private_profile.h"

#include <vector>

#include "files.h"
#include "text_scan.h"

namespace veltrox {
namespace {

// The section name of a "[name]" line.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = TrimBlanks(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return TrimBlanks(line.substr(1, close - 1));
}

// The key of a "key=value" line; comments and lines without '=' have none.
std::optional<std::string_view> KeyName(std::string_view line) {
  std::string_view trimmed = TrimBlanks(line);
  if (trimmed.empty() || trimmed.front() == ';') return std::nullopt;
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return TrimBlanks(line.substr(0, eq));
}

// Whether only CR LF ends a line of `text`: its first line break is one, or
// it has none yet (a new file gets CR LF).
bool CrLfLines(std::string_view text) {
  const std::size_t newline = text.find('\n');
  return newline == std::string_view::npos || (newline > 0 && text[newline - 1] == '\r');
}

std::vector<TextLine> ProfileLines(std::string_view text) {
  if (!CrLfLines(text)) return SplitLines(text);
  std::vector<TextLine> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t crlf = text.find("\r\n", begin);
    std::size_t stop = crlf == std::string_view::npos ? text.size() : crlf;
    const std::size_t end = crlf == std::string_view::npos ? text.size() : crlf + 2;
    // The text's own last LF, or a last bare CR, still ends its last line.
    if (crlf == std::string_view::npos && (text.back() == '\n' || text.back() == '\r')) --stop;
    lines.push_back({text.substr(begin, stop - begin), begin, end});
    begin = lines.back().end;
  }
  return lines;
}

struct Location {
  std::optional<std::size_t> sectionLine;
  std::optional<std::size_t> keyLine;
  std::size_t lastContentLine = 0;  // last non-blank line of the section
};

Location Locate(const std::vector<TextLine>& lines, std::string_view section, std::string_view key) {
  Location where;
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto name = SectionName(lines[i].content)) {
      if (inside) break;
      if (EqualsText(*name, section, true)) {
        inside = true;
        where.sectionLine = i;
        where.lastContentLine = i;
      }
      continue;
    }
    if (!inside) continue;
    if (!TrimBlanks(lines[i].content).empty()) where.lastContentLine = i;
    if (auto name = KeyName(lines[i].content); name && EqualsText(*name, key, true)) {
      where.keyLine = i;
      break;
    }
  }
  return where;
}

// Ends a text whose last line has no line break. A last line that ends in a
// bare CR gets only the LF: a whole CR LF behind it would add a CR to the
// value that line holds.
// In a text of CR LF lines a last bare LF becomes CR LF, so that what
// follows it does not join its line.
void EndLastLine(std::string& text, std::string_view eol) {
  if (text.empty()) return;
  if (text.back() == '\n') {
    if (CrLfLines(text) && (text.size() < 2 || text[text.size() - 2] != '\r')) text.insert(text.size() - 1, "\r");
    return;
  }
  text += text.back() == '\r' ? std::string_view("\n") : eol;
}

}  // namespace

std::optional<std::string> ReadProfileValue(std::string_view iniText, std::string_view section,
                                            std::string_view key) {
  std::vector<TextLine> lines = ProfileLines(iniText);
  Location where = Locate(lines, section, key);
  if (!where.keyLine) return std::nullopt;
  std::string_view line = lines[*where.keyLine].content;
  std::string_view value = TrimBlanks(line.substr(line.find('=') + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

std::string WriteProfileValue(std::string_view iniText, std::string_view section, std::string_view key,
                              std::string_view value) {
  // The reader trims blanks and takes off one pair of enclosing quotes, so a
  // value that would lose bytes that way is written inside quotes (which the
  // Windows reader takes off as well).
  const bool blankAtEnd = !value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                             value.back() == ' ' || value.back() == '\t');
  const bool enclosed = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
  std::string stored = blankAtEnd || enclosed ? "\"" + std::string(value) + "\"" : std::string(value);
  value = stored;
  const std::string_view eol = iniText.find('\n') == std::string_view::npos || iniText.find("\r\n") != std::string_view::npos
                                   ? std::string_view("\r\n")
                                   : std::string_view("\n");
  std::string entry = std::string(key) + "=" + std::string(value);
  std::vector<TextLine> lines = ProfileLines(iniText);
  Location where = Locate(lines, section, key);
  std::string out;

  if (where.keyLine) {
    const TextLine& line = lines[*where.keyLine];
    const std::size_t lineStart = line.begin;
    out.append(iniText.substr(0, lineStart));
    out += entry;
    out.append(iniText.substr(lineStart + line.content.size()));
    return out;
  }

  if (where.sectionLine) {
    const TextLine& after = lines[where.lastContentLine];
    out.append(iniText.substr(0, after.end));
    if (after.end == iniText.size()) EndLastLine(out, eol);
    out += entry;
    out += eol;
    out.append(iniText.substr(after.end));
    return out;
  }

  out.append(iniText);
  EndLastLine(out, eol);
  out += "[";
  out += section;
  out += "]";
  out += eol;
  out += entry;
  out += eol;
  return out;
}

std::string RemoveProfileKey(std::string_view iniText, std::string_view section, std::string_view key) {
  const std::vector<TextLine> lines = ProfileLines(iniText);
  const Location where = Locate(lines, section, key);
  if (!where.keyLine) return std::string(iniText);
  const TextLine& line = lines[*where.keyLine];
  std::string out(iniText.substr(0, line.begin));
  out.append(iniText.substr(line.end));
  return out;
}

ProfileRead ReadPrivateProfileValue(std::string_view section, std::string_view key, std::string_view defaultValue,
                                    const std::string& path) {
  FileBytes file = ReadRegularFile(path, kProfileFileLimit);
  ProfileRead read{std::string(defaultValue), file.problem};
  if (file.problem != FileProblem::None) return read;
  if (std::optional<std::string> value = ReadProfileValue(file.bytes, section, key)) read.value = std::move(*value);
  return read;
}

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::string& path) {
  return ReadPrivateProfileValue(section, key, defaultValue, path).value;
}

bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& linkedPath) {
  return WritePrivateProfileEntries(section, {{key, value}}, linkedPath);
}

bool WritePrivateProfileEntries(std::string_view section, std::initializer_list<ProfileEntry> entries,
                                const std::string& linkedPath) {
  // A settings file kept elsewhere behind a link is replaced where it lives;
  // a rename over the link would leave that file behind, no longer updated.
  const std::optional<std::string> target = FollowLinks(linkedPath);
  if (!target) return false;
  const std::string& path = *target;
  FileBytes file = ReadRegularFile(path, kProfileFileLimit);
  // A file that exists but cannot be read is left alone rather than replaced
  // by one that holds only these keys.
  if (file.problem != FileProblem::None && file.problem != FileProblem::Missing) return false;
  std::string text = std::move(file.bytes);
  for (const ProfileEntry& entry : entries) {
    if (!entry.value) {
      text = RemoveProfileKey(text, section, entry.key);
      continue;
    }
    // A line break would end the value early and turn the rest into lines of their own.
    const std::string_view value = *entry.value;
    if (value.find('\r') != std::string_view::npos) return false;
    if (value.find('\n') != std::string_view::npos && !CrLfLines(text)) return false;
    text = WriteProfileValue(text, section, entry.key, value);
  }
  return WriteFileAtomically(path, text);
}

}  // namespace veltrox
