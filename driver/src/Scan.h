// The usage scan: recounts the usage of a quota object from the files under
// its path (or, for the machine-wide object, on every volume). One scan runs
// at a time, on a low-priority thread of its own and a few workers that
// walk folders beside it, whose requests the filter passes down untouched;
// the requesting thread waits for it.
//
// Thread safety: scan_filesystem may be called from any thread without
// global_mutex; scans queue behind each other.
#pragma once

#include <chrono>

#include <atomic>
#include <cstdint>

#include "nt/Status.h"
#include "nt/Thread.h"

#include "QuotaTable.h"

struct QFCB;

// Sets up the scan's lock; called once per driver start.
void init_scan();

// Counts the usage of the object whose first node is given afresh and
// returns when the count is finished: every entry that is not disabled is
// reset to 0 and each file below the object's path is charged by the
// charging rule (owner entry of the file's owner, then the general entry
// unless that owner entry excludes it). A file the filter charges while the
// count runs is counted once, whatever the timing (note_change_during_count,
// hold_change_folders, begin_folder_move). Thresholds, marks
// and messages are left alone. Returns the status of opening the object's path (or of
// charging it when it is a file); files and folders below that cannot be
// counted are passed over. The machine-wide object's scan always succeeds.
NTSTATUS scan_filesystem(FILE_QUOTA* first);

// A count as scan_filesystem's that is kept short, for a measure made while
// a request waits (a folder move's): it waits at most 100 ms for a count
// under way and meets at most `most_names` names (files and folders,
// present or gone). When a count runs longer, or the object holds more
// names, it gives up with STATUS_NOT_SAME_DEVICE and the object's totals
// are as before it.
NTSTATUS measure_filesystem(FILE_QUOTA* first, size_t most_names);

// Stops the filter's scans: a running scan is cancelled and this returns
// once it has ended (within one request of each of its threads); scans asked
// for later are refused with STATUS_SHUTDOWN_IN_PROGRESS until the driver
// starts again. A cancelled scan returns STATUS_CANCELLED and leaves its
// object's totals as they were before it, plus what other requests charged
// meanwhile; the quota file's close then keeps the open marker, so the next
// start counts again. Call without global_mutex, never on a scan's thread.
void stop_scans();

// Cancels the running scan when it counts an object of the device or the
// machine-wide object (which walks every volume) and returns once it has
// ended; a later scan of the device's objects is refused with
// STATUS_CANCELLED once the device is marked detaching. Call without
// global_mutex, never on a scan's thread.
void cancel_scans_on(DEVICE_OBJECT* device);

// True once the running scan has been asked to end.
bool scan_cancel_requested();

// True on a thread of the running scan, its own or one of its workers
// (their requests pass the filter).
bool on_scan_thread();

// Workers of a scan that have not ended; 0 whenever no scan runs.
int scan_workers_running();

// Notes a change the filter charged (for a file's own request, not the
// count's) to an entry of the object being counted: `applied` is what the
// entry's usage changed by of the `amount` charged (a decrease that the
// count's reset left no usage for is taken off once it is known to stay).
// Every change is charged while its file's folder is held for it
// (hold_change_folders), so a change noted for a name before the count read
// the name's folder is in that read and is taken back when the folder is
// read; one noted after stays. Nothing is noted while no count runs, nor
// for other objects. global_mutex held.
void note_change_during_count(const QFCB* qfcb, const QUOTA_LIST* item, int64_t applied, int64_t amount);

// The key of the folder that holds `name` (a path on the device's volume),
// for hold_change_folders: a hash of the folder's upcased full name under
// a secret drawn at each driver start (init_scan), so which folders share
// one of the hold table's kFolderHoldSlots slots (key modulo the count)
// differs from start to start and cannot be chosen from outside.
uint64_t folder_key_of_name(DEVICE_OBJECT* device, const UNICODE_STRING* name);
constexpr size_t kFolderHoldSlots = 16384;

// How many names a folder's listing never handed over a count reads under
// one read hold of the folder (each by one look-up): about what one listing
// call hands over, so a change of the folder waits no longer for them.
constexpr size_t kUnmetNamesPerStep = 64;

// Holds the folder (and `target`'s, a rename's other folder; 0 for none)
// for a change of the QFCB's file that is about to start: waits while a
// count reads either of them, then holds them, so no count reads them
// until end_change_hold. Called with the QFCB's event, before the request
// changes anything on disk; a hold the QFCB had is given up first. A
// change under way never waits for a count. While it waits, reads of
// either folder's slot that begin after it wait for it in turn.
void hold_change_folders(QFCB* qfcb, uint64_t folder, uint64_t target = 0);

