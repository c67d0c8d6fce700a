// The MDI main window, its menus, toolbar, status bar and command routing.
#include "ui/MdiFrame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QStyle>
#include <QStatusTipEvent>
#include <QTimer>
#include <QToolBar>

#include <algorithm>

#include "ui/App.h"
#include "ui/DocView.h"
#include "ui/Profile.h"
#include "ui/StringTable.h"

namespace ui {
namespace {
// The first is an id in the string table; the other three are commands that the frame handles
// itself, registered in its constructor.
constexpr unsigned kIdleText = 57345;
constexpr unsigned kViewToolbar = 59392;
constexpr unsigned kViewStatusBar = 59393;
constexpr unsigned kFileExit = 57665;

std::string IdleText() {
  std::string text = StringTable::Get(kIdleText);
  return text.empty() ? "Ready" : text;
}
}  // namespace

MdiFrame::MdiFrame(QWidget* parent) : QMainWindow(parent) {
  mdi_ = new QMdiArea(this);
  mdi_->setObjectName("mdi");
  setCentralWidget(mdi_);
  connect(mdi_, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow* w) { OnActivated(w); });
  // These handlers are registered before CreateToolBar can have run, so they allow for a missing
  // toolbar.
  OnCommand(kViewToolbar, [this] {
    if (toolbar_) toolbar_->setVisible(!toolbar_->isVisible());
  });
  OnUpdateCommand(kViewToolbar, [this](CmdUI& ui) { ui.SetCheck(toolbar_ && toolbar_->isVisible()); });
  OnCommand(kViewStatusBar, [this] { statusBar()->setVisible(!statusBar()->isVisible()); });
  OnUpdateCommand(kViewStatusBar, [this](CmdUI& ui) { ui.SetCheck(statusBar()->isVisible()); });
  // Exit takes the same way as closing the window, so closeEvent still asks OnClose and closes the
  // documents.
  OnCommand(kFileExit, [this] { close(); });
  // Ctrl+F4 closes the active child window, as a multiple-document frame
  // does.
  auto* closeChild = new QAction(this);
  closeChild->setObjectName("closeChild");
  closeChild->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F4));
  closeChild->setShortcutContext(Qt::WindowShortcut);
  connect(closeChild, &QAction::triggered, this, [this] {
    if (QMdiSubWindow* window = ActiveChild()) window->close();
  });
  addAction(closeChild);
  // Toolbar buttons follow their enable handlers while the program idles.
  auto* idle = new QTimer(this);
  connect(idle, &QTimer::timeout, this, [this] { UpdateCommands(); });
  idle->start(250);
}

MdiFrame::~MdiFrame() {
  // A template may outlive the frame. With a null frame_ it opens no more documents and does not
  // touch the frame's list when it is destroyed.
  for (DocTemplate* t : std::vector<DocTemplate*>(templates_)) t->frame_ = nullptr;
}

// Makes the one action of an id on first use and returns the same one afterwards. Menus, toolbar
// and accelerators share it, so text, icon, keys and enabled state set through one of them show in
// the others. The string table must be filled before the first call, as the prompt and tooltip are
// read only here.
QAction* MdiFrame::ActionFor(unsigned id) {
  auto it = actions_.find(id);
  if (it != actions_.end()) return it->second;
  auto* action = new QAction(this);
  action->setObjectName(QString::number(id));
  action->setData(id);
  std::string prompt = StringTable::Prompt(id);
  std::string tip = StringTable::Tooltip(id);
  if (!prompt.empty()) action->setStatusTip(QString::fromStdString(prompt));
  if (!tip.empty()) action->setToolTip(QString::fromStdString(tip));
  connect(action, &QAction::triggered, this, [this, id] {
    RouteCommand(id);
    // Shows the command's effect on buttons and checks at once instead of at the next timer tick.
    UpdateCommands();
  });
  addAction(action);  // so its key works whichever menu is shown
  actions_[id] = action;
  return action;
}

// An item with sub-items becomes a submenu whatever its id; without them, id 0 means a separator
// and any other id a command.
void MdiFrame::BuildMenu(QMenu* into, const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    if (!item.items.empty()) {
      QMenu* sub = into->addMenu(QString::fromStdString(item.text));
      BuildMenu(sub, item.items);
    } else if (item.id == 0) {
      into->addSeparator();
    } else {
      QAction* action = ActionFor(item.id);
      std::string text = item.text;
      // "Save\tCtrl+S" is cut to "Save", since Qt writes the action's own shortcut beside the menu
      // text.
      size_t tab = text.find('\t');
      if (tab != std::string::npos) text.resize(tab);
      // The action is shared, so the first text it was given stays, even when another menu words
      // the same command differently.
      if (action->text().isEmpty()) action->setText(QString::fromStdString(text));
      into->addAction(action);
    }
  }
  connect(into, &QMenu::aboutToShow, this, [this] { UpdateCommands(); });
}

