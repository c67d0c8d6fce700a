// GVDBApi: the server-side back end of every quota request. A quota as a
// client sees it is one GravonelDbRec: the filter's entry (limits, usage,
// thresholds, attributes), reached through QuotaDriverIo, plus its policy
// record (owner of record, last modifier, times, record id, five threshold
// actions) in the policy database, reached through PolicyStore. Reads merge
// the two, saves write both, a filter entry met without a policy record gets
// one, and policy records of owners that no longer exist are removed.
//
// Every member returns a Win32 code (0 success). Texts are ANSI: device = NT
// device name of the volume (at most 63 characters), path = the path within
// it starting with "\" (at most 99; empty for the machine-wide object),
// owner = "DOMAIN\user" or an account name (at most 79). A text that is too
// long or unterminated within its field gives 87; a missing member object
// or record gives 8. Reads give the filter's names, limits and usage (what
// it enforces) with the policy record of the id the entry keeps, which a
// rename of the folder does not change. Where that record is another
// folder's quota, or no record has the id (a quota file or policy database
// restored from an older copy), the read takes the record of the entry's
// name that is its folder's own: where the id names no record, a record of
// the name that no entry keeps and that keeps this folder's identity is
// joined (the entry gets its id, for a caller who may change quotas).
// Where no such record is there, the entry is given alone (record id 0)
// and no record is made over another folder's, nor for an entry that
// keeps another folder's record id.
//
// The caller is the calling thread's token (or the client it
// impersonates), which the filter sees too: every change (save, delete,
// rename, rescan) needs the caller's increase-quota privilege, enabled, else
// 1314. Callers without it still read: their replies carry no mail
// passwords, and a filter entry without a policy record is returned as the
// filter has it (the record is made when a caller who may change quotas
// meets it).
//
// One object per client thread: an object is used by one thread at a time.
// Several objects in one process share the process-wide list of cleaned
// object names under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gv/GravonelBaseDbRec.h"
#include "gv/GravonelDbRec.h"

namespace gv {

class QuotaDriverIo;
class PolicyStore;

class GVDBApi {
 public:
  // Creates the driver I/O and opens the policy database. SetLastError(8)
  // when either could not be made (later calls then answer 8), else 0.
  GVDBApi();
  ~GVDBApi();

  GVDBApi(const GVDBApi&) = delete;
  GVDBApi& operator=(const GVDBApi&) = delete;

  // True when both members were made.
  bool IsReady() const;

  // Ends the enumeration context: the next enumeration call starts over.
  uint32_t EndContext();

  // Next entry of the machine-wide enumeration, merged with its policy
  // record (created when missing). 0; 259 at the end; 1332 when an entry of
  // a deleted account was met and removed; 206 for an entry whose names do
  // not fit the record (never cut); errors of the filter or the policy
  // database. After 1332 or 206 the next call goes on with the next entry.
  // With 206 (or 123, a name that is no valid text) the record holds only
  // the entry's name in its mapped name, cut with "..." where it does not
  // fit, so that a listing can name what it passes over.
  uint32_t Get(GravonelDbRec* record);
  // Next entry of the machine-wide enumeration, filter half only. create 0:
  // a missing policy record is created (the record gets 0x040 and 0x100).
  uint32_t Get(GravonelBaseDbRec* record, int32_t create);
  // Next entry of one object. mode 0: merged with (or creating) its policy
  // record; mode 1: filter half only.
  uint32_t Get(GravonelDbRec* record, const char* device, const char* path, int32_t mode);
  // Next entry of one object, filter half only; mode 0 cleans the object's
  // policy records when an entry of a deleted account is met.
  uint32_t Get(GravonelBaseDbRec* record, const char* device, const char* path, int32_t mode);
  // The entry of one owner of an object (empty owner: the general entry).
  // mode 0: merged with (or creating) its policy record; mode 1: filter
  // half only.
  uint32_t Get(GravonelDbRec* record, const char* device, const char* path, const char* owner, int32_t mode);
  // The entry of one owner, filter half only.
  uint32_t Get(GravonelBaseDbRec* record, const char* device, const char* path, const char* owner);

