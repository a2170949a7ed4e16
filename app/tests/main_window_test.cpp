/*
 * Exercises the main window through its widgets, found by object name, with rules loaded by the
 * WindowTest fixture from an INI text. The rule table model rules_ feeds the list view. Menu
 * commands, buttons and Enter keys change that model, and Ini() reads back what was saved, so each
 * test checks both the view and the file. ChooseMenuItem drives the context menu as a user does:
 * it sends a context-menu event to the list's viewport, then clicks one action. CutOffRowTest
 * opens its own data in each test instead of in SetUp.
 */
#include "main_window.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTest>
#include <QToolTip>
#include <QHelpEvent>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "activity_log.h"
#include "engine_bridge.h"
#include "files.h"
#include "library_loading.h"
#include "rule_table.h"
#include "test_server.h"
#include "window_test.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;

class MainWindowTest : public testing::WindowTest {
 protected:
  void SetUp() override {
    // Of the three members, "bad" has no "----" to split on, so the list shows two rows; a later
    // save drops it, as UncheckAllThenDeleteDeletesNothingButSavesAndReloads shows.
    Open("[user]\r\ndata=http://a/1----http://r/1|bad|http://a/2----http://r/2|\r\n", engine_, 2);
  }

  // Right-clicks the list and chooses the menu item `index` with `button`.
  void ChooseMenuItem(int index, Qt::MouseButton button = Qt::LeftButton) {
    auto* list = Find<QTableView>("超级列表框1");
    const QPoint at(20, 20);
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &rightClick);
    QMenu* menu = window_->RuleMenu();
    // QTRY_VERIFY keeps the event loop turning until the menu shows or the wait runs out.
    QTRY_VERIFY(menu->isVisible());
    QAction* item = menu->actions().value(index);
    ASSERT_NE(item, nullptr);
    // The click lands at the centre of the action's own rectangle, so it hits item `index`
    // whatever the style's item height.
    QTest::mouseClick(menu, button, {}, menu->actionGeometry(item).center());
    // Waiting for the menu to close means the caller's checks run only after the chosen command
    // has.
    QTRY_VERIFY(!menu->isVisible());
  }

  // Built on nullptr, so starting the proxy service fails here; EnterInABoxRunsItsCommand expects
  // that failure line.
  EngineBridge engine_{nullptr};
};

TEST_F(MainWindowTest, EveryControlStandsAtItsPlaceWithItsText) {
  struct Case {
    const char* name;
    QRect geometry;
    const char* text;
  };
  // Geometries are relative to the parent widget; a null text skips the text check, while ""
  // requires an empty box.
  const Case cases[] = {
      {"标签1", {232, 16, 304, 48}, "Veltrox解决跨域问题 - 调试工具"},
      {"超级列表框1", {8, 80, 608, 168}, nullptr},
      {"编辑框_日志", {8, 256, 608, 160}, nullptr},
      {"标签3", {632, 80, 36, 24}, "指定："},
      {"编辑框_指定地址", {671, 83, 101, 20}, ""},
      {"标签4", {632, 112, 36, 24}, "目标："},
      {"编辑框_目标地址", {671, 115, 101, 20}, ""},
      {"按钮4", {626, 152, 144, 40}, "添加"},
      {"标签2", {628, 235, 36, 24}, "端口："},
      {"编辑框_端口", {667, 238, 101, 20}, "7788"},
      {"按钮1", {624, 264, 144, 40}, "启动服务"},
      {"按钮2", {624, 315, 144, 40}, "结束服务"},
      {"按钮3", {624, 368, 144, 40}, "清空日志"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* widget = Find<QWidget>(c.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), c.geometry);
    EXPECT_TRUE(widget->isVisible());
    if (!c.text) continue;
    QString text;
    // The text comes from whichever widget type matches; a widget of none of these types leaves it
    // empty, so any text given for it would fail.
    if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
    else if (auto* box = qobject_cast<QLineEdit*>(widget)) text = box->text();
    else if (auto* button = qobject_cast<QPushButton*>(widget)) text = button->text();
    else if (auto* log = qobject_cast<QPlainTextEdit*>(widget)) text = log->toPlainText();
    EXPECT_EQ(text.toStdString(), c.text);
  }
  for (const char* name : {"编辑框_指定地址", "编辑框_目标地址", "编辑框_端口"}) {
    auto* box = Find<QLineEdit>(name);
    // Only the horizontal bits are compared, so the vertical alignment may be anything.
    EXPECT_EQ(box->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter) << name;
    EXPECT_TRUE(box->hasFrame()) << name;
  }
}

