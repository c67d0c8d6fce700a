// The quota file: the quota table kept across restarts in
// "\SystemRoot\system32\drivers\GvQuotas.dat". Each FILE_QUOTA node is one
// 1,996-byte record in a 2,048-byte slot (record n at n x 2048; no header;
// the last record is not padded). Record 0 says how many records the file
// holds (file_records), so a file cut at a record's end or in the padding
// after it is told from a whole one; a file whose record 0 says 0 (written
// before the count was kept) says nothing. Written only by the worker: a node when it
// changes, read when its volume is mounted. At the first open after start the
// file is compacted through "GvBackup.dat" (byte 0 the copy-in-progress
// marker, compacted records in slots 1..n), so that a crash at any step
// leaves the quotas of a clean compaction after the next start.
// "GvQuotas.open" exists while the file is open (when it cannot be made the
// file is used all the same, the usage is counted again, and every save
// tries to make it), and stays after the close when a save since the start
// never reached the file (no work item, the file could not be opened, its
// update was dropped or refused at shutdown), or a write since the open or
// the flush at the close failed; a save lost after the close (the volumes
// stay attached past the worker's shutdown) makes it again. Found at a
// start, the usage of the loaded objects is counted again.
//
// Thread safety: the file functions run on the worker thread only; save_quota
// and worker_mount may be called on any thread that does not hold
// global_mutex. check_quotas runs on a delayed work-queue thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "nt/Io.h"
#include "nt/Status.h"

#include "QuotaTable.h"

constexpr size_t QUOTA_FILE_SLOT_BYTES = 2048;
constexpr size_t QUOTA_FILE_VOLUME_CHARS = 40;
constexpr size_t QUOTA_FILE_PATH_CHARS = 260;

#pragma pack(push, 1)
struct QUOTA_FILE_RECORD {
  char16_t volume_name[QUOTA_FILE_VOLUME_CHARS];  // zero-terminated, at most 39 characters
  char16_t object_path[QUOTA_FILE_PATH_CHARS];    // zero-terminated, at most 259 characters
  uint16_t count;                                  // entries in use, 0-12
  // Record 0: how many records the file holds, 0xFFFF for that many or
  // more; 0 says nothing (an older file). Every other record: 0.
  uint16_t file_records;
  QUOTA_ENTRY entries[FILE_QUOTA_CAPACITY];
};
#pragma pack(pop)

static_assert(sizeof(QUOTA_FILE_RECORD) == 1996);
static_assert(offsetof(QUOTA_FILE_RECORD, volume_name) == 0);
static_assert(offsetof(QUOTA_FILE_RECORD, object_path) == 80);
static_assert(offsetof(QUOTA_FILE_RECORD, count) == 600);
static_assert(offsetof(QUOTA_FILE_RECORD, file_records) == 602);
static_assert(offsetof(QUOTA_FILE_RECORD, entries) == 604);

// Writes the node and the continuation nodes behind it through the worker
// and waits. Returns the write's status; 0 at once when an update of the same
// (already written) record is queued, which will write the node as it is
// then; STATUS_INSUFFICIENT_RESOURCES when the work item cannot be made, and
// STATUS_SHUTDOWN_IN_PROGRESS when the worker refuses or drops it at
// shutdown: the open marker then outlasts the stop (made again here, once,
// when the worker has closed the file already). Call without global_mutex.
NTSTATUS save_quota(FILE_QUOTA* node);

// A folder move that carries quota objects (a folder at or above one), noted
// in "\\SystemRoot\\system32\\drivers\\GvMoves.dat" from before the folder is
// renamed until its objects' records hold their new paths, so that a crash
// in between cannot leave a quota at a path that is gone (which the next
// start would drop). A note is flushed before the rename goes down. At the
// next start the load of the volume's quotas, before the volume serves
// requests, puts each object the noted moves carried where its folder is
// now: when the folder is gone from the object's path and a chain of the
// noted moves (each at most once, in any order) leads to a path that is
// there; an object whose folder is still at its path stays. The journal
// holds 1,124-byte slots {u32 magic "GvMv" while in use, volume, old path,
// new path}, and is emptied once no move is under way; a journal that ends
// in a slot cut short, or a slot in use that does not parse, is named in the
// event log at the start.
struct MOVE_NOTE {
  int32_t slot;  // -1: note the move and set the slot; else: end the move in that slot
  std::u16string volume, old_path, new_path;
};
// Notes the move of old_name to new_name on the device's volume when it
// carries a quota object with a record, through the worker, and waits.
// Returns a token for end_move, 0 when nothing was noted (nothing carried,
// or the journal failed: said in the debug output). Call without
// global_mutex.
int32_t note_move(DEVICE_OBJECT* device, const UNICODE_STRING* old_name, const UNICODE_STRING* new_name);
// Ends a noted move (token 0: none) once its objects' records are written or
// the move failed. Call without global_mutex.
void end_move(int32_t noted);

// Loads the quotas of a filter device (or of the control device) through the
// worker and waits. Returns the load's status. Call without global_mutex.
NTSTATUS worker_mount(DEVICE_OBJECT* device);

