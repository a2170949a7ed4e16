#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "efd_boundary.h"
#include "rule_address.h"

namespace veltrox {

// The rule for a request URL and where it sends it: the upper row that takes
// the URL (its specified address spells the URL, or is a prefix the URL goes
// on from at a boundary; see rule_address.h) with its verdict, from one
// match, or nothing. Served from the rule table's published snapshot, so it
// never waits for the window and sees the table whole.
using RuleLookup = std::function<std::optional<RuleHit>(std::string_view url)>;
// Appends one line to the activity log; may wait for the clock and the window.
using LogWriter = std::function<void(std::string_view message)>;

// Installs what the hook reads. Safe while the engine runs: a hook call in
// progress keeps the pair it started with.
void InstallRewriteDependencies(RuleLookup lookup, LogWriter log);

// The engine's hook. A request that a rule takes gets a URL edit to where the
// rule sends it, an edit that keeps its answer on the page's own origin, and
// a log line "<url> 处理成功!"; every other event passes untouched. A rule
// that would send the URL off its target's scheme, host and port leaves it
// where it was and says so in a "[系统]" line, once per rule. Never throws.
void RewriteHook(std::uintptr_t blockAddress, std::uintptr_t slotsAddress) noexcept;

// What the hook did to one session: the rule that took it (its two addresses,
// GB18030, as the table holds them) and the URL it sent the request to.
struct RewriteNote {
  std::string specified;
  std::string target;
  std::string sentTo;
  bool operator==(const RewriteNote&) const = default;
};

// The note of the session numbered `session` (the block's session number),
// when the hook rewrote it. Only the newest kRewriteNotesKept notes are kept:
// a note costs a request the hook rewrites a map entry, and nothing else.
// From any thread.
inline constexpr std::size_t kRewriteNotesKept = 8192;
std::optional<RewriteNote> NoteOfSession(std::int32_t session);
// Notes a rewrite, as the hook does (for a host that rewrites on its own).
void NoteRewrite(std::int32_t session, RewriteNote note);
// Forgets every note: the engine numbers its sessions anew at each start.
void ForgetRewriteNotes();

// What RewriteHook reads, for the engine's SetHookReads: send events, and of
// them the URL (the type is always there). The engine then holds no body and
// raises no other event for it. URLs holding "443" come too: a prefix rule
// takes them, and the hook leaves them alone for exact rules itself.
inline constexpr std::uint32_t kRewriteHookEvents = kHookSend | kHookUrlsHolding443 | kHookSentOnFailed;
inline constexpr std::uint32_t kRewriteHookWords = 1u << kWordUrl;

}  // namespace veltrox
