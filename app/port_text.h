#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrox {

// The port number a user typed: full-width letters, digits and signs and the
// ideographic blank count as their ASCII forms; leading white space is skipped,
// then an optional sign and decimal digits are read up to the first other
// character. A text without a leading number gives 0. The value is not checked
// against the range of ports (the engine takes its low 16 bits); a number
// beyond 32 bits is held at the nearest 32-bit limit.
std::int32_t PortFromText(std::string_view gb18030);

// After a start on `portText`: a "[系统]" line (GB18030) naming the port that
// listens (the low 16 bits of PortFromText) when the text does not say it
// plainly: a number outside 1 to 65535, or a number followed by other
// characters. "" when the text is that port's number (full-width digits,
// blanks around it, a plus sign and leading zeros count as plain), or when no
// port can listen (0).
std::string ListenedPortLine(std::string_view portText);

}  // namespace veltrox
