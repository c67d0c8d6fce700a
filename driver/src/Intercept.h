// File tracking and I/O interception: the one dispatch routine of the
// filter's devices, the QFCB of every open file name, the checks made before
// a request may grow a file and the charging of the file's new allocation
// after the request completes; cleanup, close and deletion.
//
// Thread safety: any thread may send requests. All work on one file is
// serialised by its QFCB's event (taken by the dispatch routine, set by the
// completion when there is one), always taken before global_mutex. Requests
// of the filter's own threads (the worker, the allocation-reading thread)
// pass through untouched, so they never wait for an event they hold.
#pragma once

#include <atomic>

#include <cstdint>

#include "nt/FileInfo.h"
#include "nt/Io.h"
#include "nt/Status.h"
#include "nt/WorkQueue.h"

#include "Qfcb.h"
#include "QuotaTable.h"

// Request flag of paging I/O (never intercepted).
constexpr ULONG IRP_PAGING_IO = 0x00000002;

// Write offsets that stand for a position: the file's current position and
// its end.
constexpr int64_t FILE_USE_FILE_POINTER_POSITION_OFFSET = -2;
constexpr int64_t FILE_WRITE_TO_END_OF_FILE_OFFSET = -1;

// The file-system control that sets a file's compression, and its "none".
constexpr ULONG FSCTL_SET_COMPRESSION = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 16, METHOD_BUFFERED, 3);
constexpr USHORT COMPRESSION_FORMAT_NONE = 0;

struct POST_ARG;
using POST_ROUTINE = void (*)(POST_ARG* arg);

// The context of one completion: the post routine, the file, a value (the
// new owner SID for an owner change, the compression format), and what the
// completion found: the filter device, the file object, the status and the
// byte count. When the request completed on another thread, the work item
// runs the post routine on the critical work queue and then lets the
// completion go on, so the request is complete only once it is charged.
struct POST_ARG {
  POST_ROUTINE post;
  QFCB* qfcb;
  uintptr_t value;
  uint8_t sid[GV_SID_FIELD_BYTES];  // the new owner of an owner change
  DEVICE_OBJECT* device;
  FILE_OBJECT* file;
  NTSTATUS status;
  ULONG_PTR information;
  IRP* irp;
  WORK_QUEUE_ITEM work;
};

// Sets up the filter's interception state (the QFCB, file-object entry and
// completion pools, the recent-request rings). Called once per start, after
// init_quota_table; teardown_interception frees the pools.
void init_interception();
void teardown_interception();

// For tests: the names in the index of open files by name, and the open
// files (QFCBs) those names stand for. Takes global_mutex.
size_t qfcb_names_indexed(size_t* qfcbs = nullptr);

// The dispatch routine of every major function of the control device and of
// every filter device.
NTSTATUS dispatch_io(DEVICE_OBJECT* device, IRP* irp);

// Hands the request to the device below without a completion routine and
// returns what it returns.
NTSTATUS pass_on_no_completion(DEVICE_OBJECT* device, IRP* irp);

// Passes the request down with post_process as completion; post runs once
// the request is complete, with the QFCB (whose event the caller holds: the
// post routine sets it). STATUS_INSUFFICIENT_RESOURCES when the context
// cannot be allocated: the request is then completed with that status and
// the QFCB is released.
NTSTATUS set_completion(DEVICE_OBJECT* device, IRP* irp, POST_ROUTINE post, QFCB* qfcb,
                        uintptr_t value, const uint8_t* sid = nullptr);

// Finds the QFCB of the file object's name on the device, takes its event,
// makes the file object's entry current, records the current process and
// thread, and brings its attributes, owner, applicable list and charged
// allocation up to date (charging a difference found). None when the file
// has no QFCB or it cannot be brought up to date (the event is then
// released); *failure (when given) then says which: 0 for no QFCB, else the
// status of the step that failed (a name, a query, the applicable list), for
// which a request that may take space is refused rather than let through
// unchecked. The caller ends with release_qfcb.
QFCB* find_qfcb(FILE_OBJECT* file, DEVICE_OBJECT* device, NTSTATUS* failure = nullptr);

// Gives back what the request reserved and did not charge, sets the QFCB's
// event and drops the reference find_qfcb (or the create) took; the last
// reference of an unlinked QFCB frees it.
void release_qfcb(QFCB* qfcb);

// Own requests to the file system below (sent to the device under the
// filter device, waited for).
NTSTATUS query_file_info(QFCB* qfcb, FILE_OBJECT* file, FILE_INFORMATION_CLASS cls, void* buffer,
                         ULONG length);