TEST_F(MainWindowTest, WindowIsFixedWithoutMaximizeButton) {
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Veltrox工具"));
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(window_->minimumSize(), window_->maximumSize());
  EXPECT_EQ(window_->size(), QSize(MainWindow::kClientWidth, MainWindow::kClientHeight));
  const Qt::WindowFlags flags = window_->windowFlags();
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(flags & Qt::WindowStaysOnTopHint);
}

TEST_F(MainWindowTest, FontsAndColours) {
  const QFont title = Find<QLabel>("标签1")->font();
  EXPECT_EQ(title.families().value(0), QStringLiteral("Verdana"));
  EXPECT_EQ(title.weight(), 700);
  EXPECT_EQ(title.pixelSize(), 16);
  EXPECT_EQ(Find<QPushButton>("按钮1")->font(), window_->font()) << "other controls use the default font";

  auto* log = Find<QPlainTextEdit>("编辑框_日志");
  EXPECT_EQ(log->palette().color(QPalette::Text), QColor(0, 255, 0));
  EXPECT_EQ(log->palette().color(QPalette::Base), QColor(0, 0, 0));
  EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(log->isReadOnly());

  auto* list = Find<QTableView>("超级列表框1");
  EXPECT_EQ(list->palette().color(QPalette::Text), QColor(0, 0, 0));
  EXPECT_EQ(list->palette().color(QPalette::Base), QColor(255, 255, 255));
}

TEST_F(MainWindowTest, ListShowsTheRulesAsAReportView) {
  auto* list = Find<QTableView>("超级列表框1");
  EXPECT_EQ(list->model(), rules_.get());
  EXPECT_TRUE(list->showGrid());
  EXPECT_FALSE(list->verticalHeader()->isVisible());
  EXPECT_TRUE(list->horizontalHeader()->isVisible());
  EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(list->columnWidth(0), 50);
  EXPECT_EQ(list->columnWidth(1), 250);
  EXPECT_EQ(list->columnWidth(2), 300);
  // Row 1 shows "2" although its rule is the third member of the data, after "bad".
  EXPECT_EQ(rules_->RowText(1, 0), "2") << "numbers count rows, not stored members";
  EXPECT_EQ(rules_->RowText(1, 1), "http://a/2");
}

TEST_F(MainWindowTest, ClickingACheckBoxChangesOnlyThatMark) {
  auto* list = Find<QTableView>("超级列表框1");
  const std::string before = Ini();
  // The check box's place is asked of the list's own style for that cell, so the click hits the
  // indicator under any style.
  const QModelIndex cell = rules_->index(1, 0);
  QStyleOptionViewItem option;
  option.initFrom(list->viewport());
  option.rect = list->visualRect(cell);
  option.features |= QStyleOptionViewItem::HasCheckIndicator;
  const QRect box = list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, box.center());
  EXPECT_TRUE(rules_->CheckMark(1));
  EXPECT_FALSE(rules_->CheckMark(0));
  // Marks are not saved: the INI stays byte for byte as it was.
  EXPECT_EQ(Ini(), before);
  // Two newlines mean the log holds only its opening lines; the click wrote nothing there.
  EXPECT_EQ(Find<QPlainTextEdit>("编辑框_日志")->toPlainText().count('\n'), 2) << "only the greeting lines";
}

