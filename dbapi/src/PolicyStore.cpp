/*
 * Finds, saves, renames and deletes policy records, each filed under an object name and a file
 * owner, and answers in Win32 error codes. All work goes through one PolicyDatabase with a single
 * current record and cursor: a search places it, and the copy, update or removal that follows acts
 * on that place, so no other search may come between. Changes first take a change lock, which
 * nests, and several search again when the table answers -1 because another writer got there
 * first. A store that could not open its data file holds no database, and its public operations
 * test for that before using it.
 */
#include "gv/PolicyStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "ChangeLock.h"
#include "gv/PolicyNames.h"
#include "hc/FileLock.h"
#include "nt/Clock.h"
#include "win32/Error.h"

namespace gv {
namespace {

// Attempts of a change whose record another process changed between the
// search and the write.
constexpr int kChangeAttempts = 16;

// The Win32 code of an ISAM result: 0, -1 (none) 259, anything else 1009.
uint32_t FromIsam(int rc) {
  if (rc == 0) return ERROR_SUCCESS;
  return rc == -1 ? ERROR_NO_MORE_ITEMS : ERROR_BADDB;
}

// The Win32 code of a change the table refused: a full disk (or a spent
// disk quota) under one of its writes is said as such, anything else is a
// database failure.
uint32_t ChangeFailed() {
  // Meaningful only if the caller cleared the last write error just before its change; otherwise
  // an earlier full disk would be blamed for this failure.
  int error = hc::FileLock::LastWriteError();
  return error == ENOSPC || error == EDQUOT ? ERROR_DISK_FULL : ERROR_BADDB;
}

// Null counts as empty here, so a null owner matches a general entry. CompareNoCase alone would
// call null different and record an error.
bool SameText(const char* a, const char* b) { return CompareNoCase(a ? a : "", b ? b : "") == 0; }

}  // namespace

// Holds the change lock of a store for one change (nested in a hold of the
// caller's, if any).
class PolicyStore::ChangeHold {
 public:
  // Callers must test held() before they change anything, as the lock can be refused.
  explicit ChangeHold(PolicyStore* store) : _pclStore(store), _bHeld(store->HoldChanges()) {}
  ~ChangeHold() {
    // A refused hold was never counted, so releasing it would end an outer hold too early.
    if (_bHeld) _pclStore->ReleaseChanges();
  }
  // A copy would release the same hold twice.
  ChangeHold(const ChangeHold&) = delete;
  ChangeHold& operator=(const ChangeHold&) = delete;
  bool held() const { return _bHeld; }

