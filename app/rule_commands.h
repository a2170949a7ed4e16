#pragma once

#include <functional>
#include <string>

#include "files.h"
#include "log_sink.h"

namespace veltrox {

class RuleTable;

// What the tool does to its rules, without a window: each command changes the
// table and its settings file and reports the outcome in the log, as the
// window's commands always have. Runs on the thread that owns the table.
class RuleCommands {
 public:
  // `rules` outlives the commands.
  RuleCommands(RuleTable& rules, LogSink log);

  // Loads p.ini; names a file that could not be read and each rule that can
  // never apply (a rule whose target takes nothing stays in the file).
  // Returns why the file was not read (Missing: there is none yet).
  FileProblem Load();
  // Adds the rule (GB18030 texts, as typed), unless an address is empty or in
  // use already, the pair cannot be stored, its target would let a URL choose
  // the server, or the file cannot be written; logs which (for an address in
  // use, also the row that holds it). Once the rule is saved, `saved` runs
  // (the window empties its boxes there), then "添加成功!" is logged, and a
  // line when the rule can never apply: no request has its address, or an
  // upper row takes every URL it would take. True when it was added.
  bool Add(const std::string& specified, const std::string& target, const std::function<void()>& saved = {});
  // Sets or clears every check mark, from the top down.
  void CheckAll(bool checked);
  // Deletes the checked rows from the bottom up, then saves and reloads.
  void DeleteChecked();

 private:
  // The upper row whose rule takes every URL that the rule of `row` takes, or -1.
  int UpperRowTakingAllOf(int row) const;

  RuleTable& rules_;
  LogSink log_;
};

}  // namespace veltrox
