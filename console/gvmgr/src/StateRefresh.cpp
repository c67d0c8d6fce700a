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
#include <string>
#include <vector>

#include <QTreeWidgetItem>

#include "ConfigDoc.h"
#include "GVMgrApp.h"
#include "ObjTreeView.h"
#include "Resources.h"
#include "ViewStrings.h"
#include "console/ErrorText.h"
#include "console/ObjStore.h"
#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "gv/GravonelDbRec.h"
#include "gv/ServerCommunication.h"
#include "hc/list_mgr.h"
#include "ui/Prompt.h"

namespace gvmgr {
namespace {

using Change = gv::GVServerCommunicationStateChangedRec;

constexpr uint32_t kObjectDeleted = 5;
constexpr uint32_t kOwnerDeleted = 6;
constexpr uint32_t kEntrySaved = 7;
constexpr uint32_t kObjectRenamed = 8;
constexpr uint32_t kNotFound = 2;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kOwnerGone = 1332;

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
    cli->GetStateChanged(list);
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

    bool changed = false;
    for (auto& change : changes) {
      changed = true;
      change->TerminateTexts();
      QTreeWidgetItem* object = ObjectItem(computer, change->_acObject);
      switch (change->_uiChange) {
        case kObjectDeleted: {
          if (!object) break;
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
          if (result != 0 && result != kNoMoreItems) {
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
    if (computerSelected && changed) {
      SelectItem(computer);
      Notify(computerId);
    }
    computers += name + ";";
  }
  if (app) app->computers = computers;
  if (rootSelected) SelectItem(root);
  StartRefreshTimer();
}

}  // namespace gvmgr
