#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrox {

// Every text inside the tool is GB18030 bytes; UTF-8 appears only at the edges
// (widgets, file names, HTTP wire text). Both conversions are lossless for
// valid input. A byte sequence that is not valid in the source encoding comes
// out as U+FFFD / "?" rather than being dropped, so its position stays visible.
std::string Gb18030ToUtf8(std::string_view gb18030);
std::string Utf8ToGb18030(std::string_view utf8);
// The same into `room`, which holds Utf8ToGb18030Room(utf8.size()) bytes;
// returns the length of the text (no terminator is written). Spares a large
// body the zero-filling of a string twice its size.
std::size_t Utf8ToGb18030(std::string_view utf8, char* room);
constexpr std::size_t Utf8ToGb18030Room(std::size_t length) { return 2 * length + 48; }
// A URL's UTF-8 text as GB18030, where each byte that is not part of valid
// UTF-8 becomes its percent escape ("%FF"), as it goes on the wire anyway,
// rather than "?": a "?" would make the rest of a path its query once the
// text is a URL again.
std::string Utf8UrlToGb18030(std::string_view utf8);

// The same conversion made by the system's iconv, one call per text: what
// Utf8ToGb18030 must equal byte for byte. Slow on bytes that are not UTF-8;
// kept for the tests and the fuzz target that hold the two together.
std::string Utf8ToGb18030Reference(std::string_view utf8);

// Whole-text conversion by the system converter (iconv) from charset `from`
// to `to`; false, and `out` untouched, when it knows either of them not. A
// byte it refuses becomes "?", so that its place stays visible, and the
// conversion goes on after it.
bool ConvertBySystem(std::string_view in, const std::string& from, const std::string& to, std::string& out);

// Single-byte charsets whose bytes the system converter turns into GB18030
// one at a time, each always the same way (Latin-1, windows-1252, KOI8-R ...;
// lower-case names). SingleByteToGb18030 gives exactly what ConvertBySystem
// gives for them, from a table of 256 texts, into `room` of 4 * size bytes;
// it returns the text's length.
bool IsSingleByteCharset(std::string_view charset);
std::size_t SingleByteToGb18030(std::string_view bytes, std::string_view charset, char* room);

// The length of the run of bytes below 0x80 that `text` begins with.
std::size_t AsciiPrefixLength(std::string_view text);

// A system text written in UTF-8 in the source, as GB18030 bytes.
// Meant for literals: `static const std::string kOk = Gb(u8"添加成功!")`; on a
// path that hook threads run, make it `static const std::string& kOk = *new
// std::string(Gb(...))`, since those threads may outlive static destruction.
std::string Gb(std::u8string_view utf8);

}  // namespace veltrox
