/*
 * Builds the tool's fixed-size window by hand, at fixed pixel positions: a rule list bound to the
 * RuleTable model, a log box, entry boxes and buttons. Buttons, the Enter key and the popup menu
 * call RuleCommands for rule changes and ProxyService for starting and stopping. The first show
 * centres the window and queues the welcome lines and the loading of the rules; closing closes the
 * service and detaches the log box before the widgets go away.
 */
#include "main_window.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTimer>

#include <utility>

#include "activity_log.h"
#include "log_box.h"
#include "rule_cells.h"
#include "rule_table.h"
#include "text_encoding.h"

namespace veltrox {
namespace {

// Every control is placed by absolute geometry with no layout, and parented so that the window
// deletes it.
template <typename Widget>
Widget* Place(QWidget* parent, const char* objectName, int left, int top, int width, int height) {
  auto* widget = new Widget(parent);
  widget->setObjectName(QString::fromUtf8(objectName));
  widget->setGeometry(left, top, width, height);
  return widget;
}

QLabel* Label(QWidget* parent, const char* objectName, const char* text, int left, int top, int width, int height) {
  auto* label = Place<QLabel>(parent, objectName, left, top, width, height);
  label->setText(QString::fromUtf8(text));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QLineEdit* LineBox(QWidget* parent, const char* objectName, int left, int top) {
  auto* box = Place<QLineEdit>(parent, objectName, left, top, 101, 20);
  box->setAlignment(Qt::AlignCenter);
  // Raises Qt's default limit of 32767 characters, so a long address is not cut when typed or
  // pasted.
  box->setMaxLength(std::numeric_limits<int>::max());
  QPalette palette = box->palette();
  // Black on white whatever the desktop's theme, as the list and log colours are fixed too.
  palette.setColor(QPalette::Text, Qt::black);
  palette.setColor(QPalette::Base, Qt::white);
  box->setPalette(palette);
  return box;
}

// A box's text as the tool's GB18030 bytes.
std::string BoxText(const QLineEdit* box) { return Utf8ToGb18030(box->text().toStdString()); }

QPushButton* Button(QWidget* parent, const char* objectName, const char* text, int left, int top) {
  auto* button = Place<QPushButton>(parent, objectName, left, top, 144, 40);
  button->setText(QString::fromUtf8(text));
  return button;
}

QIcon ProgramIcon() {
  QIcon icon;
  // Each size comes from the program's resources, so the window manager can pick the one that
  // fits.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
  return icon;
}

}  // namespace

MainWindow::MainWindow(RuleTable& rules, const EngineBridge& engine, QWidget* parent, ServiceFace* face)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      rules_(rules),
      ruleCommands_(rules, [](const std::string& line) { AppendLog(line); }),
      service_(engine, [](const std::string& line) { AppendLog(line); }, ProxyService::Desktop::Changed, face) {
  setWindowTitle(QStringLiteral("Veltrox工具"));
  // The desktop entry's icon, carried inside the program: X11 window managers
  // read it from the window (_NET_WM_ICON), not from the desktop entry.
  setWindowIcon(ProgramIcon());
  // The window cannot be resized; the controls' fixed positions assume this client size.
  setFixedSize(kClientWidth, kClientHeight);
  CreateControls();
  // The log box receives log lines from here on; the destructor detaches it again.
  AttachLogBox(logBox_);
}

MainWindow::~MainWindow() { DetachLogBox(); }

void MainWindow::CreateControls() {
  title_ = Label(this, "标签1", "Veltrox解决跨域问题 - 调试工具", 232, 16, 304, 48);
  QFont titleFont = font();
  // Verdana where it is installed, else the desktop's own sans font.
  titleFont.setFamilies({QStringLiteral("Verdana"), QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()});
  titleFont.setWeight(QFont::Bold);
  titleFont.setPixelSize(16);
  title_->setFont(titleFont);

  ruleList_ = Place<QTableView>(this, "超级列表框1", 8, 80, 608, 168);
  // The view shows RuleTable directly; rules change through the menu and the side boxes, never in
  // a cell, as NoEditTriggers below enforces.
  ruleList_->setModel(&rules_);
  ruleList_->setItemDelegate(new RuleCells(ruleList_));
  ruleList_->setSelectionBehavior(QAbstractItemView::SelectRows);
  ruleList_->setSelectionMode(QAbstractItemView::SingleSelection);
  ruleList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ruleList_->setShowGrid(true);
  ruleList_->setWordWrap(false);
  ruleList_->verticalHeader()->hide();
  // Report-view rows are one line of text high.
  ruleList_->verticalHeader()->setDefaultSectionSize(ruleList_->fontMetrics().height() + 6);
  ruleList_->horizontalHeader()->setStretchLastSection(false);
  ruleList_->horizontalHeader()->setHighlightSections(false);
  // Widths come from RuleTable's array, which must hold kColumnCount entries.
  for (int column = 0; column < RuleTable::kColumnCount; ++column) {
    ruleList_->setColumnWidth(column, RuleTable::kColumnWidths[column]);
  }
  QPalette listPalette = ruleList_->palette();
  listPalette.setColor(QPalette::Text, Qt::black);
  // What a switched-off rule is drawn in (RuleCells): the grey of disabled text.
  listPalette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6d, 0x6d, 0x6d));
  listPalette.setColor(QPalette::Base, Qt::white);
  ruleList_->setPalette(listPalette);
  ruleList_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(ruleList_, &QWidget::customContextMenuRequested, this, &MainWindow::ShowRuleMenu);

