#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address_pair.h"

namespace veltrox {

// One rule's meaning, in one place. A rule is a specified address and a
// target address, as the user typed them (GB18030 on the program's side).
//
// A specified address that ends in '*' is a prefix: it takes every URL that
// begins with the text before the '*' (its stem), and that goes on from the
// stem at a boundary: '/', '?', '#' or the URL's end, unless the stem itself
// ends in '/', '?' or '='. So "http://localhost:3000*" takes
// "http://localhost:3000/x" but never "http://localhost:30001/x". When the
// target ends in '*' too, the rest of the URL after the stem takes the place
// of the target's '*'; otherwise the target stands as it is. Any other
// specified address takes exactly the URL it spells, unless that URL holds
// "443" (the engine's old rule for whole addresses, kept for exact rules).
//
// A specified address is compared in two forms: as typed, and as a browser
// puts it on the wire (BrowserForm). Percent escapes compare without regard
// to the case of their hex digits on both sides.
//
// A prefix target must name its server whole: its stem is
// "scheme://host[:port]" followed by '/', '?' or '#'; or exactly
// "scheme://host[:port]" when the specified stem ends on its own boundary,
// so that every rest begins with '/', '?', '#' or is empty. Any other prefix
// target (TargetFlaw) takes nothing. And whatever the rule, a URL is sent only
// where the target's scheme, host and port say; a rest that would change them
// leaves the URL where it was.
inline constexpr char kPrefixMark = '*';

bool IsPrefixAddress(std::string_view address);
// The address without its closing '*'; a plain address whole.
std::string_view AddressStem(std::string_view address);

// Whether the first `length` bytes of `url` end where one of its units ends.
bool EndsOnUnit(std::string_view url, std::size_t length);

// The address as a browser sends it: scheme and host in lower case, a
// non-ASCII host in its IDNA form, ws and wss as http and https (a WebSocket
// handshake is an http request), no default port, a backslash in the path as
// '/', and in the path and query every byte that a browser escapes (non-ASCII
// text as UTF-8) percent-encoded, with escapes in upper-case hex. An address
// that is a whole URL (not a stem) gets the path "/" when it has none.
// Nothing when the address has no head or its host has no IDNA form. Takes
// GB18030 text; the result is ASCII.
std::optional<std::string> BrowserForm(std::string_view address, bool stem);

// The texts request URLs are compared with for a specified address (its stem
// for a prefix): as typed (escapes folded) and its BrowserForm, each once.
std::vector<std::string> SpecifiedForms(std::string_view specified);

// Whether `url` (escapes folded) is taken by a prefix form `stem`: it begins
// with it and goes on from it at a boundary (PrefixTakes), where one of its
// units ends.
bool StemTakes(std::string_view url, std::string_view stem);

// Whether some request URL can ever be taken by this specified address: its
// stem or address has a head (a prefix stem may also be a scheme's own
// "http://", "https:/" ...), and no fragment, which browsers never send.
bool CanTakeAnyUrl(std::string_view specified);

// Whether the specified address `upper` takes every URL that `lower` takes.
bool TakesEverythingOf(std::string_view upper, std::string_view lower);

// Why a rule takes nothing whatever its specified address, or nothing when it
// may take URLs.
enum class TargetFlaw {
  kNone,
  // The target's stem holds no whole "scheme://host[:port]".
  kNoWholeServer,
  // The target's stem ends right after its server while the specified stem
  // ends in '/', '?' or '=': every rest would run on into the host name.
  kRestJoinsHost,
};
TargetFlaw FlawOf(std::string_view specified, std::string_view target);

// What a rule does with a URL.
struct RuleVerdict {
  // The form of the specified address that took the URL ("" when none did).
  std::string takenBy;
  // Where the URL goes; nothing when no form took it, when the rule takes
  // nothing (FlawOf), or when the address would not be on the target's
  // scheme, host and port.
  std::optional<std::string> destination;
  // With a destination: the pair that reads the answer's addresses back as
  // the page's, in the forms the request was taken and sent with (see
  // AnswerPair), in the encoding of the URL.
  AddressPair sentBack;
  bool Taken() const { return !takenBy.empty(); }
};
RuleVerdict JudgeUrl(std::string_view url, std::string_view specified, std::string_view target);

// The two steps of JudgeUrl's comparison, for telling why a rule does not
// take a URL. Whether the "443" rule keeps the specified address from taking
// `url` whatever else it spells:
bool Barred443(std::string_view url, std::string_view specified);
// and the form of the specified address that `url` spells or goes on from, ""
// when none does, the "443" rule aside.
std::string FormTaking(std::string_view url, std::string_view specified, std::string_view target);

// The verdict on `url` once the form `takenBy` of the specified address (one
// of its SpecifiedForms) has taken it: the same as JudgeUrl's, with no
// comparison made again.
RuleVerdict SendTakenUrl(std::string_view url, std::string takenBy, std::string_view specified,
                         std::string_view target);

// The upper rule that takes a URL, as the user typed it, and what it does
// with that URL (Taken()).
struct RuleHit {
  std::string specifiedAddress;
  std::string targetAddress;
  RuleVerdict verdict;
};
// The hit of the one rule (specified, target) on `url`, when it takes it.
std::optional<RuleHit> HitOf(std::string_view url, std::string_view specified, std::string_view target);

// The rule's two addresses as the pair that maps an answer's address back
// (address_pair.h): a plain rule is two whole addresses; a prefix rule is
// its two stems, with no target when the target has no '*' (many local
// addresses go there) or the rule takes nothing (FlawOf).
AddressPair AnswerPair(std::string_view specified, std::string_view target);

// Where the rule (specified, target) sends `url`, or nothing.
std::optional<std::string> RuleDestination(std::string_view url, std::string_view specified,
                                           std::string_view target);

// The target as the request goes there: its BrowserForm (keeping its '*'),
// or the target as it stands when it has none.
std::string TargetForm(std::string_view target);

// The local address that `url` stands for when it lies where the rule sends
// requests: the specified address for a plain rule's target, the specified
// stem plus the rest for a URL under a prefix rule's '*' target; nothing for
// other URLs (LocalAddressUnder with the rule's AnswerPair). `specified` and
// `target` are the forms the rule took the request with (as JudgeUrl gives
// them), in the encoding of `url`; `url` should have no dot segments left.
std::optional<std::string> LocalAddressFor(std::string_view url, std::string_view specified,
                                           std::string_view target);

}  // namespace veltrox
