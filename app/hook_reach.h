#pragma once

#include <string>
#include <vector>

namespace veltrox {

class EngineBridge;
class RuleTable;
struct RuleSet;

// Every text a URL must begin with for a rule of `rules` to take it: the
// forms of each plain rule's address and of each prefix rule's stem that
// the lookup compares (rules that take nothing have none).
std::vector<std::string> LeadingTexts(const RuleSet& rules);

// Keeps the engine's list of the URLs the rewriting hook acts on as the
// table's rules say, from now on: every other request is served without the
// hook. The list grows before a change of the rules reaches the hook's
// lookups and shrinks after, so no request that a published rule takes is
// ever kept from the hook. `rules` and `engine` outlive the program's run.
void KeepHookTakesCurrent(RuleTable& rules, const EngineBridge& engine);

}  // namespace veltrox
