/*
 * Greys switched-off rows by putting the palette's disabled text colour into the normal text
 * colour, and answers tooltip requests by comparing the text's width with the text area the style
 * leaves the cell.
 */
#include "rule_cells.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QToolTip>

#include "rule_table.h"

namespace veltrox {

void RuleCells::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  // Only the Text colour changes; item flags are untouched, so the row stays clickable.
  if (index.data(RuleTable::kSwitchedOffRole).toBool()) {
    option->palette.setColor(QPalette::Text, option->palette.color(QPalette::Disabled, QPalette::Text));
  }
}

bool RuleCells::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                           const QModelIndex& index) {
  if (event == nullptr || view == nullptr || event->type() != QEvent::ToolTip) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
  // The copy, filled like a painted cell, gives the font metrics and check box space.
  QStyleOptionViewItem cell = option;
  initStyleOption(&cell, index);
  const QWidget* widget = cell.widget != nullptr ? cell.widget : view;
  // The room the style leaves the text, after the check box and the margins.
  const QRect room = widget->style()->subElementRect(QStyle::SE_ItemViewItemText, &cell, widget);
  const QString text = index.data(Qt::DisplayRole).toString();
  if (!text.isEmpty() && cell.fontMetrics.horizontalAdvance(text) > room.width()) {
    QToolTip::showText(event->globalPos(), text, view->viewport(), cell.rect);
  } else {
    QToolTip::hideText();
  }
  // True even with nothing shown, so the base delegate's own tooltip never appears.
  return true;
}

}  // namespace veltrox