 private:
  PolicyStore* _pclStore;
  bool _bHeld;
};

namespace {

}  // namespace

// The database is kept only if it is usable and its file also opens for locking. A non-null
// _pclDatabase therefore implies a valid _iLockHandle, and one null test covers both.
PolicyStore::PolicyStore() : _pclDatabase(new (std::nothrow) PolicyDatabase(PolicyDatabase::kKeepOpen)) {
  if (_pclDatabase && _pclDatabase->IsUsable())
    _iLockHandle = open(_pclDatabase->file_name(), O_RDWR | O_CLOEXEC);
  if (_iLockHandle < 0) _pclDatabase.reset();
}

PolicyStore::~PolicyStore() {
  // The lock was built on _iLockHandle, so it must go before the handle is closed.
  _pclChangeLock.reset();
  _pclDatabase.reset();
  if (_iLockHandle >= 0) close(_iLockHandle);
}

// Success only says that the find placed the cursor on some record. Callers compare the name of
// that record themselves, as they do after each further step.
uint32_t PolicyStore::FindFirstOfObject(const char* object_name) {
  PolicyDatabase& db = *_pclDatabase;
  db.ClearBuffer();
  db.SetIndex(0);
  db.SetObjectName(object_name);
  return FromIsam(db.find());  // a find places the cursor itself, no rewind first
}

// Looks up the pair of object and owner, walking the name index or the owner index and comparing
// the other half of the pair record by record. With prefer_id 0 the first match wins. Otherwise
// the first match is kept while the walk looks for that id: with ids 5 and 9 under one pair,
// prefer_id 9 returns 9, and prefer_id 7 returns whichever comes first.
uint32_t PolicyStore::Find(const char* object_name, const char* owner, GravonelDbRec* record, int32_t by_object,
                           uint32_t prefer_id) {
  if (!_pclDatabase) return ERROR_BADDB;
  if (record == nullptr) return ERROR_INVALID_PARAMETER;
  PolicyDatabase& db = *_pclDatabase;
  // Every object's general entry has the empty owner: one is looked for
  // among its object's few records, never along all general entries.
  if (owner == nullptr || owner[0] == '\0') by_object = 1;
  db.ClearBuffer();
  db.SetIndex(by_object ? 0 : 1);
  if (by_object)
    db.SetObjectName(object_name);
  else
    db.SetFileOwner(owner ? owner : "");
  uint32_t rc = FromIsam(db.find());
  bool found = false;
  while (rc == ERROR_SUCCESS) {
    // Compared in the table's current record; only the match is copied.
    const char* key = by_object ? db.GetObjectName() : db.GetFileOwner();
    const char* other = by_object ? db.GetFileOwner() : db.GetObjectName();
    // Equal keys stand together in the index, so the first different key ends the search.
    if (!SameText(key, by_object ? object_name : owner)) break;
    if (SameText(other, by_object ? owner : object_name)) {
      bool preferred = prefer_id == 0 || db.GetRecordId() == prefer_id;
      if (!found || preferred) {
        db.GetBuffer(record);
        found = true;
      }
      if (preferred) return ERROR_SUCCESS;
    }
    rc = FromIsam(db.next(1));
  }
  // A match kept earlier counts even though the preferred id never came up.
  if (found) return ERROR_SUCCESS;
  // rc is still success only when the loop was left at a different key, which means no match.
  return rc == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : rc;
}

// Places the cursor on the record with this id, ready for GetBuffer, update or remove. The caller
// must have checked that there is a database.
uint32_t PolicyStore::PlaceOnId(uint32_t id) {
  PolicyDatabase& db = *_pclDatabase;
  db.ClearBuffer();
  db.SetRecordId(id);
  db.set_idx_number(PolicyDatabase::kRecordIdIndex);
  uint32_t rc = FromIsam(db.find());
  // A find that lands on another id counts as no such record, so a caller never changes or deletes
  // a neighbour.
  if (rc == ERROR_SUCCESS && db.GetRecordId() != id) return ERROR_NO_MORE_ITEMS;
  return rc;
}

uint32_t PolicyStore::FindById(uint32_t id, GravonelDbRec* record) {
  if (!_pclDatabase) return ERROR_BADDB;
  // Ids start at 1; 0 marks a record that has not been stored yet, so it finds nothing.
  if (record == nullptr || id == 0) return record == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NO_MORE_ITEMS;
  uint32_t rc = PlaceOnId(id);
  if (rc == ERROR_SUCCESS) _pclDatabase->GetBuffer(record);
  return rc;
}

// Moves one record, named by its id, to a new path and, when folder is given, a new folder
// identity. Each attempt reads the record afresh, so a change made by another process meanwhile is
// kept and only the names and identity are replaced.
uint32_t PolicyStore::Follow(uint32_t id, const char* new_device, const char* new_path,
                             const GvFolderIdentity* folder) {
  if (new_device == nullptr || new_path == nullptr) return ERROR_INVALID_PARAMETER;
  size_t device_length = std::strlen(new_device);
  // Both limits leave room for the terminating zero: a text exactly as long as its field is
  // refused, not cut.
  if (device_length >= GravonelBaseDbRec::kDeviceNameSize ||
      device_length + std::strlen(new_path) >= GravonelBaseDbRec::kObjectNameSize)
    return ERROR_INVALID_PARAMETER;
  if (!_pclDatabase) return ERROR_BADDB;
  ChangeHold lock(this);
  if (!lock.held()) return ERROR_BADDB;
  PolicyDatabase& db = *_pclDatabase;
  const std::string name = std::string(new_device) + new_path;
  GravonelDbRec found;
  for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
    if (uint32_t rc = PlaceOnId(id)) return rc;
    db.GetBuffer(&found);
    found.TerminateTexts();
    // Compared with exact case, unlike the searches, so a rename that changes only the case of
    // letters is still written.
    bool named = std::strcmp(found.GetObjectName(), name.c_str()) == 0 &&
                 std::strcmp(found.GetDeviceName(), new_device) == 0;
    const GvFolderIdentity kept = FolderIdOf(found);
    // Nothing to change means no write, so repeating the call is harmless.
    if (named && (folder == nullptr || std::memcmp(&kept, folder, sizeof kept) == 0)) return ERROR_SUCCESS;
    found.SetObjectName(new_device, new_path);
    found.SetMappedName();
    if (folder != nullptr) SetFolderId(&found, *folder);
    db.SetBuffer(&found);
    // ChangeFailed reads this error, so it must stem from the update below and not from an earlier
    // write.
    hc::FileLock::ClearLastWriteError();
    int updated = db.update();
    if (updated == 0) return ERROR_SUCCESS;
    // -1: changed by another process since it was read: read it again.
    if (updated != -1) return ChangeFailed();
  }
  // Each of the 16 attempts lost to another writer.
  return ERROR_BADDB;
}

