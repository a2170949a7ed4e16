#pragma once

#include <QStyledItemDelegate>

namespace veltrox {

// How the rule list draws its cells. A switched-off rule's row is drawn in
// the list's disabled text colour, greyed, and stays as clickable as any
// other (its check box still marks it for the bulk commands). When the mouse
// rests on a cell whose text is cut off, its whole text shows as a tooltip
// (a long address is otherwise unreadable in a fixed-width column); a cell
// that shows all its text gets no tooltip.
class RuleCells : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

}  // namespace veltrox
