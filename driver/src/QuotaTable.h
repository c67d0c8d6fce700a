// The quota table: every quota of the machine, in memory. A quota object is
// the machine-wide object (on the control device's extension, empty path) or
// a directory tree of one volume (its path within the volume). An object is a
// chain of FILE_QUOTA nodes of 12 QUOTA_ENTRY each; its first node stands for
// it in its volume extension's list of quota objects.
//
// Thread safety: one recursive kernel mutex, global_mutex, guards every
// extension's two lists, every node, every entry and every applicable list.
// Functions below expect the caller to hold it unless their comment says
// otherwise. It is never held across a wait for the worker, a file write or
// a scan.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nt/Io.h"
#include "nt/Mutex.h"
#include "nt/Status.h"
#include "nt/Types.h"
#include "nt/UnicodeString.h"

#include "gvfilter/QuotaBuffer.h"

struct QFCB;

// Entry flags.
constexpr uint16_t QE_OWNER = 0x0001;
constexpr uint16_t QE_COMPLETE_IO = 0x0002;
constexpr uint16_t QE_DISABLED = 0x0004;
constexpr uint16_t QE_ADVISORY = 0x0008;
constexpr uint16_t QE_THRESHOLD_1 = 0x0010;  // threshold k is 0x0010 << (k - 1)
constexpr uint16_t QE_THRESHOLD_2 = 0x0020;
constexpr uint16_t QE_THRESHOLD_3 = 0x0040;
constexpr uint16_t QE_THRESHOLD_4 = 0x0080;
constexpr uint16_t QE_THRESHOLD_5 = 0x0100;
constexpr uint16_t QE_LIMIT_REACHED = 0x0200;
constexpr uint16_t QE_OVERDRAFT_EXCEEDED = 0x0400;
constexpr uint16_t QE_EXCLUDE_DEFAULT = 0x0800;
constexpr uint16_t QE_RESERVED_1000 = 0x1000;
constexpr uint16_t QE_RESERVED_2000 = 0x2000;
constexpr uint16_t QE_TEMPORARY = 0x4000;
constexpr uint16_t QE_DISK_FULL = 0x8000;
// The five threshold marks, the limit mark and the overdraft mark.
constexpr uint16_t QE_MARKS = QE_THRESHOLD_1 | QE_THRESHOLD_2 | QE_THRESHOLD_3 | QE_THRESHOLD_4 |
                              QE_THRESHOLD_5 | QE_LIMIT_REACHED | QE_OVERDRAFT_EXCEEDED;

constexpr uint16_t qe_threshold_mark(int k) { return static_cast<uint16_t>(QE_THRESHOLD_1 << (k - 1)); }

// One quota, stored byte for byte in the quota file.
#pragma pack(push, 1)
struct QUOTA_ENTRY {
  int64_t perm_quota;       // permanent limit in bytes
  int64_t overdraft;        // bytes allowed above perm_quota
  int64_t high_water_mark;  // highest used_quota seen
  int64_t used_quota;       // bytes currently charged
  uint8_t thresh_percent[5];  // 0 = threshold unused
  // The policy record this entry belongs to (1..32767), kept verbatim from
  // the request record; 0 = none yet (also what older quota files hold).
  // A rename never changes it, so it names the quota wherever its folder is.
  uint16_t record_id;
  uint8_t padding;
  uint16_t flags;       // QE_*
  uint16_t user_flags;  // kept verbatim from the request record
  uint8_t owner_sid[GV_SID_FIELD_BYTES];  // valid with QE_OWNER
};
#pragma pack(pop)

static_assert(sizeof(QUOTA_ENTRY) == 116);
static_assert(offsetof(QUOTA_ENTRY, perm_quota) == 0);
static_assert(offsetof(QUOTA_ENTRY, overdraft) == 8);
static_assert(offsetof(QUOTA_ENTRY, high_water_mark) == 16);
static_assert(offsetof(QUOTA_ENTRY, used_quota) == 24);
static_assert(offsetof(QUOTA_ENTRY, thresh_percent) == 32);
static_assert(offsetof(QUOTA_ENTRY, record_id) == 37);
static_assert(offsetof(QUOTA_ENTRY, padding) == 39);
static_assert(offsetof(QUOTA_ENTRY, flags) == 40);
static_assert(offsetof(QUOTA_ENTRY, user_flags) == 42);
static_assert(offsetof(QUOTA_ENTRY, owner_sid) == 44);

constexpr uint16_t FILE_QUOTA_CAPACITY = 12;

