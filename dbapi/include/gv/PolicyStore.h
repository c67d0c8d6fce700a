// PolicyStore: the operations GVDBApi needs on the policy database: find the
// record of an (object, owner) pair, walk one object's records, add or
// update a record, delete an object's or one owner's records, rename an
// object, and tell whether an object has records. Names compare without
// regard to ASCII letter case.
//
// Results are Win32 codes: 0 success, 259 no such record, 52 a record of the
// pair with another record id, 87 an argument that cannot be used, 1009 the
// database is unusable or failed (damaged or unreadable files), 1018 a
// rename that stopped part way.
//
// Changes (Save, DeleteObject, DeleteOwner, Rename) are serialised across
// threads and processes by a lock on Policy.dat beside the ISAM library's
// own locks, so two clients saving the same new pair at once store one
// record. Not safe across threads: one thread uses a store at a time; each
// thread or process opens its own. A store is not carried across fork.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gv/GravonelDbRec.h"
#include "gv/PolicyDatabase.h"
#include "win32/FolderIdentity.h"

namespace gv {

class ChangeLock;

class PolicyStore {
 public:
  // Opens the policy database (PolicyDatabase mode 1). IsOpen() tells
  // whether it could be opened; without it every operation answers 1009
  // (Exists 0).
  PolicyStore();
  // Closes both files.
  ~PolicyStore();

  PolicyStore(const PolicyStore&) = delete;
  PolicyStore& operator=(const PolicyStore&) = delete;

  bool IsOpen() const { return _pclDatabase != nullptr; }

  // Ends a walk of NextOfObject: its next call starts at the first record.
  void EndWalk() { _iWalking = 0; }

  // The record of (object_name, owner) into *record: searched by object
  // (by_object 1) or by owner (0). Of several records of the pair (one
  // whose folder was renamed to the name before another's record followed
  // its own folder away), the one with record id prefer_id, else the
  // first. 0; 259 when there is none (*record is left as it was); 1009.
  uint32_t Find(const char* object_name, const char* owner, GravonelDbRec* record, int32_t by_object,
                uint32_t prefer_id = 0);

  // The record with record id id into *record. 0; 259 when there is none
  // (*record left); 1009.
  uint32_t FindById(uint32_t id, GravonelDbRec* record);

  // Makes the record with id id name the object new_device + new_path (the
  // device name and mapped name with it), and keep *folder as its folder's
  // identity when given. Nothing is written when the record says so
  // already. 0; 259 when no record has the id; 87 for a name the record
  // cannot hold; 1009.
  uint32_t Follow(uint32_t id, const char* new_device, const char* new_path,
                  const GvFolderIdentity* folder = nullptr);

  // The identity of the quota's folder (DeviceChannel::FolderIdentity) as
  // the record keeps it in its reserved tail: the inode number in its first
  // 8 bytes (all a record of before generations and birth times keeps),
  // then the birth time, the generation and which of the two are known.
  // An inode number of 0: none kept.
  static GvFolderIdentity FolderIdOf(const GravonelDbRec& record);
  static void SetFolderId(GravonelDbRec* record, const GvFolderIdentity& folder);

  // The next record of object_name (the first after EndWalk) into *record.
  // 0; 259 at the end (*record left); 1009.
  uint32_t NextOfObject(const char* object_name, GravonelDbRec* record);

  // Stores *record. A new (object, owner) pair is added with a new record
  // id and creation and modified times, which *record receives; a stored
  // pair with the same record id is updated, with a new modified time.
  // Its texts are first closed inside their fields. 0; 52 when the stored
  // record of the pair has another record id (nothing written); 259 when it
  // was removed meanwhile; 1009 when it could not be stored, 112 when that
  // was for a full disk (*record then keeps its record id and times); 87
  // for a null record. if_unchanged:
  // stored only when the stored record is still the one *record was read
  // from (same record id and modified time; a read record whose pair is
  // gone is not added again), else 52. A stored record's new modified time
  // is always later than its last.
  uint32_t Save(GravonelDbRec* record, bool if_unchanged = false);

  // Stores *record as a new record of its (object, owner) pair (a new
  // record id and times, which *record receives) in place of the stored
  // record stale_id of that pair, which is removed once the new one is
  // in: a failure leaves the stored record as it was. 0; 1009 (112 for a
  // full disk) when the new record could not be stored.
  uint32_t SaveReplacing(GravonelDbRec* record, uint32_t stale_id);

  // The base part (names, owner, settings) of every stored record, in
  // record-id order, into *records, and (when keys is given) each one's
  // record id and folder identity at the same place in *keys. 0 or 1009.
  struct RecordKeys {
    uint32_t id;
    GvFolderIdentity folder;
  };
  uint32_t Records(std::vector<GravonelBaseDbRec>* records, std::vector<RecordKeys>* keys = nullptr);

  // Deletes the record with id id. 0, 259 when there is none, 1009.
  uint32_t DeleteById(uint32_t id);

  // Whether Save(record, if_unchanged) would store *record as things
  // stand: 0 or the code Save would refuse it with (52, 1009). Changes
  // nothing but closing the record's texts inside their fields.
  uint32_t CheckSave(GravonelDbRec* record, bool if_unchanged = false);

  // Holds the change lock across several calls (they nest; Save and the
  // deletes take it too), so that checks and writes of one change made
  // elsewhere are not interleaved with another change. false when the lock
  // cannot be taken. Each successful HoldChanges is paired with one
  // ReleaseChanges.
  bool HoldChanges();
  void ReleaseChanges();

  // Deletes every record of object_name. 0 when at least one was deleted,
  // 259 when there was none, 1009 on a failure (some may be gone).
  uint32_t DeleteObject(const char* object_name);

  // Deletes the record of (object_name, owner). 0, 259 when there is none,
  // 1009 on a failure.
  uint32_t DeleteOwner(const char* object_name, const char* owner);

  // Gives every record of old_object_name the object name new_device +
  // new_path, the device new_device and a new mapped name. 0 (also when no
  // record matched); 87 when a text is null, the device is longer than 63
  // bytes or the new name longer than 99 (nothing renamed); 1018 when the
  // database failed part way (records already renamed stay renamed).
  uint32_t Rename(const char* old_object_name, const char* new_path, const char* new_device);

  // 1 when a record has object_name (whole name, any letter case), else 0
  // (also on a failure).
  int32_t Exists(const char* object_name);

 private:
  // Clears the current record and finds the first record of object_name in
  // "Object Name" order. 0, 259, 1009.
  uint32_t FindFirstOfObject(const char* object_name);
  // The stored record of record's pair against its record id: 0 same id,
  // 52 another, 259 none, 1009.
  uint32_t CheckPair(GravonelDbRec& record, bool if_unchanged, GravonelDbRec* stored);
  // Finds the record with id id as the table's current record. 0, 259, 1009.
  uint32_t PlaceOnId(uint32_t id);
  // Adds *record as a new record. 0 or 1009.
  uint32_t Insert(GravonelDbRec* record);
  // Steps through every record in record-id order, each handed to visit,
  // until visit answers false.
  enum class Walked { kAll, kStopped, kFailed };
  Walked WalkByRecordId(const std::function<bool(GravonelDbRec&)>& visit);

  class ChangeHold;

  std::unique_ptr<PolicyDatabase> _pclDatabase;
  int32_t _iWalking = 0;
  int _iLockHandle = -1;  // Policy.dat again, for the change lock
  int _iHoldDepth = 0;
  std::unique_ptr<ChangeLock> _pclChangeLock;
};

}  // namespace gv
