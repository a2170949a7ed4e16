/*
 * Turns the port text a user typed into the number the engine gets, and words a log line when the
 * port that listens differs from what the text plainly says. Both functions first map full-width
 * forms to ASCII through AsciiForms, so "８０８０" reads as 8080 before any sign, digit or blank test.
 */
#include "port_text.h"

#include <QString>

#include <algorithm>
#include <limits>

#include "qt_text.h"
#include "text_encoding.h"

namespace veltrox {
namespace {

// The text with full-width forms and the ideographic blank as their ASCII forms.
std::u16string AsciiForms(std::string_view gb18030) {
  const QString text = ToQString(gb18030);
  std::u16string ascii;
  ascii.reserve(static_cast<std::size_t>(text.size()));
  for (QChar c : text) {
    char16_t u = c.unicode();
    // Full-width "!" to "~" sit 0xFEE0 above ASCII: U+FF11, the full-width 1, becomes 0x31, "1".
    if (u >= 0xFF01 && u <= 0xFF5E) u = static_cast<char16_t>(u - 0xFEE0);
    else if (u == 0x3000) u = u' ';
    ascii.push_back(u);
  }
  return ascii;
}

}  // namespace

std::int32_t PortFromText(std::string_view gb18030) {
  const std::u16string ascii = AsciiForms(gb18030);
  std::size_t i = 0;
  auto isSpace = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
  while (i < ascii.size() && isSpace(ascii[i])) ++i;
  bool negative = false;
  if (i < ascii.size() && (ascii[i] == u'+' || ascii[i] == u'-')) negative = ascii[i++] == u'-';
  long long value = 0;
  // Digits saturate at 2^31, so the sum never overflows; after negation -2^31 is exactly the int32
  // minimum, while +2^31 clamps to the maximum: "99999999999" gives 2147483647.
  constexpr long long kLimit = static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + 1;
  for (; i < ascii.size() && ascii[i] >= u'0' && ascii[i] <= u'9'; ++i) {
    value = std::min(value * 10 + (ascii[i] - u'0'), kLimit);
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<long long>(value, std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max()));
}

std::string ListenedPortLine(std::string_view portText) {
  const std::int32_t value = PortFromText(portText);
  // The low 16 bits, as the engine takes them: 70000 gives 4464, -1 gives 65535, 65536 gives 0.
  const auto listened = static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu);
  // No port listens, as for empty text, "0" or "65536", so nothing is said.
  if (listened == 0) return {};
  const std::string port = std::to_string(listened);
  if (value < 1 || value > 65535) {
    return Gb(u8"[系统] 实际监听的端口是 ") + port + Gb(u8"：所填的 ") + std::to_string(value) +
           Gb(u8" 不在 1 到 65535 之间，端口取的是它的低 16 位（除以 65536 的余数）");
  }
  // Plain: blanks, an optional plus sign, digits, blanks.
  const std::u16string ascii = AsciiForms(portText);
  const auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
  std::size_t begin = 0, end = ascii.size();
  while (begin < end && blank(ascii[begin])) ++begin;
  while (end > begin && blank(ascii[end - 1])) --end;
  if (begin < end && ascii[begin] == u'+') ++begin;
  bool plain = begin < end;
  for (std::size_t i = begin; i < end; ++i) plain = plain && ascii[i] >= u'0' && ascii[i] <= u'9';
  // An in-range number written plainly needs no note; "8080abc" passes the range test but not this
  // one.
  if (plain) return {};
  return Gb(u8"[系统] 实际监听的端口是 ") + port + Gb(u8"：所填的“") + std::string(portText) +
         Gb(u8"”只有开头的数算数");
}

}  // namespace veltrox
