/*
 * Turns the rule table into the JSON the console page reads and into the files it exports, and
 * plans an import without touching the table. Texts cross between the table's GB18030 and the
 * page's UTF-8 through Utf8 and Gb18030, and rows become 1-based on the way out. PlanImport reads
 * an ini or JSON file into candidates and refuses any that RuleCommands::Refusals or an earlier
 * accepted candidate rules out. PlanDigest then hashes the plan together with the table's stored
 * state, so a later apply can tell whether either has changed.
 */
#include "console_rules.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <set>

#include "private_profile.h"
#include "rule_commands.h"
#include "rule_table.h"
#include "rule_tester.h"
#include "text_encoding.h"
#include "text_scan.h"

namespace veltrox {
namespace {

QString Utf8(const std::string& gb18030) { return QString::fromStdString(Gb18030ToUtf8(gb18030)); }
std::string Gb18030(const QString& text) { return Utf8ToGb18030(text.toStdString()); }

// A stored value such as "a----b|c----d" splits on "|" into rules, and each rule splits on "----"
// into its specified and target address.
constexpr std::string_view kPairSeparator = "----";
constexpr std::string_view kRuleEnd = "|";

// The members of a stored value ("specified----target|..."): each pair, or
// each member that is no pair, refused.
void ReadStoredValue(std::string_view value, std::vector<ImportRule>& pairs, std::vector<ImportRefusal>& refused) {
  // Empty members, such as the one after a trailing "|", are skipped rather than refused.
  for (const std::string& member : SplitText(value, kRuleEnd)) {
    if (member.empty()) continue;
    std::vector<std::string> parts = SplitText(member, kPairSeparator);
    // "a----b----c" gives three parts and "a" gives one, so both are refused with their own text,
    // shown in UTF-8.
    if (parts.size() != 2) {
      refused.push_back({Utf8(member), QString::fromUtf16(u"不是“指定地址----目标地址”的形式")});
      continue;
    }
    pairs.push_back({std::move(parts[0]), std::move(parts[1]), false});
  }
}

}  // namespace

QJsonObject RulesJson(const RuleTable& rules) {
  // Each slot holds 0 until a shadowing row is found, which is why the page reads 0 as "none". If
  // a row appears twice in the list, the last entry written wins.
  std::vector<int> shadowedBy(static_cast<std::size_t>(rules.RowCount()), 0);
  for (const ShadowedRow& shadowed : ShadowedRows(rules)) {
    // Both numbers from ShadowedRows are 0-based; upperRow + 1 puts the upper row into the page's
    // numbering.
    shadowedBy[static_cast<std::size_t>(shadowed.row)] = shadowed.upperRow + 1;
  }
  QJsonArray rows;
  for (int row = 0; row < rules.RowCount(); ++row) {
    rows.append(QJsonObject{{"row", row + 1},
                            {"specified", Utf8(rules.RowText(row, 1))},
                            {"target", Utf8(rules.RowText(row, 2))},
                            {"off", rules.SwitchedOff(row)},
                            {"shadowedBy", shadowedBy[static_cast<std::size_t>(row)]}});
  }
  return {{"rows", rows}};
}

QJsonObject TestJson(const RuleTable& rules, const QString& url) {
  const UrlTest test = TestUrl(rules, Gb18030(url));
  QJsonArray misses;
  for (const NearMiss& miss : test.nearMisses) {
    misses.append(QJsonObject{{"row", miss.row + 1}, {"why", Utf8(miss.why)}, {"upperRow", miss.upperRow + 1}});
  }
  // Adding one turns the tester's 0-based row into the page's numbering, so a row of -1 reads as
  // 0, meaning none.
  return {{"row", test.row + 1},
          {"destination", test.destination ? QJsonValue(Utf8(*test.destination)) : QJsonValue()},
          {"nearMisses", misses}};
}

QByteArray ExportIni(const RuleTable& rules) {
  // The bytes are written raw, still in GB18030, with CRLF line ends; the disabled line appears
  // only when some rule is off.
  std::string file = "[user]\r\ndata=" + rules.StoredValue() + "\r\n";
  if (const std::string off = rules.StoredSwitchedOff(); !off.empty()) file += "disabled=" + off + "\r\n";
  return QByteArray::fromStdString(file);
}

QByteArray ExportJson(const RuleTable& rules) {
  QJsonArray list;
  for (int row = 0; row < rules.RowCount(); ++row) {
    list.append(QJsonObject{{"specified", Utf8(rules.RowText(row, 1))},
                            {"target", Utf8(rules.RowText(row, 2))},
                            {"off", rules.SwitchedOff(row)}});
  }
  return QJsonDocument(QJsonObject{{"rules", list}}).toJson(QJsonDocument::Indented);
}

ImportPlan PlanImport(const RuleCommands& commands, const QString& format, const QByteArray& file) {
  ImportPlan plan;
  std::vector<ImportRule> candidates;
  if (format == QLatin1String("ini")) {
    const std::string text = file.toStdString();
    // Only the [user] section's data key is required; a file without it is unreadable, and nothing
    // else in it is looked at.
    const std::optional<std::string> data = ReadProfileValue(text, "user", "data");
    if (!data) {
      plan.why = QString::fromUtf16(u"文件里没有 [user] 的 data：不是 p.ini 的形式");
      return plan;
    }
    ReadStoredValue(*data, candidates, plan.refused);
    // The switched-off pairs: a pair listed k times switches off its first k rules, as a load does.
    std::vector<ImportRule> off;
    std::vector<ImportRefusal> ignored;
    // A missing disabled key reads as an empty value, which yields no pairs, and its malformed
    // members are dropped without notice.
    ReadStoredValue(ReadProfileValue(text, "user", "disabled").value_or(""), off, ignored);
    for (const ImportRule& pair : off) {
      for (ImportRule& candidate : candidates) {
        // Skipping candidates that are already off lets a repeated pair reach the next identical
        // candidate. For example, if "a----b" is listed twice under disabled, the first two
        // "a----b" rules in data are switched off.
        if (!candidate.off && candidate.specified == pair.specified && candidate.target == pair.target) {
          candidate.off = true;
          break;
        }
      }
    }
  } else if (format == QLatin1String("json")) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file, &error);
    if (error.error != QJsonParseError::NoError) {
      plan.why = QString::fromUtf16(u"不是 JSON：") + error.errorString();
      return plan;
    }
    // Both a bare array and {"rules": [...]} are accepted; any other shape is caught by the check
    // below.
    const QJsonArray list = document.isArray() ? document.array() : document.object().value("rules").toArray();
    if (!document.isArray() && !document.object().value("rules").isArray()) {
      plan.why = QString::fromUtf16(u"JSON 里没有规则列表（rules）");
      return plan;
    }
    for (const QJsonValue& value : list) {
      const QJsonObject rule = value.toObject();
      if (!rule.value("specified").isString() || !rule.value("target").isString()) {
        // A member that is not an object is wrapped in a one-element array so it can still be
        // shown as JSON text.
        const QJsonDocument member = value.isObject() ? QJsonDocument(value.toObject()) : QJsonDocument(QJsonArray{value});
        plan.refused.push_back({QString::fromUtf8(member.toJson(QJsonDocument::Compact)),
                                QString::fromUtf16(u"不是一条规则（要有文字的 specified 和 target）")});
        continue;
      }
      candidates.push_back({Gb18030(rule.value("specified").toString()), Gb18030(rule.value("target").toString()),
                            rule.value("off").toBool()});
    }
  } else {
    plan.why = QString::fromUtf16(u"不认识的格式");
    return plan;
  }
  plan.readable = true;
  std::set<std::string> specifiedSoFar;
  std::set<std::string> targetsSoFar;
  for (ImportRule& candidate : candidates) {
    const QString text = Utf8(candidate.specified) + QStringLiteral("----") + Utf8(candidate.target);
    // What Add would say, without saying it.
    const std::vector<std::string> refusals = commands.Refusals(candidate.specified, candidate.target, -1, u8"导入");
    if (!refusals.empty()) {
      QString why;
      for (const std::string& line : refusals) why += (why.isEmpty() ? QString() : QStringLiteral("；")) + Utf8(line);
      plan.refused.push_back({text, why});
      continue;
    }
    // A candidate is only compared with the candidates accepted before it. A refused rule does not
    // block a later one that reuses its addresses, but a second rule that repeats either address
    // of an accepted one is refused.
    if (specifiedSoFar.count(candidate.specified) != 0 || targetsSoFar.count(candidate.target) != 0) {
      plan.refused.push_back({text, QString::fromUtf16(u"与文件里前面的一条规则重复")});
      continue;
    }
    specifiedSoFar.insert(candidate.specified);
    targetsSoFar.insert(candidate.target);
    plan.add.push_back(std::move(candidate));
  }
  return plan;
}