// The identity lives in the reserved tail of the record. Unknown flag bits are dropped and a value
// whose flag is missing becomes 0, because Follow compares identities byte by byte and leftover
// bytes would make equal ones differ.
GvFolderIdentity PolicyStore::FolderIdOf(const GravonelDbRec& record) {
  static_assert(sizeof(GvFolderIdentity) <= sizeof record._aucReservedTail);
  GvFolderIdentity folder;
  std::memcpy(&folder, record._aucReservedTail, sizeof folder);
  folder.known &= kGvIdentityGeneration | kGvIdentityBirth;
  if (!(folder.known & kGvIdentityGeneration)) folder.generation = 0;
  if (!(folder.known & kGvIdentityBirth)) folder.birth_ns = 0;
  return folder;
}

void PolicyStore::SetFolderId(GravonelDbRec* record, const GvFolderIdentity& folder) {
  std::memcpy(record->_aucReservedTail, &folder, sizeof folder);
}

// Returns one record of the object per call. The first call searches and later calls step on from
// the shared cursor, so another search on this store between two calls changes what comes next.
// *record is written only on a match.
uint32_t PolicyStore::NextOfObject(const char* object_name, GravonelDbRec* record) {
  if (!_pclDatabase) return ERROR_BADDB;
  if (record == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t rc;
  if (_iWalking == 0) {
    rc = FindFirstOfObject(object_name);
    if (rc == ERROR_SUCCESS) _iWalking = 1;
  } else {
    rc = FromIsam(_pclDatabase->next(1));
  }
  if (rc != ERROR_SUCCESS) return rc;
  GravonelDbRec found;
  _pclDatabase->GetBuffer(&found);
  if (!SameText(found.GetObjectName(), object_name)) return ERROR_NO_MORE_ITEMS;
  *record = found;
  return ERROR_SUCCESS;
}

// Stores record under a newly drawn id and the current time, both of which Add writes into the
// caller's record. The caller must hold the change lock and have checked the database.
uint32_t PolicyStore::Insert(GravonelDbRec* record) {
  uint32_t id = record->GetRecordId();
  int32_t created = record->GetCreationTime(), modified = record->GetModifiedTime();
  // Stays the answer when Add finds no free id or when every drawn id was taken before the insert.
  uint32_t failed = ERROR_BADDB;
  for (int i = 0; i < kChangeAttempts; ++i) {
    if (_pclDatabase->Add(record) == 0) break;
    hc::FileLock::ClearLastWriteError();
    int rc = _pclDatabase->insert();
    if (rc == 0) return ERROR_SUCCESS;
    if (rc != -1) {
      failed = ChangeFailed();
      break;
    }
    // -1: the drawn id was taken meanwhile by a writer outside the change
    // lock; draw again.
  }
  // A failed insert hands the record back with its own id and times, so the caller can save it
  // again as if nothing had happened.
  record->SetRecordId(id);
  record->SetCreationTime(created);
  record->SetModifiedTime(modified);
  return failed;
}

// Decides what a save of record would meet: success means the pair is stored under the same id,
// 259 that the pair is free, and ERROR_DUP_NAME a conflict. A new record has id 0, so a pair
// already stored under id 5 is a conflict.
uint32_t PolicyStore::CheckPair(GravonelDbRec& record, bool if_unchanged, GravonelDbRec* stored) {
  const char* owner = record.GetFileOwner();
  // Passing the record's own id makes the search prefer it, so a second record under the same pair
  // does not look like a conflict.
  uint32_t rc = Find(record.GetObjectName(), owner, stored, owner[0] == '\0' ? 1 : 0, record.GetRecordId());
  if (rc == ERROR_NO_MORE_ITEMS) {
    // A record that was read is not made anew once it has been removed.
    return if_unchanged && record.GetRecordId() != 0 ? ERROR_DUP_NAME : rc;
  }
  if (rc != ERROR_SUCCESS) return rc;
  if (stored->GetRecordId() != record.GetRecordId()) return ERROR_DUP_NAME;
  // Save moves the modified time on with each update, so a different time means the record was
  // changed after the caller read it.
  if (if_unchanged && stored->GetModifiedTime() != record.GetModifiedTime()) return ERROR_DUP_NAME;
  return ERROR_SUCCESS;
}

// Tells whether Save would accept the record, without writing. No lock is held, so the answer can
// be outdated at once; Save repeats the check under its lock.
uint32_t PolicyStore::CheckSave(GravonelDbRec* record, bool if_unchanged) {
  if (!_pclDatabase) return ERROR_BADDB;
  if (record == nullptr) return ERROR_INVALID_PARAMETER;
  record->TerminateTexts();
  GravonelDbRec stored;
  uint32_t rc = CheckPair(*record, if_unchanged, &stored);
  return rc == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : rc;
}

// Only the outermost hold takes the lock and inner ones just count, so a caller can hold it across
// several changes whose methods hold it again. Each true result needs one ReleaseChanges.
bool PolicyStore::HoldChanges() {
  if (_iHoldDepth == 0) {
    _pclChangeLock = std::make_unique<ChangeLock>(_iLockHandle);
    if (!_pclChangeLock->held()) {
      _pclChangeLock.reset();
      return false;
    }
  }
  ++_iHoldDepth;
  return true;
}

void PolicyStore::ReleaseChanges() {
  // A release without a hold is ignored and cannot drive the depth below zero.
  if (_iHoldDepth > 0 && --_iHoldDepth == 0) _pclChangeLock.reset();
}

// Updates the stored record of the pair or inserts a new one. Check and write share one hold, so
// no other holder of the lock can add the same pair between them.
uint32_t PolicyStore::Save(GravonelDbRec* record, bool if_unchanged) {
  if (!_pclDatabase) return ERROR_BADDB;
  if (record == nullptr) return ERROR_INVALID_PARAMETER;
  record->TerminateTexts();
  ChangeHold lock(this);
  if (!lock.held()) return ERROR_BADDB;
  GravonelDbRec stored;
  uint32_t rc = CheckPair(*record, if_unchanged, &stored);
  if (rc == ERROR_NO_MORE_ITEMS) return Insert(record);
  if (rc != ERROR_SUCCESS) return rc;

  PolicyDatabase& db = *_pclDatabase;
  // Kept so that a failed save can restore it. With a stored time of 1000, a clock at 1000 or 990
  // gives 1001, and a clock at 1005 gives 1005.
  int32_t modified = record->GetModifiedTime();
  // Each change of a record moves its modified time on, also within one
  // second, so the time tells a changed record from the one read.
  record->SetModifiedTime(std::max(static_cast<int32_t>(GvNowSeconds()), stored.GetModifiedTime() + 1));
  // The find builds its key from the current record, so the record is set first to supply the id.
  db.SetBuffer(record);
  db.set_idx_number(PolicyDatabase::kRecordIdIndex);
  rc = FromIsam(db.find());
  if (rc == ERROR_SUCCESS) {
    // The find has just read the stored record into the current one, so the new content must be
    // set again or the update would write the old content back.
    db.SetBuffer(record);
    hc::FileLock::ClearLastWriteError();
    if (db.update() != 0) rc = ChangeFailed();
  }
  if (rc != ERROR_SUCCESS) record->SetModifiedTime(modified);
  return rc;
}

// Replaces a record by inserting the new one before removing the old, so a failed insert, on a
// full disk for instance, leaves the stale record in place. The pair is not checked, as both
// records may carry the same one for a moment.
uint32_t PolicyStore::SaveReplacing(GravonelDbRec* record, uint32_t stale_id) {
  if (!_pclDatabase) return ERROR_BADDB;
  if (record == nullptr) return ERROR_INVALID_PARAMETER;
  record->TerminateTexts();
  ChangeHold lock(this);
  if (!lock.held()) return ERROR_BADDB;
  if (uint32_t rc = Insert(record)) return rc;
  // The new record stands from here on; a stale record that cannot be
  // removed now is one more the next replacement removes.
  PolicyDatabase& db = *_pclDatabase;
  for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
    db.ClearBuffer();
    db.SetRecordId(stale_id);
    db.set_idx_number(PolicyDatabase::kRecordIdIndex);
    if (db.find() != 0) break;
    // Only -1, a record changed meanwhile, is worth another try.
    if (db.remove() != -1) break;
  }
  return ERROR_SUCCESS;
}

