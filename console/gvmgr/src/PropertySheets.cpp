// The entry points of the object dialogs and the entry property sheet: a
// test's runner when one is set, else the dialog itself (ObjectDialogs.cpp,
// EntrySheet.cpp).
#include "PropertySheets.h"

#include "ViewStrings.h"
#include "Resources.h"
#include "ui/Prompt.h"

namespace gvmgr {

// The format comes from the string table at run time, so the compiler can't check it against the
// single C string passed for it.
int DialogNotAvailable(const char* what, QWidget* parent) {
  EnsureViewStrings();
  ui::MessageBox(ui::Format(Str(IDS_NOT_AVAILABLE).c_str(), what), ui::MB_OK, {}, parent);
  return ui::IDCANCEL;
}

namespace {

// A function-local static is built on first use, so a runner can be set at any point of start-up.
// The reference lets the setter and the entry point share one object, which starts empty.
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

// Both forms are replaced together: passing null for one drops a runner set for it earlier.
void SetObjectDialogRunners(ObjectDialogRunner newForm, ObjectDialogRunner modifyForm) {
  NewRunner() = std::move(newForm);
  ModifyRunner() = std::move(modifyForm);
}

void SetEntrySheetRunner(EntrySheetRunner runner) { EntryRunner() = std::move(runner); }

int RunNewObjectDialog(const ObjectDialogRequest& request, std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>* saved) {
  // An empty std::function tests false; calling it without this check would throw
  // std::bad_function_call.
  if (NewRunner()) return NewRunner()(request, saved);
  return ShowNewObjectDialog(request, saved);
}

int RunModifyObjectDialog(const ObjectDialogRequest& request,
                          std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>* saved) {
  if (ModifyRunner()) return ModifyRunner()(request, saved);
  return ShowModifyObjectDialog(request, saved);
}

int RunEntryPropertySheet(QWidget* parent, const std::string& caption, gv::GravonelDbRec* record, gv::GVCli* client,
                          DeviceCapacity capacity) {
  // The runner's result goes back unchanged, so it has to answer IDOK or IDCANCEL itself.
  if (EntryRunner()) return EntryRunner()(parent, caption, record, client, capacity);
  return ShowEntryPropertySheet(parent, caption, record, client, capacity);
}

}  // namespace gvmgr
