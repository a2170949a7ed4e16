#include "rule_commands.h"

#include <string_view>
#include <utility>

#include "failure_reasons.h"
#include "files.h"
#include "never_match.h"
#include "rule_address.h"
#include "rule_table.h"
#include "text_encoding.h"
#include "text_scan.h"

namespace veltrox {
namespace {

// Why the settings file was not read, or "" when it was (or is not there yet).
std::u8string_view SettingsFileProblem(FileProblem problem) {
  switch (problem) {
    case FileProblem::NotRegular: return u8"不是普通文件";
    case FileProblem::TooLarge: return u8"大于 16 MB";
    case FileProblem::Unreadable: return u8"无法读取";
    case FileProblem::None:
    case FileProblem::Missing: break;
  }
  return {};
}

}  // namespace

RuleCommands::RuleCommands(RuleTable& rules, LogSink log) : rules_(rules), log_(std::move(log)) {}

FileProblem RuleCommands::Load() {
  const FileProblem problem = rules_.LoadRules();
  if (const std::u8string_view why = SettingsFileProblem(problem); !why.empty()) {
    log_(Gb(u8"[系统] p.ini ") + Gb(why) + Gb(u8"，规则没有载入，也不会写入它: ") + Utf8ToGb18030(rules_.SettingsPath()));
  }
  // Rules kept from earlier (or written by hand) that can never apply are
  // named once, so that a silent rule does not leave the user guessing.
  const int rows = rules_.RowCount();
  for (int row = 0; row < rows; ++row) {
    const std::string specified = rules_.RowText(row, 1);
    const std::string target = rules_.RowText(row, 2);
    if (const auto why = WhyRuleNeverApplies(specified)) {
      log_(Gb(u8"注意: 规则 ") + specified + Gb(u8" 不会生效，") + *why);
    }
    // Kept in the file as it stands (the user may mend it), but it takes nothing.
    if (const auto why = WhyTargetTakesNothing(specified, target)) {
      log_(Gb(u8"[系统] 第 ") + std::to_string(row + 1) + Gb(u8" 行的规则 ") + specified + "----" + target +
           Gb(u8" 不会改写任何请求（仍保留在 p.ini 中）：") + *why);
    }
  }
  return problem;
}

bool RuleCommands::Add(const std::string& specified, const std::string& target, const std::function<void()>& saved) {
  if (specified.empty() || target.empty()) {
    log_(Gb(u8"添加失败! 内容不能为空"));
    return false;
  }
  if (const int row = rules_.FindRule(specified, 1); row != -1) {
    log_(Gb(u8"添加失败! 已存在数据"));
    log_(Gb(u8"[系统] 第 ") + std::to_string(row + 1) + Gb(u8" 行的指定地址已是 ") + specified);
    return false;
  }
  if (const int row = rules_.FindRule(target, 2); row != -1) {
    log_(Gb(u8"添加失败! 已存在数据"));
    log_(Gb(u8"[系统] 第 ") + std::to_string(row + 1) + Gb(u8" 行的目标地址已是 ") + target);
    return false;
  }
  // The stored form is "specified----target|"; a pair that would not split
  // back into the same two addresses would change or vanish at the next load.
  if (ContainsText(specified, "|") || ContainsText(target, "|") || ContainsText(specified, "----") ||
      ContainsText(target, "----")) {
    log_(Gb(u8"添加失败! 地址不能包含 | 或 ----"));
    return false;
  }
  // "a-" + "----" + "b" would read back as "a" and "-b".
  if (specified.back() == '-') {
    log_(Gb(u8"添加失败! 指定地址不能以 - 结尾"));
    return false;
  }
  // A target that lets the rest of a URL choose the server would send the
  // page's requests, and the cookies moved to its origin, wherever a URL says.
  if (const auto why = WhyTargetTakesNothing(specified, target)) {
    log_(Gb(u8"[系统] 添加失败! ") + *why);
    return false;
  }
  rules_.AppendRow(std::to_string(rules_.RowCount() + 1), specified, target);
  if (!rules_.SaveRules()) {
    // The table shows what the file still holds; the caller keeps what was
    // typed, so that nothing is lost and the add can be tried again.
    log_(Gb(u8"添加失败! 无法写入 p.ini"));
    if (const std::string why = SaveFailureLine(rules_.SettingsPath()); !why.empty()) log_(why);
    return false;
  }
  if (saved) saved();
  log_(Gb(u8"添加成功!"));
  // Accepted as typed, but the user hears at once that it will do nothing.
  if (const auto why = WhyRuleNeverApplies(specified)) log_(Gb(u8"注意: 此规则不会生效，") + *why);
  const int added = rules_.RowCount();
  const std::string row = Gb(u8"[系统] 第 ") + std::to_string(added) + Gb(u8" 行的规则不会改写任何请求：");
  if (const auto why = WhyNoRequestIsTaken(specified)) {
    log_(row + *why);
  } else if (const int upper = UpperRowTakingAllOf(added - 1); upper != -1) {
    log_(row + Gb(u8"第 ") + std::to_string(upper + 1) + Gb(u8" 行的规则 ") + rules_.RowText(upper, 1) +
         Gb(u8" 在它上面，已经接管了它会接管的每个请求"));
  }
  return true;
}

int RuleCommands::UpperRowTakingAllOf(int row) const {
  const std::string specified = rules_.RowText(row, 1);
  for (int upper = 0; upper < row; ++upper) {
    if (WhyTargetTakesNothing(rules_.RowText(upper, 1), rules_.RowText(upper, 2))) continue;
    if (TakesEverythingOf(rules_.RowText(upper, 1), specified)) return upper;
  }
  return -1;
}

void RuleCommands::CheckAll(bool checked) {
  const int rows = rules_.RowCount();
  for (int row = 0; row < rows; ++row) rules_.SetCheckMark(row, checked);
}

void RuleCommands::DeleteChecked() {
  const int rows = rules_.RowCount();
  // Bottom up, so a deletion never moves a row still to be visited.
  for (int row = rows - 1; row >= 0; --row) {
    if (rules_.CheckMark(row)) rules_.DeleteRow(row);
  }
  if (!rules_.SaveRules()) {
    log_(Gb(u8"删除失败! 无法写入 p.ini"));
    if (const std::string why = SaveFailureLine(rules_.SettingsPath()); !why.empty()) log_(why);
  }
}

}  // namespace veltrox
