// QFCB: the filter's record of one open file name on one volume, with the
// file's name, owner, the allocation charged to its quotas and its
// applicable list, and the entries of the file objects open on it.
//
// Thread safety: work on one file is serialised by the QFCB's event, taken
// before global_mutex; the applicable list is read and changed under
// global_mutex.
#pragma once

#include <cstdint>

#include "nt/Event.h"
#include "nt/Io.h"
#include "nt/Thread.h"
#include "nt/Types.h"
#include "nt/UnicodeString.h"

#include "QuotaTable.h"

// QFCB flags: low 4 bits are the volume type (VOLUME_TYPE_FAT, _NTFS).
constexpr uint32_t QFCB_VOLUME_TYPE_MASK = 0x0F;
constexpr uint32_t QFCB_DELETE_PENDING = 0x10;
constexpr uint32_t QFCB_DIRECTORY = 0x20;  // directories are never charged
constexpr uint32_t QFCB_COMPRESSED = 0x40;
constexpr uint32_t QFCB_ALLOCATION_VALID = 0x80;
constexpr uint32_t QFCB_OWNER_READ = 0x100;
constexpr uint32_t QFCB_ATTRIBUTES_READ = 0x200;
constexpr uint32_t QFCB_LIST_BUILT = 0x400;
// The stand-in of a limit change: its crossings come from the new limit.
constexpr uint32_t QFCB_LIMIT_CHANGE = 0x800;

// One file object open on the QFCB's name.
struct FILE_OBJECT_ENTRY {
  LIST_ENTRY links;  // in the QFCB's list of file objects
  QFCB* qfcb;
  FILE_OBJECT* file_object;
  uint8_t opener_sid[GV_SID_FIELD_BYTES];  // user who opened it, from its token
};

struct QFCB {
  LIST_ENTRY links;  // in the volume extension's list of QFCBs
  uint64_t listed;   // when it joined that list (later joins are nearer its head); 0 while out of it
  uint32_t flags;    // QFCB_*
  DEVICE_OBJECT* device;  // the volume's filter device
  LIST_ENTRY file_objects;     // FILE_OBJECT_ENTRY list
  FILE_OBJECT_ENTRY* current;  // entry of the request being handled, or none
  UNICODE_STRING name;         // path within the volume
  uint8_t owner_sid[GV_SID_FIELD_BYTES];  // read on NTFS only
  int64_t charged_allocation;
  QUOTA_LIST* quota_list;  // the applicable list
  PEPROCESS requestor_process;
  PETHREAD requestor_thread;
  KEVENT event;             // serialises work on the file
  UNICODE_STRING old_name;  // kept from a rename's dispatch to its completion
  int32_t move_noted;       // note_move's token for a folder rename under way, or 0
  QUOTA_LIST* direct_list;  // used by directory moves
  // Holders of a pointer to the QFCB outside global_mutex (each file object
  // entry counts as one while its file is open, each find_qfcb caller until
  // it releases the QFCB). Freed when it drops to 0; changed under
  // global_mutex.
  LONG references;
  // A quota added at or above the name since the applicable list was built:
  // the list is built again by the next request of the file. Set under
  // global_mutex, read and cleared atomically.
  bool list_stale;
  // Growth the request in hand was admitted for and has not been charged
  // (for a directory move, the most any entry holds): held in the reserved
  // count of every list item marked QL_RESERVED, of every item of
  // reserved_list, each its item's held amount, until the request's charge
  // settles it or its end gives it back. Only the holder of the event
  // changes them (under global_mutex); 0 and empty between requests.
  int64_t reserved;
  // The entries a rename or an owner change makes the file (or a moved
  // directory's tree) join (copies), which hold what joins them from the
  // check until the change is charged.
  QUOTA_LIST* reserved_list;
  // While a change of the file is under way (from before it goes down
  // until it is charged): the folder slots it holds against a count's read
  // (Scan.h, hold_change_folders), each 1 + its slot, 0 for none; and the
  // folder move under way (begin_folder_move), 0 for none. Only the holder
  // of the event changes them; 0 between requests.
  uint16_t change_slots[2];
  uint64_t folder_move;
};
