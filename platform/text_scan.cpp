/*
 * Implements the unit-aware text routines: FindText steps through the text one unit at a time, so
 * a match can only begin where a unit begins. Splitting, list splitting and replacement are all
 * built on FindText or StartsWithText. Case folding touches only the ASCII letters. All positions
 * are byte offsets into the view that was passed in.
 */
#include "text_scan.h"

#include <charconv>

namespace veltrox {

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}

// The sizes are compared first. When case is ignored, only a-z and A-Z fold, and every byte of
// 0x80 or above must match exactly.
bool EqualsText(std::string_view a, std::string_view b, bool ignoreCase) {
  if (a.size() != b.size()) return false;
  if (!ignoreCase) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToUpperAscii(a[i]) != ToUpperAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithText(std::string_view text, std::string_view prefix, bool ignoreCase) {
  return text.size() >= prefix.size() && EqualsText(text.substr(0, prefix.size()), prefix, ignoreCase);
}

std::size_t FindText(std::string_view text, std::string_view pattern, std::size_t from, bool ignoreCase) {
  if (pattern.empty() || pattern.size() > text.size()) return kNotFound;
  // `last` is the final position at which the pattern still fits. If `from` is already past it,
  // the loop never runs.
  const std::size_t last = text.size() - pattern.size();
  // For example, in "\xB0\xA1A", a search for "A" checks position 0, jumps 2 bytes, and returns 2.
  // A search for "\xA1A" never tries position 1, so it finds nothing.
  for (std::size_t pos = from; pos <= last; pos += UnitLength(text, pos)) {
    if (StartsWithText(text.substr(pos), pattern, ignoreCase)) return pos;
  }
  return kNotFound;
}

std::vector<std::string> SplitText(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  std::size_t begin = 0;
  // Each search resumes just past the previous separator. So "a,,b" split at "," gives "a", "",
  // "b", while "a," gives only "a", because `begin` then equals the size.
  for (std::size_t hit = FindText(text, separator, 0); hit != kNotFound;
       hit = FindText(text, separator, begin)) {
    pieces.emplace_back(text.substr(begin, hit - begin));
    begin = hit + separator.size();
  }
  if (begin < text.size()) pieces.emplace_back(text.substr(begin));
  return pieces;
}

std::vector<std::string> SplitList(std::string_view text, std::string_view separator) {
  std::vector<std::string> entries;
  for (const std::string& piece : SplitText(text, separator)) {
    std::string_view entry = TrimBlanks(piece);
    if (!entry.empty()) entries.emplace_back(entry);
  }
  return entries;
}

std::string ReplaceText(std::string_view text, std::string_view find, std::string_view replacement,
                        bool ignoreCase, std::optional<std::size_t> count, std::size_t from) {
  if (find.empty() || from >= text.size() || (count && *count == 0)) return std::string(text);
  // The bytes in front of `from` are copied as they are, even if `find` occurs in them.
  std::string out(text.substr(0, from));
  std::size_t done = 0;
  std::size_t pos = from;
  while (pos < text.size()) {
    if (StartsWithText(text.substr(pos), find, ignoreCase)) {
      out += replacement;
      pos += find.size();
      // The count is checked only after a replacement, and the `continue` skips copying the
      // matched bytes.
      if (count && ++done == *count) break;
      continue;
    }
    // A unit that does not match is copied whole, so the next attempt again starts at a unit
    // boundary.
    std::size_t n = UnitLength(text, pos);
    out += text.substr(pos, n);
    pos += n;
  }
  // After a break this appends the unscanned rest. When the loop runs to its end, `pos` equals the
  // size and nothing is added.
  out += text.substr(pos);
  return out;
}

std::optional<long long> WholeNumberIn(std::string_view text, long long min, long long max) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  // from_chars rejects a leading '+' or blank, and `stop != end` rejects trailing bytes such as
  // "12a". A value too large for long long sets `ec`.
  if (text.empty() || ec != std::errc() || stop != end || value < min || value > max) return std::nullopt;
  return value;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::vector<TextLine> SplitLines(std::string_view text) {
  std::vector<TextLine> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t newline = text.find('\n', begin);
    const std::size_t stop = newline == std::string_view::npos ? text.size() : newline;
    std::size_t contentEnd = stop;
    if (contentEnd > begin && text[contentEnd - 1] == '\r') --contentEnd;
    // For example, "a\r\nb" gives {"a", 0, 3} and {"b", 3, 4}. A final "\r" without a "\n" is
    // dropped as well, and a text that ends in "\n" gives no empty last line.
    lines.push_back({text.substr(begin, contentEnd - begin), begin, newline == std::string_view::npos ? stop : newline + 1});
    begin = lines.back().end;
  }
  return lines;
}

}  // namespace veltrox
