// Dialogs by control id and property sheets.
#include "ui/Dialog.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "ui/Prompt.h"

namespace ui {

// The decimal text of an id is the Qt object name of its control, so Control(root, 12) looks for a
// child named "12" at any depth below root.
std::string ControlName(int id) { return std::to_string(id); }

Dialog::Dialog(QWidget* parent) : QDialog(parent) {}

QWidget* Dialog::Control(QWidget* root, int id) {
  if (!root) return nullptr;
  return root->findChild<QWidget*>(QString::fromStdString(ControlName(id)));
}

int Dialog::DoModal() { return RunModal(*this); }

QDialogButtonBox* Dialog::AddOkCancel(bool cancel) {
  auto* box = new QDialogButtonBox(this);
  QPushButton* ok = box->addButton(QDialogButtonBox::Ok);
  Bind(1, ok);
  if (cancel) Bind(2, box->addButton(QDialogButtonBox::Cancel));
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  return box;
}

// OnOK decides whether the dialog may end: when it returns false the base accept is not reached
// and the dialog stays open. Cancel has no such veto.
void Dialog::accept() {
  if (OnOK()) QDialog::accept();
}

void Dialog::reject() {
  OnCancel();
  QDialog::reject();
}

PropertyPage::PropertyPage(std::string caption, QWidget* parent) : QWidget(parent), caption_(std::move(caption)) {}

void PropertyPage::Build() {
  if (built_) return;
  // Set before OnCreate, so a call to Build from inside it returns at once and the controls are
  // not made twice.
  built_ = true;
  OnCreate();
}

PropertySheet::PropertySheet(const std::string& caption, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromStdString(caption));
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("tabs");
  // Every tab stays in view: the sheet is at least as wide as its tabs.
  tabs_->setUsesScrollButtons(false);
  layout->addWidget(tabs_);
  auto* box = new QDialogButtonBox(this);
  box->addButton(QDialogButtonBox::Ok)->setObjectName("1");
  box->addButton(QDialogButtonBox::Cancel)->setObjectName("2");
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(box);
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { OnTabChanged(index); });
}

void PropertySheet::AddPage(PropertyPage* page) {
  pages_.push_back(page);
  // The first tab added to a QTabWidget becomes current and emits currentChanged. The flag makes
  // OnTabChanged ignore that, so adding a page does not yet build or activate it.
  switching_ = true;
  tabs_->addTab(page, QString::fromStdString(page->Caption()));
  switching_ = false;
}

int PropertySheet::PageCount() const { return static_cast<int>(pages_.size()); }
PropertyPage* PropertySheet::Page(int index) const {
  return index >= 0 && index < PageCount() ? pages_[static_cast<size_t>(index)] : nullptr;
}
int PropertySheet::ActiveIndex() const { return active_; }

// The old page may refuse through OnKillActive; otherwise the new page is built, told that it is
// active, and the tabs follow last. After a click the tab widget has already moved before this
// runs, which is why a refusal sets it back to active_.
bool PropertySheet::SetActivePage(int index) {
  if (index < 0 || index >= PageCount()) return false;
  if (index == active_) return true;
  if (active_ >= 0 && !pages_[static_cast<size_t>(active_)]->OnKillActive()) {
    switching_ = true;
    tabs_->setCurrentIndex(active_);
    switching_ = false;
    return false;
  }
  active_ = index;
  PropertyPage* page = pages_[static_cast<size_t>(index)];
  page->Build();
  page->OnSetActive();
  switching_ = true;
  tabs_->setCurrentIndex(index);
  switching_ = false;
  return true;
}

void PropertySheet::OnTabChanged(int index) {
  if (switching_) return;
  SetActivePage(index);
}

void PropertySheet::showEvent(QShowEvent* event) {
  if (active_ < 0 && !pages_.empty()) SetActivePage(0);
  // Unless the caller chose a size, the sheet opens large enough for its
  // largest page and all its tabs (the automatic size of a window stops at
  // two thirds of the screen), within the screen's free area.
  if (!testAttribute(Qt::WA_Resized)) {
    // Takes the larger value in each direction: a hint of 500x300 against a present size of
    // 400x350 gives 500x350, which is then cut to the screen's free area.
    QSize want = sizeHint().expandedTo(minimumSizeHint()).expandedTo(size());
    if (QScreen* s = screen()) want = want.boundedTo(s->availableGeometry().size());
    resize(want);
    // resize sets this attribute itself. Clearing it keeps the automatic size from passing for one
    // the caller chose when the sheet is shown again.
    setAttribute(Qt::WA_Resized, false);
  }
  QDialog::showEvent(event);
}

QTabBar* PropertySheet::TabBar() const { return tabs_->tabBar(); }

int PropertySheet::DoModal() {
  // A modal answerer may answer without showing a window, so showEvent cannot be relied on to
  // build the first page.
  if (active_ < 0 && !pages_.empty()) SetActivePage(0);
  return RunModal(*this);
}

// The active page is asked to let go, then the built pages get OnOK in page order. The first
// refusal stops the round and asks for that page to be brought forward, so earlier pages may get
// OnOK again at the next press.
bool PropertySheet::PressOK() {
  if (active_ >= 0 && !pages_[static_cast<size_t>(active_)]->OnKillActive()) return false;
  for (size_t i = 0; i < pages_.size(); ++i) {
    PropertyPage* page = pages_[i];
    if (!page->Built()) continue;  // never shown: takes no part
    if (!page->OnOK()) {
      SetActivePage(static_cast<int>(i));
      return false;
    }
  }
  return true;
}

void PropertySheet::accept() {
  if (PressOK()) QDialog::accept();
}

void PropertySheet::reject() {
  for (PropertyPage* page : pages_)
    if (page->Built()) page->OnCancel();
  QDialog::reject();
}

}  // namespace ui
