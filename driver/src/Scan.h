// The usage scan: recounts the usage of a quota object from the files under
// its path (or, for the machine-wide object, on every volume). One scan runs
// at a time, on a low-priority thread of its own and a few workers that
// walk folders beside it, whose requests the filter passes down untouched;
// the requesting thread waits for it.
//
// Thread safety: scan_filesystem may be called from any thread without
// global_mutex; scans queue behind each other.
#pragma once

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
// count runs is counted once (note_change_during_count). Thresholds, marks
// and messages are left alone. Returns the status of opening the object's path (or of
// charging it when it is a file); files and folders below that cannot be
// counted are passed over. The machine-wide object's scan always succeeds.
NTSTATUS scan_filesystem(FILE_QUOTA* first);

// Stops the filter's scans: a running scan is cancelled and this returns
// once it has ended (within one request of each of its threads); scans asked
// for later are refused with STATUS_SHUTDOWN_IN_PROGRESS until the driver
// starts again. A cancelled scan returns STATUS_CANCELLED and leaves its
// object's totals as they were before it, plus what other requests charged
// meanwhile. Call without global_mutex, never on a scan's thread.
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
// count's reset left no usage for is taken off once it is known to stay),
// `step` numbers the charge (the entries one charge changes share it), and
// the file's name held `before` bytes of
// allocation before the charge and `after` bytes after it. So each file is
// counted once: a file's changes that the listing which counts it holds are
// taken back, and so are those of a file that no listing met (it was gone
// when its folder's listing reached it); changes after its listing stay.
// What a listing holds is told by order (charged before the listing began)
// and then by the allocation it read: a change already on disk when the
// listing read the file, but charged after the listing began, is the one
// that left the name with what the listing read. Nothing is noted while no
// count runs, nor for other objects. global_mutex held.
void note_change_during_count(const QFCB* qfcb, const QUOTA_LIST* item, int64_t applied, int64_t amount,
                              uint64_t step, int64_t before, int64_t after);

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

// Test hook: called by the scan's own thread before it opens the start of a
// walk (the object's path, or a volume's root). None by default.
extern void (*scan_start_hook)();
