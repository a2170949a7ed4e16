/*
 * Text helpers for strings that may hold two-byte characters: marker searches with a 1-based
 * start, splitting a header line at its colon, and trimming that treats both ' ' and a two-byte
 * space as blank. Search starts are moved to the start of a whole character so that a match never
 * begins in the middle of one.
 */
#include "text_helpers.h"

#include "text_encoding.h"
#include "text_scan.h"

namespace veltrox {
namespace {

// from counts from 1, and zero or a negative value means the start: from = 3 gives offset 2.
std::size_t StartOffset(int from) { return from < 1 ? 0 : static_cast<std::size_t>(from - 1); }

std::string WithQuotes(std::string_view marker) {
  // Never destroyed: a hook thread may still stamp a line while the process exits.
  static const std::string& kQuoteName = *new std::string(Gb(u8"#引号"));
  // Wherever a marker spells the quote name, a literal double quote is put in its place.
  return ReplaceText(marker, kQuoteName, "\"");
}

// `from` may point anywhere; searches begin at the first character start at or after it.
std::size_t AlignToCharacter(std::string_view text, std::size_t from) {
  std::size_t pos = 0;
  while (pos < from && pos < text.size()) pos += UnitLength(text, pos);
  return pos;
}

}  // namespace

bool IsSpaceAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  if (text[pos] == ' ') return true;
  return text.substr(pos, 2) == "\xA1\xA1";
}

std::string TextBetween(std::string_view text, std::string_view startMarker, std::string_view endMarker, int from,
                        bool ignoreCase) {
  const std::string start = WithQuotes(startMarker);
  const std::string end = WithQuotes(endMarker);
  // The end marker is searched only after the start marker. If either is missing the result is
  // empty, just as it is for empty text between them.
  const std::size_t at = FindText(text, start, AlignToCharacter(text, StartOffset(from)), ignoreCase);
  if (at == kNotFound) return {};
  const std::size_t q = at + start.size();
  const std::size_t stop = FindText(text, end, q, ignoreCase);
  if (stop == kNotFound) return {};
  return std::string(text.substr(q, stop - q));
}

std::string TextBefore(std::string_view text, std::string_view marker, int from, bool ignoreCase) {
  const std::size_t at = FindText(text, marker, AlignToCharacter(text, StartOffset(from)), ignoreCase);
  if (at == kNotFound) return {};
  return std::string(text.substr(0, at));
}

std::string HeaderName(std::string_view line) {
  // Only the first colon splits the line, so "X-Two: a: b" has the value "a: b"; a line without a
  // colon gives empty strings.
  const std::size_t colon = FindText(line, ":");
  return colon == kNotFound ? std::string() : Trim(line.substr(0, colon));
}

std::string HeaderValue(std::string_view line) {
  const std::size_t colon = FindText(line, ":");
  return colon == kNotFound ? std::string() : Trim(line.substr(colon + 1));
}

std::string Trim(std::string_view text) {
  std::size_t begin = 0;
  while (IsSpaceAt(text, begin)) begin += UnitLength(text, begin);
  std::size_t end = begin;
  // end follows the end of the last non-blank character; text that is all blank leaves end equal
  // to begin and gives an empty string.
  for (std::size_t pos = begin; pos < text.size(); pos += UnitLength(text, pos)) {
    if (!IsSpaceAt(text, pos)) end = pos + UnitLength(text, pos);
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace veltrox
