// The Configure document: connecting the computers and loading their quota
// records into the object store.
#include "ConfigDoc.h"

#include <QApplication>

#include <cctype>
#include <cstring>
#include <strings.h>

#include "GVMgrApp.h"
#include "MainFrame.h"
#include "Resources.h"
#include "console/ErrorText.h"
#include "console/ObjStore.h"
#include "win32/Error.h"
#include "gv/GravonelBaseDbRec.h"
#include "hc/list_mgr.h"
#include "ui/Prompt.h"
#include "win32/ComputerName.h"

namespace gvmgr {
namespace {

constexpr uint32_t kNotFound = 2;
constexpr uint32_t kVersionMismatch = 234;
// The normal end of an enumeration, and the one result after which LoadComputer hands its records
// to the store.
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kOwnerGone = 1332;

std::string ErrorText(uint32_t code) {
  char text[1024] = "";
  GetErrorText(code, text, sizeof text);
  text[sizeof text - 1] = 0;
  return text;
}

// Frees the records a list still holds, then the list.
void FreeRecords(hc::list_mgr* list) {
  if (!list) return;
  void* data = nullptr;
  for (list->first(); list->current(&data) == nullptr && data; list->next()) {
    delete static_cast<gv::GravonelBaseDbRec*>(data);
    // Cleared so that the next turn cannot see the pointer just deleted.
    data = nullptr;
  }
  delete list;
}

void Progress(const std::string& text) {
  if (CGVMgrApp* app = TheApp())
    if (CMainFrame* frame = app->Frame()) frame->SetProgress(text);
}

void RepaintFrame() {
  if (CGVMgrApp* app = TheApp())
    if (CMainFrame* frame = app->Frame()) frame->repaint();
}

}  // namespace

std::string CGVConfigDoc::Upper(const std::string& text) {
  std::string out = text;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which bytes above 127 can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

CGVConfigDoc::CGVConfigDoc() = default;

CGVConfigDoc::~CGVConfigDoc() {
  // A document dropped without its close handler (its open failed) still
  // lets go of what it holds.
  if (objStore) {
    objStore->Free();
    delete objStore;
    objStore = nullptr;
  }
}

// The argument is ignored, so the title is the resource text whatever the caller passes.
void CGVConfigDoc::SetTitle(const std::string&) { ui::Document::SetTitle(Str(IDS_CONFIG_TITLE)); }

// Returns null for a computer never loaded and also for one whose connection OnCloseDocument has
// reset. The map keeps ownership of the pointer returned.
gv::GVCli* CGVConfigDoc::Connection(const std::string& computer) const {
  auto it = connections.find(Upper(computer));
  return it == connections.end() ? nullptr : it->second.get();
}

bool CGVConfigDoc::OnNewDocument() {
  CGVMgrApp* app = TheApp();
  if (!app) return false;
  SetTitle("");
  // 2-3. A working copy of the computer list, with the local computer when
  // Connect Locally is on and it is not listed.
  std::string work = app->computers;
  std::string local;
  bool local_added = false;
  if (app->connectLocally) {
    char name[16] = "";
    DWORD size = sizeof name;
    if (GetComputerNameA(name, &size)) {
      name[sizeof name - 1] = 0;
      local = name;
      bool listed = false;
      size_t start = 0, semi;
      // The last entry may lack its ';', so the npos case compares it before leaving. For "A;B"
      // and a local name "b", B matches regardless of case and nothing is added.
      while (start < work.size()) {
        semi = work.find(';', start);
        std::string entry = work.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (strcasecmp(entry.c_str(), local.c_str()) == 0) listed = true;
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
      if (!listed && !local.empty()) {
        if (!work.empty() && work.back() != ';') work += ';';
        work += local;
        local_added = true;
      }
    }
  }
  // 4.
  objStore = new (std::nothrow) ObjStore();
  if (!objStore || objStore->CreateRoot() != nullptr) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    delete objStore;
    objStore = nullptr;
    return false;
  }
  // 5.
  if (work.empty()) return true;
  // 6.
  if (work.back() != ';') work += ';';
  // Emptied because LoadComputer appends each computer that loads. One that fails thus drops out
  // of the application's list.
  app->computers.clear();
  // 7.
  size_t start = 0, semi;
  // Only entries closed by a ';' are found here, hence the one appended above: "A;B" is walked as
  // "A;B;".
  while ((semi = work.find(';', start)) != std::string::npos) {
    std::string computer = work.substr(start, semi - start);
    start = semi + 1;
    if (computer.empty()) continue;  // ";;" names no computer
    // Silent applies only when the local computer was added here. If the user had listed it, its
    // failure is reported like the others.
    bool silent = local_added && strcasecmp(computer.c_str(), local.c_str()) == 0;
    bool out_of_memory = false;
    // The result is not tested, so a computer that fails does not keep the rest from loading. Only
    // lack of memory ends the loop.
    LoadComputer(computer, silent, &out_of_memory);
    if (out_of_memory) return false;
  }
  // 8.
  if (CMainFrame* frame = app->Frame()) frame->SetMessageText(IDS_IDLE);
  return true;
}

// Collects all of a computer's records in a list before touching the store, so a failed
// enumeration shows no partial computer. The list owns the records until AddComputer succeeds, so
// error paths free both, while success deletes the list alone.
bool CGVConfigDoc::LoadComputer(const std::string& computer, bool silent, bool* out_of_memory) {
  CGVMgrApp* app = TheApp();
  *out_of_memory = false;
  auto cli = std::unique_ptr<gv::GVCli>(new (std::nothrow) gv::GVCli());
  auto* list = new (std::nothrow) hc::list_mgr(1);
  if (!cli || !list) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    delete list;
    *out_of_memory = true;
    return false;
  }
  uint32_t result = cli->Connect(computer.c_str());
  std::string passed_over;
  Progress(ui::Format(Str(IDS_RETRIEVING).c_str(), computer.c_str()));
  // A failed Connect skips the loop and its code is reported below, as a failed Get is.
  while (result == 0) {
    RepaintFrame();
    auto* record = new (std::nothrow) gv::GravonelBaseDbRec();
    if (!record) {
      ui::MessageBox(Str(IDS_NO_MEMORY));
      FreeRecords(list);
      *out_of_memory = true;
      return false;
    }
    result = cli->Get(record, 1);
    if (result == 0) {
      // Texts from the server end within their fields before they are
      // shown or stored.
      record->TerminateTexts();
      list->append(record);
      if (record->IsAttributeSet(gv::GravonelBaseDbRec::eNoFileOwner))
        Progress(ui::Format(Str(IDS_RETRIEVING_DEFAULT).c_str(), record->GetMappedName(), computer.c_str()));
      else
        Progress(ui::Format(Str(IDS_RETRIEVING_OWNER).c_str(), record->GetFileOwner(), record->GetMappedName(),
                            computer.c_str()));
      continue;
    }
    if (result == ERROR_FILENAME_EXCED_RANGE || result == ERROR_INVALID_NAME) {
      // One quota the server cannot give back whole: named at the end, the
      // others still shown.
      record->TerminateTexts();
      passed_over += std::string(record->GetMappedName()) + "\n";
    }
    // Reached only when Get failed, so this record was never appended. It must come after
    // passed_over has copied its name.
    delete record;
    if (result == kOwnerGone || result == ERROR_FILENAME_EXCED_RANGE || result == ERROR_INVALID_NAME) {
      result = 0;  // an owner entry of a deleted account, or a quota named above: skipped
      continue;
    }
    break;
  }
  // Names passed over are shown only when the enumeration ran to its end. Otherwise the failure
  // message below stands alone.
  if (result == kNoMoreItems && !passed_over.empty() && !silent)
    ui::MessageBox(ui::Format(Str(IDS_QUOTAS_PASSED_OVER).c_str(), computer.c_str(), passed_over.c_str()));
  if (result != kNoMoreItems) {
    // The computer failed: say why (unless it is the local computer that
    // was added on its own), and drop it.
    std::string text;
    if (result == kNotFound)
      text = ui::Format(Str(IDS_SERVER_NOT_RUNNING).c_str(), computer.c_str());
    else if (result == kVersionMismatch)
      text = ui::Format(Str(IDS_VERSION_MISMATCH).c_str(), ErrorText(kVersionMismatch).c_str());
    else
      text = ui::Format(Str(IDS_RETRIEVE_FAILED).c_str(), ErrorText(result).c_str(), computer.c_str());
    if (!silent) ui::MessageBox(text);
    FreeRecords(list);
    return false;  // the GVCli goes with cli, which disconnects it
  }
  cli->EndContext();
  if (objStore->AddComputer(computer.c_str(), list) != nullptr) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    // A failed AddComputer leaves nothing in the store and every record in
    // the list, the caller's: each is freed here, once.
    FreeRecords(list);
    return false;
  }
  // Each name is written with its closing ';', which the walk in OnCloseDocument relies on.
  app->computers += computer + ";";
  // The connection must be in the map before MarkLoaded, which looks it up there and would
  // otherwise record nothing.
  connections[Upper(computer)] = std::move(cli);
  MarkLoaded(computer);
  delete list;  // the records now belong to the store
  return true;
}