  struct FilterAlignment;
  // Deletes every entry of the object and its policy records: the records
  // its entries keep the ids of and those of its name, each only where it
  // is the quota of the folder at that name (or of no folder that is there
  // now). A record an entry keeps the id of that is another folder's quota
  // (a quota file or policy database restored from an older copy) is left
  // as it is, and named in *kept (kDisagrees: the record, and the deleted
  // entry as entry_object) when kept is given.
  uint32_t Delete(const char* device, const char* path, std::vector<FilterAlignment>* kept = nullptr);
  // Deletes one owner's entry and its policy record, as the object's
  // delete does.
  uint32_t Delete(const char* device, const char* path, const char* owner,
                  std::vector<FilterAlignment>* kept = nullptr);
  // Writes the filter entry (modify, or add when missing; option without
  // kSaveIfUnchanged 0 asks the filter not to recount a changed entry; with
  // it, see ServerCommunication.h), then the policy record, while other
  // saves wait. A new entry's usage is always counted before the save
  // answers, so a quota never starts below what its folder holds. A save
  // that fails leaves both the filter entry and the policy record as they
  // were. The filter's entry at the record's name keeps the id of its
  // policy record: a record with another id is refused (52), and the
  // entry's record takes the name first when its folder was renamed. A
  // record whose id an entry holds under another name while none is at its
  // own (its folder was renamed away since it was read) is refused too
  // (52), whatever folder stands at its name now. A
  // policy record of the pair whose id no entry of the filter holds (its
  // folder was removed, its quota with it) is stale: a save that is not
  // kSaveIfUnchanged replaces it; one whose id an entry holds under
  // another name follows that entry there when that entry is on the
  // record's folder. A stored record of the pair that is another folder's
  // quota (the identity it keeps is not the folder at the name's, and a
  // filter entry is on that folder) is left as it is, neither replaced nor
  // moved: the save's record is stored beside it. No two entries keep one
  // id: where another entry keeps the id of the saved folder's own record,
  // that record is stored anew (a new id) for the saved folder and the
  // other entry keeps its id. A new record's id goes to the
  // entry, and the record keeps its folder's identity. The record receives the record id, times
  // and mapped name. An object name the filter would not give back
  // unchanged is refused before anything is sent: 123 (not a clean path),
  // 206 (does not fit), 87 (does not begin with the device).
  uint32_t Save(GravonelDbRec* record, int32_t option);

  // What AlignFilter did for one record of the policy database.
  struct FilterAlignment {
    enum Kind {
      kFollowed,  // the filter's entry differed; it now has the record's settings
      kAdded,     // the filter had no entry; it was added and its usage counted
      kStale,     // the filter had no entry and the folder is gone: not put back
      kMoving,    // the filter had no entry and the folder is gone from its path by a
                  // move noted in the filter's move journal: not put back, not stale
      kFailed,    // the filter could not be put in line (error)
      kRenamed,   // the record named the folder's old name; it now names old_object's
                  // present name (object)
      kLost,      // the filter holds no entry of the record and the folder now at its
                  // name is not its folder (or cannot be shown to be: unproven): not
                  // put back
      kDisagrees, // the record and the filter's entry (entry_object) agree on the
                  // record id but the entry is on another folder, or the entry is on
                  // the record's folder under another record id: not one quota;
                  // neither is changed, renamed or put on the other's folder
    };
    Kind kind = kFailed;
    std::string object;  // "X:\path" (the object name when it has no DOS name)
    std::string owner;   // empty for the general entry
    uint64_t limit = 0;      // the record's
    uint64_t old_limit = 0;  // the filter's before (kFollowed)
    uint32_t error = 0;      // kFailed
    uint32_t record_id = 0;  // the policy record's id
    std::string old_object;  // kRenamed: the name the record held
    bool unproven = false;   // kLost: the folder's file system keeps no more than its
                             // inode number, which a later folder may have too
    // kDisagrees: the filter's entry ("X:\path") with its record id and limit.
    std::string entry_object;
    uint32_t entry_id = 0;
    uint64_t entry_limit = 0;
  };
  // Puts the filter in line with the policy database, the administrator's
  // record, while no save runs. Records and entries are matched by the
  // record id the entry keeps (an entry without one, from a quota file of
  // before ids, by name and owner; it then gets the id): a record whose
  // entry is under another name takes that name, an entry whose settings
  // differ gets the record's. An entry and a record are one quota only
  // where the id and the folder agree: the entry's folder is the one the
  // record keeps the identity of (a record of before identities: at the
  // record's own name); where they disagree both stay as they are, and
  // the disagreement is reported. A record no entry holds is put back only
  // on the folder it was saved for (the folder identity the record keeps,
  // shown by a generation or birth time, not the inode number alone), never
  // on another folder that now has its name. report is called once
  // for each record that was not in line already (a record of an account
  // that no longer resolves is passed over). The
  // caller acts as itself; the filter checks its right. 0, or 1009 when
  // the policy database could not be read.
  uint32_t AlignFilter(const std::function<void(const FilterAlignment&)>& report);
  // Makes the policy records of the object now at new_device + new_path
  // (the filter renamed its entries already) name it there: each record by
  // the id its entry keeps, an entry without one by the old name and its
  // owner (the entry then gets the id). Order-insensitive: it reads where
  // the filter has the object now. 0 when a record follows the object;
  // 1168 (ERROR_NOT_FOUND) when the filter has no object at the new name (it moved on, or was
  // removed: a later message says so); 259 when none of its entries has a
  // record yet; 1314; the errors of the filter or the store.
  uint32_t Rename(const char* old_device, const char* old_path, const char* new_device, const char* new_path);
  // Asks the filter to recount the object's usage.
  uint32_t Scan(const char* device, const char* path);

