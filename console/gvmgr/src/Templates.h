// Quota templates: named quota settings (limit, overdraft, attribute flags,
// the five thresholds and their actions) kept per user in HKEY_CURRENT_USER
// and applied to new or changed quota entries.
//
// The store: the profile entry "Template" / "Template_Name" lists the names,
// each followed by ";"; each template has the key
// "SOFTWARE\Corvath\Gravonel\<name>" with the subkeys "Quota" and
// "Threshold1" to "Threshold5". Registry failures are silent: a key that
// cannot be made is skipped, a value that cannot be read keeps the record's
// cleared default.
//
// The template keys share their parent key with the console's own profile
// sections, so a name may not be one of those sections (any case), and may
// not hold "\", "/" or ".." (which would reach other keys); TemplateNameError
// says why a name is refused. The loader skips such names in a stored list,
// and the writer never deletes their keys.
//
// CTemplatesDlg edits private copies of the application's template map and
// hands the map its copies only when it ends (Apply or Close) after a change.
// Everything here runs on the GUI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "gv/GravonelDbRec.h"
#include "ui/Dialog.h"

class QListWidget;
class QListWidgetItem;
class QLineEdit;
class QPushButton;

namespace gvmgr {

class CGVMgrApp;

// The application's template map: name to record, the map owning them.
using TemplateMap = std::map<std::string, std::unique_ptr<gv::GravonelDbRec>>;

// Controls and dialogs.
enum : int {
  IDD_TEMPLATES = 235,
  IDD_TEMPLATE_NAME = 240,
  IDC_TEMPLATE_LIST = 1079,
  IDC_TEMPLATE_NEW = 1080,
  IDC_TEMPLATE_MODIFY = 1082,
  IDC_TEMPLATE_DELETE = 1083,
  IDC_TEMPLATE_COPY = 1084,
  IDC_TEMPLATE_NAME = 1087,
};

// "SOFTWARE\Corvath\Gravonel\<name>", the key of one template.
std::string TemplateKeyPath(const std::string& name);

// Why a template name cannot be used, as the message the dialog shows; empty
// when it can. Refused: an empty name, ";", "\", "/", "..", and the names of
// the console's own profile sections (ignoring case).
std::string TemplateNameError(const std::string& name);

// Fills `record` (cleared first) from the template's keys.
void ReadTemplate(const std::string& name, gv::GravonelDbRec* record);
// Writes the template's keys and values (the key, "Quota", the five
// threshold keys). A key that cannot be made is skipped with its values.
void WriteTemplate(const std::string& name, const gv::GravonelDbRec& record);
// Deletes the template's "Quota" key, its five threshold keys and then its
// own key, each result ignored. Does nothing for a refused name.
void DeleteTemplateKeys(const std::string& name);

// Writes `map` into the store: names of the old list the map no longer
// holds lose their keys, every template of the map is written, and the name
// list becomes the map's names, each followed by ";" (CGVMgrApp::SaveTemplates).
void SaveTemplateStore(const TemplateMap& map);
// Reads the names of "Template_Name" (a last name without ";" is not read;
// refused names are skipped) and each template into a new map.
std::unique_ptr<TemplateMap> LoadTemplateStore();
// Gives the application its template map, loading it when it has none.
// False (after "Insufficient Memory.") when it cannot be made.
bool EnsureTemplateMap(CGVMgrApp* app);

// Copies the template's settings over `record` (the whole record, as a
// template carries nothing else) but keeps `record`'s record id, so a
// record the server holds is still saved under its own id.
void ApplyTemplate(gv::GravonelDbRec* record, const gv::GravonelDbRec& templ);

// Test seam: a runner that stands in for the template's property sheet (the
// quota page in template mode and the five threshold pages without a
// connection); it edits the record as a user would and returns IDOK or
// IDCANCEL. Null restores the sheet.
using TemplateSheetRunner = std::function<int(QWidget* parent, const std::string& caption, gv::GravonelDbRec*)>;
void SetTemplateSheetRunner(TemplateSheetRunner runner);

// The Template Name dialog (240): edit 1087, at most 40 characters. OK takes
// only a name TemplateNameError accepts (else its message, and the dialog
// stays open).
class CTemplateNameDlg : public ui::Dialog {
  Q_OBJECT
 public:
  explicit CTemplateNameDlg(QWidget* parent = nullptr);
  const std::string& Name() const { return name_; }
  QLineEdit* Edit() const { return edit_; }

 protected:
  bool OnOK() override;

 private:
  QLineEdit* edit_ = nullptr;
  std::string name_;
};

// The Templates dialog (235, "Gravonel - Templates"). manageOnly disables
// Apply (the Options Templates command); otherwise Apply chooses the
// selected template. After IDOK Chosen() is the map's record under the
// chosen name (the caller copies it and never frees it); after IDCANCEL it
// is null. The application's template map must exist.
class CTemplatesDlg : public ui::Dialog {
  Q_OBJECT
 public:
  CTemplatesDlg(bool manageOnly, QWidget* parent = nullptr);
  ~CTemplatesDlg() override;

  // The dialog's opening (copies of the map into the list); public so tests
  // can drive the dialog without running it. DoModal calls it.
  void OnInitDialog();
  int DoModal();

  const gv::GravonelDbRec* Chosen() const { return chosen_; }
  bool Modified() const { return modified_; }

  // The commands (also reached through the buttons).
  void OnNew();
  void OnModify();
  void OnCopy();
  void OnDelete();

  QListWidget* List() const { return list_; }
  QPushButton* Button(int id) const;

 protected:
  bool OnOK() override;      // Apply
  void OnCancel() override;  // Close

 private:
  void UpdateButtons();
  // Runs the Template Name dialog; false when cancelled or when the list
  // holds the name already ("Duplicate template name.").
  bool AskNewName(std::string* name);
  // True when the list holds the name (ignoring case).
  bool HasName(const std::string& name) const;
  QListWidgetItem* AddItem(const std::string& name, std::unique_ptr<gv::GravonelDbRec> record);
  gv::GravonelDbRec* RecordOf(QListWidgetItem* item) const;
  // Hands the list's records to the application's map.
  void ReplaceMap();
  // Runs the entry sheet on `record` captioned for the template `name`.
  int EditRecord(const std::string& name, gv::GravonelDbRec* record);

  bool manage_only_;
  bool modified_ = false;
  bool initialised_ = false;
  const gv::GravonelDbRec* chosen_ = nullptr;
  QListWidget* list_ = nullptr;
  std::map<QListWidgetItem*, std::unique_ptr<gv::GravonelDbRec>> copies_;
};

}  // namespace gvmgr