// The first menu set becomes the frame's own. ShowMenuFor falls back to it when a child's kind has
// no menu, and it returns when the last child is gone.
void MdiFrame::SetMenu(unsigned resource_id, const std::vector<MenuItem>& menu) {
  std::vector<QMenu*> popups;
  for (const MenuItem& top : menu) {
    auto* popup = new QMenu(QString::fromStdString(top.text), this);
    BuildMenu(popup, top.items);
    popups.push_back(popup);
  }
  menus_[resource_id] = popups;
  if (frame_menu_ == 0) {
    frame_menu_ = resource_id;
    ShowMenuFor(resource_id);
  }
}

void MdiFrame::ShowMenuFor(unsigned resource_id) {
  if (!menus_.count(resource_id)) resource_id = frame_menu_;
  // Skips the rebuild when the right menu is already up, but an empty bar is still filled.
  if (resource_id == shown_menu_ && !menuBar()->actions().isEmpty()) return;
  shown_menu_ = resource_id;
  menuBar()->clear();
  for (QMenu* popup : menus_[resource_id]) menuBar()->addMenu(popup);
}

QMenuBar* MdiFrame::ShownMenuBar() const { return const_cast<MdiFrame*>(this)->menuBar(); }

void MdiFrame::SetAccelerators(const std::vector<Accelerator>& table) {
  // Keys are gathered by id first because setShortcuts replaces the whole list. Two rows for one
  // id, such as Ctrl+C and Ctrl+Ins, then both work.
  std::map<unsigned, QList<QKeySequence>> keys;
  for (const Accelerator& a : table) keys[a.id].append(QKeySequence(QString::fromStdString(a.key)));
  for (auto& [id, list] : keys) {
    QAction* action = ActionFor(id);
    action->setShortcuts(list);
    action->setShortcutContext(Qt::WindowShortcut);
  }
}

QToolBar* MdiFrame::CreateToolBar(unsigned control_id, const std::vector<ToolButton>& buttons) {
  toolbar_ = new QToolBar(this);
  toolbar_->setObjectName("toolbar");
  toolbar_->setProperty("controlId", control_id);
  toolbar_->setAllowedAreas(Qt::AllToolBarAreas);
  toolbar_->setMovable(true);
  toolbar_->setFloatable(true);
  for (const ToolButton& b : buttons) {
    if (b.id == 0) {
      toolbar_->addSeparator();
      continue;
    }
    QAction* action = ActionFor(b.id);
    if (!b.icon.empty()) {
      QIcon icon = QIcon::fromTheme(QString::fromStdString(b.icon));
      if (!icon.isNull()) action->setIcon(icon);
    }
    // A text from a menu built earlier is kept; otherwise the tooltip serves, or the icon name
    // when there is none. BuildMenu also leaves a text that is already set, so call SetMenu first
    // if the menu's wording is to be used.
    if (action->text().isEmpty()) {
      std::string tip = StringTable::Tooltip(b.id);
      action->setText(QString::fromStdString(tip.empty() ? b.icon : tip));
    }
    toolbar_->addAction(action);
  }
  addToolBar(Qt::TopToolBarArea, toolbar_);
  return toolbar_;
}

void MdiFrame::CreateStatusBar() {
  message_ = new QLabel(this);
  message_->setObjectName("messagePane");
  message_->setText(QString::fromStdString(IdleText()));
  statusBar()->addWidget(message_, 1);
  for (const char* name : {"CAP", "NUM", "SCRL"}) statusBar()->addPermanentWidget(new QLabel(name, this));
}

// Asks the active view, its document, the child's content, the frame and last the application,
// stopping at the first that handles the id. A view can thus take over a command that the frame
// also handles.
bool MdiFrame::RouteCommand(unsigned id) {
  if (View* view = ActiveView())
    if (view->DoCommand(id)) return true;
  if (Document* document = ActiveDocument())
    if (document->DoCommand(id)) return true;
  if (CmdTarget* child = ActiveChildTarget())
    if (child->DoCommand(id)) return true;
  if (DoCommand(id)) return true;
  if (app_ && app_->DoCommand(id)) return true;
  return false;
}

// Keep this order the same as in RouteCommand, or an item may show the state of one target while
// its command runs in another.
CmdUI MdiFrame::QueryCommand(unsigned id) {
  CmdUI ui;
  ui.id = id;
  ui.enabled = false;
  View* view = ActiveView();
  Document* document = ActiveDocument();
  if (view && view->DoUpdate(ui)) return ui;
  if (document && document->DoUpdate(ui)) return ui;
  if (CmdTarget* child = ActiveChildTarget())
    if (child->DoUpdate(ui)) return ui;
  if (DoUpdate(ui)) return ui;
  if (app_ && app_->DoUpdate(ui)) return ui;
  ui.enabled = false;  // no handler anywhere: disabled
  return ui;
}

