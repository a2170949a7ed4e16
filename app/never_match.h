#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrox {

// Why a rule with this specified address can never rewrite a request, or
// nothing when it can. Such rules are kept as the user typed them; the window
// only says so. Two reasons, both GB18030 text:
// - the address holds "443" anywhere: the engine does not report such
//   requests at all;
// - the address spells out its scheme's default port (http://host:80/...,
//   https://host:443/...): a request's full URL leaves that port out, so the
//   two are never equal.
std::optional<std::string> WhyRuleNeverApplies(std::string_view specifiedAddress);

}  // namespace veltrox