// Hands each record to visit in id order until it returns false. Only kAll means that the end of
// the index was reached. The visitor must leave the cursor where the next step can go on from it.
PolicyStore::Walked PolicyStore::WalkByRecordId(const std::function<bool(GravonelDbRec&)>& visit) {
  PolicyDatabase& db = *_pclDatabase;
  db.set_idx_number(PolicyDatabase::kRecordIdIndex);
  if (db.rew() != 0) return Walked::kFailed;
  GravonelDbRec found;
  for (;;) {
    int rc = db.next(1);
    if (rc == -1) return Walked::kAll;
    if (rc != 0) return Walked::kFailed;
    db.GetBuffer(&found);
    if (!visit(found)) return Walked::kStopped;
  }
}

// Appends to both vectors without clearing them, so entries match by position only if the vectors
// start out equally long. After a failure the records read so far remain in them.
uint32_t PolicyStore::Records(std::vector<GravonelBaseDbRec>* records, std::vector<RecordKeys>* keys) {
  if (!_pclDatabase) return ERROR_BADDB;
  if (records == nullptr) return ERROR_INVALID_PARAMETER;
  Walked walked = WalkByRecordId([records, keys](GravonelDbRec& found) {
    found.TerminateTexts();
    records->push_back(found);
    // The base record pushed above is a cut-down copy, so the id and folder identity are handed
    // over separately.
    if (keys) keys->push_back(RecordKeys{found.GetRecordId(), FolderIdOf(found)});
    return true;
  });
  return walked == Walked::kAll ? ERROR_SUCCESS : ERROR_BADDB;
}