  logBox_ = Place<QPlainTextEdit>(this, "编辑框_日志", 8, 256, 608, 160);
  logBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  logBox_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QPalette logPalette = logBox_->palette();
  logPalette.setColor(QPalette::Text, QColor(0, 255, 0));
  logPalette.setColor(QPalette::Base, Qt::black);
  logBox_->setPalette(logPalette);

  Label(this, "标签3", "指定：", 632, 80, 36, 24);
  specifiedBox_ = LineBox(this, "编辑框_指定地址", 671, 83);
  Label(this, "标签4", "目标：", 632, 112, 36, 24);
  targetBox_ = LineBox(this, "编辑框_目标地址", 671, 115);
  addButton_ = Button(this, "按钮4", "添加", 626, 152);
  connect(addButton_, &QPushButton::clicked, this, &MainWindow::AddRule);
  Label(this, "标签2", "端口：", 628, 235, 36, 24);
  portBox_ = LineBox(this, "编辑框_端口", 667, 238);
  portBox_->setText(QStringLiteral("7788"));
  startButton_ = Button(this, "按钮1", "启动服务", 624, 264);
  stopButton_ = Button(this, "按钮2", "结束服务", 624, 315);
  clearButton_ = Button(this, "按钮3", "清空日志", 624, 368);
  connect(startButton_, &QPushButton::clicked, this, &MainWindow::StartProxyService);
  connect(stopButton_, &QPushButton::clicked, this, &MainWindow::StopProxyService);
  connect(clearButton_, &QPushButton::clicked, this, &MainWindow::ClearLog);

  // A popup only: the window has no menu bar.
  ruleMenu_ = new QMenu(QStringLiteral("菜单"), this);
  ruleMenu_->setObjectName(QStringLiteral("菜单"));
  ruleMenu_->setWindowTitle(QStringLiteral("菜单"));
  connect(ruleMenu_->addAction(QStringLiteral("全选")), &QAction::triggered, this, &MainWindow::CheckAll);
  // The second item clears every check, through UncheckAll and CheckAll(false).
  connect(ruleMenu_->addAction(QStringLiteral("反选")), &QAction::triggered, this, &MainWindow::UncheckAll);
  connect(ruleMenu_->addAction(QStringLiteral("删除")), &QAction::triggered, this, &MainWindow::DeleteChecked);

  SetUpKeyboard();
}

