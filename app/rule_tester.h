#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrox {

class RuleTable;

// What the rules make of one URL, told row by row for a user who wonders why
// a rule does not fire. Every answer comes from the matching of
// rule_address.h itself: a row takes the URL when JudgeUrl says so, and a row
// nearly takes it when JudgeUrl would take the URL with one part of it (its
// scheme, host, port, trailing '/', query or letter case) as the row spells
// it. So the tester and the hook (RuleTable::Route) never disagree.
//
// Runs on the thread that owns the table. Texts are GB18030 words for the
// user; rows are 0-based.

// Why a row does not take a URL it nearly takes.
enum class MissReason {
  kScheme,          // it would with the row's scheme
  kHost,            // ... the row's host
  kPort,            // ... the row's port
  kTrailingSlash,   // ... a '/' more or less at the end of the path
  kQuery,           // ... no query, or the row's query
  kLetterCase,      // ... the row's letter case
  k443,             // a whole address never takes a URL holding "443"
  kUpperRowFirst,   // it takes the URL, but an upper row takes it first
  kSwitchedOff,     // the row is switched off
  kTargetTakesNothing,  // the row's target lets no URL through (FlawOf)
};

struct NearMiss {
  int row = -1;
  // One or two reasons: what differs, and whether the row is off.
  std::vector<MissReason> reasons;
  // For kUpperRowFirst: the row that takes the URL.
  int upperRow = -1;
  // The reasons in words, one line.
  std::string why;
};

struct UrlTest {
  // The row that takes the URL, or -1.
  int row = -1;
  // Where it sends the URL; nothing when no row takes it, or when the row's
  // target would move the URL off its own scheme, host and port (the URL then
  // goes where it was going).
  std::optional<std::string> destination;
  // The rows that nearly take it, top down.
  std::vector<NearMiss> nearMisses;
};

// `url` as a request carries it (the URL the hook is asked about).
UrlTest TestUrl(const RuleTable& rules, std::string_view url);

// The upper switched-on row whose rule takes every URL that the rule of
// `row` would take, or -1. A row whose target takes nothing shadows nothing.
int UpperRowTakingAllOf(const RuleTable& rules, int row);

// The switched-on rows that never take anything because an upper row takes
// every URL they would, each with the first such upper row.
struct ShadowedRow {
  int row = -1;
  int upperRow = -1;
  bool operator==(const ShadowedRow&) const = default;
};
std::vector<ShadowedRow> ShadowedRows(const RuleTable& rules);

}  // namespace veltrox
