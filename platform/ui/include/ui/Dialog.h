// Dialogs whose controls carry their numeric control ids as object names
// ("1069"), so code and tests find a control by the id the program's
// resources give it; and property sheets whose pages are built when first
// shown, may refuse to be left, and of which only the shown pages take part
// in OK. Use on the GUI thread only.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QSize>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QTabBar;
class QTabWidget;


namespace ui {

// The object name of a control id.
std::string ControlName(int id);

class Dialog : public QDialog {
  Q_OBJECT
 public:
  explicit Dialog(QWidget* parent = nullptr);
  // Gives a control its id (object name) and returns it.
  template <class W>
  W* Bind(int id, W* widget) {
    widget->setObjectName(QString::fromStdString(ControlName(id)));
    return widget;
  }
  // The control with the id below `root`, or nullptr.
  static QWidget* Control(QWidget* root, int id);
  QWidget* Control(int id) { return Control(this, id); }
  // Runs the dialog through the modal seam; IDOK or IDCANCEL.
  int DoModal();
  // Adds OK (id 1) and, optionally, Cancel (id 2) buttons.
  QDialogButtonBox* AddOkCancel(bool cancel = true);

 protected:
  // OK: return false to keep the dialog open.
  virtual bool OnOK() { return true; }
  virtual void OnCancel() {}
  void accept() override;
  void reject() override;
};

class PropertySheet;

// One page of a property sheet. OnCreate builds its controls when the page
// is first shown; OnKillActive may refuse to let the page be left; OnOK
// runs at OK only when the page was shown.
class PropertyPage : public QWidget {
  Q_OBJECT
 public:
  explicit PropertyPage(std::string caption, QWidget* parent = nullptr);
  const std::string& Caption() const { return caption_; }
  // Sets the tab text; takes effect when the page is added to a sheet.
  void SetCaption(std::string caption) { caption_ = std::move(caption); }
  bool Built() const { return built_; }
  template <class W>
  W* Bind(int id, W* widget) {
    widget->setObjectName(QString::fromStdString(ControlName(id)));
    return widget;
  }
  QWidget* Control(int id) { return Dialog::Control(this, id); }
  // The size the page asks for before it is built (its template's size):
  // a sheet opens large enough for the largest of its pages.
  void SetPreferredSize(QSize size) { preferred_ = size; }
  QSize sizeHint() const override { return QWidget::sizeHint().expandedTo(preferred_); }

  virtual void OnCreate() {}
  virtual bool OnSetActive() { return true; }
  virtual bool OnKillActive() { return true; }
  virtual bool OnOK() { return true; }
  virtual void OnCancel() {}

 private:
  friend class PropertySheet;
  void Build();
  std::string caption_;
  bool built_ = false;
  QSize preferred_{0, 0};
};

class PropertySheet : public QDialog {
  Q_OBJECT
 public:
  explicit PropertySheet(const std::string& caption, QWidget* parent = nullptr);
  // Adds a page (the sheet takes it over).
  void AddPage(PropertyPage* page);
  int PageCount() const;
  PropertyPage* Page(int index) const;
  int ActiveIndex() const;
  // Moves to another page: false when the active page refuses to be left.
  bool SetActivePage(int index);
  // Runs through the modal seam; IDOK or IDCANCEL.
  int DoModal();
  // Presses OK: every shown page must accept leaving and its OnOK; false
  // keeps the sheet open.
  bool PressOK();
  // The tab bar, whose tabs are all shown side by side (no scroll arrows).
  QTabBar* TabBar() const;

 protected:
  void accept() override;
  void reject() override;
  void showEvent(QShowEvent* event) override;

 private:
  QTabWidget* tabs_;
  std::vector<PropertyPage*> pages_;
  int active_ = -1;
  bool switching_ = false;
  void OnTabChanged(int index);
};

}  // namespace ui