void MainWindow::SetUpKeyboard() {
  // Enter finishes what the box is for.
  connect(specifiedBox_, &QLineEdit::returnPressed, this, &MainWindow::AddRule);
  connect(targetBox_, &QLineEdit::returnPressed, this, &MainWindow::AddRule);
  connect(portBox_, &QLineEdit::returnPressed, this, &MainWindow::StartProxyService);

  // Top to bottom on the right, then the list and the log.
  QWidget* const order[] = {specifiedBox_, targetBox_,   addButton_, portBox_, startButton_,
                            stopButton_,   clearButton_, ruleList_,  logBox_};
  // Buttons are given StrongFocus, so Tab can reach them in the order set below.
  for (QPushButton* button : {addButton_, startButton_, stopButton_, clearButton_}) button->setFocusPolicy(Qt::StrongFocus);
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
  // Tab moves on from the list and the log box instead of moving between
  // cells or typing a tab; the log box stays editable.
  ruleList_->setTabKeyNavigation(false);
  logBox_->setTabChangesFocus(true);
  // The menu key opens the menu at the current row (the mouse's right click
  // comes through customContextMenuRequested).
  ruleList_->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Only a menu raised from the keyboard is handled and consumed here; a mouse right click goes on
  // to customContextMenuRequested and ShowRuleMenu.
  if (watched == ruleList_ && event->type() == QEvent::ContextMenu &&
      static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
    ShowRuleMenuAtCurrentRow();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void MainWindow::ShowRuleMenuAtCurrentRow() {
  QModelIndex current = ruleList_->currentIndex();
  // With no current row the menu anchors at the first row; with an empty table, at the viewport's
  // top-left corner.
  if (!current.isValid() && rules_.RowCount() > 0) current = rules_.index(0, 0);
  const QRect row = current.isValid() ? ruleList_->visualRect(current.siblingAtColumn(0)) : QRect();
  const QPoint at = row.isValid() ? QPoint(row.left(), row.bottom()) : QPoint(0, 0);
  // The 3-pixel offset matches the mouse popup in ShowRuleMenu, so both open just past their
  // point.
  ruleMenu_->popup(ruleList_->viewport()->mapToGlobal(at + QPoint(3, 3)));
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Centring and the start-up handler happen on the first show only; a later show leaves the
  // window where it is.
  if (shown_) return;
  shown_ = true;
  if (const QScreen* screen = this->screen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  // The creation handler runs from the event loop, once the window is on screen.
  QTimer::singleShot(0, this, &MainWindow::OnWindowCreated);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Runs before the base handler accepts the close, so the service is closed while the window
  // still exists.
  OnWindowClosing();
  QWidget::closeEvent(event);
}

void MainWindow::OnWindowCreated() {
  AppendLog(Gb(u8"[系统] 欢迎使用"));
  AppendLog(Gb(u8"[系统] 端口不能跟项目相同"));
  // Notes added before the window appeared follow the welcome lines and are emptied, so each is
  // logged once.
  for (const std::string& note : std::exchange(startNotes_, {})) AppendLog(note);
  // The rules file is read only once the window is on screen, so what loading reports appears in
  // the visible log.
  ruleCommands_.Load();
}

void MainWindow::OnWindowClosing() {
  // The service is closed first, putting back what starting it changed, while the log box can
  // still report it.
  service_.Close();
  // Hook calls still waiting to log are let go; the box is about to disappear.
  DetachLogBox();
}

void MainWindow::AddRule() {
  // The boxes are emptied in the callback handed to RuleCommands, not here.
  ruleCommands_.Add(BoxText(specifiedBox_), BoxText(targetBox_), [this] {
    targetBox_->clear();
    specifiedBox_->clear();
  });
}

void MainWindow::StartProxyService() {
  // The notes timer is made and started only after a successful start; a failed start leaves notes
  // unpolled.
  if (!service_.Start(BoxText(portBox_))) return;
  // What the engine notes while it runs (a site whose certificate failed its
  // check) reaches the log as it comes.
  if (!notesTimer_) {
    notesTimer_ = new QTimer(this);
    connect(notesTimer_, &QTimer::timeout, this, [this] { service_.LogNotes(); });
  }
  // Every 500 ms the service moves the engine's notes into the log.
  notesTimer_->start(500);
}

void MainWindow::StopProxyService() {
  // The timer stops before the service, so no poll for notes runs against a stopped service.
  if (notesTimer_) notesTimer_->stop();
  service_.Stop();
}

void MainWindow::ClearLog() { logBox_->setPlainText(QString()); }

void MainWindow::ShowRuleMenu() { ruleMenu_->popup(QCursor::pos() + QPoint(3, 3)); }

void MainWindow::CheckAll() { ruleCommands_.CheckAll(true); }

void MainWindow::UncheckAll() { ruleCommands_.CheckAll(false); }

void MainWindow::DeleteChecked() { ruleCommands_.DeleteChecked(); }

}  // namespace veltrox