// A count's read of the folder of `key` (folder_key_of_name's kind): waits
// for the changes that wait for the folder's slot to have their hold, then
// for the changes under way in it to end; changes that come meanwhile wait
// until end_folder_read. A thread holds one read at a time, and the count
// holds one for a single listing call of a folder and what that call hands
// over, so a change waits at most that long. (The count calls them;
// declared here for the tests of the holds.)
void begin_folder_read(uint64_t key);
// The same read when nothing waits for it; false, and nothing held, when
// changes of the slot are under way or waiting.
bool try_begin_folder_read(uint64_t key);
// As begin_folder_read, waiting until `deadline` at most: false when the
// changes under way had not ended by then. The read is counted either way
// (end_folder_read gives it up).
bool begin_folder_read_until(uint64_t key, std::chrono::steady_clock::time_point deadline);
// How long a move's measure waits, in all, for changes of the folders it
// reads (beside its wait for a count under way).
constexpr int kMeasureReadWaitMs = 100;
void end_folder_read(uint64_t key);

// The change is charged (or ended without a change): gives up its hold.
// Nothing when the QFCB holds none.
void end_change_hold(QFCB* qfcb);

// A move of the QFCB's folder from `from` to `to` (paths on its volume)
// about to go down: waits while a count whose walk either path meets (at,
// above or below the counted path) runs, kFolderMoveWaitMs at most, then
// notes the move as under way until end_folder_move, so no such count
// starts until then. False, and nothing noted, when such a count still
// runs after the wait: the rename is then refused rather than kept waiting
// in the kernel's rename lock for the whole count. Called with the QFCB's
// event and without global_mutex.
constexpr int kFolderMoveWaitMs = 100;
bool begin_folder_move(QFCB* qfcb, const UNICODE_STRING* from, const UNICODE_STRING* to);
void end_folder_move(QFCB* qfcb);

// Waits while a folder move on the device whose new name is `name` (a path
// on the volume) or a folder above it is under way: from the moment the
// file system has renamed the folder until the move's post routine has
// moved the quota objects after it, a name below the new one would find
// none of them, and a file opened or moved there would go unchecked and
// uncharged. One short step: the move noted itself after its waits, and
// its post routine waits for nothing of another request. Called from
// dispatch routines only (never a post routine, which may run on a work
// queue thread the move's own post routine needs), without global_mutex.
void await_moves_onto(DEVICE_OBJECT* device, const UNICODE_STRING* name);

// Whether the object whose first node is given is being counted now (its
// usage reset and counted up again). global_mutex held.
bool object_being_counted(const FILE_QUOTA* first);

// Usage of the item's entry that the running count has not met yet: while
// the entry's object is being counted (its usage reset and counted up
// again), what the entry held before the count less what the count has
// found so far, never below 0; otherwise 0. Refusals count it, so a count
// under way never admits growth that the usage before it would refuse.
// global_mutex held.
int64_t usage_not_yet_counted(const QUOTA_LIST* item);

// Charges `size` to the object by the charging rule, with the owner's SID or
// none (general entry only). global_mutex held.
void charge_by_scan_rule(FILE_QUOTA* first, const uint8_t* owner_sid, int64_t size);

// Test hook: called by the scan's threads before each directory listing
// call (several at once when workers run). None by default.
extern void (*scan_listing_hook)();

// Test hook: called by the scan's threads before each read of a name a
// folder's listing never handed over (the folder held for reading). None
// by default.
extern void (*scan_unmet_hook)();

// Test hook: called by the scan's own thread before it opens the start of a
// walk (the object's path, or a volume's root). None by default.
extern void (*scan_start_hook)();

// Test hook: called on the thread that asked for a count once the count
// has ended, before scan_filesystem returns. None by default.
extern void (*scan_end_hook)();

// Test hook: called on a request's thread when its change or folder move
// is about to wait for a count. None by default.
extern std::atomic<void (*)()> change_wait_hook;

// Test hook: called on a request's thread when it is about to wait for a
// folder move onto its name (await_moves_onto). None by default.
extern std::atomic<void (*)()> move_onto_wait_hook;

// Test hook: called on a count's thread when its read of a folder is about
// to wait for changes under way. None by default.
extern std::atomic<void (*)()> scan_read_wait_hook;

// Test hook: called on a count's thread when its start is about to wait for
// folder moves that waited for the count before it. None by default.
extern std::atomic<void (*)()> walk_wait_hook;

// Test hook: called on the stopping thread once a stop (or a volume's
// detach) has asked the running count to end, before it waits for the
// count's threads. None by default.
extern std::atomic<void (*)()> scan_cancel_hook;
