#pragma once

#include <QAbstractTableModel>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files.h"
#include "rule_address.h"

namespace veltrox {

// One rule: a request whose full URL is `specifiedAddress` goes to `targetAddress`.
struct RedirectRule {
  std::string specifiedAddress;
  std::string targetAddress;
  bool operator==(const RedirectRule&) const = default;
};

// An immutable copy of the rules that take URLs (every row but the switched-off
// ones) in table order, for threads that must not wait on the GUI thread to
// look a URL up.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct RuleSet {
  using Index = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;
  std::vector<RedirectRule> rules;
  // Each form of a plain rule's specified address (SpecifiedForms) -> index
  // of the upper rule that has it.
  Index firstBySpecified;
  // Each form of a prefix address's stem -> index of the upper prefix rule
  // with that stem, and the stems' lengths, shortest first: a URL is looked
  // up once per length. Rules that take nothing (FlawOf) are in neither.
  Index firstByStem;
  std::vector<std::size_t> stemLengths;

  // The upper rule that takes `url`: its index (rules.size() when none does)
  // and the form of its specified address that took it.
  struct Taking {
    std::size_t index = 0;
    std::string_view form;
  };
  Taking FirstTaking(std::string_view url) const;
};
using RuleSnapshot = std::shared_ptr<const RuleSet>;

// The rule list of the main window and its settings file. The rows live here
// and nowhere else; texts are GB18030 bytes. Columns: 0 the row number, 1 the
// specified address, 2 the target address; every row carries a check mark that
// is working state for the bulk commands and is never stored.
//
// A row may be switched off: it stays in the table and in `[user] data` as it
// is, so that a p.ini the Windows edition reads keeps every rule, but it takes
// no URL. Which rows are off is stored beside `data`, in `[user] disabled`,
// in the same form ("specified----target|" for each switched-off row): the
// Windows edition ignores that key and, rewriting only `data`, leaves it.
// Rules are named by their texts rather than their positions, so that a row
// the Windows edition deletes or adds above them moves no switch onto another
// rule. When several rows hold the same pair, a pair listed k times switches
// off the first k of them (such rows take the same URLs to the same place);
// an entry that names no row is dropped at the next save.
//
// Belongs to the GUI thread. Other threads read only Snapshot()/LookUp()/Route(), which
// the table republishes after every change (a reload publishes once, at its end).
class RuleTable : public QAbstractTableModel {
  Q_OBJECT

 public:
  static constexpr int kColumnCount = 3;
  static constexpr int kColumnWidths[kColumnCount] = {50, 250, 300};
  // data() answers whether a row is switched off (bool) for this role, in
  // every column, so that a view can draw the whole row so.
  static constexpr int kSwitchedOffRole = Qt::UserRole + 1;

  // `settingsPath` is the p.ini the rules are loaded from and saved to.
  explicit RuleTable(std::string settingsPath, QObject* parent = nullptr);

  const std::string& SettingsPath() const { return settingsPath_; }

  int RowCount() const { return static_cast<int>(rows_.size()); }
  // The text of a row's column, "" for a row or column that does not exist.
  std::string RowText(int row, int column) const;
  // Appends a row with cleared check mark; returns its index.
  int AppendRow(std::string number, std::string specifiedAddress, std::string targetAddress);
  void DeleteRow(int row);
  void DeleteAllRows();
  bool CheckMark(int row) const;
  void SetCheckMark(int row, bool checked);
  // Whether the row's rule is switched off; switching publishes at once and
  // is stored by the next save.
  bool SwitchedOff(int row) const;
  void SetSwitchedOff(int row, bool off);
  // Replaces the row's two addresses; its number, check mark and switch stay.
  void SetAddresses(int row, std::string specifiedAddress, std::string targetAddress);
  // Moves the row to the place `to` (both 0-based), the rows between moving
  // up or down by one; the numbers move with their rows until the next reload.
  void MoveRow(int row, int to);

  // Index of the first row whose `column` (1 or 2) equals `text` byte for byte,
  // or -1.
  int FindRule(std::string_view text, int column) const;

  // Replaces the rows by those stored in the settings file, numbered 1 to n,
  // every check mark cleared, the rows named by `disabled` switched off. Members that do not split into exactly two
  // addresses are skipped. A settings file that is not a regular file of at
  // most kProfileFileLimit bytes leaves the table empty and is named by the
  // result (FileProblem::Missing is no problem: no rules yet).
  FileProblem LoadRules();
  // Writes the rows to the settings file, then reloads them from it. Returns
  // whether the file was written; a failed write leaves the old file whole.
  bool SaveRules();

  // The value the rows are stored as: "specified----target|" per row.
  std::string StoredValue() const;
  // The value of `disabled`: the same form, for the switched-off rows only.
  std::string StoredSwitchedOff() const;

  RuleSnapshot Snapshot() const;
  // The upper rule of the published snapshot that takes `url`: its specified
  // address spells `url`, or is a prefix that `url` goes on from at a
  // boundary (rule_address.h).
  std::optional<RedirectRule> LookUp(std::string_view url) const;
  // The same rule and where it sends `url`, from the one lookup.
  std::optional<RuleHit> Route(std::string_view url) const;

  // Told of every publish, on the table's thread: `before` with the snapshot
  // in force and the one to come, while lookups still see the first; `after`
  // with the new one once they see it. What must know a rule before any
  // lookup can find it grows in the first call and shrinks in the second.
  struct PublishWatch {
    std::function<void(const RuleSet& now, const RuleSet& next)> before;
    std::function<void(const RuleSet& now)> after;
  };
  void WatchPublishing(PublishWatch watch) { watch_ = std::move(watch); }

  // QAbstractTableModel
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

 private:
  struct Row {
    std::string texts[kColumnCount];
    bool checked = false;
    bool off = false;
  };

  void Publish();

  std::string settingsPath_;
  std::vector<Row> rows_;
  bool publishing_ = true;
  PublishWatch watch_;

  mutable std::mutex snapshotMutex_;
  RuleSnapshot snapshot_;
};

}  // namespace veltrox
