// The dialogs that create and change quota objects and entries: the New and
// Modify Object dialog and the property sheet of one quota entry. The tree
// and list commands call these functions only; until the dialogs exist
// each says so in a message box and ends as Cancel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ObjStore;
class QWidget;

namespace gv {
class GVCli;
class GravonelBaseDbRec;
class GravonelDbRec;
}  // namespace gv

namespace gvmgr {

// What an object dialog works on. `entryIds` are the entry nodes of the
// object in `store` (Modify form only; empty for New); the dialog looks
// each node up by its id.
struct ObjectDialogRequest {
  QWidget* parent = nullptr;
  std::string computer;  // at most 15 characters
  gv::GVCli* client = nullptr;
  ObjStore* store = nullptr;
  std::string object;             // Modify form: the object's name
  std::vector<uint32_t> entryIds;  // Modify form: its entry nodes
};

// Runs the New Object dialog (entryIds empty) or the Modify Object dialog.
// Returns IDOK or IDCANCEL; after IDOK `saved` holds a copy of every record
// the dialog saved (and of every unchanged entry), now the caller's: the
// caller builds the object again from it. An owner entry the administrator
// removed in the Modify form but whose delete the server refused still
// exists: the dialog reports the failure and hands that entry back in
// `saved`, so it stays in the tree and the list.
int RunNewObjectDialog(const ObjectDialogRequest& request, std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>* saved);
int RunModifyObjectDialog(const ObjectDialogRequest& request,
                          std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>* saved);

// What the quota page's Device Capacity button puts in: the free bytes of
// the object's volume, or none when the entry is edited for several objects
// at once (no single volume applies: the button is disabled).
using DeviceCapacity = std::optional<uint64_t>;

// Runs the property sheet of one quota entry (the quota page and the five
// threshold pages) on `record`, which the pages edit in place. IDOK or
// IDCANCEL.
int RunEntryPropertySheet(QWidget* parent, const std::string& caption, gv::GravonelDbRec* record,
                          gv::GVCli* client, DeviceCapacity capacity);

// Test seam: runners that stand in for the dialogs (a test answers them as
// a user would). Null restores the dialogs.
using ObjectDialogRunner =
    std::function<int(const ObjectDialogRequest&, std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>*)>;
using EntrySheetRunner =
    std::function<int(QWidget*, const std::string&, gv::GravonelDbRec*, gv::GVCli*, DeviceCapacity)>;
void SetObjectDialogRunners(ObjectDialogRunner newForm, ObjectDialogRunner modifyForm);
void SetEntrySheetRunner(EntrySheetRunner runner);

// The dialogs themselves, behind the entry points above: the object dialogs
// in ObjectDialogs.cpp, the entry sheet in EntrySheet.cpp.
int ShowNewObjectDialog(const ObjectDialogRequest& request,
                        std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>* saved);
int ShowModifyObjectDialog(const ObjectDialogRequest& request,
                           std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>* saved);
int ShowEntryPropertySheet(QWidget* parent, const std::string& caption, gv::GravonelDbRec* record,
                           gv::GVCli* client, DeviceCapacity capacity);

// Says in a message box that `what` is not available in this version; IDCANCEL.
int DialogNotAvailable(const char* what, QWidget* parent);

}  // namespace gvmgr
