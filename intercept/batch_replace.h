#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrox {

// Applies up to five find/replacement pairs in turn, each to the result of the
// one before. Each pair replaces at most `count` matches (every match when
// absent; 0 or less replaces none), searching from the 1-based byte position
// `start` (0 or less counts as 1; beyond the end changes nothing), with the
// ASCII letters compared without case unless `caseSensitive`. Matching follows
// the tool's double-byte scanning rule, replaced text is never scanned again,
// and a pair with an empty find text does nothing.
//
// The Windows edition built a plain rule's new URL with this routine (one
// pair, the specified address and the target, without regard to case). A
// plain rule takes only a URL that is its address, so the result is the
// target whole, and the hook now sends the target as it stands
// (RuleVerdict::destination). Nothing on a request's path calls this
// routine now; it keeps its exact behaviour as the tool's find-and-replace.
std::string BatchReplace(std::string_view text, std::optional<std::int32_t> count, std::int32_t start,
                         bool caseSensitive, std::string_view find1, std::string_view replacement1,
                         std::string_view find2 = {}, std::string_view replacement2 = {},
                         std::string_view find3 = {}, std::string_view replacement3 = {},
                         std::string_view find4 = {}, std::string_view replacement4 = {},
                         std::string_view find5 = {}, std::string_view replacement5 = {});

}  // namespace veltrox
