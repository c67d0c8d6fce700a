// QuotaDriverIo: the part of GVDBApi that talks to the quota filter. It
// turns quota records into the filter's 772-byte request record and back,
// opens the handle each request goes to ("\\.\ZuZiDerurado" for the
// machine-wide enumeration, else the quota object's own DOS name) and sends
// one device-control request. The control device's handle is kept for the
// object's life (opened again when a request on it fails); an object's
// handle is closed after its request on every path, so nothing holds the
// object open. Gets of an object are asked by name on the control device,
// and through the object only when the filter's table cannot tell. The
// request runs under the calling thread's token, or the client it
// impersonates, so the filter's privilege check sees that caller.
//
// The kept request record carries the enumeration cursor from one reply to
// the next request; Save works on a record of its own and leaves it alone.
// Every operation returns a Win32 code (0 success; the system's and the
// filter's codes passed through). Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "QuotaRecordMap.h"
#include "gv/GravonelBaseDbRec.h"
#include "gvfilter/QuotaBuffer.h"
#include "win32/Types.h"

namespace gv {

class DeviceChannel;

class QuotaDriverIo {
 public:
  // Zeroes the kept record and starts over.
  QuotaDriverIo();

  ~QuotaDriverIo();

  QuotaDriverIo(const QuotaDriverIo&) = delete;
  QuotaDriverIo& operator=(const QuotaDriverIo&) = delete;

  // Zeroes the kept record.
  void Clear();
  // Clears QB_OWNER, QB_WILD, QB_WILD_OWNER and QB_DELETE_ALL in it.
  void ResetRequestFlags();
  // Puts the cursor before the first entry of any walk.
  void StartEnumeration();

  // The next entry of the machine-wide enumeration. 259 at the end.
  uint32_t GetNext(GravonelBaseDbRec* record);
  // The next entry of the object (device, path). 259 at the end; 2 when the
  // object has no quota.
  uint32_t GetObjectEntry(const char* device, const char* path, GravonelBaseDbRec* record);
  // The entry of owner (empty: the general entry) of the object. 2 when
  // there is none; the look-up's error for an owner that does not resolve.
  uint32_t GetOwnerEntry(const char* device, const char* path, const char* owner, GravonelBaseDbRec* record);

  // Deletes every entry of the object / the entry of one owner.
  uint32_t DeleteObject(const char* device, const char* path);
  uint32_t DeleteOwnerEntry(const char* device, const char* path, const char* owner);

  // What a save changed in the filter, enough to put it back.
  struct SaveUndo {
    std::string name;          // the handle the save went to
    bool existed = false;      // modified an entry (else added one)
    QUOTA_BUFFER before{};     // the entry before a modify; the added entry's owner
    int32_t scan = 0;
    // The change is one the filter counts the object's usage again for
    // (unless asked not to): an added entry, or exclude-default turned on
    // or off.
    bool counts_again = false;
  };

  // Writes the record's entry: modify when it exists, else add; scan 0 asks
  // the filter not to recount. The record's mapped name is rebuilt; without
  // eForwardCreatedByServer the record loses its created-by-server marks.
  // 87 for a missing record; 123 / 206 / 87 / 3 for an object name that
  // would not come back from the filter as it is (see quota_map). On
  // success *undo (when given) says how to put the filter back.
  // A non-zero record_id goes to the entry as its policy record id (0
  // leaves the entry's id as it is).
  uint32_t Save(GravonelBaseDbRec* record, int32_t scan, SaveUndo* undo = nullptr, uint16_t record_id = 0);

  // Puts back what a successful Save changed: the modified entry gets its
  // previous settings, an added entry is deleted. 0 or the filter's error.
  uint32_t Undo(const SaveUndo& undo);

  // Whether the filter holds the entry of record's object and owner: 0 it
  // does, 2 (or 3) it does not (no such entry, object or folder), else the
  // error that kept it from telling (the record's names, the owner's
  // look-up, the request). The kept record is left alone.
  // With record_id, the entry's policy record id (0: none yet) when it is
  // there.
  uint32_t FindEntry(const GravonelBaseDbRec& record, uint16_t* record_id = nullptr);

  // Gives the filter's entry of record's object and owner the policy record
  // id (limits, usage and flags untouched, nothing counted). 0 (also when it
  // had that id already), or the error of FindEntry or the modify.
  uint32_t StampRecordId(const GravonelBaseDbRec& record, uint16_t record_id);