NTSTATUS query_owner(FILE_OBJECT* file, DEVICE_OBJECT* lower, uint8_t* sid);
NTSTATUS get_file_allocation(QFCB* qfcb, FILE_OBJECT* file, int64_t* allocation);
NTSTATUS flush_buffers(FILE_OBJECT* file, DEVICE_OBJECT* lower);

// Reads the file's attributes, owner, applicable list and allocation through
// an open of its own by name, unless the charged allocation is known.
void get_original_allocation(FILE_OBJECT* file, QFCB* qfcb);

// After a deleted file or directory is gone: every quota object at or below
// the name is disabled, saved and reported with a type 4 message.
void delete_applicable_quotas(DEVICE_OBJECT* device, const UNICODE_STRING* name);

// True on the thread that reads allocations by name (get_original_allocation
// and the deletion check), whose requests the filter passes through.
bool on_allocation_thread();

// Request routines and their completions.
NTSTATUS fsf_create(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS fsf_write(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS fsf_set_info(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS fsf_fs_control(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS fsf_cleanup(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS fsf_flush(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS fsf_set_security(DEVICE_OBJECT* device, IRP* irp);
void create_post(POST_ARG* arg);
void write_post(POST_ARG* arg);
void set_info_post(POST_ARG* arg);
void flush_post(POST_ARG* arg);
void compression_post(POST_ARG* arg);
void set_owner_post(POST_ARG* arg);
void cleanup_post(POST_ARG* arg);

// Re-measures the file's allocation and charges a difference to its
// applicable list (the charged allocation is then the new one). Called with
// the QFCB's event held, without global_mutex.
NTSTATUS remeasure_and_charge(QFCB* qfcb, FILE_OBJECT* file);

// Charges new_allocation - charged allocation to the file's list and stores
// new_allocation as charged; the growth the file had reserved is settled by
// it. Called with the event, without global_mutex.
void charge_to(QFCB* qfcb, int64_t new_allocation);

// A rename that replaces an existing file: the replaced file's allocation
// and applicable list, read before the rename goes down (none when there is
// nothing to uncharge or the target is open and keeps its own record);
// uncharged after a successful rename; freed either way.
QFCB* measure_replaced(QFCB* qfcb, const FILE_RENAME_INFORMATION* info, ULONG length, FILE_OBJECT* folder);
void uncharge_replaced(QFCB* target);
void free_replaced(QFCB* target);

// Test hook: called at the start of every post routine, on the thread that
// runs it. None by default.
extern std::atomic<void (*)(POST_ARG* arg)> post_routine_hook;  // set by tests while completions run
// Test hook: called on a create's (or another rename's) thread when it is
// about to wait for a file rename onto its name. None by default.
extern std::atomic<void (*)()> rename_onto_wait_hook;
// Test hook: called on a create's thread when its wait for a file rename
// onto its name has ended, before it looks at the name again. None by
// default.
extern std::atomic<void (*)()> rename_onto_woken_hook;
// Test hook: called on a file rename's thread when it is about to wait for
// a create of its target name that came before it. None by default.
extern std::atomic<void (*)()> rename_onto_turn_hook;
// Test hook: called on a file rename's thread once the file it replaces (if
// any) has been measured, before the rename goes down. None by default.
extern std::atomic<void (*)()> replace_measured_hook;

// Frees every QFCB of the extension with its file-object entries (detach,
// with global_mutex held and the volume's I/O drained).
void free_volume_qfcbs(FILTER_DEVICE_EXTENSION* ext);

// What the filter knows of the file at `name` on the volume, for a scan that
// cannot open it. global_mutex held.
enum class TrackedFile { none, directory, charged, unmeasured };
struct TRACKED_FILE {
  TrackedFile kind;
  int64_t charged_allocation;             // with TrackedFile::charged
  bool owner_known;                       // the owner was read (NTFS)
  uint8_t owner_sid[GV_SID_FIELD_BYTES];  // with owner_known
};
TRACKED_FILE tracked_file(FILTER_DEVICE_EXTENSION* ext, const UNICODE_STRING* name);

// After an entry was added to the quota object `first`: every QFCB the
// object applies to (at or below its path on its volume, or every volume's
// for the machine-wide object) builds its applicable list again at its next
// request, so a file open since before the add is held to the new entry
// too. global_mutex held.
void mark_lists_stale(FILE_QUOTA* first);

// How many QFCBs the extension holds (tests and diagnostics).
size_t qfcb_count(FILTER_DEVICE_EXTENSION* ext);

// Gives a QFCB the name *name, leaving its old one there for the caller to
// free; the QFCB stays where it was in its volume's list and is found by
// its new name from now on. global_mutex held.
void set_qfcb_name(QFCB* q, UNICODE_STRING* name);
