// The main window of a multiple-document program: child windows in an MDI
// area, one menu bar per document kind (the frame's own while no child
// window is open), keyboard accelerators, a dockable toolbar whose state is
// kept in the profile, a status bar with a message pane that shows the
// prompt of the command under the pointer, tooltips from the string table,
// and the routing of commands to the active view, its document, the frame
// and the application. Use on the GUI thread only.
#pragma once

#include <QMainWindow>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/Command.h"

class QAction;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QMenuBar;
class QToolBar;

namespace ui {

class DocTemplate;
class Document;
class View;

// A menu as data: text with "&" marks and an optional "\tCtrl+C" key text;
// id 0 with no items is a separator; a popup has items.
struct MenuItem {
  std::string text;
  unsigned id = 0;
  std::vector<MenuItem> items;
};
struct Accelerator {
  std::string key;  // "Ctrl+C", "Delete", "Shift+F1"
  unsigned id;
};
// One toolbar button: a command id with an icon name of the theme or a
// text; id 0 is a separator.
struct ToolButton {
  unsigned id;
  std::string icon;
};

class MdiFrame : public QMainWindow, public CmdTarget {
  Q_OBJECT
 public:
  explicit MdiFrame(QWidget* parent = nullptr);
  ~MdiFrame() override;

  // The application-level target, routed to last.
  void SetAppTarget(CmdTarget* app) { app_ = app; }
  // The frame's own menu (shown while no child window is open), and the
  // menu of a document kind by its template's resource id.
  void SetMenu(unsigned resource_id, const std::vector<MenuItem>& menu);
  void SetAccelerators(const std::vector<Accelerator>& table);
  // Makes the toolbar (object name "toolbar", dockable on every side).
  QToolBar* CreateToolBar(unsigned control_id, const std::vector<ToolButton>& buttons);
  // Makes the status bar with its message pane.
  void CreateStatusBar();

  // Routes a command: active view, its document, the active child window's
  // content when it is a command target (a child frame), this frame, the
  // application. False when no target handles it.
  bool RouteCommand(unsigned id);
  // The enable/check state the command would have now (disabled when no
  // target handles it).
  CmdUI QueryCommand(unsigned id);
  // Refreshes every menu item and toolbar button of the shown menu bar.
  void UpdateCommands();

  // The message pane.
  void SetMessageText(const std::string& text);
  void SetMessageText(unsigned string_id);
  std::string MessageText() const;

  // Keeps the toolbar's place and visibility in the profile under `name`.
  void SaveBarState(const std::string& name);
  void LoadBarState(const std::string& name);

  // The window placement as the platform's ten numbers.
  struct Placement {
    int flags = 0, showCmd = 0;
    int minX = 0, minY = 0, maxX = 0, maxY = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
  };
  Placement GetPlacement() const;
  void SetPlacement(const Placement& placement);

  QMdiArea* MdiArea() const { return mdi_; }
  // The active child window's document and view, or nullptr.
  Document* ActiveDocument() const;
  View* ActiveView() const;
  // The QAction carrying a command id in the shown menus or toolbar.
  QAction* Action(unsigned id) const;
  QToolBar* ToolBar() const { return toolbar_; }
  QMenuBar* ShownMenuBar() const;

  // Called when the window is asked to close; return false to keep it.
  virtual bool OnClose() { return true; }

  // Child windows and templates (used by DocTemplate).
  QMdiSubWindow* AddChild(QWidget* content, Document* document, DocTemplate* owner);
  void RemoveChild(QMdiSubWindow* window);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QAction* ActionFor(unsigned id);
  QMdiSubWindow* ActiveChild() const;
  CmdTarget* ActiveChildTarget() const;
  void BuildMenu(QMenu* into, const std::vector<MenuItem>& items);
  void ShowMenuFor(unsigned resource_id);
  void OnActivated(QMdiSubWindow* window);

  QMdiArea* mdi_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  QLabel* message_ = nullptr;
  CmdTarget* app_ = nullptr;
  std::map<unsigned, std::vector<QMenu*>> menus_;  // popups by resource id
  std::map<unsigned, QAction*> actions_;  // one action per command id
  unsigned shown_menu_ = 0;
  unsigned frame_menu_ = 0;
  std::map<QMdiSubWindow*, std::pair<Document*, DocTemplate*>> children_;
  std::vector<DocTemplate*> templates_;
  friend class DocTemplate;
};

}  // namespace ui
