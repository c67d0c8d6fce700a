// The object dialogs and the entry property sheet are not part of this
// build yet: each entry point says so and ends as Cancel, so the commands
// that call them change nothing.
#include "PropertySheets.h"

#include "ViewStrings.h"
#include "Resources.h"
#include "ui/Prompt.h"

namespace gvmgr {
namespace {

int NotAvailable(const char* what, QWidget* parent) {
  EnsureViewStrings();
  ui::MessageBox(ui::Format(Str(IDS_NOT_AVAILABLE).c_str(), what), ui::MB_OK, {}, parent);
  return ui::IDCANCEL;
}

ObjectDialogRunner& NewRunner() {
  static ObjectDialogRunner runner;
  return runner;
}
ObjectDialogRunner& ModifyRunner() {
  static ObjectDialogRunner runner;
  return runner;
}
EntrySheetRunner& EntryRunner() {
  static EntrySheetRunner runner;
  return runner;
}

}  // namespace

void SetObjectDialogRunners(ObjectDialogRunner newForm, ObjectDialogRunner modifyForm) {
  NewRunner() = std::move(newForm);
  ModifyRunner() = std::move(modifyForm);
}

void SetEntrySheetRunner(EntrySheetRunner runner) { EntryRunner() = std::move(runner); }

int RunNewObjectDialog(const ObjectDialogRequest& request, std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>* saved) {
  if (NewRunner()) return NewRunner()(request, saved);
  return NotAvailable("The New Object dialog", request.parent);
}

int RunModifyObjectDialog(const ObjectDialogRequest& request,
                          std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>* saved) {
  if (ModifyRunner()) return ModifyRunner()(request, saved);
  return NotAvailable("The Modify Object dialog", request.parent);
}

int RunEntryPropertySheet(QWidget* parent, const std::string& caption, gv::GravonelDbRec* record, gv::GVCli* client,
                          uint64_t freeBytes) {
  if (EntryRunner()) return EntryRunner()(parent, caption, record, client, freeBytes);
  return NotAvailable("The quota entry's property sheet", parent);
}

}  // namespace gvmgr
