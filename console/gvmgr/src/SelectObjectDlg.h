// CSelectObjectDlg: the modal dialog 136 "Select an object", opened by the
// New and Modify Object dialog's Browse button. It browses the fixed and
// RAM drives of a server and their folders and files through the server's
// connection (a folder is listed when first expanded), and edits a
// ";"-separated list of object paths (C:\, C:\DATA\USERS) with Add, Remove
// and Add Branch; the administrator may also type into the list's edit.
// OK hands the list back. The connection is the caller's. GUI thread only.
#pragma once

#include <QTreeWidgetItem>

#include <memory>
#include <string>

#include "gv/ServerCommunication.h"
#include "ui/Dialog.h"

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace gv {
class GVCli;
}

namespace gvmgr {

enum : int {
  IDD_SELECT_OBJECT = 136,
  IDC_OBJECT_TREE = 1019,
  IDC_OBJECT_EDIT = 1020,
  IDC_OBJECT_ADD = 1109,
  IDC_OBJECT_REMOVE = 1110,
  IDC_OBJECT_ADD_BRANCH = 1111,
};

// Images of the tree's items.
enum ObjectImage : int {
  kImageFolder = 0,
  kImageOpenFolder = 1,
  kImageDocument = 2,
  kImageDrive = 3,
};

// One item of the tree: a drive (no record) or a folder or file with the
// listing record that named it, which the item owns.
class ObjectTreeItem : public QTreeWidgetItem {
 public:
  ObjectTreeItem(const std::string& text, std::unique_ptr<gv::GVServerCommunicationFileRec> record);
  ~ObjectTreeItem() override;
  const gv::GVServerCommunicationFileRec* Record() const { return record_.get(); }
  bool IsDrive() const { return !record_; }
  bool IsFolder() const { return record_ && record_->_uiIsDirectory; }
  // Set once the item's children were listed.
  bool listed = false;
  // Directories before files, then names ignoring case.
  bool operator<(const QTreeWidgetItem& other) const override;

 private:
  std::unique_ptr<gv::GVServerCommunicationFileRec> record_;
};

class CSelectObjectDlg : public ui::Dialog {
  Q_OBJECT
 public:
  // computer: the server's name (for the caption); objects: the text typed
  // so far.
  CSelectObjectDlg(const std::string& computer, const std::string& objects, QWidget* parent = nullptr);
  ~CSelectObjectDlg() override;

  // The connection of every listing (not owned); set before the dialog runs.
  void SetClient(gv::GVCli* client) { client_ = client; }

  // The opening: caption, the drives, OK and Add Branch disabled. Public so
  // tests can drive the dialog without running it; DoModal calls it.
  void OnInitDialog();
  int DoModal();

  // The object list text (the edit's content at OK).
  const std::string& Objects() const { return objects_; }

  // The item's text after its ancestors', joined by one backslash
  // (C:\DATA\USERS; a drive alone gives C:).
  static std::string GetItemPath(const QTreeWidgetItem* item);
  // Adds a path to the object list text unless it is listed already (a
  // drive "C:" is taken as "C:\").
  void AddPath(std::string path);
  // The items under parent (the drives when parent is null).
  void FillTree(const std::string& path, QTreeWidgetItem* parent);

  void OnAdd();
  void OnRemove();
  void OnAddBranch();

  QTreeWidget* Tree() const { return tree_; }
  QLineEdit* Edit() const { return edit_; }
  QPushButton* Button(int id) const;

 protected:
  bool OnOK() override;

 private:
  void OnItemExpanded(QTreeWidgetItem* item);
  void OnItemCollapsed(QTreeWidgetItem* item);
  void OnSelChanged();
  void ReadEdit();
  void ShowObjects();

  std::string computer_;
  std::string objects_;
  gv::GVCli* client_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QLineEdit* edit_ = nullptr;
  bool initialised_ = false;
};

}  // namespace gvmgr
