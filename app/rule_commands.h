#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

  // Loads p.ini; names a file that could not be read, each switched-off rule
  // and each rule that can never apply (a rule whose target takes nothing stays in the file).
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
  // Replaces the addresses of `row` (0-based) by the rule typed, with the
  // checks of Add (an address in use counts only on another row) and its
  // lines, "修改" where Add says "添加"; the row keeps its place and its
  // switch. True when the edit was saved.
  bool Edit(int row, const std::string& specified, const std::string& target,
            const std::function<void()>& saved = {});
  // Moves the rule of `row` one row up or down (the order is the match order
  // and the order in p.ini), saves, and logs the move and any rule that the
  // move leaves taking nothing. True when it was moved and saved.
  bool MoveUp(int row);
  bool MoveDown(int row);
  // Switches the rule of `row` off (it stays in p.ini's data and takes no
  // URL) or back on, saves, and logs it. True when it was saved, or was
  // already so (which is logged and saves nothing).
  bool SetSwitchedOff(int row, bool off);
  // The lines Add (row -1) or Edit would log when refusing the rule for
  // `row`, with `verb` in them; none when the rule may stand there.
  std::vector<std::string> Refusals(const std::string& specified, const std::string& target, int row,
                                    std::u8string_view verb) const;
  // Deletes the rule of `row` alone, saves, and logs it. True when it was
  // deleted and saved.
  bool Delete(int row);
  // Sets or clears every check mark, from the top down.
  void CheckAll(bool checked);
  // Deletes the checked rows from the bottom up, then saves and reloads.
  void DeleteChecked();

 private:
  // Whether the rule may stand in `row` (-1 for a new one); logs why not,
  // with `verb` ("添加" or "修改") in each line.
  bool Acceptable(const std::string& specified, const std::string& target, int row, std::u8string_view verb);
  // Saves; logs why not, with `verb`.
  bool Save(std::u8string_view verb);
  // Logs why the rule of `row` can never apply, when it cannot.
  void SayWhenRowTakesNothing(int row);
  // The first row other than `row` whose `column` is `text`, or -1.
  int OtherRowWith(const std::string& text, int column, int row) const;
  bool Move(int row, int to);

  RuleTable& rules_;
  LogSink log_;
};

}  // namespace veltrox
