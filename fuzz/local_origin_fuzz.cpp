// A request URL, a rule and an answer's fields, as the origin fix-ups meet
// them. Input: six texts apart by FF (URL, specified, target, Location,
// Set-Cookie, Origin). A URL that a rule sends on goes to its target's server
// and maps back to itself through the pair the rule took it with; a fixed
// cookie has no Domain attribute, takes no CR or LF that was not given, and a
// second fixing changes nothing; a resolved Location takes no such byte
// either, and the request's fields keep their number.
#include <cstdint>
#include <optional>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http_headers.h"
#include "local_origin.h"
#include "rule_address.h"
#include "text_scan.h"
#include "url.h"

using namespace veltrox;
using namespace veltrox::proxy;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HasLineBreak(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// The verdict on a URL that the rule sends on, checked: the pair the hook
// hands the engine is the form that took the URL and what it went to, and
// reads the address the URL went to back as the URL.
std::optional<RuleVerdict> CheckRule(const std::string& url, const std::string& specified, const std::string& target) {
  RuleVerdict verdict = JudgeUrl(url, specified, target);
  if (!verdict.destination) return std::nullopt;
  const AddressPair& pair = verdict.sentBack;
  const std::string& sentTo = *verdict.destination;
  Check(pair.local == verdict.takenBy && pair.whole == !IsPrefixAddress(specified));
  if (pair.whole) {
    Check(sentTo == pair.target);
    if (ReadAddressHead(sentTo)) Check(LocalAddressUnder(sentTo, pair) == pair.local);
  } else if (IsPrefixAddress(target)) {
    Check(pair.target == AddressStem(TargetForm(target)));
    const auto server = ReadAddressHead(pair.target);
    const auto there = ReadAddressHead(sentTo);
    Check(server && there && there->SameServer(*server) && there->host == server->host);
    const auto local = LocalAddressUnder(sentTo, pair);
    Check(local && FoldEscapes(*local) == FoldEscapes(url));
  } else {
    Check(pair.target.empty());
  }
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  for (std::size_t part = 0; part < 6; ++part) {
    const std::size_t end = input.find('\xff');
    texts.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const std::string& url = texts[0];
  const auto verdict = CheckRule(url, texts[1], texts[2]);

  const bool plainRemote = !texts[4].empty() && (texts[4][0] & 1);
  const std::string cookie = LocalCookie(texts[4], plainRemote);
  Check(LocalCookie(cookie, plainRemote) == cookie);
  if (!HasLineBreak(texts[4])) Check(!HasLineBreak(cookie));
  // No attribute behind the name and value is a Domain.
  for (std::size_t at = SetCookieNameValueEnd(cookie); at != std::string::npos; at = cookie.find(';', at + 1)) {
    const std::string_view attribute = std::string_view(cookie).substr(at + 1);
    const std::string_view name = TrimBlanks(attribute.substr(0, attribute.find_first_of("=;")));
    Check(!EqualsText(name, "Domain", true));
  }

  const auto local = ParseAbsoluteUrl(url);
  const auto target = verdict ? ParseAbsoluteUrl(*verdict->destination) : std::nullopt;
  if (!local || !target) return 0;
  const std::string resolved = ResolveReference(*target, texts[3]);
  if (!HasLineBreak(texts[3])) Check(!HasLineBreak(resolved));
  const LocalOrigin origin{*local, verdict->sentBack};
  HeaderList request;
  request.Add("Origin", texts[5]);
  request.Add("Origin", texts[5]);
  request.Add("Referer", texts[5]);
  KeepLocalOriginOnRequest(origin, *target, request);
  Check(request.Entries().size() == 3);
  HeaderList answer;
  answer.Add("Location", texts[3]);
  answer.Add("Set-Cookie", texts[4]);
  KeepLocalOriginOnAnswer(origin, *target, answer);
  Check(answer.Entries().size() == 2);
  return 0;
}