// One storage node of a quota object (one quota file record).
struct FILE_QUOTA {
  LIST_ENTRY links;       // in the volume's list of objects (first node only)
  int32_t record_number;  // quota file slot, -1 until first written
  DEVICE_OBJECT* device;  // the volume's filter device, or main_device
  UNICODE_STRING path;    // object path; continuation nodes share the buffer
  uint16_t capacity;      // always FILE_QUOTA_CAPACITY
  uint16_t count;         // entries in use, only grows
  FILE_QUOTA* next;       // following continuation node
  FILE_QUOTA* first;      // first node of the object
  uint32_t continuation;  // 0 for the first node, previous + 1 after
  QUOTA_ENTRY entries[FILE_QUOTA_CAPACITY];
  // Per entry, growth admitted by a check and not yet charged (the requests
  // still on their way to the disk). Refusals count it beside used_quota, so
  // writers at once never together pass limit plus overdraft. Memory only:
  // never in the quota file, never reported as usage.
  int64_t reserved[FILE_QUOTA_CAPACITY];
};

// QUOTA_LIST flags.
constexpr uint32_t QL_OVER_LIMIT = 0x1;  // entry over perm_quota + overdraft when made
constexpr uint32_t QL_CHANGED = 0x4;     // entry charged; its node must be saved
constexpr uint32_t QL_TEMPORARY = 0x8;   // node of a temporary entry
// Entry that applies before and after an owner change: its usage does not
// change, so the change's charges pass it by.
constexpr uint32_t QL_KEPT = 0x10;
// The entry holds part of the request's reservation (the item's held
// amount) in its node's reserved count.
constexpr uint32_t QL_RESERVED = 0x20;

// One node of a file's applicable list.
struct QUOTA_LIST {
  QUOTA_LIST* next;
  FILE_QUOTA* node;
  uint32_t index;
  uint32_t flags;  // QL_*
  int64_t held;    // what the entry holds for the request, with QL_RESERVED
};

// Extension flags: low 4 bits are the volume type.
constexpr uint16_t FILTER_EXTENSION_TYPE = 13;
constexpr uint32_t EXT_VOLUME_TYPE_MASK = 0x0F;
constexpr uint32_t VOLUME_TYPE_CONTROL = 0;
constexpr uint32_t VOLUME_TYPE_FAT = 1;
constexpr uint32_t VOLUME_TYPE_NTFS = 2;
constexpr uint32_t EXT_ACTIVE = 0x10;
constexpr uint32_t EXT_QUOTAS_LOADED = 0x20;
// A file-system filter device (above "\Ntfs" or "\Fat", not in the chain).
constexpr uint32_t EXT_FILE_SYSTEM = 0x100;
// Set once the device is being detached: retries of its load stop.
constexpr uint32_t EXT_DETACHING = 0x200;

// Extension of the control device and of every filter device. The chain of
// extensions starts at the control device's extension.
struct FILTER_DEVICE_EXTENSION {
  uint16_t type;  // FILTER_EXTENSION_TYPE
  uint16_t size;  // sizeof(FILTER_DEVICE_EXTENSION)
  DEVICE_OBJECT* device;
  DEVICE_OBJECT* lower;  // none for the control device
  uint32_t flags;        // EXT_*
  FILTER_DEVICE_EXTENSION* next;
  LIST_ENTRY quota_objects;  // first FILE_QUOTA nodes, by their links
  LIST_ENTRY qfcbs;          // QFCBs of the volume
  UNICODE_STRING name;       // the volume's device name
  // Requests of this device the filter is still working on (dispatch
  // routines and completions); detaching waits until none is left.
  LONG io_in_progress;
  // Set while a retry of a failed quota load is queued for the device.
  LONG mount_retry_queued;
  // The volume's allocation unit in bytes (every file's allocation is a
  // whole number of them), asked of the file system below at the first
  // growth checked; 0 until then. Read and set atomically.
  LONG allocation_unit;
};

// Longest object path and volume device name the quota file record and the
// request reply can hold whole (a terminating zero follows).
constexpr size_t MAX_OBJECT_PATH_CHARS = 259;
constexpr size_t MAX_VOLUME_NAME_CHARS = 39;
// The longest object name (volume device name followed by the path, in
// UTF-8 bytes) a policy record holds: a quota object with a live entry is
// never renamed past it, so its record can always follow.
constexpr size_t MAX_RECORD_OBJECT_NAME_BYTES = 99;

// The filter's table state.
extern KMUTEX global_mutex;
extern DEVICE_OBJECT* main_device;  // the control device, or none

// Sets up global_mutex and the node pools, with no control device and an
// empty table. Called once at driver start, and by tests for a fresh filter.
void init_quota_table();
// Frees every quota object of every extension in the chain and the node
// pools; main_device is forgotten (the devices themselves are not freed).
void teardown_quota_table();

void acquire_global_mutex();
void release_global_mutex();

