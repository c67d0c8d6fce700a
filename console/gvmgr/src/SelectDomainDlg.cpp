// The Select Domain dialog: the domains a server reports, or a computer the
// server confirms as a domain controller.
#include "SelectDomainDlg.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>
#include <strings.h>

#include "ConnectDlg.h"
#include "ObjTreeView.h"
#include "gv/GVCli.h"
#include "ui/Prompt.h"

namespace gvmgr {
namespace {

// Ends the GetDomains loop in OnInitDialog normally; a nonzero code other than this one is shown
// to the user.
constexpr uint32_t kStreamEnd = 259;  // ERROR_NO_MORE_ITEMS

// A domain's item: the list sorts names ignoring case.
class DomainItem : public QListWidgetItem {
 public:
  explicit DomainItem(const QString& text) : QListWidgetItem(BrowseIcon(kBrowseDomain), text) {}
  bool operator<(const QListWidgetItem& other) const override {
    return text().compare(other.text(), Qt::CaseInsensitive) < 0;
  }
};

// The size test comes first so that both characters exist before they are read. A text of just two
// backslashes passes, which leaves an empty computer name for OnOK to compare.
bool StartsWithBackslashes(const std::string& text) { return text.size() >= 2 && text[0] == '\\' && text[1] == '\\'; }

}  // namespace

CSelectDomainDlg::CSelectDomainDlg(const std::string& computer, gv::GVCli* client, QWidget* parent)
    : ui::Dialog(parent), computer_(computer), client_(client) {
  setObjectName(QString::number(IDD_SELECT_DOMAIN));
  setWindowTitle("Select Domain");
  auto* layout = new QHBoxLayout(this);
  auto* left = new QVBoxLayout();
  auto* row = new QHBoxLayout();
  row->addWidget(new QLabel("Domain:", this));
  edit_ = Bind(IDC_DOMAIN_EDIT, new QLineEdit(this));
  row->addWidget(edit_, 1);
  left->addLayout(row);
  left->addWidget(new QLabel("Select Domain:", this));
  list_ = Bind(IDC_DOMAIN_LIST, new QListWidget(this));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSortingEnabled(true);
  list_->setMinimumSize(300, 180);
  left->addWidget(list_, 1);
  layout->addLayout(left, 1);
  auto* buttons = new QVBoxLayout();
  auto* ok = Bind(ui::IDOK, new QPushButton("OK", this));
  ok->setDefault(true);
  auto* cancel = Bind(ui::IDCANCEL, new QPushButton("Cancel", this));
  // Without this, Qt would let Cancel take over as the default button when it has the focus, and
  // Enter would cancel instead of pressing OK.
  cancel->setAutoDefault(false);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &CSelectDomainDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CSelectDomainDlg::reject);
  connect(list_, &QListWidget::itemClicked, this, [this] { OnItemClick(); });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { OnItemDblClick(); });
}

void CSelectDomainDlg::OnInitDialog() {
  // DoModal calls this again for a dialog already opened by hand; a second run would list every
  // domain twice.
  if (initialised_) return;
  initialised_ = true;
  QFontMetrics metrics(list_->font());
  // The width starts at sixteen digits plus 25 pixels, so an empty list or short names still give
  // a usable column; the loop below only widens it.
  column_width_ = metrics.horizontalAdvance("0123456789012345") + 25;
  if (!client_) return;
  gv::GVServerCommunicationUserRec record;
  record.Clear();
  // 1 asks for the start of the stream. It is cleared after the first answer, since asking with 1
  // again would not move on through the domains.
  int first = 1;
  uint32_t rc = 0;
  while ((rc = client_->GetDomains(&record, &first)) == 0) {
    first = 0;
    // The length is bounded by the field, so a name that fills it without a terminating null is
    // not read past its end.
    std::string name(record._acName, strnlen(record._acName, sizeof record._acName));
    column_width_ = std::max(column_width_, metrics.horizontalAdvance(QString::fromStdString(name)) + 25);
    list_->addItem(new DomainItem(QString::fromStdString(name)));
  }
  // The domains that arrived before an error stay in the list and can still be chosen.
  if (rc != kStreamEnd) {
    std::string text = ErrorTextOf(rc);
    ui::MessageBox(text.empty() ? "Unknown Error" : text, ui::MB_OK, {}, this);
  }
}

int CSelectDomainDlg::DoModal() {
  OnInitDialog();
  return ui::Dialog::DoModal();
}

void CSelectDomainDlg::OnItemClick() {
  QList<QListWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty()) return;
  chosen_ = selected.first()->text().toStdString();
  edit_->setText(selected.first()->text());
}

// OnOK judges the edit's text, not the selection, so the item is copied into the edit before
// accept runs.
void CSelectDomainDlg::OnItemDblClick() {
  if (list_->selectedItems().isEmpty()) return;
  OnItemClick();
  accept();
}

void CSelectDomainDlg::RefuseTyped(const char* message) {
  ui::MessageBox(message, ui::MB_OK, {}, this);
  edit_->selectAll();
  edit_->setFocus();
}

// Accepts a listed domain in any letter case, or a name after two backslashes; whatever else is
// typed is refused and the dialog's text is selected for retyping.
bool CSelectDomainDlg::OnOK() {
  WaitCursor wait;
  chosen_ = edit_->text().toStdString();
  if (!StartsWithBackslashes(chosen_)) {
    for (int i = 0; i < list_->count(); ++i)
      if (strcasecmp(list_->item(i)->text().toStdString().c_str(), chosen_.c_str()) == 0) return true;
    RefuseTyped("Invalid domain specified, please choose from the list.");
    return false;
  }
  // Skipping two characters is valid because the prefix test above passed. With computer_ "SRV1",
  // the text \\srv1 is accepted here without asking the server.
  if (strcasecmp(chosen_.c_str() + 2, computer_.c_str()) == 0) return true;
  if (client_) {
    for (int i = 0; i < list_->count(); ++i) {
      std::string domain = list_->item(i)->text().toStdString();
      // One request goes out per listed domain until an answer of 0 confirms the computer, so a
      // refusal costs as many requests as there are domains. The name is sent with its
      // backslashes.
      if (client_->IsMachinePDCBDCofDomain(chosen_.c_str(), domain.c_str()) == 0) return true;
    }
  }
  RefuseTyped("The system specified must be a PDC or BDC of a domain or trusted domain.");
  return false;
}

}  // namespace gvmgr
