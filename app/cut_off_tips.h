#pragma once

#include <QStyledItemDelegate>

namespace veltrox {

// Draws cells as usual and, when the mouse rests on one whose text is cut
// off, shows its whole text as a tooltip (a long address is otherwise
// unreadable in a fixed-width column). A cell that shows all its text gets no
// tooltip.
class CutOffTips : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;
};

}  // namespace veltrox