// The extension of a filter device or of the control device; none for none.
FILTER_DEVICE_EXTENSION* extension_of(DEVICE_OBJECT* device);
// The control device's extension, head of the chain; none before start.
FILTER_DEVICE_EXTENSION* control_extension();
// An extension's flags change under global_mutex (EXT_DETACHING by an atomic
// update alone) while requests read them without it: every access is atomic.
inline uint32_t extension_flags(const FILTER_DEVICE_EXTENSION* ext) {
  return __atomic_load_n(&ext->flags, __ATOMIC_SEQ_CST);
}
inline uint32_t volume_type(const FILTER_DEVICE_EXTENSION* ext) { return extension_flags(ext) & EXT_VOLUME_TYPE_MASK; }
// Appends a volume extension at the end of the chain; every older extension
// with the same device name (case-sensitive) loses EXT_ACTIVE. Takes
// global_mutex itself. Does nothing before the control device exists.
void link_extension(FILTER_DEVICE_EXTENSION* ext);
// Takes the extension out of the chain when it is in it. Takes global_mutex.
void unlink_extension(FILTER_DEVICE_EXTENSION* ext);

// Doubly linked lists: INSQUE puts entry at the front of the list at head.
// REMQUE unlinks entry and returns it; returns none when entry is a list head
// whose list is empty.
void INSQUE(LIST_ENTRY* entry, LIST_ENTRY* head);
LIST_ENTRY* REMQUE(LIST_ENTRY* entry);
// The FILE_QUOTA whose links field is the list entry.
FILE_QUOTA* file_quota_of(LIST_ENTRY* links);

// Owner SIDs in their 72-byte fields.
// Bytes of the SID that are meaningful: sub-authority count x 4 + 8.
size_t sid_length(const uint8_t* sid);
// True when the SID claims at most 15 sub-authorities.
bool sid_is_valid(const uint8_t* sid);
// Compares revision, count and the (count x 4 + 8) bytes.
bool sids_equal(const uint8_t* a, const uint8_t* b);

// The file's path within its volume, built from the file object and the
// related file objects it is relative to. Takes no lock. No file object: an
// empty name. The buffer is allocated for the caller, who frees it with
// free_name. STATUS_INSUFFICIENT_RESOURCES when it cannot be allocated.
NTSTATUS get_file_name(FILE_OBJECT* file, UNICODE_STRING* name);
// Frees a name's buffer (none is fine) and leaves it empty.
void free_name(UNICODE_STRING* name);
// Appends the file object's name, after those of its related file objects,
// to name (which must have room: get_file_name sizes it).
void copy_name_segments(FILE_OBJECT* file, UNICODE_STRING* name);

// True when the object at object_path applies to the file at file_name.
bool path_matches(const UNICODE_STRING* object_path, const UNICODE_STRING* file_name);

// The first node of the object in the list whose path equals name (case
// insensitive), or none.
FILE_QUOTA* find_file_quota(const UNICODE_STRING* name, LIST_ENTRY* objects);

// Looks through *node and its continuation nodes for the entry that is not
// disabled and is, with a SID, the owner entry of that SID, without one, the
// general entry. Returns its index and leaves *node at the node holding it.
// None: *node is the last node and the index equals its count.
uint32_t find_single_quota(const uint8_t* owner_sid, FILE_QUOTA** node);

// A new first node for an object of the device with a copy of path (empty
// path for the machine-wide object), record number -1, not in any list.
// Returns none when memory is short. The caller links it and, at the end,
// frees the object with free_quota_object.
FILE_QUOTA* create_quota_object(DEVICE_OBJECT* device, const UNICODE_STRING* path);
// A zeroed node from the node pool, or none. For loading the quota file.
FILE_QUOTA* allocate_file_quota();
// Links node behind the last node of the object as its next continuation
// node (continuation number previous + 1). The node takes the first node's
// path buffer and device; a path buffer of its own is freed.
void append_continuation_node(FILE_QUOTA* first, FILE_QUOTA* node);
// Frees the object's continuation nodes, its path buffer and its first node.
// The object must already be out of its list.
void free_quota_object(FILE_QUOTA* first);
// Unlinks and frees every quota object of the extension.
void free_quota_objects(FILTER_DEVICE_EXTENSION* ext);

// Appends entry behind the last entry of the object whose first node is
// given, adding a continuation node when the last one is full. Sets *node and
// *index to where it went. STATUS_INSUFFICIENT_RESOURCES when a continuation
// node cannot be allocated (nothing changed).
NTSTATUS append_quota_entry(FILE_QUOTA* first, const QUOTA_ENTRY& entry, FILE_QUOTA** node,
                            uint32_t* index);

// Builds the file's applicable list on qfcb->quota_list. Takes global_mutex
// itself. STATUS_INSUFFICIENT_RESOURCES when a node cannot be allocated; the
// nodes added so far stay on the list.
NTSTATUS find_applicable_quotas(QFCB* qfcb);

// A zeroed QUOTA_LIST node from its pool, or none; and its release.
QUOTA_LIST* allocate_quota_list();
void free_quota_list(QUOTA_LIST* item);
// Frees every node of the list and leaves *head empty.
void zap_quota_list(QUOTA_LIST** head);
