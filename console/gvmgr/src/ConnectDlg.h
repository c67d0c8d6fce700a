// CConnectDlg: the modal dialog 147 "Windows NT systems" of the Configure
// window's Connect command. It browses the network with the server
// enumeration: the Windows NT computers of the console's own domain at the
// top level, and under "Domains" every domain of the network, each
// expanding (once, when first opened) to its Windows NT computers.
// Computers already connected are not offered; one in the disconnected list
// shows a plain computer, one in the unreachable list a red cross, any other
// a question mark. The dialog's result is a computer text: two backslashes
// and the picked computer's name, or what the administrator typed; OK takes
// it only when it names a computer (ConnectComputerName), so no other text
// ever becomes part of a pipe name. Reads the application's three computer
// lists, never changes them. GUI thread only.
#pragma once

#include <QTreeWidgetItem>

#include <cstdint>
#include <string>

#include "ui/Dialog.h"

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace gvmgr {

// Controls and the dialog's id.
enum : int {
  IDD_CONNECT = 147,
  IDC_BROWSE_TREE = 1128,
  IDC_COMPUTER = 1129,
};

// The kinds of browse item; each is also its image index.
enum BrowseKind : int {
  kBrowseDomains = 0,       // the "Domains" item (a globe)
  kBrowseDomain = 1,        // a domain (a network)
  kBrowseDisconnected = 2,  // a computer of the disconnected list
  kBrowseUnreachable = 3,   // a computer of the unreachable list (red cross)
  kBrowseOther = 4,         // any other computer (question mark)
};

// What every item of the browse tree carries.
struct BrowseItem {
  uint32_t container = 0;  // 1 for "Domains" and a domain, 0 for a computer
  std::string name;        // the item's name as inserted, cut to 199 bytes
};

// An item of the browse tree; sorts as CompareBrowseItems says.
class BrowseTreeItem : public QTreeWidgetItem {
 public:
  BrowseTreeItem(const BrowseItem& data, int kind);
  const BrowseItem& Data() const { return data_; }
  int Kind() const { return kind_; }
  // Set once the item's children were enumerated (first expansion).
  bool expanded = false;
  bool operator<(const QTreeWidgetItem& other) const override;

 private:
  BrowseItem data_;
  int kind_;
};

// The browse tree's image of a kind (BrowseKind), drawn once; the Select
// Domain dialog shows the domain image too.
QIcon BrowseIcon(int kind);

// Containers before computers; among equals the names in byte order.
// Returns <0, 0 or >0.
int CompareBrowseItems(const BrowseItem& a, const BrowseItem& b);

// The computer a Connect text names: two leading backslashes dropped, upper
// case. Empty when the rest is no computer name: 1 to 15 bytes of printable
// ASCII without blanks or any of \ / : * ? " < > | , and not starting with
// ".". Such a text would change the pipe name ("\\NAME\pipe\...") or the
// registry key it is looked up under.
std::string ConnectComputerName(const std::string& text);

class CConnectDlg : public ui::Dialog {
  Q_OBJECT
 public:
  explicit CConnectDlg(QWidget* parent = nullptr);
  ~CConnectDlg() override;

  // Fills the dialog (OnInitDialog), then runs it through the modal seam;
  // IDOK or IDCANCEL.
  int DoModal();
  // The dialog's opening: "Domains", then the computers of the own domain;
  // OK disabled. Public so tests can open the dialog without running it.
  void OnInitDialog();

  // The result: "\\NAME" of a picked computer, or the typed text. Read
  // from the edit when OK is pressed.
  const std::string& Computer() const { return computer_; }

  // -1 for a computer of the computer list (not offered), 2 for the
  // disconnected list, 3 for the unreachable list, else 4; names compared
  // ignoring case, first match wins.
  static int ClassifyComputer(const std::string& name);

  // Inserts one item under parent (the top level when null), sorted among
  // its siblings; containers (kinds 0 and 1) show an expand button before
  // their children are known. Returns the item.
  BrowseTreeItem* AddBrowseItem(const std::string& name, QTreeWidgetItem* parent, int kind);
  // The domains of the network under parent. False when the enumeration
  // failed (no message; parent stays empty).
  bool EnumDomains(QTreeWidgetItem* parent);
  // The Windows NT computers of domain under parent. False when the
  // enumeration failed (its system text was shown; parent stays empty).
  // Entries received before the enumeration said "more data" are kept.
  bool EnumComputers(const std::string& domain, QTreeWidgetItem* parent);

  QTreeWidget* Tree() const { return tree_; }
  QLineEdit* Edit() const { return edit_; }
  QPushButton* OkButton() const { return ok_; }

 protected:
  bool OnOK() override;

 private:
  void OnItemExpanded(QTreeWidgetItem* item);
  void OnSelChanged(QTreeWidgetItem* item);
  void OnDoubleClick(QTreeWidgetItem* item);
  void OnEditChanged();
  // The computers of the own domain at the top level (opening step 4-5).
  void EnumOwnDomain();

  QTreeWidget* tree_ = nullptr;
  QLineEdit* edit_ = nullptr;
  QPushButton* ok_ = nullptr;
  std::string computer_;
  std::string own_name_;
  bool initialised_ = false;
};

}  // namespace gvmgr
