// The worker's body for one message: a crossed threshold runs its action;
// a deleted or renamed quota object is deleted or renamed at the local
// quota server. Quota-server requests are serialised by their own lock,
// held for one request at a time and never across the actions; the log's
// lock is never held across a request, so a hung quota server holds up
// only the workers, never the reader.
#include <memory>
#include <new>
#include <string>

#include "PolicyService.h"
#include "gv/GVCli.h"
#include "win32/Error.h"

namespace gvpolicy {

namespace {

constexpr int32_t kSevInformation = 1;
constexpr int32_t kSevSevere = 4;

// The threshold percentage of level (1 to 5) in record; 0 for any other level.
uint8_t ThresholdPercent(const gv::GravonelBaseDbRec& record, int level) {
  switch (level) {
    case 1: return record.GetThreshPercent1();
    case 2: return record.GetThreshPercent2();
    case 3: return record.GetThreshPercent3();
    case 4: return record.GetThreshPercent4();
    case 5: return record.GetThreshPercent5();
    default: return 0;
  }
}

// Says, once per quota, that a crossing found no quota to act for: the
// server has no entry of that record id (or, for an entry of before ids,
// of that name), or could not read it.
void SayMissingQuota(WorkItem* item, uint32_t id, uint32_t rc) {
  GVDriverMessage& message = item->message;
  const std::string key = id != 0 ? "#" + std::to_string(id) : item->object + '\n' + message.GetOwnerName();
  if (!item->owner->FirstMissingEntry(key)) return;
  char dos_name[kPathTextSize];
  char owner_text[kAccountTextSize];
  message.GetDosObjectName(dos_name, sizeof dos_name);
  message.GetOwnerText(owner_text, sizeof owner_text);
  const std::string threshold = ThresholdName(message);
  if (rc == ERROR_FILE_NOT_FOUND && id != 0) {
    PolicyEvent(item->logging, kSevSevere,
                "%s of %s, User %s was crossed, but its quota (policy record %u) is gone: its actions did not run "
                "(said once for this quota)",
                threshold.c_str(), dos_name, owner_text, static_cast<unsigned>(id));
  } else if (rc == ERROR_FILE_NOT_FOUND) {
    PolicyEvent(item->logging, kSevSevere,
                "%s of %s, User %s was crossed, but the quota server has no such quota entry: its actions did not "
                "run (said once for this entry)",
                threshold.c_str(), dos_name, owner_text);
  } else {
    PolicyEvent(item->logging, kSevSevere,
                "%s of %s, User %s was crossed, but the quota server could not read its quota entry (%u): its "
                "actions did not run (said once for this entry)",
                threshold.c_str(), dos_name, owner_text, static_cast<unsigned>(rc));
  }
}

void ThresholdCrossed(WorkItem* item, gv::GVCli* client) {
  GVDriverMessage& message = item->message;
  const int s = item->logging;
  const char* volume = message.GetObjectVolume();
  const char* path = message.GetObjectPath();
  const char* owner = message.GetOwnerName();
  const uint32_t id = qsm_record_id(message.GetFlags());

  auto record = std::unique_ptr<gv::GravonelDbRec>(new (std::nothrow) gv::GravonelDbRec);
  if (!record) {
    PolicyEvent(s, kSevSevere, "ThreadDispatcher, Error Allocating Memory");
    return;
  }
  // The crossing's own quota: by the record id its entry keeps, wherever
  // its folder is named now (the name in the message may by now be another
  // quota's). Only an entry of before ids, which carries none, is read by
  // its name.
  uint32_t rc;
  bool unreachable = false;
  {
    QuotaRequestLock lock;
    if (id != 0) {
      rc = client->GetById(record.get(), id);
    } else {
      // The entry's thresholds first: a switched-off level reads no more.
      gv::GravonelBaseDbRec base;
      rc = client->Get(&base, volume, path, owner);
      if (rc == 0 && ThresholdPercent(base, message.GetLevel()) == 0) return;
      if (rc == 0) rc = client->Get(record.get(), volume, path, owner, 0);
    }
    if (rc != 0) unreachable = client->ServerUnreachable(rc);
  }
  const int level = message.GetLevel();
  if (rc != 0) {
    // Nothing is left to act on, but the crossing is not lost without a
    // word: with the quota server stopped every such crossing is said (it
    // does not come back while usage stays above the threshold); a quota
    // the server does not have, or cannot read, once per quota.
    if (unreachable) {
      char dos_name[kPathTextSize];
      char owner_text[kAccountTextSize];
      message.GetDosObjectName(dos_name, sizeof dos_name);
      message.GetOwnerText(owner_text, sizeof owner_text);
      PolicyEvent(s, kSevSevere,
                  "%s of %s, User %s was crossed while the quota server GVServer was not running: its "
                  "actions did not run",
                  ThresholdName(message).c_str(), dos_name, owner_text);
    } else {
      SayMissingQuota(item, id, rc);
    }
    return;
  }
  // A level outside 1 to 5, or one switched off since the filter sent it.
  if (ThresholdPercent(*record, level) == 0) return;
  item->owner->ProcessPolicy(record->GetAction(level - 1), record.get(), &message, item->entry_actions,
                             item->user_actions);
}

void ObjectDeleted(WorkItem* item, gv::GVCli* client) {
  GVDriverMessage& message = item->message;
  // The record the filter's message names, by its id: the folder now at
  // the message's path may be another quota's (renamed there since), and
  // keeps its entry and record.
  const uint32_t id = qsm_record_id(message.GetFlags());
  uint32_t rc;
  {
    QuotaRequestLock lock;
    rc = client->DeleteById(id, message.GetObjectVolume(), message.GetObjectPath());
  }
  char dos_name[kPathTextSize];
  char owner_text[kAccountTextSize];
  message.GetDosObjectName(dos_name, sizeof dos_name);
  message.GetOwnerText(owner_text, sizeof owner_text);
  if (rc == ERROR_ALREADY_EXISTS) {
    PolicyEvent(item->logging, kSevInformation,
                "Record %u of the removed folder %s was kept: its quota is still in force on another folder",
                static_cast<unsigned>(id), dos_name);
  } else if (rc != 0) {
    PolicyEvent(item->logging, kSevSevere, "Error Deleting Record %s, User %s, %d", dos_name, owner_text,
                static_cast<int>(rc));
  } else {
    PolicyEvent(item->logging, kSevInformation, "Deleted Record %s, User %s", dos_name, owner_text);
  }
}

void ObjectRenamed(WorkItem* item, gv::GVCli* client) {
  GVDriverMessage& message = item->message;
  // The filter's message carries one volume for the old and the new path.
  // The server makes the object's records name the object where the
  // filter has it now, by the ids its entries keep: renames applied in any
  // order, or twice, end the same.
  const char* volume = message.GetObjectVolume();
  const char* old_path = message.GetOldObjectPath();
  const char* new_path = message.GetObjectPath();
  uint32_t rc;
  {
    QuotaRequestLock lock;
    rc = client->Rename(volume, old_path, volume, new_path);
  }
  // The object is no longer at the new name: it was renamed again or
  // removed since, and that later message brings its records along.
  if (rc == ERROR_NOT_FOUND || item->quiet) return;
  char old_dos[kPathTextSize];
  char new_dos[kPathTextSize];
  message.GetDosName(old_path, old_dos, sizeof old_dos);
  if (rc != 0) {
    char owner_text[kAccountTextSize];
    PolicyEvent(item->logging, kSevSevere, "Error Renaming Record %s, Owner %s", old_dos,
                message.GetOwnerText(owner_text, sizeof owner_text));
  } else {
    PolicyEvent(item->logging, kSevInformation, "Renamed object %s to %s", old_dos,
                message.GetDosName(new_path, new_dos, sizeof new_dos));
  }
}

}  // namespace

void ThreadDispatcher(WorkItem* item) {
  std::unique_ptr<WorkItem> owned(item);
  std::unique_ptr<gv::GVCli> client(new (std::nothrow) gv::GVCli);
  if (!client) {
    PolicyEvent(item->logging, kSevSevere, "ThreadDispatcher, Error Allocating Memory GVCli");
    return;
  }
  switch (item->message.GetType()) {
    case eGVMsgThresholdExceeded:
      ThresholdCrossed(item, client.get());
      break;
    case eGVMsgObjectDeleted:
      ObjectDeleted(item, client.get());
      break;
    case eGVMsgObjectRenamed:
      ObjectRenamed(item, client.get());
      break;
    default:
      break;
  }
  // The client's destructor ends the session at the server, under the lock
  // like every other request.
  QuotaRequestLock lock;
  client.reset();
}

}  // namespace gvpolicy