// Worker operations.
// Op 2: writes the node and its continuation nodes; a node never written gets
// the next record number. Returns the first failing write's status, else 0;
// the open's status when the file cannot be opened (the open marker is made
// then, so the next start counts the usage again).
NTSTATUS update_quota_file(FILE_QUOTA* node);
// Op 4: reads every record of the device's volume into its quota objects,
// applies the folder moves the journal notes for the volume (see MOVE_NOTE;
// not while the volume is still being attached), then queues the check for
// deleted directories and marks the quotas loaded.
// A short last record ends the file, as do fewer whole records than record 0
// says the file holds (both said at the start: report_unloaded_records);
// counts above 12 load 12 entries. A read error ends the load with its
// status (quotas stay marked not loaded).
NTSTATUS mount_filesystem(DEVICE_OBJECT* device);
// Compacts (once per start) and opens GvQuotas.dat, creating it if missing,
// and makes the open marker. Fails, leaving the file closed, while the
// compaction's copy back is owed (the next call tries the copy again) or
// while the marker cannot be made (said in the event log once a start).
NTSTATUS open_quota_file();
// Op 5: writes a move's slot into the journal and flushes it (note->slot <
// 0: a free slot, set in note) or frees it. Opens the quota file first when
// it is closed.
NTSTATUS note_move_in_journal(MOVE_NOTE* note);
// Flushes and closes the file at the worker's shutdown; removes the open
// marker only when every save since the start reached the file and every
// write and the flush succeeded. With the file not open, makes the marker
// when a save was lost. A save lost after this makes the marker itself.
void close_quota_file();
// Whole writes and reads at byte offsets of the open quota file. *read gets
// the bytes read (fewer at the end of the file).
NTSTATUS write_quota_file(const void* buffer, int64_t offset, uint32_t length);
NTSTATUS read_quota_file(void* buffer, int64_t offset, uint32_t length, uint32_t* read);
// The compaction through GvBackup.dat (see the file comment). Returns 0
// when the quota file may be used: compacted, or left untouched (the backup
// cannot be opened, memory is short, the backup cannot be written). Returns
// the failure when a copy back is owed (the marker stays set): the quota
// file then holds only part of the records until a later call finishes it.
NTSTATUS reorganize_quota_file();
// Notes a save that was dropped without reaching the file (a queued update
// refused at shutdown): the close then leaves the open marker, so the next
// start counts the usage again. Any thread.
void note_lost_save();
// Forgets the file state at worker start (closed, highest record -1, not yet
// compacted this start).
void reset_quota_file_state();
// The highest record number in use, -1 for an empty file (worker's view).
int32_t quota_file_highest_vbn();

// Queues check_quotas for the extension on the delayed work queue. When it
// cannot and a recount was owed, the open marker outlasts the stop.
void queue_quota_check(FILTER_DEVICE_EXTENSION* ext);
// Applies the noted moves the load of a volume still being attached could
// not, then disables, without a message, every quota object of the
// extension whose directory no longer exists (opened by the device name followed by the
// whole object path). Does nothing when the volume itself cannot be opened
// (but keep the open marker past the stop when a recount was owed). When
// the quota file was not closed cleanly at the last stop, then counts the
// usage of the remaining objects again (recount_objects). Called without
// global_mutex.
void check_quotas(FILTER_DEVICE_EXTENSION* ext);
// Counts the usage of every enabled quota object of the extension afresh
// with the usage scan, saves each, and writes a warning to the event log
// saying how many were counted. An object whose scan fails or is cancelled
// keeps the open marker past the stop, so the next start counts again.
// Called without global_mutex.
void recount_objects(FILTER_DEVICE_EXTENSION* ext);
// Waits until every queued check has run (tests, and an orderly stop).
void wait_for_quota_checks();
// Says once a start, in the event log, how many quota objects of the quota
// file no load took in: a record cut short at the file's end, records the
// file says it holds beyond its end (cut at a record's end), and records
// with an entry in force that no volume loaded (a damaged volume name, or a
// volume no longer attached). Called once every volume has loaded.
void report_unloaded_records();

// Set once every extension's quotas are loaded; from then on a volume is
// loaded when it is attached.
extern bool system_partition_initialized;

// Driver reinitialisation routine: loads the quotas of every extension that
// has none loaded yet; registers itself again while any load fails (the
// I/O manager calls it again after a delay).
void reinitialize(DRIVER_OBJECT* driver, void* context, ULONG count);

// Test hook: called after each step of the compaction (see QuotaFile.cpp),
// and, while a compaction runs, after each write, flush and size change of
// its two files with one of these codes, so a test can check the order.
extern void (*compaction_step_hook)(int step);
// Test hook: called by a quota check once it has opened the volume; a
// failure it returns stands for the open's. None by default.
extern NTSTATUS (*quota_check_root_hook)(FILTER_DEVICE_EXTENSION* ext);
// Test hook: called on the worker after each write, flush and size change
// of the move journal with one of these codes. None by default.
extern void (*move_journal_hook)(int event);
enum MoveJournalEvent : int {
  kMoveJournalWritten = 301,
  kMoveJournalFlushed = 302,
  kMoveJournalSized = 303,
};
enum CompactionFileEvent : int {
  kBackupFileWritten = 101,
  kBackupFileFlushed = 102,
  kBackupFileSized = 103,
  kQuotaFileWritten = 201,
  kQuotaFileFlushed = 202,
  kQuotaFileSized = 203,
};
