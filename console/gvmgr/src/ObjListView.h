// CObjListView: the right pane of the Configure window. It lists the
// children of the node selected in the object tree: the connected computers
// under the root, the quota objects of a computer, or the quota entries (the
// general entry and the owner entries) of a quota object. Each row keeps the
// id of its node and looks the node up in the document's store whenever it
// needs it, so a row never reads a node the store has freed: a row whose
// node is gone is simply skipped or dropped.
//
// The view owns the three column layouts and their widths (kept in the
// profile by the splitter frame), the sort order of entry rows, the context
// menu and the double-click, and the commands New, Delete, Properties,
// Disconnect, Scan, Start and the two usage reports while it is the active
// view. GUI thread only.
#pragma once

#include <QPoint>

#include <cstdint>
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
class CObjTreeView;

class CObjListView : public ui::View {
  Q_OBJECT
 public:
  // The seven remembered column widths, in this order.
  enum WidthIndex { kComputer, kObject, kUser, kPermQuota, kOverDraft, kWriteThrough, kEnforceQuota, kWidthCount };
  // Sort columns of the entry layout; kNoSort before any choice.
  enum SortColumn { kSortUser = 0, kSortPermQuota, kSortOverDraft, kSortWriteThrough, kSortEnforce, kNoSort = 10 };
  // The images of the rows, by index.
  enum Image {
    kImgComputer,
    kImgFolder,
    kImgDefault,
    kImgLocalGroup,
    kImgLocalGroupOff,
    kImgUser,
    kImgUserOff,
    kImgGlobalGroup,
    kImgGlobalGroupOff,
    kImgCreatedByServer,
    kImageCount
  };
  // The profile names of the seven widths (section "Management").
  static const char* const kWidthNames[kWidthCount];

  CObjListView(ui::Document* document, QWidget* parent);
  ~CObjListView() override;

  void OnInitialUpdate() override;
  // A non-zero hint is a node id: the list shows that node's children.
  void OnUpdate(ui::View* sender, uint32_t hint) override;

  // Fills the rows with the children of a node (rebuilding the columns when
  // the node's kind differs from the one shown); a missing node empties
  // the list.
  void FillFromNode(uint32_t id);
  // Sort menu commands 32777 to 32779 (from the splitter frame).
  void SortByCommand(unsigned id);
  void OnUpdateSortCommand(ui::CmdUI& cmd);
  // Copies the widths of the columns now shown into the width members.
  void RememberColumnWidths();
  // Sorts the rows by the sort column (entries) or by name (computers and
  // objects) in the shared direction.
  void SortRows(int column);
  // The order of two rows by their node ids: <0, 0, >0.
  int CompareItems(uint32_t id1, uint32_t id2, int column) const;

  // Commands (also reachable directly for tests).
  void OnObjectNew();
  void OnObjectDelete();
  void OnObjectProperties();
  void OnDisconnect();
  void OnObjectScan();
  void OnMonitorStart();
  void OnUsageByObject();
  void OnUsageByUser();
  void OpenScopeWindow(void (CGVMgrApp::*open)(const char*), bool pauseRefresh);
  // Enable rules of the commands.
  void OnUpdateObjectCommand(ui::CmdUI& cmd);

  // Deletes a quota object on its server; true when it is gone.
  bool DeleteObjectOnServer(const std::string& computer, const std::string& object, bool* notThere = nullptr);
  // Deletes one owner entry on its server and then from the store; true
  // when it is gone. A failure is reported and the entry stays.
  bool DeleteOwnerEntry(uint32_t id);
  void ComputerProperties(int row);
  void ObjectProperties(int row);
  void EntryProperties(int row);

  // Mouse actions of the list control (public for tests).
  void OnRightClick(const QPoint& local);
  void OnDoubleClick();
  void OnHeaderClicked(int column);
  // Opens menu 107 at a screen position (non-blocking); the menu routes
  // its commands to this view first.
  QMenu* ShowContextMenu(const QPoint& global);

  // Rows.
  QTreeWidget* List() const { return list_; }
  int RowCount() const;
  uint32_t RowId(int row) const;
  std::vector<int> SelectedRows() const;
  void SelectRow(int row, bool only = true);
  std::string RowText(int row, int column) const;
  int RowImage(int row) const;
  // The row showing a node, or -1.
  int RowOf(uint32_t id) const;

  uint32_t ShownKind() const { return shownKind_; }
  int SortColumnNow() const { return sortColumn_; }
  // The direction shared by every list view of the process: 1 ascending.
  static int sortAscending;
  int widths[kWidthCount];

 private:
  CGVConfigDoc* Doc() const;
  ObjStore* Store() const;
  CObjTreeView* Tree() const;
  gv::GVCli* Connection(const std::string& computer) const;
  void BuildColumns(uint32_t kind);
  // Sets the texts and image of a row from its node.
  void DrawRow(QTreeWidgetItem* item, const ObjNode* node);
  void RemoveRow(int row);
  void Progress(const std::string& text);
  void Idle();
  void RouteMenuCommand(unsigned id);

  QTreeWidget* list_ = nullptr;
  uint32_t shownKind_ = 1;
  bool rebuild_ = false;
  int sortColumn_ = kNoSort;
};

// The image of an entry row by the record's attributes.
int EntryImage(bool isDefault, const gv::GravonelBaseDbRec& record);

}  // namespace gvmgr
