/*
 * Explains, row by row, what the rule table does with one URL. TestUrl walks the rows top down
 * with JudgeUrl: the first switched-on row that takes the URL and whose target takes something
 * wins, and any later row that also takes it is listed as beaten by that row. A row that misses
 * goes through NearlyTaking, which rebuilds the URL with one part changed toward each spelling of
 * the row's specified address and judges it again. UpperRowTakingAllOf and ShadowedRows compare
 * rules with each other through TakesEverythingOf, with no URL at all.
 */
#include "rule_tester.h"

#include "never_match.h"
#include "rule_address.h"
#include "rule_table.h"
#include "text_encoding.h"
#include "text_scan.h"

namespace veltrox {
namespace {

// Only "https" and "wss" get 443; every other scheme, known or not, gets 80.
std::uint16_t DefaultPort(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

// "scheme://host[:port]rest", the port written only when it is not the scheme's own.
std::string Compose(std::string_view scheme, std::string_view host, std::uint16_t port, std::string_view rest) {
  std::string out(scheme);
  out += "://";
  out += host;
  if (port != DefaultPort(scheme)) out += ":" + std::to_string(port);
  out += rest;
  return out;
}

// The parts of an address after its head: path, then query ('?' on), then fragment.
struct Tail {
  std::string_view path, query, fragment;
};
// The fragment is cut first, so "/a?x#b?y" gives path "/a", query "?x" and fragment "#b?y".
Tail SplitTail(std::string_view rest) {
  Tail tail;
  const std::size_t fragmentAt = rest.find('#');
  if (fragmentAt != std::string_view::npos) tail.fragment = rest.substr(fragmentAt);
  rest = rest.substr(0, fragmentAt);
  const std::size_t queryAt = rest.find('?');
  tail.path = rest.substr(0, queryAt);
  if (queryAt != std::string_view::npos) tail.query = rest.substr(queryAt);
  return tail;
}

// One rebuilt URL: the part that was changed, the URL itself, and the words naming the difference.
struct Repair {
  MissReason reason;
  std::string url;
  std::string why;
};

// The URL with one part of it as the form `form` of a rule spells it, for
// each part in which the two differ; the first that makes the rule take the
// URL is what keeps it from taking it.
std::vector<Repair> RepairsToward(std::string_view url, std::string_view form) {
  std::vector<Repair> repairs;
  const auto urlHead = ReadAddressHead(url);
  const auto formHead = ReadAddressHead(form);
  if (urlHead && formHead) {
    const std::string_view rest = url.substr(urlHead->length);
    const auto quoted = [](std::u8string_view what, std::string_view rule, std::string_view request) {
      return Gb(what) + Gb(u8"不同：规则是 ") + std::string(rule) + Gb(u8"，请求是 ") + std::string(request);
    };
    if (urlHead->scheme != formHead->scheme) {
      // A port left to its scheme stays so under the other scheme.
      const std::uint16_t port = urlHead->HasDefaultPort() ? DefaultPort(formHead->scheme) : urlHead->port;
      repairs.push_back({MissReason::kScheme, Compose(formHead->scheme, urlHead->host, port, rest),
                         quoted(u8"协议", formHead->scheme, urlHead->scheme)});
    }
    if (!EqualsText(urlHead->host, formHead->host, true)) {
      repairs.push_back({MissReason::kHost, Compose(urlHead->scheme, formHead->host, urlHead->port, rest),
                         quoted(u8"主机", formHead->host, urlHead->host)});
    }
    // The URL keeps its own scheme here, so Compose writes the rule's port unless it is that
    // scheme's default.
    if (urlHead->port != formHead->port) {
      repairs.push_back({MissReason::kPort, Compose(urlHead->scheme, urlHead->host, formHead->port, rest),
                         quoted(u8"端口", std::to_string(formHead->port), std::to_string(urlHead->port))});
    }
    const std::string_view head = url.substr(0, urlHead->length);
    const Tail tail = SplitTail(rest);
    // A lone "/" is never trimmed: "/" becomes "//", "/x/" becomes "/x", and "/x" becomes "/x/".
    // This candidate is made for every URL; JudgeUrl decides whether it counts.
    const bool endsInSlash = tail.path.size() > 1 && tail.path.back() == '/';
    const std::string path = endsInSlash ? std::string(tail.path.substr(0, tail.path.size() - 1))
                                         : std::string(tail.path) + "/";
    repairs.push_back({MissReason::kTrailingSlash,
                       std::string(head) + path + std::string(tail.query) + std::string(tail.fragment),
                       endsInSlash ? Gb(u8"请求的路径多了结尾的 /") : Gb(u8"请求的路径少了结尾的 /")});
    const Tail formTail = SplitTail(form.substr(formHead->length));
    const std::string withoutQuery = std::string(head) + std::string(tail.path);
    // Dropping the query keeps the fragment; the candidate below, which puts in the rule's query,
    // drops it.
    if (!tail.query.empty()) {
      repairs.push_back({MissReason::kQuery, withoutQuery + std::string(tail.fragment),
                         Gb(u8"查询部分（? 和它后面的部分）不同：请求带有 ") + std::string(tail.query)});
    }
    if (!formTail.query.empty() && formTail.query != tail.query) {
      repairs.push_back({MissReason::kQuery, withoutQuery + std::string(formTail.query),
                         Gb(u8"查询部分（? 和它后面的部分）不同：规则是 ") + std::string(formTail.query)});
    }
  }
  // Paths and queries compare with their letter case (hosts and schemes do not).
  if (form.size() <= url.size() && EqualsText(url.substr(0, form.size()), form, true)) {
    repairs.push_back({MissReason::kLetterCase, std::string(form) + std::string(url.substr(form.size())),
                       Gb(u8"大小写不同：路径和查询区分大小写，规则是 ") + std::string(form)});
  }
  // The order here decides which reason is named when more than one candidate would be taken.
  return repairs;
}

std::string ReasonWords(MissReason reason, int upperRow) {
  switch (reason) {
    case MissReason::kUpperRowFirst:
      return Gb(u8"第 ") + std::to_string(upperRow + 1) + Gb(u8" 行在它上面，先接管了这个请求");
    case MissReason::kSwitchedOff:
      return Gb(u8"此规则已停用");
    case MissReason::k443:
      return Gb(u8"请求地址含有 443，完整地址的规则不接管含 443 的请求（以 * 结尾的规则不受此限）");
    default:
      return {};
  }
}

// Joins the words to earlier ones with "；", so that why stays on one line.
void AddReason(NearMiss& miss, MissReason reason, std::string words) {
  miss.reasons.push_back(reason);
  if (!miss.why.empty()) words = Gb(u8"；") + words;
  miss.why += words;
}

// Why the rule of `row`, which does not take `url`, nearly does; nothing when
// it is further off than one part.
std::optional<NearMiss> NearlyTaking(const RuleTable& rules, int row, std::string_view url) {
  const std::string specified = rules.RowText(row, 1);
  const std::string target = rules.RowText(row, 2);
  NearMiss miss{row, {}, -1, {}};
  // A URL barred by 443 is reported with that reason alone, without trying any repair.
  if (Barred443(url, specified) && !FormTaking(url, specified, target).empty()) {
    AddReason(miss, MissReason::k443, ReasonWords(MissReason::k443, -1));
    return miss;
  }
  // The first repair taken, over the forms in order, is the only reason given.
  for (const std::string& form : SpecifiedForms(specified)) {
    for (Repair& repair : RepairsToward(url, form)) {
      if (!JudgeUrl(repair.url, specified, target).Taken()) continue;
      AddReason(miss, repair.reason, std::move(repair.why));
      return miss;
    }
  }
  return std::nullopt;
}

}  // namespace

UrlTest TestUrl(const RuleTable& rules, std::string_view url) {
  UrlTest test;
  const int rows = rules.RowCount();
  for (int row = 0; row < rows; ++row) {
    const std::string specified = rules.RowText(row, 1);
    const std::string target = rules.RowText(row, 2);
    const bool off = rules.SwitchedOff(row);
    const RuleVerdict verdict = JudgeUrl(url, specified, target);
    std::optional<NearMiss> miss;
    // A row that takes the URL is listed when its target takes nothing, or when an upper row
    // already won. A switched-off row that takes it is listed with no reason yet and gets
    // kSwitchedOff below. For example, if rows 0 (off) and 1 (on) both take the URL, row 0 is
    // listed as off and row 1 wins.
    if (verdict.Taken()) {
      miss = NearMiss{row, {}, -1, {}};
      if (const auto why = WhyTargetTakesNothing(specified, target)) {
        AddReason(*miss, MissReason::kTargetTakesNothing, *why);
      } else if (!off && test.row != -1) {
        miss->upperRow = test.row;
        AddReason(*miss, MissReason::kUpperRowFirst, ReasonWords(MissReason::kUpperRowFirst, test.row));
      } else if (!off) {
        test.row = row;
        test.destination = verdict.destination;
        continue;
      }
    } else {
      miss = NearlyTaking(rules, row, url);
    }
    if (!miss) continue;
    // This is how a row ends up with two reasons: what differs, then off.
    if (off) AddReason(*miss, MissReason::kSwitchedOff, ReasonWords(MissReason::kSwitchedOff, -1));
    test.nearMisses.push_back(std::move(*miss));
  }
  return test;
}

// Only rows above `row` are searched, and the first that qualifies is returned. Rows that are off,
// or whose target takes nothing, never count as shadowing.
int UpperRowTakingAllOf(const RuleTable& rules, int row) {
  const std::string specified = rules.RowText(row, 1);
  for (int upper = 0; upper < row; ++upper) {
    if (rules.SwitchedOff(upper) || WhyTargetTakesNothing(rules.RowText(upper, 1), rules.RowText(upper, 2))) continue;
    if (TakesEverythingOf(rules.RowText(upper, 1), specified)) return upper;
  }
  return -1;
}

std::vector<ShadowedRow> ShadowedRows(const RuleTable& rules) {
  std::vector<ShadowedRow> shadowed;
  const int rows = rules.RowCount();
  for (int row = 0; row < rows; ++row) {
    // A rule that can take no URL on its own is left out, so it is never blamed on an upper row.
    if (rules.SwitchedOff(row) || !CanTakeAnyUrl(rules.RowText(row, 1))) continue;
    if (const int upper = UpperRowTakingAllOf(rules, row); upper != -1) shadowed.push_back({row, upper});
  }
  return shadowed;
}

}  // namespace veltrox