QString PlanDigest(const ImportPlan& plan, const RuleTable& rules) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // The table's stored value and switched-off list come first, so any change to the rules changes
  // the digest even when the plan itself is the same.
  hash.addData(QByteArray::fromStdString(rules.StoredValue() + '\n' + rules.StoredSwitchedOff() + '\n'));
  for (const ImportRule& rule : plan.add) {
    // The off flag is hashed as well, so the same pairs with a different switch state give a
    // different digest.
    hash.addData(QByteArray::fromStdString(rule.specified + '\n' + rule.target + (rule.off ? "\n1\n" : "\n0\n")));
  }
  return QString::fromLatin1(hash.result().toHex());
}

QJsonObject PlanJson(const ImportPlan& plan, const RuleTable& rules) {
  QJsonArray add;
  for (const ImportRule& rule : plan.add) {
    add.append(QJsonObject{{"specified", Utf8(rule.specified)}, {"target", Utf8(rule.target)}, {"off", rule.off}});
  }
  QJsonArray refused;
  for (const ImportRefusal& refusal : plan.refused) refused.append(QJsonObject{{"text", refusal.text}, {"why", refusal.why}});
  return {{"readable", plan.readable}, {"why", plan.why},  {"add", add},
          {"refused", refused},        {"digest", PlanDigest(plan, rules)}};
}

}  // namespace veltrox