void MdiFrame::UpdateCommands() {
  for (auto& [id, action] : actions_) {
    CmdUI ui = QueryCommand(id);
    action->setEnabled(ui.enabled);
    // Checkable is set before the checked state, as only a checkable action can be checked.
    action->setCheckable(ui.checkable);
    if (ui.checkable) action->setChecked(ui.checked);
  }
}

// Before CreateStatusBar there is no label and the text is dropped. The repaint draws the message
// at once, so it is visible even when long work on the GUI thread follows.
void MdiFrame::SetMessageText(const std::string& text) {
  if (!message_) return;
  message_->setText(QString::fromStdString(text));
  message_->repaint();
}
void MdiFrame::SetMessageText(unsigned string_id) { SetMessageText(StringTable::Get(string_id)); }
std::string MdiFrame::MessageText() const { return message_ ? message_->text().toStdString() : std::string(); }

// "State" holds the layout from saveState and is the only value LoadBarState reads back. Call this
// while the frame is still on screen: isVisible is false for a toolbar in a hidden window, and
// "Visible" would then be "no".
void MdiFrame::SaveBarState(const std::string& name) {
  QByteArray state = saveState();
  Profile::WriteBinary(name, "State", std::vector<uint8_t>(state.begin(), state.end()));
  Profile::WriteString(name, "Visible", toolbar_ && toolbar_->isVisible() ? "yes" : "no");
  int area = toolbar_ ? static_cast<int>(toolBarArea(toolbar_)) : 0;
  Profile::WriteInt(name, "Area", area);
}

// restoreState finds bars by object name, so the toolbar must already exist when this is called.
// With no stored state the present layout stays.
void MdiFrame::LoadBarState(const std::string& name) {
  std::vector<uint8_t> data;
  if (!Profile::GetBinary(name, "State", &data) || data.empty()) return;
  // A damaged state is refused by restoreState, which then changes nothing.
  restoreState(QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size())));
}

// A maximized or minimized window gives its normal rectangle, so the size to return to is kept;
// showCmd is 1 for normal, 2 for minimized and 3 for maximized. Right and bottom lie one past the
// last pixel: left 100 and width 800 give 900, where QRect::right() would give 899. SetPlacement
// relies on this when it subtracts.
MdiFrame::Placement MdiFrame::GetPlacement() const {
  Placement p;
  QRect r = isMaximized() || isMinimized() ? normalGeometry() : geometry();
  if (r.isEmpty()) r = geometry();
  p.showCmd = isMinimized() ? 2 : isMaximized() ? 3 : 1;
  p.minX = p.minY = p.maxX = p.maxY = -1;
  p.left = r.left();
  p.top = r.top();
  p.right = r.left() + r.width();
  p.bottom = r.top() + r.height();
  return p;
}

// The rectangle is set before the state, so a maximized window has it to return to. An empty or
// reversed rectangle is ignored, and an unknown showCmd shows the window normally.
void MdiFrame::SetPlacement(const Placement& p) {
  int width = p.right - p.left, height = p.bottom - p.top;
  if (width > 0 && height > 0) setGeometry(p.left, p.top, width, height);
  if (p.showCmd == 3)
    showMaximized();
  else if (p.showCmd == 2)
    showMinimized();
  else
    showNormal();
}

QMdiSubWindow* MdiFrame::ActiveChild() const {
  QMdiSubWindow* window = mdi_->activeSubWindow();
  if (!window) {
    // Offscreen and before activation, take the only child window.
    auto list = mdi_->subWindowList();
    if (list.size() != 1) return nullptr;
    window = list.front();
  }
  // A window that did not come through AddChild has no entry and counts as no active child, so
  // callers may use children_.at on the result.
  return children_.count(window) ? window : nullptr;
}

Document* MdiFrame::ActiveDocument() const {
  QMdiSubWindow* window = ActiveChild();
  return window ? children_.at(window).first : nullptr;
}

CmdTarget* MdiFrame::ActiveChildTarget() const {
  QMdiSubWindow* window = ActiveChild();
  // Once eventFilter has cleared the document, the closing child gets no more commands.
  if (!window || !children_.at(window).first) return nullptr;
  return dynamic_cast<CmdTarget*>(window->widget());
}

// Focus counts only inside a view of the active document; elsewhere, as in the toolbar, the first
// view is taken. The result is null when the document has no views.
View* MdiFrame::ActiveView() const {
  Document* document = ActiveDocument();
  if (!document) return nullptr;
  // The view holding the focus, else the document's first view.
  for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget())
    if (auto* view = qobject_cast<View*>(w))
      if (view->GetDocument() == document) return view;
  return document->Views().empty() ? nullptr : document->Views().front();
}