uint32_t PolicyStore::DeleteById(uint32_t id) {
  if (!_pclDatabase) return ERROR_BADDB;
  ChangeHold lock(this);
  if (!lock.held()) return ERROR_BADDB;
  for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
    // Searched again on each attempt; if another process has removed the record meanwhile, this
    // returns 259.
    if (uint32_t rc = PlaceOnId(id)) return rc;
    int removed = _pclDatabase->remove();
    if (removed == 0) return ERROR_SUCCESS;
    if (removed != -1) return ERROR_BADDB;
  }
  return ERROR_BADDB;
}

// Removes all records of the object, whoever owns them. A failure part of the way leaves the
// earlier removals in force.
uint32_t PolicyStore::DeleteObject(const char* object_name) {
  if (!_pclDatabase) return ERROR_BADDB;
  ChangeHold lock(this);
  if (!lock.held()) return ERROR_BADDB;
  // refused counts refusals in a row and starts again after each removal, so an object with many
  // records is not given up for scattered conflicts.
  int deleted = 0, refused = 0;
  GravonelDbRec found;
  for (;;) {
    // Positioned afresh for every record: a removal never leaves a cursor
    // to step from.
    uint32_t rc = FindFirstOfObject(object_name);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    _pclDatabase->GetBuffer(&found);
    if (!SameText(found.GetObjectName(), object_name)) break;
    int removed = _pclDatabase->remove();
    if (removed == 0) {
      ++deleted;
      refused = 0;
    } else if (removed != -1 || ++refused >= kChangeAttempts) {
      return ERROR_BADDB;
    }
  }
  return deleted > 0 ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

// Removes one record of the object, the first whose owner matches. An empty or null owner means
// the general entry.
uint32_t PolicyStore::DeleteOwner(const char* object_name, const char* owner) {
  if (!_pclDatabase) return ERROR_BADDB;
  ChangeHold lock(this);
  if (!lock.held()) return ERROR_BADDB;
  GravonelDbRec found;
  for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
    uint32_t rc = FindFirstOfObject(object_name);
    while (rc == ERROR_SUCCESS) {
      _pclDatabase->GetBuffer(&found);
      if (!SameText(found.GetObjectName(), object_name)) return ERROR_NO_MORE_ITEMS;
      // Leaves the cursor on the match, which is the record that the removal below takes.
      if (SameText(found.GetFileOwner(), owner)) break;
      rc = FromIsam(_pclDatabase->next(1));
    }
    if (rc != ERROR_SUCCESS) return rc;
    int removed = _pclDatabase->remove();
    if (removed == 0) return ERROR_SUCCESS;
    if (removed != -1) return ERROR_BADDB;
    // Changed by another process since it was read: search again.
  }
  return ERROR_BADDB;
}