void CGVConfigDoc::MarkLoaded(const std::string& computer) {
  if (gv::GVCli* cli = Connection(computer)) loadedSessions_[Upper(computer)] = cli->Sessions();
}

// Compares the session value noted by MarkLoaded with the connection's present one. A computer
// without a connection, or never marked, answers false.
bool CGVConfigDoc::SessionRemade(const std::string& computer) const {
  gv::GVCli* cli = Connection(computer);
  auto it = loadedSessions_.find(Upper(computer));
  return cli && it != loadedSessions_.end() && it->second != cli->Sessions();
}

// Both parts are upper-cased so that lookups ignore case: "alpha" and "C:\q" give "ALPHA\C:\Q". An
// empty object gives the prefix "ALPHA\", whose separator keeps the keys of a computer named
// ALPHA2 out of a prefix search.
std::string CGVConfigDoc::IdKey(const std::string& computer, const std::string& object) {
  return Upper(computer) + "\\" + Upper(object);
}

std::set<uint32_t> CGVConfigDoc::RecordIdsOf(const std::string& computer, const std::string& object) const {
  auto it = recordIds_.find(IdKey(computer, object));
  return it == recordIds_.end() ? std::set<uint32_t>() : it->second;
}

void CGVConfigDoc::AddRecordId(const std::string& computer, const std::string& object, uint32_t id) {
  // Id 0 is not kept.
  if (id != 0) recordIds_[IdKey(computer, object)].insert(id);
}

