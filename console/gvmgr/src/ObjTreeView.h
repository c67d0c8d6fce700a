// CObjTreeView: the left pane of the Configure window. A tree of the root
// "Objects", one item per connected computer and one item per quota object
// of each computer, read from the document's object store. Every item keeps
// the id of its node and looks the node up in the store when it needs it;
// no item ever holds a node pointer. Selecting an item makes its node the
// store's current node and tells the other views (the list) with the id as
// the hint.
//
// The view owns the 15-second refresh timer (102; OnTimer applies the
// servers' state changes), runs the Configure window's object commands
// while it is the active view, and offers the item operations the commands,
// the refresh and the list view use to keep tree and store in step. GUI
// thread only.
#pragma once

#include <QBasicTimer>
#include <QIcon>
#include <QPoint>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ui/Command.h"
#include "ui/DocView.h"

class ObjNode;
class ObjStore;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;

namespace gv {
class GVCli;
class GravonelBaseDbRec;
}  // namespace gv

namespace gvmgr {

class CGVMgrApp;

class CGVConfigDoc;

// Records handed between the commands, the refresh and the item operations;
// whoever holds the vector owns the records in it.
using RecordList = std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>;

class CObjTreeView : public ui::View {
  Q_OBJECT
 public:
  static constexpr int kRefreshTimerId = 102;
  static constexpr int kRefreshPeriodMs = 15000;
  // Images of the items.
  enum Image { kImgRoot, kImgComputer, kImgFolder, kImgFolderSelected, kImageCount };

  CObjTreeView(ui::Document* document, QWidget* parent);
  ~CObjTreeView() override;

  void OnInitialUpdate() override;
  // A non-zero hint is a node id: its item is selected and made visible,
  // the node becomes current and the other views are told.
  void OnUpdate(ui::View* sender, uint32_t hint) override;

  QTreeWidget* Tree() const { return tree_; }
  // The width that shows every visible item's name whole.
  int ContentWidth() const;
  // Widens the tree's pane of its splitter to ContentWidth(), at most half
  // the splitter; never narrows it.
  void FitPaneToContent();
  ObjStore* Store() const;
  CGVConfigDoc* Doc() const;

  // Items by node id (0 when none), and the id an item keeps.
  QTreeWidgetItem* RootItem() const;
  QTreeWidgetItem* ItemOf(uint32_t id) const;
  static uint32_t IdOf(const QTreeWidgetItem* item);
  QTreeWidgetItem* SelectedItem() const;
  // Selects an item (none clears the selection); selecting tells the other
  // views as a user's click does.
  void SelectItem(QTreeWidgetItem* item);
  // The node becomes current and the other views are told its id.
  void Notify(uint32_t id);
  // The computer item directly under the root with that name (any case).
  QTreeWidgetItem* ComputerItem(const std::string& computer) const;
  // The first object item of a computer item with that name (any case).
  QTreeWidgetItem* ObjectItem(QTreeWidgetItem* computer, const std::string& object) const;
  void SortTopLevel();
  static void SortChildren(QTreeWidgetItem* item);

  // The refresh timer: stopped while a command works, so no refresh runs in
  // between.
  void StopRefreshTimer();
  void StartRefreshTimer();
  bool RefreshTimerSet() const { return refreshTimer_ != 0; }
  // The state-change refresh of timer 102 (other ids do nothing).
  void OnTimer(int id);

  // Item operations.
  void BuildTree(ObjStore* store, uint32_t parentId, QTreeWidgetItem* parentItem);
  QTreeWidgetItem* InsertNodeItem(QTreeWidgetItem* parent, ObjNode* node);
  // Places one record under its quota object of the computer (making the
  // object when missing). True when the store took the record (it is then
  // released from `record`); false leaves it with the caller.
  bool AddRecord(QTreeWidgetItem* computer, std::unique_ptr<gv::GravonelBaseDbRec>& record);
  // Adds a quota object with its records; the new object item or nullptr.
  // Every record is taken: placed in the store or freed. `records` is left
  // empty.
  QTreeWidgetItem* AddObjectItem(QTreeWidgetItem* computer, const std::string& object, RecordList& records);
  // Removes a computer or object item with its nodes; the item to select
  // next, or nullptr (nothing removed).
  QTreeWidgetItem* RemoveItem(QTreeWidgetItem* item);
  // Opens menu 106 at a screen position (non-blocking); the menu routes its
  // commands to this view first.
  QMenu* ShowContextMenu(const QPoint& global);
  // The right click of the tree control at a point of its viewport.
  void OnRClick(const QPoint& local);