  // The quota whose policy record id is id: the filter's entry that keeps
  // the id, wherever its folder is named now, merged with its record as
  // Get does. 0; 2 when no entry keeps the id (its quota is gone); 87 for
  // id 0 or past 65,535; the errors of the filter or the store.
  uint32_t GetById(GravonelDbRec* record, uint32_t id);
  // The filter's word that a quota folder was removed, acted on by the
  // record id it carried: deletes the policy record id when no entry of
  // the filter keeps the id any more, then the records of that record's
  // name that no entry keeps (a record an entry keeps elsewhere follows
  // its entry). Never deletes an entry, nor a record an entry keeps. For
  // id 0 (a quota of before ids) only the records named device + path that
  // no entry keeps. *object (when given) receives the deleted record's
  // mapped (DOS) name. 0 when a record was deleted; 2 when none was; 183 when an
  // entry still keeps the id; 1314 without the right to change quotas; 87.
  uint32_t DeleteById(uint32_t id, const char* device, const char* path, std::string* object = nullptr);

  // Non-zero when the policy database holds a record of the object.
  int32_t DoesObjectExist(const char* object_name);

  // The system's message text for code into buffer (size characters).
  // Returns the number of characters written (0 when there is no text);
  // 87 when the buffer is missing or size is 0.
  uint32_t CvtErrorCodeToMsg(uint32_t code, char* buffer, uint32_t size);

 protected:
  // Deletes the policy records of object_name whose owners no longer
  // resolve. 0, or 8 when memory ran out.
  uint32_t CleanupInvalidUsers(const char* object_name);

 private:
  void StartContextIfNone();
  uint32_t CleanObjectOnce(const char* object_name);
  // The filter's delete of the object, then its policy records'; the caller
  // holds the change lock.
  uint32_t DeleteBothHalves(const char* device, const char* path, const std::string& object_name,
                            std::vector<FilterAlignment>* kept);
  // Merges the filter's entry (its names, limits, usage and flags: what the
  // filter enforces) with its policy record: the record with the entry's
  // id when it has one (whose stored name then follows the entry's, for a
  // caller who may change quotas), else the record of the entry's name and
  // owner (the entry then gets its id).
  uint32_t MergeOrCreate(const GravonelBaseDbRec& entry, const char* owner, GravonelDbRec* record,
                         uint16_t entry_id);
  // For an entry whose record id names no record: the record of the
  // entry's name and owner, when no entry keeps it and it keeps the
  // identity of the folder at the entry's name, into *record (the entry
  // then gets its id, for a caller who may change quotas). *alone when
  // the entry has no record of its own but one must not be made over what
  // is there; 259 when a record may be made for it.
  uint32_t JoinOwnRecord(const GravonelBaseDbRec& entry, const char* owner, GravonelDbRec* record, bool* alone);

  // One entry of the filter: its names, owner text and policy record id.
  struct Located {
    std::string device;
    std::string path;
    std::string owner;
    uint16_t id = 0;
    uint64_t limit = 0;
  };
  // Every entry of the filter the walk can give (entries whose names or
  // owners cannot be read are passed over). 0 or the walk's error.
  uint32_t CollectEntries(std::vector<Located>* entries);
  // Deletes the policy records named object_name (of owner only, when owner
  // is given) whose ids no entry of the filter holds; one whose id an entry
  // on its folder holds elsewhere follows that entry instead. One that an
  // entry not on its folder holds is deleted when held_too and it is the
  // quota of the folder at object_name, else left. 0 or the store's error.
  uint32_t SettleRecordsAt(const std::string& object_name, const char* owner, int* deleted, bool held_too);
  // The filter's entries of the object (of owner only, when given) that
  // keep a policy record id.
  std::vector<Located> EntriesAt(const char* device, const char* path, const char* owner);
  // The policy half of a delete of the entries (device + path): the
  // records they keep the ids of, each unless it is shown to be another
  // folder's quota (then named in *kept), and the records of the name
  // (SettleRecordsAt, held_too). 0, 259 when none was deleted, or the
  // store's error.
  uint32_t DeletePolicyHalf(const std::vector<Located>& entries, const char* device, const char* path,
                            const char* owner, std::vector<FilterAlignment>* kept);
  // Save's checks of the policy half, with the change lock held: 0 (with
  // _bNewRecord set when the record is stored as a new one, in place of
  // the pair's stored record _uiStaleId when that is not 0) or the code
  // the save is refused with.
  uint32_t SaveHeld(GravonelDbRec* record, bool if_unchanged);
  uint32_t CreatePolicyRecord(const GravonelBaseDbRec& entry, GravonelDbRec* record);
  uint32_t ResultOf1332(const char* object_name);

  std::unique_ptr<QuotaDriverIo> _pclDriver;
  std::unique_ptr<PolicyStore> _pclPolicy;
  bool _bContext = false;
  uint32_t _uiStaleId = 0;
  bool _bNewRecord = false;
};

}  // namespace gv