QAction* MdiFrame::Action(unsigned id) const {
  auto it = actions_.find(id);
  return it == actions_.end() ? nullptr : it->second;
}

QMdiSubWindow* MdiFrame::AddChild(QWidget* content, Document* document, DocTemplate* owner) {
  // Counted before the new window is entered, so the first child gets position 0.
  size_t before = children_.size();
  QMdiSubWindow* window = mdi_->addSubWindow(content);
  window->setAttribute(Qt::WA_DeleteOnClose);
  // A new child window takes two thirds of the client area and opens
  // inside it, each one a title bar's height further down and right than
  // the one before, starting again at the corner where it would leave it.
  QSize area = mdi_->viewport()->size();
  if (area.width() > 300 && area.height() > 200) {
    QSize size(area.width() * 2 / 3, area.height() * 2 / 3);
    window->resize(size);
    int step = std::max(16, window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window));
    // Counts the positions that keep the child inside the area. For 900x600 the child is 600x400,
    // leaving 300 and 200; with a step of 24 that allows 12 and 8 steps, and the smaller plus the
    // corner itself makes 9. Children open at 0, 24 and so on to 192, and the tenth starts at 0
    // again.
    int across = std::max(1, std::min((area.width() - size.width()) / step, (area.height() - size.height()) / step) + 1);
    int at = static_cast<int>(before % static_cast<size_t>(across)) * step;
    window->move(at, at);
  }
  // Every child's own menu carries Close with Ctrl+F4: with two children
  // the key would be ambiguous and close none. The frame's one Ctrl+F4
  // closes the active child instead.
  if (QMenu* menu = window->systemMenu())
    for (QAction* action : menu->actions())
      if (action->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_F4))) action->setShortcuts({});
  window->installEventFilter(this);
  children_[window] = {document, owner};
  // When destroyed is emitted only the QObject part of the window is left, so RemoveChild and
  // Forget may compare the pointer but not call the window through it.
  connect(window, &QObject::destroyed, this, [this, window] { RemoveChild(window); });
  return window;
}

void MdiFrame::RemoveChild(QMdiSubWindow* window) {
  auto it = children_.find(window);
  if (it == children_.end()) return;
  DocTemplate* owner = it->second.second;
  // The entry goes before Forget frees the document; otherwise the UpdateCommands below could find
  // the dead document through children_.
  children_.erase(it);
  if (owner) owner->Forget(window);
  if (children_.empty()) ShowMenuFor(frame_menu_);
  UpdateCommands();
}

bool MdiFrame::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close) {
    auto* window = qobject_cast<QMdiSubWindow*>(watched);
    auto it = window ? children_.find(window) : children_.end();
    if (it != children_.end() && it->second.first) {
      // The user closes a child window: the document lets go first.
      it->second.first->OnCloseDocument();
      // A repeated close event now finds no document and does not call OnCloseDocument again. The
      // template still owns the document until the window is destroyed and Forget runs.
      it->second.first = nullptr;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// A null or unknown window resets the title, but the menu changes only when no children are left.
// A known child brings the menu of its template, or the frame's menu if it has no template, and
// the title becomes "Application - Document".
void MdiFrame::OnActivated(QMdiSubWindow* window) {
  auto it = window ? children_.find(window) : children_.end();
  if (it == children_.end()) {
    if (children_.empty()) ShowMenuFor(frame_menu_);
    setWindowTitle(QApplication::applicationName());
    return;
  }
  unsigned kind = it->second.second ? it->second.second->ResourceId() : frame_menu_;
  ShowMenuFor(kind);
  std::string title = it->second.first ? it->second.first->GetTitle() : std::string();
  setWindowTitle(QApplication::applicationName() + (title.empty() ? "" : " - " + QString::fromStdString(title)));
  UpdateCommands();
}

bool MdiFrame::event(QEvent* event) {
  if (event->type() == QEvent::StatusTip && message_) {
    // The prompt of the command under the pointer, or the idle text.
    QString tip = static_cast<QStatusTipEvent*>(event)->tip();
    message_->setText(tip.isEmpty() ? QString::fromStdString(IdleText()) : tip);
    // The event stops here because QMainWindow would show the tip as a temporary status bar
    // message, which hides the message pane.
    return true;
  }
  return QMainWindow::event(event);
}

// OnClose can refuse before anything is closed. After that the documents are closed while the
// frame still exists. App::Run turns off quitting with the last window, so the quit call here is
// what ends its event loop.
void MdiFrame::closeEvent(QCloseEvent* event) {
  if (!OnClose()) {
    event->ignore();
    return;
  }
  if (App* app = App::Current()) app->CloseAllDocuments();
  event->accept();
  QApplication::quit();
}

}  // namespace ui
