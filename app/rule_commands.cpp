#include "rule_commands.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "failure_reasons.h"
#include "files.h"
#include "never_match.h"
#include "rule_address.h"
#include "rule_table.h"
#include "rule_tester.h"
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
    // Without a window nothing shows a row greyed: the log names each switched-off rule.
    if (rules_.SwitchedOff(row)) {
      log_(Gb(u8"[系统] 第 ") + std::to_string(row + 1) + Gb(u8" 行的规则 ") + specified + "----" + target +
           Gb(u8" 已停用（列在 p.ini 的 disabled 中），不改写请求"));
    }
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

std::vector<std::string> RuleCommands::Refusals(const std::string& specified, const std::string& target, int row,
                                                std::u8string_view verb) const {
  const std::string failed = Gb(verb) + Gb(u8"失败! ");
  if (specified.empty() || target.empty()) return {failed + Gb(u8"内容不能为空")};
  if (const int other = OtherRowWith(specified, 1, row); other != -1) {
    return {failed + Gb(u8"已存在数据"),
            Gb(u8"[系统] 第 ") + std::to_string(other + 1) + Gb(u8" 行的指定地址已是 ") + specified};
  }
  if (const int other = OtherRowWith(target, 2, row); other != -1) {
    return {failed + Gb(u8"已存在数据"),
            Gb(u8"[系统] 第 ") + std::to_string(other + 1) + Gb(u8" 行的目标地址已是 ") + target};
  }
  // The stored form is "specified----target|"; a pair that would not split
  // back into the same two addresses would change or vanish at the next load.
  if (ContainsText(specified, "|") || ContainsText(target, "|") || ContainsText(specified, "----") ||
      ContainsText(target, "----")) {
    return {failed + Gb(u8"地址不能包含 | 或 ----")};
  }
  // "a-" + "----" + "b" would read back as "a" and "-b".
  if (specified.back() == '-') return {failed + Gb(u8"指定地址不能以 - 结尾")};
  // A target that lets the rest of a URL choose the server would send the
  // page's requests, and the cookies moved to its origin, wherever a URL says.
  if (const auto why = WhyTargetTakesNothing(specified, target)) return {Gb(u8"[系统] ") + failed + *why};
  return {};
}

bool RuleCommands::Acceptable(const std::string& specified, const std::string& target, int row,
                              std::u8string_view verb) {
  const std::vector<std::string> refusals = Refusals(specified, target, row, verb);
  for (const std::string& line : refusals) log_(line);
  return refusals.empty();
}

bool RuleCommands::Save(std::u8string_view verb) {
  if (rules_.SaveRules()) return true;
  // The table shows what the file still holds; the caller keeps what was
  // typed, so that nothing is lost and the command can be tried again.
  log_(Gb(verb) + Gb(u8"失败! 无法写入 p.ini"));
  if (const std::string why = SaveFailureLine(rules_.SettingsPath()); !why.empty()) log_(why);
  return false;
}

void RuleCommands::SayWhenRowTakesNothing(int row) {
  const std::string specified = rules_.RowText(row, 1);
  const std::string line = Gb(u8"[系统] 第 ") + std::to_string(row + 1) + Gb(u8" 行的规则不会改写任何请求：");
  if (const auto why = WhyNoRequestIsTaken(specified)) {
    log_(line + *why);
  } else if (const int upper = UpperRowTakingAllOf(rules_, row); upper != -1) {
    log_(line + Gb(u8"第 ") + std::to_string(upper + 1) + Gb(u8" 行的规则 ") + rules_.RowText(upper, 1) +
         Gb(u8" 在它上面，已经接管了它会接管的每个请求"));
  }
}

int RuleCommands::OtherRowWith(const std::string& text, int column, int row) const {
  const int rows = rules_.RowCount();
  for (int other = 0; other < rows; ++other) {
    if (other != row && rules_.RowText(other, column) == text) return other;
  }
  return -1;
}

bool RuleCommands::Add(const std::string& specified, const std::string& target, const std::function<void()>& saved) {
  if (!Acceptable(specified, target, -1, u8"添加")) return false;
  rules_.AppendRow(std::to_string(rules_.RowCount() + 1), specified, target);
  if (!Save(u8"添加")) return false;
  if (saved) saved();
  log_(Gb(u8"添加成功!"));
  // Accepted as typed, but the user hears at once that it will do nothing.
  if (const auto why = WhyRuleNeverApplies(specified)) log_(Gb(u8"注意: 此规则不会生效，") + *why);
  SayWhenRowTakesNothing(rules_.RowCount() - 1);
  return true;
}