// A switched-off rule stays in the list, drawn greyed; nothing else of the
// window changes for it.
TEST_F(MainWindowTest, ASwitchedOffRuleIsGreyed) {
  auto* list = Find<QTableView>("超级列表框1");
  // The darkest pixel of a row's address cell, its grid lines left out: the colour of its text.
  const auto textGrey = [&](int row) {
    const QImage shot = list->viewport()->grab().toImage();
    // Two pixels are cut from each side so the grid lines do not count as text.
    const QRect cell = list->visualRect(rules_->index(row, 1)).adjusted(2, 2, -2, -2);
    // Starts at white (255); each pixel's grey value can only lower it.
    int darkest = 255;
    for (int y = cell.top(); y <= cell.bottom(); ++y) {
      for (int x = cell.left(); x <= cell.right(); ++x) darkest = std::min(darkest, qGray(shot.pixel(x, y)));
    }
    return darkest;
  };
  // Thresholds: below 60 counts as black, 80 to 140 as grey.
  ASSERT_LT(textGrey(1), 60) << "black text";
  rules_->SetSwitchedOff(1, true);
  EXPECT_GT(textGrey(1), 80);
  EXPECT_LT(textGrey(1), 140) << "grey, still readable";
  EXPECT_LT(textGrey(0), 60) << "the other rows stay black";
  EXPECT_TRUE(rules_->flags(rules_->index(1, 0)) & Qt::ItemIsUserCheckable) << "still marked for the bulk commands";
  rules_->SetSwitchedOff(1, false);
  EXPECT_LT(textGrey(1), 60);
}