void CGVConfigDoc::RenameRecordIds(const std::string& computer, const std::string& from, const std::string& to) {
  auto it = recordIds_.find(IdKey(computer, from));
  if (it == recordIds_.end()) return;
  // Moved out first because erase destroys the set. Erasing before inserting also lets a rename
  // that changes only case, and so yields the same key, keep its ids.
  std::set<uint32_t> ids = std::move(it->second);
  recordIds_.erase(it);
  // Ids already held under the new name are kept, and the two sets merge.
  recordIds_[IdKey(computer, to)].insert(ids.begin(), ids.end());
}

// An empty object forgets all the computer's objects.
void CGVConfigDoc::ForgetRecordIds(const std::string& computer, const std::string& object) {
  if (!object.empty()) {
    recordIds_.erase(IdKey(computer, object));
    return;
  }
  std::string prefix = IdKey(computer, "");
  // Keys sharing a prefix lie together in the ordered map, so the walk starts at the first and
  // stops at the first mismatch. The erase supplies the next iterator.
  for (auto it = recordIds_.lower_bound(prefix); it != recordIds_.end() && it->first.rfind(prefix, 0) == 0;)
    it = recordIds_.erase(it);
}

// Returns the first object, in key order, that holds any of the ids, or an empty string when none
// does. The name is cut from the key and is therefore in upper case.
std::string CGVConfigDoc::ObjectHolding(const std::string& computer, const std::set<uint32_t>& ids) const {
  std::string prefix = IdKey(computer, "");
  for (auto it = recordIds_.lower_bound(prefix); it != recordIds_.end() && it->first.rfind(prefix, 0) == 0; ++it)
    for (uint32_t id : ids)
      if (it->second.count(id)) return it->first.substr(prefix.size());
  return {};
}

void CGVConfigDoc::OnCloseDocument() {
  if (objStore) {
    objStore->Free();
    delete objStore;
    // Nulled so that the destructor, which tests the same pointer, does not free the store again.
    objStore = nullptr;
  }
  if (CGVMgrApp* app = TheApp()) {
    size_t start = 0, semi;
    const std::string& list = app->computers;
    while ((semi = list.find(';', start)) != std::string::npos) {
      auto it = connections.find(Upper(list.substr(start, semi - start)));
      // The entry stays in the map with a null pointer, so the map is not altered during the walk.
      if (it != connections.end()) it->second.reset();  // disconnects it
      start = semi + 1;
    }
  }
}

}  // namespace gvmgr
