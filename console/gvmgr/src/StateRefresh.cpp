// The state-change refresh of the Configure window: every 15 seconds the
// tree view fetches from each connected computer the changes other clients
// made (object deleted, owner entry deleted, entry saved, object renamed),
// applies them to the store and the tree, and tells the list through the
// document, keeping the selection where the user left it. Every item and
// node is found again by name or id when a change needs it, so no change
// works on an item or node an earlier change removed.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <QTreeWidgetItem>

#include "ConfigDoc.h"
#include "GVMgrApp.h"
#include "ObjTreeView.h"
#include "Resources.h"
#include "SaveLanding.h"
#include "ServerReach.h"
#include "ViewStrings.h"
#include "console/ErrorText.h"
#include "console/ObjStore.h"
#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "gv/GravonelDbRec.h"
#include "gv/ServerCommunication.h"
#include "hc/list_mgr.h"
#include "ui/Prompt.h"
#include "win32/Error.h"

namespace gvmgr {
namespace {

using Change = gv::GVServerCommunicationStateChangedRec;

constexpr uint32_t kChangesDropped = 0;
constexpr uint32_t kObjectDeleted = 5;
constexpr uint32_t kOwnerDeleted = 6;
constexpr uint32_t kEntrySaved = 7;
constexpr uint32_t kObjectRenamed = 8;
constexpr uint32_t kNotFound = 2;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kOwnerGone = 1332;
constexpr uint32_t kNoMemory = 8;

// An entry matches an owner when both owners are empty (the general entry)
// or they are equal ignoring case.
bool OwnerMatches(ObjNode* entry, const char* owner) {
  gv::GravonelBaseDbRec* record = entry ? entry->GetRecord() : nullptr;
  if (!record) return false;
  const char* mine = record->IsAttributeSet(gv::GravonelBaseDbRec::eNoFileOwner) ? "" : record->GetFileOwner();
  return strcasecmp(mine ? mine : "", owner ? owner : "") == 0;
}

// Removes the first entry of an object that matches the owner; the number
// of entries the object had.
size_t DeleteMatchingEntry(ObjStore* store, uint32_t objectId, const char* owner) {
  hc::list_mgr* entries = nullptr;
  store->GetChildren(&entries, objectId);
  if (!entries) return 0;
  size_t had = static_cast<size_t>(entries->count());
  uint32_t match = 0;
  if (entries->first() == nullptr) {
    do {
      uint32_t id = 0;
      void* node = nullptr;
      if (entries->currentkey(&id, &node) == nullptr && OwnerMatches(static_cast<ObjNode*>(node), owner)) match = id;
    } while (match == 0 && entries->next() == nullptr);
  }
  delete entries;  // the nodes stay the store's
  if (match != 0) store->Delete(match);
  return had;
}

}  // namespace

void CObjTreeView::OnTimer(int id) {
  if (id != kRefreshTimerId) return;
  StopRefreshTimer();
  ObjStore* store = Store();
  CGVMgrApp* app = TheApp();
  QTreeWidgetItem* root = RootItem();
  if (!store || !root) {
    StartRefreshTimer();
    return;
  }
  bool rootSelected = SelectedItem() == root;
  CGVConfigDoc* doc = Doc();
  std::string computers;

  // The computer items by id: a change never removes a computer, and each
  // is found again before it is used.
  std::vector<uint32_t> computerIds;
  for (int i = 0; i < root->childCount(); ++i) computerIds.push_back(IdOf(root->child(i)));

  for (uint32_t computerId : computerIds) {
    QTreeWidgetItem* computer = ItemOf(computerId);
    if (!computer) continue;
    std::string name = UpperText(computer->text(0).toStdString());
    bool computerSelected = SelectedItem() == computer;
    gv::GVCli* cli = Connection(name);
    if (!cli) {
      ui::MessageBox(Str(IDS_NO_MEMORY));
      continue;  // and it leaves the computer list
    }
    auto* list = new (std::nothrow) hc::list_mgr(1);
    if (!list) {
      StartRefreshTimer();
      return;
    }
    // Whatever arrived is applied, also when the fetch ended with an error.
    uint32_t fetched = cli->GetStateChanged(list);
    bool lost = fetched != kNoMoreItems && fetched != kNoMemory && SessionLost(cli, fetched);
    // Every element is freed; changes are applied up to the first empty
    // element.
    std::vector<std::unique_ptr<Change>> changes;
    size_t applicable = SIZE_MAX;
    void* data = nullptr;
    for (list->first(); list->current(&data) == nullptr; list->next()) {
      if (data)
        changes.emplace_back(static_cast<Change*>(data));
      else if (applicable == SIZE_MAX)
        applicable = changes.size();
      data = nullptr;
    }
    delete list;  // it keeps its elements: they are in `changes` now
    changes.resize(std::min(applicable, changes.size()));

    // The server gone: said once for the outage; the tree stays as it is
    // until the server answers again.
    if (lost) SayOutageOnce(name, RequestFailureText(cli, fetched, name));
    else if (fetched == kNoMoreItems) OutageOver(name);
    // A session made again since the objects were read (the server
    // restarted meanwhile, when renames and deletes were told to nobody)
    // reads them again whole; so does a change that shows the tree is not
    // the server's: a rename of an object the tree does not hold, an entry
    // whose record the tree holds under another name, or changes the
    // server had to drop.
    bool reload = !lost && fetched == kNoMoreItems && doc && doc->SessionRemade(name);
    if (reload) changes.clear();

    bool changed = false;
    for (auto& change : changes) {
      if (reload) break;
      changed = true;
      change->TerminateTexts();
      QTreeWidgetItem* object = ObjectItem(computer, change->_acObject);
      switch (change->_uiChange) {
        case kChangesDropped:
          reload = true;
          break;
        case kObjectDeleted: {
          if (!object) break;
          if (doc) doc->ForgetRecordIds(name, change->_acObject);
          bool selected = SelectedItem() == object;
          RemoveItem(object);
          if (selected) {
            SelectItem(computer);
            Notify(computerId);
          }
          break;
        }
        case kOwnerDeleted: {
          if (!object) break;
          uint32_t objectId = IdOf(object);
          bool selected = SelectedItem() == object;
          size_t had = DeleteMatchingEntry(store, objectId, change->_acText);
          if (selected) {
            if (had == 1) {
              SelectItem(root);
            } else {
              SelectItem(object);
              Notify(objectId);
            }
          }
          break;
        }
        case kEntrySaved: {
          auto base = std::unique_ptr<gv::GravonelBaseDbRec>(new (std::nothrow) gv::GravonelBaseDbRec());
          auto full = std::unique_ptr<gv::GravonelDbRec>(new (std::nothrow) gv::GravonelDbRec());
          if (!base || !full) {
            // The rest of this computer's changes are dropped; the
            // computers after it are refreshed at the next tick.
            ui::MessageBox(Str(IDS_NO_MEMORY));
            StartRefreshTimer();
            return;
          }
          char device[gv::GVCli::kPathOutSize] = "";
          char path[gv::GVCli::kPathOutSize] = "";
          uint32_t result = cli->ParseDeviceFile(device, path, change->_acObject);
          if (result == 0) result = cli->Get(full.get(), device, path, change->_acText, 0);
          if (result != 0) break;  // the saved entry cannot be read: skipped
          full->TerminateTexts();
          if (doc) {
            // The record held under another object's name: the tree is out
            // of date there.
            std::string holder = doc->ObjectHolding(name, {full->GetRecordId()});
            if (!holder.empty() && strcasecmp(holder.c_str(), change->_acObject) != 0) {
              reload = true;
              break;
            }
            doc->AddRecordId(name, change->_acObject, full->GetRecordId());
          }
          *base = static_cast<const gv::GravonelBaseDbRec&>(*full);
          full.reset();
          bool existed = object != nullptr;
          bool selected = existed && SelectedItem() == object;
          if (object) DeleteMatchingEntry(store, IdOf(object), change->_acText);
          AddRecord(computer, base);  // a record it does not take goes with `base`
          if (existed && selected) {
            if (QTreeWidgetItem* again = ObjectItem(computer, change->_acObject)) {
              SelectItem(again);
              Notify(IdOf(again));
            }
          }
          break;
        }
        case kObjectRenamed: {
          // A rename of an object the tree does not hold: the tree missed
          // what came before it.
          if (!object) {
            reload = true;
            break;
          }
          if (doc) doc->RenameRecordIds(name, change->_acObject, change->_acText);
          bool selected = false;
          // The old object goes; so does an item already under the new
          // name, which is read again whole below.
          for (const char* gone : {change->_acObject, change->_acText}) {
            QTreeWidgetItem* item = ObjectItem(computer, gone);
            if (!item) continue;
            selected = selected || SelectedItem() == item;
            RemoveItem(item);
          }
          char device[gv::GVCli::kPathOutSize] = "";
          char path[gv::GVCli::kPathOutSize] = "";
          uint32_t result = cli->ParseDeviceFile(device, path, change->_acText);
          cli->EndContext();
          // A list of its own for every rename.
          RecordList records;
          while (result == 0) {
            auto record = std::unique_ptr<gv::GravonelBaseDbRec>(new (std::nothrow) gv::GravonelBaseDbRec());
            if (!record) {
              ui::MessageBox(Str(IDS_NO_MEMORY));
              records.clear();
              break;
            }
            result = cli->Get(record.get(), device, path, 0);
            if (result == 0) {
              record->TerminateTexts();
              records.push_back(std::move(record));
            } else if (result == kOwnerGone) {
              result = 0;
            }
          }
          if (result != 0 && result != kNoMoreItems && SessionLost(cli, result)) {
            records.clear();
            SayOutageOnce(name, RequestFailureText(cli, result, name));
          } else if (result != 0 && result != kNoMoreItems) {
            records.clear();
            ui::MessageBox(result == kNotFound
                               ? ui::Format(Str(IDS_SERVER_NOT_RUNNING).c_str(), name.c_str())
                               : ui::Format(Str(IDS_LOAD_FAILED).c_str(), ErrorTextOf(result).c_str(), name.c_str()));
          }
          if (records.empty()) break;
          QTreeWidgetItem* renamed = AddObjectItem(computer, change->_acText, records);
          if (selected && renamed) {
            SelectItem(renamed);
            Notify(IdOf(renamed));
          }
          break;
        }
        default:
          break;  // another code: no effect, but a change of this computer
      }
    }
    cli->EndContext();
    if (reload) {
      ReloadComputer(name);
    } else if (computerSelected && changed) {
      SelectItem(computer);
      Notify(computerId);
    }
    computers += name + ";";
  }
  if (app) app->computers = computers;
  if (rootSelected) SelectItem(root);
  StartRefreshTimer();
}

bool CObjTreeView::ReloadComputer(const std::string& name) {
  ObjStore* store = Store();
  CGVConfigDoc* doc = Doc();
  QTreeWidgetItem* computer = ComputerItem(name);
  gv::GVCli* cli = Connection(name);
  if (!store || !doc || !computer || !cli) return false;
  uint32_t computerId = IdOf(computer);
  // The selection, to be found again: an object of this computer by the
  // record ids of its entries, else by its name.
  QTreeWidgetItem* selected = SelectedItem();
  bool here = selected && (selected == computer || selected->parent() == computer);
  std::string selectedObject = here && selected != computer ? selected->text(0).toStdString() : std::string();
  std::set<uint32_t> selectedIds = doc->RecordIdsOf(name, selectedObject);

  // Every entry of the computer, each with its record id.
  std::vector<std::unique_ptr<gv::GravonelDbRec>> read;
  cli->EndContext();
  for (;;) {
    auto record = std::unique_ptr<gv::GravonelDbRec>(new (std::nothrow) gv::GravonelDbRec());
    if (!record) {
      cli->EndContext();
      ui::MessageBox(Str(IDS_NO_MEMORY));
      return false;
    }
    uint32_t result = cli->Get(record.get());
    if (result == 0) {
      record->TerminateTexts();
      read.push_back(std::move(record));
      continue;
    }
    // An owner entry of a deleted account, or a quota the server cannot
    // give back whole (said when the computer was connected): passed over.
    if (result == kOwnerGone || result == ERROR_FILENAME_EXCED_RANGE || result == ERROR_INVALID_NAME) continue;
    if (result == kNoMoreItems) break;
    cli->EndContext();
    if (SessionLost(cli, result))
      SayOutageOnce(name, RequestFailureText(cli, result, name));
    else
      ui::MessageBox(ui::Format(Str(IDS_LOAD_FAILED).c_str(), ErrorTextOf(result).c_str(), name.c_str()));
    return false;
  }
  cli->EndContext();
  OutageOver(name);

  // The computer's objects go and come back as the server has them now;
  // the computer holds the selection meanwhile.
  if (here) SelectItem(computer);
  std::vector<uint32_t> objectIds;
  for (int i = 0; i < computer->childCount(); ++i) objectIds.push_back(IdOf(computer->child(i)));
  for (uint32_t id : objectIds) RemoveItem(ItemOf(id));
  doc->ForgetRecordIds(name);
  computer = ItemOf(computerId);
  if (!computer) return false;
  for (auto& full : read) {
    auto base = std::unique_ptr<gv::GravonelBaseDbRec>(new (std::nothrow) gv::GravonelBaseDbRec());
    if (!base) {
      ui::MessageBox(Str(IDS_NO_MEMORY));
      break;
    }
    *base = static_cast<const gv::GravonelBaseDbRec&>(*full);
    std::string object = base->GetMappedName();
    if (AddRecord(computer, base)) doc->AddRecordId(name, object, full->GetRecordId());
  }
  SortChildren(computer);
  doc->MarkLoaded(name);
  if (!here) return true;
  QTreeWidgetItem* again = nullptr;
  if (!selectedIds.empty()) {
    std::string holder = doc->ObjectHolding(name, selectedIds);
    if (!holder.empty()) again = ObjectItem(computer, holder);
  }
  if (!again && !selectedObject.empty()) again = ObjectItem(computer, selectedObject);
  if (!again) again = computer;
  SelectItem(again);
  Notify(IdOf(again));
  return true;
}

void CObjTreeView::ObjectNotThere(const std::string& computer, const std::string& object) {
  CGVConfigDoc* doc = Doc();
  std::set<uint32_t> ids = doc ? doc->RecordIdsOf(computer, object) : std::set<uint32_t>();
  bool reloaded = ReloadComputer(computer);
  EnsureViewStrings();
  // Where the object's quota is now, found by its record ids.
  std::string now;
  if (reloaded && doc && !ids.empty()) {
    std::string holder = doc->ObjectHolding(computer, ids);
    QTreeWidgetItem* item = holder.empty() ? nullptr : ObjectItem(ComputerItem(computer), holder);
    if (item && strcasecmp(holder.c_str(), object.c_str()) != 0) now = item->text(0).toStdString();
  }
  std::string name = UpperText(computer);
  if (!now.empty())
    ui::MessageBox(ui::Format(Str(IDS_OBJECT_NOW_AT).c_str(), object.c_str(), name.c_str(), now.c_str()));
  else
    ui::MessageBox(ui::Format(Str(IDS_OBJECT_NOT_THERE).c_str(), object.c_str(), name.c_str()));
}

void CObjTreeView::QuotaElsewhere(const std::string& computer, const std::string& object, uint32_t recordId,
                                  bool saved) {
  CGVConfigDoc* doc = Doc();
  bool reloaded = ReloadComputer(computer);
  std::string now;
  if (reloaded && doc) {
    std::string holder = doc->ObjectHolding(computer, {recordId});
    QTreeWidgetItem* item = holder.empty() ? nullptr : ObjectItem(ComputerItem(computer), holder);
    if (item) {
      // The quota the user worked on is shown where it is now.
      now = item->text(0).toStdString();
      SelectItem(item);
      Notify(IdOf(item));
    }
  }
  ui::MessageBox(QuotaElsewhereText(computer, object, now, saved));
}

}  // namespace gvmgr
