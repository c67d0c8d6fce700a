// CSplitterFrame: the child frame of the Configure window. It splits the
// window into the object tree (left) and the object list (right), switches
// which panes show, hands the Sort commands to the list, runs the Connect
// command, keeps the window's placement, the tree pane's width and the
// list's column widths in the profile (section "Management"), and cannot be
// closed by the user: the Configure window lives as long as the program and
// goes only when the program ends (its document template closes it).
// It is the content of the Configure template's child window and a command
// target, routed to after the document. GUI thread only.
#pragma once

#include <QRect>
#include <QWidget>

#include <string>

#include "ui/Command.h"
#include "ui/DocView.h"

class QMdiSubWindow;
class QSplitter;

namespace gvmgr {

class CObjListView;
class CObjTreeView;

class CSplitterFrame : public QWidget, public ui::CmdTarget {
  Q_OBJECT
 public:
  static constexpr int kDefaultTreeWidth = 150;

  // Makes the client (OnCreateClient); check Created().
  explicit CSplitterFrame(ui::Document* document, QWidget* parent = nullptr);
  // Writes the placement and the widths (OnDestroy).
  ~CSplitterFrame() override;

  // The splitter with the tree pane (the document's view class) left and
  // the list pane right; the tree's width from "pane.tree" (default 150).
  // False when a pane could not be made.
  bool OnCreateClient(ui::Document* document);
  bool Created() const { return created_; }

  // 32774 tree only, 32775 quotas only, 32776 both (the tree at the width
  // read when the client was made).
  void OnViewPanes(unsigned id);
  // 32777 to 32779: passed to the list pane.
  void OnSortCommand(unsigned id);
  void OnUpdateSortCommand(ui::CmdUI& cmd);
  // The Connect dialog; on OK the computer it names goes to the tree's
  // ConnectComputer in upper case, without leading backslashes. A text that
  // names no computer is refused with "The computer name is invalid.".
  void OnConnect();

  // The window's creation: the stored placement applied (a stored
  // normal, minimised or maximised window comes back normal in its stored
  // rectangle) and the Close item of its system menu greyed; every close
  // request of the user is refused. Runs once, when the child window first
  // shows.
  void OnCreate();
  // The placement, "pane.tree" and the seven "list." widths written.
  void OnDestroy();

  QSplitter* Splitter() const { return splitter_; }
  CObjTreeView* TreePane() const { return tree_; }
  CObjListView* ListPane() const { return list_; }
  int TreeWidth() const { return treeWidth_; }
  // The child window holding this frame, or null.
  QMdiSubWindow* Window() const;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QSplitter* splitter_ = nullptr;
  CObjTreeView* tree_ = nullptr;
  CObjListView* list_ = nullptr;
  int treeWidth_ = kDefaultTreeWidth;
  bool created_ = false;
  bool window_made_ = false;
  bool destroyed_ = false;
  // What the placement keeps, followed while the window lives.
  QRect normal_;
  int show_cmd_ = 1;
};

}  // namespace gvmgr