// Renames the records of one object, whatever their owner. The walk stops at the first refused
// update, and records renamed before it keep the new name.
uint32_t PolicyStore::Rename(const char* old_object_name, const char* new_path, const char* new_device) {
  if (old_object_name == nullptr || new_path == nullptr || new_device == nullptr) return ERROR_INVALID_PARAMETER;
  size_t device_length = std::strlen(new_device);
  if (device_length >= GravonelBaseDbRec::kDeviceNameSize ||
      device_length + std::strlen(new_path) >= GravonelBaseDbRec::kObjectNameSize)
    return ERROR_INVALID_PARAMETER;
  if (!_pclDatabase) return ERROR_KEY_DELETED;
  ChangeHold lock(this);
  if (!lock.held()) return ERROR_KEY_DELETED;
  PolicyDatabase& db = *_pclDatabase;
  // Record-id order: renaming moves a record in the name index only, so
  // this walk meets every record once.
  Walked walked = WalkByRecordId([&](GravonelDbRec& found) {
    // Returning true passes over the records of other objects and keeps the walk going.
    if (!SameText(found.GetObjectName(), old_object_name)) return true;
    found.SetObjectName(new_device, new_path);
    found.SetMappedName();
    db.SetBuffer(&found);
    return db.update() == 0;
  });
  return walked == Walked::kAll ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// A failed search also gives 0, so 0 does not prove that the object has no record.
int32_t PolicyStore::Exists(const char* object_name) {
  if (!_pclDatabase || FindFirstOfObject(object_name) != ERROR_SUCCESS) return 0;
  GravonelDbRec found;
  _pclDatabase->GetBuffer(&found);
  return SameText(found.GetObjectName(), object_name) ? 1 : 0;
}

}  // namespace gv