bool RuleCommands::Edit(int row, const std::string& specified, const std::string& target,
                        const std::function<void()>& saved) {
  if (row < 0 || row >= rules_.RowCount()) {
    log_(Gb(u8"[系统] 修改失败! 没有第 ") + std::to_string(row + 1) + Gb(u8" 行"));
    return false;
  }
  if (!Acceptable(specified, target, row, u8"修改")) return false;
  rules_.SetAddresses(row, specified, target);
  if (!Save(u8"修改")) return false;
  if (saved) saved();
  log_(Gb(u8"修改成功!"));
  log_(Gb(u8"[系统] 第 ") + std::to_string(row + 1) + Gb(u8" 行的规则现在是 ") + specified + "----" + target);
  if (const auto why = WhyRuleNeverApplies(specified)) log_(Gb(u8"注意: 此规则不会生效，") + *why);
  SayWhenRowTakesNothing(row);
  // A rule that now takes more may leave a lower one nothing.
  const int rows = rules_.RowCount();
  for (int lower = row + 1; lower < rows; ++lower) {
    if (!rules_.SwitchedOff(lower) && UpperRowTakingAllOf(rules_, lower) == row) SayWhenRowTakesNothing(lower);
  }
  return true;
}

bool RuleCommands::MoveUp(int row) { return Move(row, row - 1); }

bool RuleCommands::MoveDown(int row) { return Move(row, row + 1); }

bool RuleCommands::Move(int row, int to) {
  const int rows = rules_.RowCount();
  if (row < 0 || row >= rows) {
    log_(Gb(u8"[系统] 移动失败! 没有第 ") + std::to_string(row + 1) + Gb(u8" 行"));
    return false;
  }
  if (to < 0 || to >= rows) {
    log_(Gb(u8"[系统] 移动失败! 第 ") + std::to_string(row + 1) +
         (to < 0 ? Gb(u8" 行已在最上面") : Gb(u8" 行已在最下面")));
    return false;
  }
  const std::string specified = rules_.RowText(row, 1);
  const std::string target = rules_.RowText(row, 2);
  rules_.MoveRow(row, to);
  if (!Save(u8"移动")) return false;
  log_(Gb(u8"[系统] 第 ") + std::to_string(row + 1) + Gb(u8" 行的规则 ") + specified + "----" + target +
       (to < row ? Gb(u8" 上移到第 ") : Gb(u8" 下移到第 ")) + std::to_string(to + 1) + Gb(u8" 行"));
  // The two rows that changed places: the lower of them may now take nothing.
  const int lower = std::max(row, to);
  if (!rules_.SwitchedOff(lower)) SayWhenRowTakesNothing(lower);
  return true;
}

bool RuleCommands::SetSwitchedOff(int row, bool off) {
  const std::u8string_view verb = off ? u8"停用" : u8"启用";
  if (row < 0 || row >= rules_.RowCount()) {
    log_(Gb(u8"[系统] ") + Gb(verb) + Gb(u8"失败! 没有第 ") + std::to_string(row + 1) + Gb(u8" 行"));
    return false;
  }
  const std::string rule = rules_.RowText(row, 1) + "----" + rules_.RowText(row, 2);
  if (rules_.SwitchedOff(row) == off) {
    log_(Gb(u8"[系统] 第 ") + std::to_string(row + 1) + Gb(u8" 行的规则 ") + rule +
         (off ? Gb(u8" 本来就已停用") : Gb(u8" 本来就已启用")));
    return true;
  }
  rules_.SetSwitchedOff(row, off);
  if (!Save(verb)) return false;
  log_(Gb(u8"[系统] 第 ") + std::to_string(row + 1) + Gb(u8" 行的规则 ") + rule +
       (off ? Gb(u8" 已停用（仍保留在 p.ini 中，不再改写请求）") : Gb(u8" 已启用")));
  if (!off) SayWhenRowTakesNothing(row);
  return true;
}

bool RuleCommands::Delete(int row) {
  if (row < 0 || row >= rules_.RowCount()) return false;
  const std::string rule = rules_.RowText(row, 1) + "----" + rules_.RowText(row, 2);
  rules_.DeleteRow(row);
  if (!Save(u8"删除")) return false;
  log_(Gb(u8"[系统] 第 ") + std::to_string(row + 1) + Gb(u8" 行的规则 ") + rule + Gb(u8" 已删除"));
  return true;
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
