/*
 * Feeds the engine the URL beginnings the rules can match, so that only those requests pass
 * through the rewriting hook, and keeps that list in step with every published change of the
 * rules.
 */
#include "hook_reach.h"

#include "engine_bridge.h"
#include "rule_table.h"

namespace veltrox {

std::vector<std::string> LeadingTexts(const RuleSet& rules) {
  std::vector<std::string> texts;
  texts.reserve(rules.firstBySpecified.size() + rules.firstByStem.size());
  for (const auto& [form, index] : rules.firstBySpecified) texts.push_back(form);
  for (const auto& [form, index] : rules.firstByStem) texts.push_back(form);
  return texts;
}

void KeepHookTakesCurrent(RuleTable& rules, const EngineBridge& engine) {
  rules.WatchPublishing({
      .before =
          [&engine](const RuleSet& now, const RuleSet& next) {
            // Both until lookups see `next`: a request that arrives meanwhile
            // may meet either table.
            std::vector<std::string> texts = LeadingTexts(now);
            std::vector<std::string> coming = LeadingTexts(next);
            texts.insert(texts.end(), coming.begin(), coming.end());
            engine.SetHookTakes(texts);
          },
      .after = [&engine](const RuleSet& now) { engine.SetHookTakes(LeadingTexts(now)); },
  });
  // Sets the list for the table as it is now, since the watch only acts on later publishing.
  engine.SetHookTakes(LeadingTexts(*rules.Snapshot()));
}

}  // namespace veltrox
