// The worker's body for one message: a crossed threshold runs its action;
// a deleted or renamed quota object is deleted or renamed at the local
// quota server. Quota-server requests are serialised by their own lock,
// held for one request at a time and never across the actions; the log's
// lock is never held across a request, so a hung quota server holds up
// only the workers, never the reader.
#include <memory>
#include <new>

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

void ThresholdCrossed(WorkItem* item, gv::GVCli* client) {
  GVDriverMessage& message = item->message;
  const int s = item->logging;
  const char* volume = message.GetObjectVolume();
  const char* path = message.GetObjectPath();
  const char* owner = message.GetOwnerName();

  auto base = std::unique_ptr<gv::GravonelBaseDbRec>(new (std::nothrow) gv::GravonelBaseDbRec);
  auto record = std::unique_ptr<gv::GravonelDbRec>(new (std::nothrow) gv::GravonelDbRec);
  if (!base || !record) {
    PolicyEvent(s, kSevSevere, "ThreadDispatcher, Error Allocating Memory");
    return;
  }
  uint32_t rc;
  bool unreachable = false;
  {
    QuotaRequestLock lock;
    rc = client->Get(base.get(), volume, path, owner);
    if (rc != 0) unreachable = client->ServerUnreachable(rc);
  }
  int level = message.GetLevel();
  if (rc != 0) {
    // Nothing is left to act on, but the crossing is not lost without a
    // word: with the quota server stopped every such crossing is said (it
    // does not come back while usage stays above the threshold); an entry
    // the server does not have, or cannot read, once per entry.
    char dos_name[kPathTextSize];
    char owner_text[kAccountTextSize];
    message.GetDosObjectName(dos_name, sizeof dos_name);
    message.GetOwnerText(owner_text, sizeof owner_text);
    if (unreachable) {
      PolicyEvent(s, kSevSevere,
                  "Threshold %d of %s, User %s was crossed while the quota server GVServer was not running: its "
                  "actions did not run",
                  level, dos_name, owner_text);
    } else if (item->owner->FirstMissingEntry(item->object + '\n' + owner)) {
      if (rc == ERROR_FILE_NOT_FOUND) {
        PolicyEvent(s, kSevSevere,
                    "Threshold %d of %s, User %s was crossed, but the quota server has no such quota entry: its "
                    "actions did not run (said once for this entry)",
                    level, dos_name, owner_text);
      } else {
        PolicyEvent(s, kSevSevere,
                    "Threshold %d of %s, User %s was crossed, but the quota server could not read its quota entry "
                    "(%u): its actions did not run (said once for this entry)",
                    level, dos_name, owner_text, static_cast<unsigned>(rc));
      }
    }
    return;
  }
  // A level outside 1 to 5, or one switched off since the filter sent it.
  if (ThresholdPercent(*base, level) == 0) return;

  {
    QuotaRequestLock lock;
    rc = client->Get(record.get(), volume, path, owner, 0);
  }
  if (rc == 0) {
    item->owner->ProcessPolicy(record->GetAction(level - 1), record.get(), &message);
    return;
  }
  SetLastError(rc);
  char owner_text[kAccountTextSize];
  PolicyEvent(s, kSevSevere, "eGVMsgThresholdExceeded, Error Getting Record Device: %s, Object:  User %s, User %s",
              volume, path, message.GetOwnerText(owner_text, sizeof owner_text));
}

void ObjectDeleted(WorkItem* item, gv::GVCli* client) {
  GVDriverMessage& message = item->message;
  uint32_t rc;
  {
    QuotaRequestLock lock;
    rc = client->Delete(message.GetObjectVolume(), message.GetObjectPath());
  }
  char dos_name[kPathTextSize];
  char owner_text[kAccountTextSize];
  message.GetDosObjectName(dos_name, sizeof dos_name);
  message.GetOwnerText(owner_text, sizeof owner_text);
  if (rc != 0) {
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
