// The Configure window's child frame: the splitter with the tree and the
// list, the pane commands, Connect, and what the window keeps in the
// profile.
#include "SplitterFrame.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QMdiSubWindow>
#include <QMenu>
#include <QSplitter>

#include "ConnectDlg.h"
#include "MainFrame.h"
#include "ObjListView.h"
#include "ObjTreeView.h"
#include "Resources.h"
#include "console/ErrorText.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"
#include "win32/Error.h"

namespace gvmgr {
namespace {
const char kSection[] = "Management";
}  // namespace

CSplitterFrame::CSplitterFrame(ui::Document* document, QWidget* parent) : QWidget(parent) {
  setObjectName("splitterFrame");
  OnCommand(ID_CONNECT, [this] { OnConnect(); });
  OnCommandRange(ID_VIEW_TREE_ONLY, ID_VIEW_TREE_AND_QUOTAS, [this](unsigned id) { OnViewPanes(id); });
  OnCommandRange(ID_SORT_BY_USER, ID_SORT_BY_OVERDRAFT, [this](unsigned id) { OnSortCommand(id); });
  OnUpdateCommandRange(ID_SORT_BY_USER, ID_SORT_BY_OVERDRAFT, [this](ui::CmdUI& cmd) { OnUpdateSortCommand(cmd); });
  created_ = OnCreateClient(document);
}

CSplitterFrame::~CSplitterFrame() { OnDestroy(); }

bool CSplitterFrame::OnCreateClient(ui::Document* document) {
  treeWidth_ = ui::Profile::GetInt(kSection, "pane.tree", kDefaultTreeWidth);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName("splitter");
  splitter_->setChildrenCollapsible(true);
  layout->addWidget(splitter_);
  tree_ = new CObjTreeView(document, splitter_);
  list_ = new CObjListView(document, splitter_);
  splitter_->addWidget(tree_);
  splitter_->addWidget(list_);
  // The tree keeps its width when the window is resized; the list takes
  // the rest.
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({treeWidth_, 1});
  tree_->setFocus();
  return splitter_->count() == 2;
}

QMdiSubWindow* CSplitterFrame::Window() const { return qobject_cast<QMdiSubWindow*>(parentWidget()); }

bool CSplitterFrame::event(QEvent* event) {
  // The child window exists once it first shows: then it is "created".
  if (event->type() == QEvent::Show && !window_made_ && Window()) {
    window_made_ = true;
    OnCreate();
  }
  return QWidget::event(event);
}

void CSplitterFrame::OnCreate() {
  QMdiSubWindow* window = Window();
  if (!window) return;
  // This filter is installed after the main frame's, so it sees the
  // window's events first, a close request among them.
  window->installEventFilter(this);
  // A greyed Close in the system menu: the Configure window is not closed
  // by the user. (The caption's close button comes with the system menu
  // here; its request is refused in eventFilter.)
  if (QMenu* menu = window->systemMenu())
    for (QAction* action : menu->actions())
      if (action->shortcut() == QKeySequence::Close || action->text().contains("Close")) action->setEnabled(false);
  ui::MdiFrame::Placement placement = ReadPlacement(kSection);
  int width = placement.right - placement.left, height = placement.bottom - placement.top;
  if (placement.showCmd >= 1 && placement.showCmd <= 3 && width > 0 && height > 0) {
    window->showNormal();
    window->setGeometry(placement.left, placement.top, width, height);
  }
  normal_ = window->geometry();
  show_cmd_ = 1;
  tree_->setFocus();
}

bool CSplitterFrame::eventFilter(QObject* watched, QEvent* event) {
  QMdiSubWindow* window = Window();
  if (watched == window) {
    switch (event->type()) {
      case QEvent::Close:
        // The caption's close button, the system menu's Close and the MDI
        // close key all arrive here: the window stays.
        event->ignore();
        return true;
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::WindowStateChange: {
        Qt::WindowStates state = window->windowState();
        show_cmd_ = state & Qt::WindowMinimized ? 2 : state & Qt::WindowMaximized ? 3 : 1;
        if (show_cmd_ == 1 && !window->geometry().isEmpty()) normal_ = window->geometry();
        break;
      }
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void CSplitterFrame::OnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // Only what this frame follows itself is read here: the child window may
  // already be going.
  if (window_made_) {
    ui::MdiFrame::Placement placement;
    placement.showCmd = show_cmd_;
    placement.minX = placement.minY = placement.maxX = placement.maxY = -1;
    placement.left = normal_.left();
    placement.top = normal_.top();
    placement.right = normal_.left() + normal_.width();
    placement.bottom = normal_.top() + normal_.height();
    WritePlacement(kSection, placement);
  }
  if (splitter_ && splitter_->count() == 2) ui::Profile::WriteInt(kSection, "pane.tree", splitter_->sizes()[0]);
  if (list_) {
    list_->RememberColumnWidths();
    for (int i = 0; i < CObjListView::kWidthCount; ++i)
      ui::Profile::WriteInt(kSection, CObjListView::kWidthNames[i], list_->widths[i]);
  }
}

void CSplitterFrame::OnViewPanes(unsigned id) {
  int width = splitter_->width();
  switch (id) {
    case ID_VIEW_TREE_ONLY:
      splitter_->setSizes({width, 0});
      break;
    case ID_VIEW_QUOTAS_ONLY:
      splitter_->setSizes({0, width});
      break;
    case ID_VIEW_TREE_AND_QUOTAS:
      splitter_->setSizes({treeWidth_, std::max(width - treeWidth_, 0)});
      break;
    default:
      break;
  }
}

void CSplitterFrame::OnSortCommand(unsigned id) {
  if (list_) list_->SortByCommand(id);
}

void CSplitterFrame::OnUpdateSortCommand(ui::CmdUI& cmd) {
  if (list_) list_->OnUpdateSortCommand(cmd);
}

void CSplitterFrame::OnConnect() {
  CConnectDlg dialog(this);
  if (dialog.DoModal() != ui::IDOK) return;
  // Only a computer name goes on to become part of a pipe name.
  std::string name = ConnectComputerName(dialog.Computer());
  if (name.empty()) {
    char text[1024] = "";
    GetErrorText(NERR_InvalidComputer, text, sizeof text);
    ui::MessageBox(text, ui::MB_OK | ui::MB_ICONEXCLAMATION);
    return;
  }
  if (tree_) tree_->ConnectComputer(name);
}

}  // namespace gvmgr