  // Commands.
  void OnObjectNew();
  void OnObjectDelete();
  void OnObjectProperties();
  void OnObjectScan();
  void OnDisconnect();
  void OnMonitorStart();
  void OnUsageByObject();
  void OnUsageByUser();
  void OpenReport(void (CGVMgrApp::*open)(const char*), unsigned noneText);
  void OnUpdateObjectCommand(ui::CmdUI& cmd);
  // Connects a further computer (upper-cased name from the Connect command).
  void ConnectComputer(const std::string& name);

  // notThere (may be null) is set when the server answered that it holds
  // no such object (nothing said then: see ObjectNotThere).
  bool DeleteObjectOnServer(const std::string& computer, const std::string& object, bool* notThere = nullptr);
  // Reads a computer's objects again whole and shows them as the server has
  // them now (each entry with its record id), keeping the selection on the
  // same quota (by record id, else by name, else the computer). A server
  // that cannot be reached is said once per outage and the tree kept as it
  // is; false then.
  bool ReloadComputer(const std::string& name);
  // The server holds no object of that name any more (a delete or a read
  // answered "not found"): the computer is read again, and the box says
  // where the object's quota is now when a record id of it shows it under
  // another name, else that the name holds no quota; either way, that
  // nothing was deleted.
  void ObjectNotThere(const std::string& computer, const std::string& object);
  // A save of the quota record recordId, read at object, found the folder
  // renamed: saved (the save went to the record at the folder's present
  // name) or refused (the name read holds another quota now). The computer
  // is read again and the box names the folder's present name, found by
  // the record id; without it, what happened to the name read.
  void QuotaElsewhere(const std::string& computer, const std::string& object, uint32_t recordId, bool saved);
  bool ModifyObject(QTreeWidgetItem* item);
  void ComputerProperties(QTreeWidgetItem* item);
  bool LoadComputer(const std::string& name);

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  gv::GVCli* Connection(const std::string& computer) const;
  void OnSelChanged();
  void Progress(const std::string& text);
  void Idle();
  void RouteMenuCommand(unsigned id);
  QIcon ImageOf(int image) const;

  QTreeWidget* tree_ = nullptr;
  std::vector<QIcon> images_;
  QBasicTimer timer_;
  int refreshTimer_ = 0;  // 1 while timer 102 runs
  bool selecting_ = false;
  int pauses_ = 0;  // RefreshPause objects alive
  friend class RefreshPause;
};

// Keeps the refresh timer stopped for the life of a command. Pauses nest:
// the timer starts again when the outermost one ends.
class RefreshPause {
 public:
  explicit RefreshPause(CObjTreeView* tree);
  ~RefreshPause();
  RefreshPause(const RefreshPause&) = delete;
  RefreshPause& operator=(const RefreshPause&) = delete;

 private:
  CObjTreeView* tree_;
};

// Pieces of the commands that the tree and the list run alike.
// Deletes a quota object (every entry and policy record) on the server of
// computer; a failure is shown (2 as the object being gone, or as the
// server not running when it cannot be reached) and gives false. With
// notThere, a 2 that the server answered is not shown but set there, for
// the caller to say what became of the object (CObjTreeView::ObjectNotThere).
bool DeleteQuotaObject(gv::GVCli* client, const std::string& computer, const std::string& object,
                       bool* notThere = nullptr);
// Shows the product information of a computer's server in the properties
// dialog, or why it could not be read.
void ShowComputerProperties(QWidget* parent, gv::GVCli* client, const std::string& computer);
// After a computer left the tree: drops it from the computer list, closes
// its connection and adds it to the disconnected list.
void ForgetComputer(CGVConfigDoc* doc, const std::string& computer);
// "\\COMPUTER" for a computer node, "\\COMPUTER\OBJECT" for an object.
std::string NodeScope(const ObjNode& node);
// The text of a Win32 or LAN Manager code.
std::string ErrorTextOf(uint32_t code);

class WaitCursor {
 public:
  WaitCursor();
  ~WaitCursor();
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// Text helpers shared by the two views.
std::string UpperText(const std::string& text);
// A ";"-ended list without one name (ignoring case), each kept name
// followed by ";".
std::string ListWithout(const std::string& list, const std::string& name);
bool ListHas(const std::string& list, const std::string& name);

// One item of a view's context menu; a null text is a separator.
struct MenuEntry {
  const char* text;
  unsigned id;
};
// Adds the entries to `menu`: each enabled as `view` says when it handles
// the command, else as the main frame says, and run through
// RouteViewCommand when chosen.
void AddCommandEntries(QMenu* menu, ui::View* view, std::initializer_list<MenuEntry> entries);
// Runs a command on `view` when it handles it and it is enabled; any other
// command goes to the main frame.
void RouteViewCommand(ui::View* view, unsigned id);

}  // namespace gvmgr
