#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrox {

// A rule's addresses as the user typed them. A specified address that ends in
// '*' is a prefix: it takes every URL that begins with the text before the '*'
// (its stem), compared byte for byte like a whole address, and ending where a
// unit of the tool's scanning rule ends. When the target ends in '*' too, the
// rest of the URL after the stem takes the place of the target's '*';
// otherwise the target stands as it is. Any other specified address takes
// exactly the URL it spells.
inline constexpr char kPrefixMark = '*';

bool IsPrefixAddress(std::string_view address);
// The address without its closing '*'; a plain address whole.
std::string_view AddressStem(std::string_view address);

// Whether the first `length` bytes of `url` end where one of its units ends.
bool EndsOnUnit(std::string_view url, std::size_t length);

// Where the rule (specified, target) sends `url`, or nothing when the rule
// does not take it.
std::optional<std::string> RuleDestination(std::string_view url, std::string_view specified,
                                           std::string_view target);

// The local address that `url` stands for when it lies where the rule sends
// requests: the specified address for a plain rule's target, the specified
// stem plus the rest for a URL under a prefix rule's '*' target. Nothing for
// other URLs, and for a prefix rule whose target has no '*' (many local
// addresses go there, none of them is the one).
std::optional<std::string> LocalAddressFor(std::string_view url, std::string_view specified,
                                           std::string_view target);

}  // namespace veltrox