TEST_F(MainWindowTest, RightClickPopsTheMenuWithItsThreeItems) {
  auto* list = Find<QTableView>("超级列表框1");
  const QPoint at(30, 30);
  QContextMenuEvent rightClick(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
  QApplication::sendEvent(list->viewport(), &rightClick);
  QMenu* menu = window_->RuleMenu();
  QTRY_VERIFY(menu->isVisible());
  EXPECT_EQ(menu->objectName(), QStringLiteral("菜单"));
  EXPECT_EQ(menu->title(), QStringLiteral("菜单"));
  // A menu opened by the mouse stands 3 pixels right of and below the cursor, not at the event's
  // point.
  EXPECT_EQ(menu->pos(), QCursor::pos() + QPoint(3, 3));
  QStringList items;
  for (QAction* action : menu->actions()) items << action->text();
  EXPECT_EQ(items, (QStringList{QStringLiteral("全选"), QStringLiteral("反选"), QStringLiteral("删除")}));
  // Closed here so the popup does not outlive the test.
  menu->close();
}

TEST_F(MainWindowTest, CheckAllThenDeleteEmptiesTheTableAndSavesAnEmptyValue) {
  ChooseMenuItem(0);
  EXPECT_TRUE(rules_->CheckMark(0));
  EXPECT_TRUE(rules_->CheckMark(1));
  // The right button chooses an item too: here it deletes both checked rows.
  ChooseMenuItem(2, Qt::RightButton);
  EXPECT_EQ(rules_->RowCount(), 0);
  // With every row deleted, the key is still written, with an empty value.
  EXPECT_EQ(Ini(), "[user]\r\ndata=\r\n");
}

TEST_F(MainWindowTest, UncheckAllThenDeleteDeletesNothingButSavesAndReloads) {
  rules_->SetCheckMark(0, true);
  // Item 1 clears the one mark set on row 0, so nothing is left checked.
  ChooseMenuItem(1);
  EXPECT_FALSE(rules_->CheckMark(0));
  ChooseMenuItem(2);
  // Nothing was checked, so both rows stay.
  EXPECT_EQ(rules_->RowCount(), 2);
  // The member that did not split is gone: the table was written and read back.
  EXPECT_EQ(Ini(), "[user]\r\ndata=http://a/1----http://r/1|http://a/2----http://r/2|\r\n");
}

TEST_F(MainWindowTest, DeleteRemovesOnlyCheckedRowsAndRenumbers) {
  // The data is replaced on disk and reloaded, giving four rules, a to d.
  ASSERT_TRUE(WriteFileAtomically(iniPath_, "[user]\r\ndata=a----1|b----2|c----3|d----4|\r\n"));
  rules_->LoadRules();
  rules_->SetCheckMark(0, true);
  rules_->SetCheckMark(2, true);
  rules_->SetCheckMark(3, true);
  // Rows 0, 2 and 3 are checked, so only b is left; it becomes row 0, numbered "1" and unmarked.
  window_->DeleteChecked();
  ASSERT_EQ(rules_->RowCount(), 1);
  EXPECT_EQ(rules_->RowText(0, 0), "1");
  EXPECT_EQ(rules_->RowText(0, 1), "b");
  EXPECT_FALSE(rules_->CheckMark(0));
}

TEST_F(MainWindowTest, LogBoxTakesTypingUntilCleared) {
  auto* log = Find<QPlainTextEdit>("编辑框_日志");
  // Cleared first, so the box holds only what is typed next.
  window_->ClearLog();
  log->setFocus();
  QTest::keyClicks(log, "typed");
  // Return in the log box inserts a newline, unlike Enter in the line edits.
  QTest::keyClick(log, Qt::Key_Return);
  QTest::keyClicks(log, "more");
  EXPECT_EQ(log->toPlainText(), QStringLiteral("typed\nmore"));
  QTest::mouseClick(Find<QPushButton>("按钮3"), Qt::LeftButton);
  EXPECT_TRUE(log->toPlainText().isEmpty());
  window_->StopProxyService();
  // Stopping the service logs a line that ends with " >> 结束成功!" and a newline.
  EXPECT_TRUE(log->toPlainText().endsWith(QStringLiteral(" >> 结束成功!\n")));
  EXPECT_EQ(log->toPlainText().count('\n'), 1) << "the next line is the first line of the box";
}

TEST_F(MainWindowTest, EnterInABoxRunsItsCommand) {
  struct Case {
    const char* name;
    const char* box;
    Qt::Key key;
    const char* line;  // the end of a line the command logs
  };
  const Case cases[] = {
      {"Enter in 指定", "编辑框_指定地址", Qt::Key_Return, " >> 添加成功!"},
      {"keypad Enter in 目标", "编辑框_目标地址", Qt::Key_Enter, " >> 添加成功!"},
      {"Enter in 端口", "编辑框_端口", Qt::Key_Return, " >> 端口：7788启动失败!"},  // no engine here
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Find<QLineEdit>("编辑框_指定地址")->setText(QStringLiteral("http://a/k") + QString::number(n));
    Find<QLineEdit>("编辑框_目标地址")->setText(QStringLiteral("http://r/k") + QString::number(n));
    const int rowsBefore = rules_->RowCount();
    QTest::keyClick(Find<QLineEdit>(c.box), c.key);
    // The failed start's line is followed by its reason.
    EXPECT_TRUE(Find<QPlainTextEdit>("编辑框_日志")->toPlainText().contains(QString::fromUtf8(c.line) + "\n"))
        << Find<QPlainTextEdit>("编辑框_日志")->toPlainText().toStdString();
    // Enter in the port box starts the service and adds no row; Enter in either address box adds
    // one.
    EXPECT_EQ(rules_->RowCount(), rowsBefore + (std::string(c.box) == "编辑框_端口" ? 0 : 1));
  }
}

TEST_F(MainWindowTest, TabWalksTheControlsInOrderAndLeavesTheLogBox) {
  // QApplication::focusWidget is set only while the window is active, and each Tab below is sent
  // to it.
  QApplication::setActiveWindow(window_.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  auto* log = Find<QPlainTextEdit>("编辑框_日志");
  const QString logBefore = log->toPlainText();
  Find<QLineEdit>("编辑框_指定地址")->setFocus();
  // Nine Tabs from 编辑框_指定地址 pass every other control and wrap back to it.
  const QStringList expected = {"编辑框_目标地址", "按钮4", "编辑框_端口", "按钮1", "按钮2", "按钮3",
                                "超级列表框1", "编辑框_日志", "编辑框_指定地址"};
  QStringList forward;
  for (int i = 0; i < expected.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    forward << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ(forward, expected);
  EXPECT_EQ(log->toPlainText(), logBefore) << "Tab typed nothing into the log box";
  EXPECT_FALSE(log->isReadOnly()) << "the log box stays editable";
  QStringList backward;
  for (int i = 0; i < 2; ++i) {
    // Two Shift+Tabs from 编辑框_指定地址 go back through 编辑框_日志 to the list.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    backward << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ(backward, (QStringList{"编辑框_日志", "超级列表框1"}));
}

TEST_F(MainWindowTest, TheMenuKeyOpensTheMenuAtTheCurrentRow) {
  auto* list = Find<QTableView>("超级列表框1");
  list->setFocus();
  // Row 1 is made current; the menu must open at that row, not at the mouse.
  list->setCurrentIndex(rules_->index(1, 1));
  // What the desktop's keyboard handling sends for the menu key.
  const QPoint micro = list->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
  QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, micro, list->mapToGlobal(micro));
  QApplication::sendEvent(list, &menuKey);
  QMenu* menu = window_->RuleMenu();
  QTRY_VERIFY(menu->isVisible());
  const QRect row = list->visualRect(rules_->index(1, 0));
  // Expected place: 3 pixels right of and below the bottom-left corner of row 1's first cell,
  // mapped to screen coordinates.
  EXPECT_EQ(menu->pos(), list->viewport()->mapToGlobal(row.bottomLeft() + QPoint(3, 3)));
  // The menu works from the keyboard too: Down to "全选", Enter.
  QTest::keyClick(menu, Qt::Key_Down);
  QTest::keyClick(menu, Qt::Key_Return);
  QTRY_VERIFY(!menu->isVisible());
  // Down then Return chose item 0, which checks every row.
  EXPECT_TRUE(rules_->CheckMark(0));
  EXPECT_TRUE(rules_->CheckMark(1));
}

}  // namespace
}  // namespace veltrox

namespace veltrox {
namespace {

// No SetUp here: each test opens the window with data of its own.
class CutOffRowTest : public testing::WindowTest {
 protected:
  EngineBridge engine_{nullptr};
};

TEST_F(CutOffRowTest, ACutOffAddressShowsWholeInItsTooltipAndAShortOneShowsNone) {
  const std::string longAddress = "http://localhost:5173/api/v1/a/long/path/that/no/column/of/the/list/can/show/whole?x=1";
  // Row 1's specified address is far wider than its column, so the view cuts it off.
  Open("[user]\r\ndata=http://a/1----http://r/1|" + longAddress + "----http://r/2|\r\n", engine_, 2);
  EXPECT_TRUE(window_->windowIcon().availableSizes().contains(QSize(48, 48))) << "the window carries its icon";
  auto* list = Find<QTableView>("超级列表框1");
  struct Case {
    const char* name;
    int row, column;
    QString tip;  // empty: no tooltip
  };
  const Case cases[] = {
      {"cut off", 1, 1, QString::fromStdString(longAddress)},
      {"whole", 0, 1, QString()},
      {"whole, in the target column", 1, 2, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QToolTip::hideText();  // goes after a short delay
    QTRY_VERIFY(!QToolTip::isVisible());
    // The help event goes to the viewport at the cell's centre, as a hover there would.
    const QPoint at = list->visualRect(rules_->index(c.row, c.column)).center();
    QHelpEvent hover(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &hover);
    if (c.tip.isEmpty()) {
      // Checked at once: a tooltip that should not show is not waited for.
      EXPECT_FALSE(QToolTip::isVisible()) << QToolTip::text().toStdString();
    } else {
      QTRY_VERIFY(QToolTip::isVisible());
      EXPECT_EQ(QToolTip::text(), c.tip);
    }
  }
}

}  // namespace
}  // namespace veltrox
