#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrox {

// Why a rule can never rewrite a request, in GB18030 words for the log, or
// nothing when it can. Such rules are kept as the user typed them (or, for a
// target, refused when typed); the window only says so.

// A plain specified address that holds "443" anywhere: a whole address is
// never taken for a URL holding it (prefix rules take such URLs).
std::optional<std::string> WhyRuleNeverApplies(std::string_view specifiedAddress);

// A specified address that no request URL can ever be: not a whole address
// of the kind a browser requests (no scheme, a path alone, garbled text, a
// stem that takes nothing), or one with a fragment, which is never sent.
std::optional<std::string> WhyNoRequestIsTaken(std::string_view specifiedAddress);

// A prefix target that does not name its server whole, so that the rest of a
// URL could choose the host or port (rule_address.h, FlawOf): the rule takes
// nothing.
std::optional<std::string> WhyTargetTakesNothing(std::string_view specifiedAddress, std::string_view targetAddress);

}  // namespace veltrox
