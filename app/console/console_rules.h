#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <string>
#include <vector>

namespace veltrox {

class RuleTable;
class RuleCommands;

// The console's view of the rules: the same table and commands as the
// window's, its texts in UTF-8 (the table's are GB18030). Rows are 1-based
// here, as the window numbers them.

// {"rows": [{"row", "specified", "target", "off", "shadowedBy" (0: none)}...]}
QJsonObject RulesJson(const RuleTable& rules);

// The tester's answer for `url` (UTF-8): {"row" (0: none), "destination"
// (null: none), "nearMisses": [{"row", "why", "upperRow"}...]}.
QJsonObject TestJson(const RuleTable& rules, const QString& url);

// The rules as a file: p.ini's own form ([user] data and, when a rule is
// off, disabled; GB18030), or JSON {"rules": [{"specified", "target", "off"}...]}.
QByteArray ExportIni(const RuleTable& rules);
QByteArray ExportJson(const RuleTable& rules);

// What an import would do, before it does anything.
struct ImportRule {
  std::string specified;  // GB18030
  std::string target;
  bool off = false;
  bool operator==(const ImportRule&) const = default;
};
struct ImportRefusal {
  QString text;  // the member of the file as it stood (UTF-8)
  QString why;
};
struct ImportPlan {
  bool readable = false;  // false: the file was neither form; `why` says so
  QString why;
  std::vector<ImportRule> add;  // in the file's order, each added below the rows there are
  std::vector<ImportRefusal> refused;
};

// The plan for importing `file` ("ini": p.ini's form; "json": the export's
// form, or an array of its rules) into the rules as they are: a rule the
// table's checks refuse (an address in use, a pair that cannot be stored, a
// target that takes nothing), a duplicate within the file and a member that
// is no rule are refused, with why.
ImportPlan PlanImport(const RuleCommands& commands, const QString& format, const QByteArray& file);
// The plan as the page shows it, with a digest of what it adds and of the
// rules it was made against, which the import's apply must name.
QJsonObject PlanJson(const ImportPlan& plan, const RuleTable& rules);
QString PlanDigest(const ImportPlan& plan, const RuleTable& rules);

}  // namespace veltrox