  // The name of the entry of the last get reply as far as it can be read:
  // its device's DOS name (else the device) and its path, whatever their
  // length, lone surrogates as U+FFFD. For naming an entry whose names do
  // not fit a quota record.
  std::string KeptNameText() const;

  // The policy record id of the entry of the last get reply (0: none yet).
  uint16_t KeptRecordId() const { return _stKept.record_id; }

  // Whether a folder move noted in the filter's move journal carries the
  // object at device + path: its folder is then gone from the path because
  // the move is under way, not because it was removed.
  static bool MoveNoted(const std::string& device, const std::string& path);

  // What Align did.
  enum class AlignOutcome {
    kInLine,   // the filter's entry already had the record's settings
    kFollowed, // the entry's settings were changed to the record's
    kAdded,    // the filter had no such entry: it was added and counted
    kStale,    // the filter had none and the object's folder is gone
    kMoving,   // the filter had none and the folder is gone from its path
               // by a move noted in the filter's move journal
    kMissing,  // the filter had none and may_add was false: nothing was sent
  };
  // Puts the filter's entry of record's object and owner in line with the
  // record: a differing entry gets the record's settings (limit, overdraft,
  // thresholds, entry flags; usage untouched) and record_id, a missing one
  // is added (only with may_add) and its usage counted before this returns. 0 with *outcome (and, for
  // kFollowed, the entry's limit before in *old_limit; the mapped name in
  // *mapped), else the error of the names, the owner's look-up or the
  // filter.
  uint32_t Align(const GravonelBaseDbRec& record, uint16_t record_id, bool may_add, AlignOutcome* outcome,
                 uint64_t* old_limit, std::string* mapped);

  // Asks the filter to recount the object's usage.
  uint32_t Rescan(const char* device, const char* path);

  // The same for the handle name a save went to (SaveUndo::name).
  uint32_t Rescan(const std::string& name);

  // The kept record (the last get reply) as a quota record. 0; 206 / 123
  // when its names do not fit the record (the record is left as it was);
  // 1332 for an owner entry of a deleted account, which is then deleted
  // from the filter (the record then holds only its names); a failed
  // owner look-up's error. known: the device the request named and its DOS
  // name, used when the reply names that device.
  uint32_t ToRecord(GravonelBaseDbRec* record, const quota_map::DeviceMapping* known = nullptr);

  // The kept record, for tests.
  const QUOTA_BUFFER& Kept() const { return _stKept; }

  // The one name of owner's account, as the filter's entries are named
  // ("name" for an account of this computer or BUILTIN, "DOMAIN\name" for
  // another domain's), whatever form owner was given in ("name" or
  // "COMPUTER\name"). 0 with *canonical; the look-up's error for an owner
  // that does not resolve; 206 for a name longer than a record's owner.
  static uint32_t CanonicalOwner(const char* owner, std::string* canonical);

 private:
  // Sends code to name (the control device, or an object opened and
  // closed for this request) with *qb as input (and, with reply, as the
  // 772-byte output), on the kept connection of the control device. 0 or
  // the error.
  uint32_t Send(const std::string& name, uint32_t code, QUOTA_BUFFER* qb, bool reply);
  // Writes the SID of owner into qb->owner_sid and sets QB_OWNER.
  uint32_t PutOwnerSid(const char* owner, QUOTA_BUFFER* qb);
  // A request naming the owner of record's entry (QB_OWNER and the SID;
  // nothing for the general entry). 0 or the look-up's error.
  uint32_t EntryRequest(const GravonelBaseDbRec& record, QUOTA_BUFFER* request);
  // Deletes the owner entry with qb's SID of the object at name.
  void DeleteDeletedOwner(const std::string& name, const QUOTA_BUFFER& reply);
  // Sends the kept record as a get of the object (device, path), whose
  // handle name is name, and takes the reply into it. 0 or the error.
  uint32_t GetOfObject(const char* device, const char* path, const std::string& name);
  // This computer's name as the registry says it now ("" when unreadable).
  static std::string ComputerName();

  // Closes the kept handle.
  void DropControl();

  QUOTA_BUFFER _stKept{};
  HANDLE _hControl = nullptr;                       // kept handle of the control device, or null
  DeviceChannel* _pControlChannel = nullptr;  // the channel it was opened on
};

}  // namespace gv
