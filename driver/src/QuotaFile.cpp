#include "QuotaFile.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "nt/Debug.h"
#include "nt/Event.h"
#include "nt/Pool.h"
#include "nt/SpinLock.h"
#include "nt/UnicodeString.h"
#include "nt/WorkQueue.h"
#include "nt/ZwFile.h"

#include "FixedName.h"
#include "Scan.h"
#include "Worker.h"

bool system_partition_initialized = false;
void (*compaction_step_hook)(int step) = nullptr;
NTSTATUS (*quota_check_root_hook)(FILTER_DEVICE_EXTENSION* ext) = nullptr;
void (*move_journal_hook)(int event) = nullptr;

namespace {

constexpr char16_t kQuotaFileName[] = u"\\SystemRoot\\system32\\drivers\\GvQuotas.dat";
constexpr char16_t kBackupFileName[] = u"\\SystemRoot\\system32\\drivers\\GvBackup.dat";
// Present while the quota file is open: found at the first open after a
// start, it says the file was not closed cleanly (usage charged after its
// last write was lost) and the loaded objects are counted again.
constexpr char16_t kOpenMarkerName[] = u"\\SystemRoot\\system32\\drivers\\GvQuotas.open";
// The folder moves under way that carry quota objects: one slot each, kept
// from before the folder is renamed until its objects' records have their
// new paths.
constexpr char16_t kMoveJournalName[] = u"\\SystemRoot\\system32\\drivers\\GvMoves.dat";
constexpr uint32_t kMoveMagic = 0x764D7647;  // "GvMv": a slot in use
constexpr ULONG kMoveTag = 0x764D7647;
constexpr ULONG kCheckTag = 0x6B684347;  // "GChk"
constexpr uint32_t kRecordBytes = sizeof(QUOTA_FILE_RECORD);
constexpr int kEventError = 1;
constexpr int kEventWarning = 2;

// Worker state of the file: the handle (null when closed), the highest record
// number in use, and whether this start's compaction has run.
HANDLE quota_file = nullptr;
int32_t highest_vbn = -1;
bool reorganized = false;
// Set at the first open of this start when the last start did not close the
// file; read by the checks that follow each mount.
bool recount_loaded = false;
// A write of the quota file failed since it was opened: some usage never
// reached the file, so the close leaves the open marker for the next start.
bool write_failed = false;
// A save of this start never reached the file before any write (its work
// item could not be made, the file could not be opened, the worker refused
// it at shutdown): the open marker must outlast the stop, as after a failed
// write. Set on any thread.
std::atomic<bool> save_lost{false};
// Orders a save lost on a caller's thread against the close's choice to
// remove the open marker: either the close sees save_lost, or the caller
// sees the file closed and makes the marker again itself.
std::mutex marker_lock;
// The worker closed the file at its shutdown; the volumes may still charge.
// Under marker_lock.
bool closed_at_shutdown = false;
// A save lost after that close made the marker again. Under marker_lock.
bool marker_made_after_close = false;
// Whether this start has said in the event log that the open marker cannot
// be made (said once; every failed attempt also goes to the debug output).
std::atomic<bool> marker_failure_logged{false};
// The quota file is open but its open marker could not be made: every save
// tries again to make it.
bool marker_missing = false;

// What the first load of this start could not load, said once in the event
// log when every volume has loaded: whether the file ended in a record cut
// short, and for each record the file held then whether a volume loaded it
// (or it held no entry in force). Under load_survey_lock.
std::mutex load_survey_lock;
bool record_cut_short = false;
// Records the file said it held (record 0) beyond the whole ones it held:
// how many, and whether record 0 said "that many or more".
size_t records_missing = 0;
bool records_missing_at_least = false;
// The quota file as this start found it, before anything touched it: not
// there, or holding no byte (its quotas, if it had any, are gone).
bool file_found_missing = false;
bool file_found_empty = false;
bool load_survey_started = false;
bool load_survey_reported = false;
std::vector<bool> record_claimed;

// Compaction steps reported to compaction_step_hook.
enum CompactionStep {
  kBackupEmptied = 1,
  kBackupWritten = 2,
  kMarkerSet = 3,
  kQuotaFileEmptied = 4,
  kSlotCopied = 5,
  kQuotaFileDurable = 6,
  kMarkerCleared = 7,
  kBackupDeleted = 8,
};

void step_done(CompactionStep step) {
  if (compaction_step_hook) compaction_step_hook(step);
}

// The move journal: its handle (null when closed) and which slots hold a
// move. Worker thread.
HANDLE move_journal = nullptr;
std::vector<bool> move_slots;

// The compaction's two files while it runs, for the hook's file events.
HANDLE traced_backup = nullptr;
HANDLE traced_quotas = nullptr;

void file_event(HANDLE handle, int backup_event) {
  if (handle == nullptr) return;
  if (move_journal_hook && handle == move_journal) move_journal_hook(backup_event + 200);
  if (!compaction_step_hook) return;
  if (handle == traced_backup) compaction_step_hook(backup_event);
  if (handle == traced_quotas) compaction_step_hook(backup_event + 100);
}


#pragma pack(push, 1)
struct MOVE_JOURNAL_RECORD {
  uint32_t magic;  // kMoveMagic while the slot holds a move, 0 when free
  char16_t volume_name[QUOTA_FILE_VOLUME_CHARS];
  char16_t old_path[QUOTA_FILE_PATH_CHARS];
  char16_t new_path[QUOTA_FILE_PATH_CHARS];
};
#pragma pack(pop)
static_assert(sizeof(MOVE_JOURNAL_RECORD) == 1124);
static_assert(offsetof(MOVE_JOURNAL_RECORD, old_path) == 84);
static_assert(offsetof(MOVE_JOURNAL_RECORD, new_path) == 604);

// Moves a start found in the journal, each until the check of its volume
// has put the objects it carried at their new paths. Under recovered_lock.
struct RecoveredMove {
  std::u16string volume, old_path, new_path;
  int32_t slot;
};
std::mutex recovered_lock;
std::vector<RecoveredMove> recovered_moves;

// ---- Small file helpers ---------------------------------------------------------

NTSTATUS open_driver_file(const char16_t* path, ULONG disposition, ULONG share, HANDLE* handle,
                          bool* created) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = ZwCreateFile(handle, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &iosb,
                                 nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  if (created) *created = NT_SUCCESS(status) && iosb.Information == FILE_CREATED;
  return status;
}

// End of file, or -1 when it cannot be read.
int64_t end_of_file(HANDLE handle) {
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK iosb{};
  if (!NT_SUCCESS(ZwQueryInformationFile(handle, &iosb, &info, sizeof info, FileStandardInformation)))
    return -1;
  return info.EndOfFile.QuadPart;
}

NTSTATUS set_end_of_file(HANDLE handle, int64_t size) {
  FILE_END_OF_FILE_INFORMATION info{};
  info.EndOfFile.QuadPart = size;
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = ZwSetInformationFile(handle, &iosb, &info, sizeof info, FileEndOfFileInformation);
  if (NT_SUCCESS(status)) file_event(handle, kBackupFileSized);
  return status;
}

NTSTATUS write_at(HANDLE handle, const void* buffer, int64_t offset, uint32_t length) {
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at{};
  at.QuadPart = offset;
  NTSTATUS status = ZwWriteFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, length, &at, nullptr);
  if (NT_SUCCESS(status) && iosb.Information != length) status = STATUS_DISK_FULL;
  if (NT_SUCCESS(status)) file_event(handle, kBackupFileWritten);
  return status;
}

// Reads up to length bytes; the end of the file reads as 0 bytes.
NTSTATUS read_at(HANDLE handle, void* buffer, int64_t offset, uint32_t length, uint32_t* read) {
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at{};
  at.QuadPart = offset;
  *read = 0;
  NTSTATUS status = ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, length, &at, nullptr);
  if (status == STATUS_END_OF_FILE) return STATUS_SUCCESS;
  if (NT_SUCCESS(status)) *read = static_cast<uint32_t>(iosb.Information);
  return status;
}

NTSTATUS flush(HANDLE handle) {
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = ZwFlushBuffersFile(handle, &iosb);
  if (NT_SUCCESS(status)) file_event(handle, kBackupFileFlushed);
  return status;
}

void delete_and_close(HANDLE handle) {
  FILE_DISPOSITION_INFORMATION info{TRUE};
  IO_STATUS_BLOCK iosb{};
  ZwSetInformationFile(handle, &iosb, &info, sizeof info, FileDispositionInformation);
  ZwClose(handle);
}

NTSTATUS write_marker(HANDLE backup, uint8_t value) {
  NTSTATUS status = write_at(backup, &value, 0, 1);
  if (NT_SUCCESS(status)) status = flush(backup);
  return status;
}

// ---- Records ----------------------------------------------------------------------------

std::u16string_view field_view(const char16_t* field, size_t chars) {
  return std::u16string_view(field, field_name_chars(field, chars));
}

// A record read from the file, as aligned local copies.
struct LoadedRecord {
  std::u16string volume;
  std::u16string path;  // at most 259 characters
  std::vector<QUOTA_ENTRY> entries;  // at most 12
};

LoadedRecord unpack(const QUOTA_FILE_RECORD& record) {
  LoadedRecord r;
  r.volume = field_view(record.volume_name, QUOTA_FILE_VOLUME_CHARS);
  r.path = field_view(record.object_path, QUOTA_FILE_PATH_CHARS);
  if (r.volume.size() > MAX_VOLUME_NAME_CHARS) r.volume.resize(MAX_VOLUME_NAME_CHARS);
  if (r.path.size() > MAX_OBJECT_PATH_CHARS) r.path.resize(MAX_OBJECT_PATH_CHARS);
  size_t count = record.count < FILE_QUOTA_CAPACITY ? record.count : FILE_QUOTA_CAPACITY;
  r.entries.assign(record.entries, record.entries + count);
  return r;
}

void pack(QUOTA_FILE_RECORD* record, std::u16string_view volume, std::u16string_view path,
          const QUOTA_ENTRY* entries, size_t count) {
  std::memset(record, 0, sizeof *record);
  char16_t volume_field[QUOTA_FILE_VOLUME_CHARS];
  char16_t path_field[QUOTA_FILE_PATH_CHARS];
  copy_name_to_field(volume_field, QUOTA_FILE_VOLUME_CHARS, volume.data(), volume.size());
  copy_name_to_field(path_field, QUOTA_FILE_PATH_CHARS, path.data(), path.size());
  std::memcpy(record->volume_name, volume_field, sizeof volume_field);
  std::memcpy(record->object_path, path_field, sizeof path_field);
  record->count = static_cast<uint16_t>(count);
  std::memcpy(record->entries, entries, count * sizeof(QUOTA_ENTRY));
}

// Reads record r of an open file. *present is false for a short or missing
// record, which ends the file; *cut (when given) is true for a short one.
NTSTATUS read_record(HANDLE handle, int64_t slot, QUOTA_FILE_RECORD* record, bool* present, bool* cut = nullptr) {
  uint32_t got = 0;
  NTSTATUS status = read_at(handle, record, slot * static_cast<int64_t>(QUOTA_FILE_SLOT_BYTES), kRecordBytes, &got);
  *present = NT_SUCCESS(status) && got == kRecordBytes;
  if (cut) *cut = NT_SUCCESS(status) && got > 0 && got < kRecordBytes;
  return status;
}

// Notes that the file ends in a record cut short: its object is lost.
void note_cut_record() {
  std::lock_guard<std::mutex> hold(load_survey_lock);
  record_cut_short = true;
}

// What record 0 says of a file of `records` records.
uint16_t said_records(int64_t records) {
  return records >= 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(records);
}

// Notes that a read of the file found only `whole` whole records where
// record 0 said it holds `said` (0: it says nothing): the file was cut at
// or before a record's end, and the records past the cut are lost.
void note_missing_records(uint16_t said, int64_t whole) {
  if (said == 0 || whole >= said) return;
  std::lock_guard<std::mutex> hold(load_survey_lock);
  records_missing = static_cast<size_t>(said - whole);
  records_missing_at_least = said == 0xFFFF;
}

// Whether a record holds an entry in force (one a load must not lose).
bool holds_live_entry(const QUOTA_FILE_RECORD& record) {
  size_t count = record.count < FILE_QUOTA_CAPACITY ? record.count : FILE_QUOTA_CAPACITY;
  for (size_t i = 0; i < count; ++i) {
    QUOTA_ENTRY e;
    std::memcpy(&e, &record.entries[i], sizeof e);
    if (!(e.flags & (QE_DISABLED | QE_TEMPORARY))) return true;
  }
  return false;
}

// ---- Compaction -----------------------------------------------------------------------

// Groups keyed by (volume, path), compared exactly, in descending order.
using Groups = std::map<std::pair<std::u16string, std::u16string>, std::deque<QUOTA_ENTRY>,
                        std::greater<std::pair<std::u16string, std::u16string>>>;

// Reads every record of the quota file into groups; temporary and disabled
// entries are dropped, general entries put first.
NTSTATUS read_groups(HANDLE quotas, int64_t size, Groups* groups) {
  QUOTA_FILE_RECORD record;
  uint16_t said = 0;
  int64_t whole = 0;
  for (int64_t r = 0; r <= size / static_cast<int64_t>(QUOTA_FILE_SLOT_BYTES); ++r) {
    bool present = false, cut = false;
    NTSTATUS status = read_record(quotas, r, &record, &present, &cut);
    if (!NT_SUCCESS(status)) return status;
    if (cut) note_cut_record();  // the compacted file holds nothing of it
    if (!present) break;
    if (r == 0) said = record.file_records;
    ++whole;
    LoadedRecord loaded = unpack(record);
    auto& group = (*groups)[{loaded.volume, loaded.path}];
    for (const QUOTA_ENTRY& e : loaded.entries) {
      if (e.flags & (QE_TEMPORARY | QE_DISABLED)) continue;
      if (e.flags & QE_OWNER)
        group.push_back(e);
      else
        group.push_front(e);
    }
  }
  note_missing_records(said, whole);  // the compacted file holds nothing of them
  return STATUS_SUCCESS;
}

// Empties the backup, then writes the groups into slots 1..n and makes them
// durable. *slots = n.
NTSTATUS write_backup(HANDLE backup, const Groups& groups, int64_t* slots) {
  NTSTATUS status = set_end_of_file(backup, 0);
  if (NT_SUCCESS(status)) status = write_marker(backup, 0);
  if (!NT_SUCCESS(status)) return status;
  step_done(kBackupEmptied);
  QUOTA_FILE_RECORD record;
  int64_t n = 0;
  for (const auto& [key, entries] : groups) {
    std::vector<QUOTA_ENTRY> list(entries.begin(), entries.end());
    for (size_t at = 0; at < list.size(); at += FILE_QUOTA_CAPACITY) {
      size_t count = std::min<size_t>(FILE_QUOTA_CAPACITY, list.size() - at);
      pack(&record, key.first, key.second, list.data() + at, count);
      ++n;
      status = write_at(backup, &record, n * static_cast<int64_t>(QUOTA_FILE_SLOT_BYTES), kRecordBytes);
      if (!NT_SUCCESS(status)) return status;
    }
  }
  status = flush(backup);
  if (!NT_SUCCESS(status)) return status;
  step_done(kBackupWritten);
  *slots = n;
  return STATUS_SUCCESS;
}

// Copies slots 1..n of the backup to records 0..n-1 of the emptied quota
// file, each step durable before the marker that relies on it. Returns the
// first failure; the marker then stays set, so the next start copies again.
NTSTATUS copy_back(HANDLE backup, HANDLE quotas, int64_t slots) {
  NTSTATUS status = write_marker(backup, 1);
  if (!NT_SUCCESS(status)) return status;
  step_done(kMarkerSet);
  status = set_end_of_file(quotas, 0);
  if (!NT_SUCCESS(status)) return status;
  step_done(kQuotaFileEmptied);
  QUOTA_FILE_RECORD record;
  for (int64_t s = 1; s <= slots; ++s) {
    bool present = false;
    status = read_record(backup, s, &record, &present);
    if (NT_SUCCESS(status) && !present) status = STATUS_END_OF_FILE;  // the backup is damaged
    if (s == 1) record.file_records = said_records(slots);
    if (NT_SUCCESS(status))
      status = write_at(quotas, &record, (s - 1) * static_cast<int64_t>(QUOTA_FILE_SLOT_BYTES), kRecordBytes);
    if (!NT_SUCCESS(status)) return status;
    step_done(kSlotCopied);
  }
  status = flush(quotas);
  if (!NT_SUCCESS(status)) return status;
  step_done(kQuotaFileDurable);
  status = write_marker(backup, 0);
  if (NT_SUCCESS(status)) step_done(kMarkerCleared);
  return status;
}

// ---- Loading ------------------------------------------------------------------------------

// True when a node of the extension's objects already holds the record (a
// load that stopped part-way and is run again).
bool record_is_loaded(FILTER_DEVICE_EXTENSION* ext, int32_t record_number) {
  for (LIST_ENTRY* e = ext->quota_objects.Flink; e != &ext->quota_objects; e = e->Flink)
    for (FILE_QUOTA* n = file_quota_of(e); n; n = n->next)
      if (n->record_number == record_number) return true;
  return false;
}

// Adds a loaded record to the device's objects: a continuation node of the
// object with that path, or a new object at the front of the list. A record
// loaded by an earlier, failed load of the device is not added twice.
NTSTATUS add_loaded_node(FILTER_DEVICE_EXTENSION* ext, DEVICE_OBJECT* device, const LoadedRecord& loaded,
                         int32_t record_number) {
  UNICODE_STRING path{static_cast<USHORT>(loaded.path.size() * 2), static_cast<USHORT>(loaded.path.size() * 2),
                      const_cast<char16_t*>(loaded.path.data())};
  acquire_global_mutex();
  if (record_is_loaded(ext, record_number)) {
    release_global_mutex();
    return STATUS_SUCCESS;
  }
  FILE_QUOTA* first = find_file_quota(&path, &ext->quota_objects);
  FILE_QUOTA* node = first ? allocate_file_quota() : create_quota_object(device, &path);
  if (!node) {
    release_global_mutex();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (first) {
    append_continuation_node(first, node);
  } else {
    INSQUE(&node->links, &ext->quota_objects);
  }
  node->record_number = record_number;
  node->count = static_cast<uint16_t>(loaded.entries.size());
  if (!loaded.entries.empty())  // a record with a count of 0 has no entries to copy
    std::memcpy(node->entries, loaded.entries.data(), loaded.entries.size() * sizeof(QUOTA_ENTRY));
  release_global_mutex();
  return STATUS_SUCCESS;
}

bool same_volume(const UNICODE_STRING& device_name, const std::u16string& record_volume) {
  UNICODE_STRING v{static_cast<USHORT>(record_volume.size() * 2), static_cast<USHORT>(record_volume.size() * 2),
                   const_cast<char16_t*>(record_volume.data())};
  return RtlEqualUnicodeString(&device_name, &v, TRUE);
}

// ---- Deleted-directory checks --------------------------------------------------------------

struct QUOTA_CHECK {
  WORK_QUEUE_ITEM item;
  FILTER_DEVICE_EXTENSION* ext;
};

KSPIN_LOCK checks_lock;
LONG checks_pending = 0;
KEVENT checks_idle;
bool checks_ready = false;

void ensure_checks_ready() {
  if (checks_ready) return;
  KeInitializeSpinLock(&checks_lock);
  KeInitializeEvent(&checks_idle, NotificationEvent, TRUE);
  checks_ready = true;
}

void check_done() {
  KIRQL irql;
  KeAcquireSpinLock(&checks_lock, &irql);
  if (--checks_pending == 0) KeSetEvent(&checks_idle, 0, FALSE);
  KeReleaseSpinLock(&checks_lock, irql);
}

void run_quota_check(PVOID parameter) {
  auto* check = static_cast<QUOTA_CHECK*>(parameter);
  check_quotas(check->ext);
  ExFreePool(check);
  check_done();
}

bool is_missing(NTSTATUS status) {
  return status == STATUS_OBJECT_PATH_NOT_FOUND || status == STATUS_OBJECT_NAME_NOT_FOUND ||
         status == STATUS_NO_SUCH_DEVICE || status == STATUS_NO_SUCH_FILE;
}

// Opens the device name followed by the object's whole path.
NTSTATUS open_object_directory(const UNICODE_STRING& device_name, const UNICODE_STRING& path) {
  std::u16string full(GvView(device_name));
  full += GvView(path);
  if (full.size() * 2 > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
  UNICODE_STRING name{static_cast<USHORT>(full.size() * 2), static_cast<USHORT>(full.size() * 2), full.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE handle = nullptr;
  NTSTATUS status = ZwCreateFile(&handle, SYNCHRONIZE, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN,
                                 FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(status)) ZwClose(handle);
  return status;
}

void disable_object(FILE_QUOTA* first) {
  for (FILE_QUOTA* n = first; n; n = n->next)
    for (uint16_t i = 0; i < n->count; ++i) n->entries[i].flags |= QE_DISABLED;
}

}  // namespace

// ---- Worker-side file operations ----------------------------------------------------------

void reset_quota_file_state() {
  quota_file = nullptr;
  highest_vbn = -1;
  reorganized = false;
  recount_loaded = false;
  write_failed = false;
  save_lost = false;
  marker_failure_logged = false;
  marker_missing = false;
  move_journal = nullptr;
  move_slots.clear();
  {
    std::lock_guard<std::mutex> recovered(recovered_lock);
    recovered_moves.clear();
  }
  {
    std::lock_guard<std::mutex> survey(load_survey_lock);
    record_cut_short = false;
    records_missing = 0;
    records_missing_at_least = false;
    file_found_missing = false;
    file_found_empty = false;
    load_survey_started = false;
    load_survey_reported = false;
    record_claimed.clear();
  }
  std::lock_guard<std::mutex> hold(marker_lock);
  closed_at_shutdown = false;
  marker_made_after_close = false;
}

int32_t quota_file_highest_vbn() { return highest_vbn; }

void note_lost_save() { save_lost = true; }

NTSTATUS write_quota_file(const void* buffer, int64_t offset, uint32_t length) {
  NTSTATUS status = write_at(quota_file, buffer, offset, length);
  if (!NT_SUCCESS(status)) write_failed = true;
  return status;
}

NTSTATUS read_quota_file(void* buffer, int64_t offset, uint32_t length, uint32_t* read) {
  return read_at(quota_file, buffer, offset, length, read);
}

NTSTATUS reorganize_quota_file() {
  struct TraceEnd {
    ~TraceEnd() { traced_backup = traced_quotas = nullptr; }
  } trace_end;
  HANDLE backup = nullptr;
  bool created = false;
  if (!NT_SUCCESS(open_driver_file(kBackupFileName, FILE_OPEN_IF, 0, &backup, &created))) return STATUS_SUCCESS;
  traced_backup = backup;
  bool copy_in_progress = false;
  if (!created) {
    uint8_t marker = 0;
    uint32_t got = 0;
    copy_in_progress = NT_SUCCESS(read_at(backup, &marker, 0, 1, &got)) && got == 1 && marker == 1;
  }
  HANDLE quotas = nullptr;
  if (!NT_SUCCESS(open_driver_file(kQuotaFileName, FILE_OPEN, 0, &quotas, nullptr))) {
    if (copy_in_progress) {  // the quota file went away mid-copy: recreate it from the backup
      NTSTATUS status = open_driver_file(kQuotaFileName, FILE_OPEN_IF, 0, &quotas, nullptr);
      if (!NT_SUCCESS(status)) {
        ZwClose(backup);
        return status;
      }
    } else {
      delete_and_close(backup);
      return STATUS_SUCCESS;
    }
  }
  traced_quotas = quotas;
  NTSTATUS status = STATUS_SUCCESS;
  int64_t slots = 0;
  if (copy_in_progress) {
    int64_t size = end_of_file(backup);
    slots = size < 0 ? 0 : size / static_cast<int64_t>(QUOTA_FILE_SLOT_BYTES);
  } else {
    int64_t size = end_of_file(quotas);
    if (size <= 0) {
      ZwClose(quotas);
      delete_and_close(backup);
      return STATUS_SUCCESS;
    }
    try {
      Groups groups;
      status = read_groups(quotas, size, &groups);
      if (NT_SUCCESS(status)) status = write_backup(backup, groups, &slots);
    } catch (const std::bad_alloc&) {
      status = STATUS_INSUFFICIENT_RESOURCES;  // no compaction; the file is used as it is
    }
    if (!NT_SUCCESS(status)) {  // nothing of the quota file was touched
      ZwClose(quotas);
      delete_and_close(backup);
      return STATUS_SUCCESS;
    }
  }
  status = copy_back(backup, quotas, slots);
  ZwClose(quotas);
  if (!NT_SUCCESS(status)) {
    // Keep the backup with its marker: the next open copies it back again.
    DbgPrint("GvFilter - quota file compaction stopped: 0x%x\n", static_cast<unsigned>(status));
    ZwClose(backup);
    return status;
  }
  delete_and_close(backup);
  step_done(kBackupDeleted);
  return STATUS_SUCCESS;
}

namespace {

// Says that the open marker cannot be made: in the debug output each time,
// in the event log once a start.
void report_marker_failure(NTSTATUS status) {
  DbgPrint("GvFilter - the quota file's open marker cannot be made: 0x%x\n", static_cast<unsigned>(status));
  if (marker_failure_logged.exchange(true)) return;
  GvWriteKernelEvent("GvFilter", kEventError,
                     "The quota file's open marker cannot be made; until it can, a crash of this start is not "
                     "noticed at the next start.");
}

// Makes sure the open marker exists, so the next start counts the usage
// again. Returns false, having said so, when it cannot be made. Any thread.
bool make_open_marker() {
  HANDLE marker = nullptr;
  NTSTATUS status = open_driver_file(kOpenMarkerName, FILE_OPEN_IF, 0, &marker, nullptr);
  if (!NT_SUCCESS(status)) {
    report_marker_failure(status);
    return false;
  }
  flush(marker);
  ZwClose(marker);
  return true;
}

// The open marker for a save of this start that never reached the file, or
// for an open that could not make it. Worker thread.
void keep_open_marker() {
  if (make_open_marker()) marker_missing = false;
}

// A save refused or never queued on the caller's side: its usage is in no
// file. Before the worker's close, the close keeps the marker; after it,
// the marker is made again here, once. Called without global_mutex.
void note_save_lost_by_caller() {
  std::lock_guard<std::mutex> hold(marker_lock);
  save_lost = true;
  if (closed_at_shutdown && !marker_made_after_close) marker_made_after_close = make_open_marker();
}

// A start that found the open marker owes every loaded object a recount;
// one that cannot run for the extension (its check could not be queued,
// its volume could not be opened) leaves the usage untrusted, so the marker
// outlasts the stop and the next start counts again.
void keep_marker_for_missed_recount(FILTER_DEVICE_EXTENSION* ext) {
  acquire_global_mutex();
  bool owed = recount_loaded;
  release_global_mutex();
  if (!owed) return;
  DbgPrint("GvFilter - the recount of %s could not run; the open marker stays\n",
           GvUtf16ToUtf8(GvView(ext->name)).c_str());
  note_save_lost_by_caller();
}

// Whether a slot in use holds a note that can be applied: a volume name and
// two absolute paths, each zero-terminated within its field.
bool note_parses(const MOVE_JOURNAL_RECORD& record) {
  size_t volume = field_name_chars(record.volume_name, QUOTA_FILE_VOLUME_CHARS);
  size_t old_path = field_name_chars(record.old_path, QUOTA_FILE_PATH_CHARS);
  size_t new_path = field_name_chars(record.new_path, QUOTA_FILE_PATH_CHARS);
  return volume > 0 && volume < QUOTA_FILE_VOLUME_CHARS && old_path > 0 && old_path < QUOTA_FILE_PATH_CHARS &&
         new_path > 0 && new_path < QUOTA_FILE_PATH_CHARS && record.old_path[0] == u'\\' &&
         record.new_path[0] == u'\\';
}

// Opens the move journal at the first open of the quota file of a start and
// takes the moves a crash left in it; they keep their slots until applied.
// A journal that ends in a slot cut short, or a slot in use that does not
// parse, is named in the event log (neither can be applied; a cut slot is a
// note whose write never finished, so its rename never began). Without the
// journal, moves are not noted (each note says so).
void open_move_journal() {
  if (move_journal) return;
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(open_driver_file(kMoveJournalName, FILE_OPEN_IF, 0, &handle, nullptr))) return;
  int64_t size = end_of_file(handle);
  MOVE_JOURNAL_RECORD record;
  std::vector<RecoveredMove> found;
  std::vector<int64_t> unparsed;
  int64_t whole = size > 0 ? size / static_cast<int64_t>(sizeof record) : 0;
  for (int64_t slot = 0; slot < whole; ++slot) {
    uint32_t got = 0;
    if (!NT_SUCCESS(read_at(handle, &record, slot * static_cast<int64_t>(sizeof record), sizeof record, &got)) ||
        got != sizeof record)
      break;
    bool used = record.magic == kMoveMagic;
    if (used && !note_parses(record)) {
      unparsed.push_back(slot);
      used = false;
    }
    move_slots.push_back(used);
    if (!used) continue;
    found.push_back({std::u16string(field_view(record.volume_name, QUOTA_FILE_VOLUME_CHARS)),
                     std::u16string(field_view(record.old_path, QUOTA_FILE_PATH_CHARS)),
                     std::u16string(field_view(record.new_path, QUOTA_FILE_PATH_CHARS)), static_cast<int32_t>(slot)});
  }
  int64_t cut = size > 0 ? size % static_cast<int64_t>(sizeof record) : 0;
  if (cut != 0 || !unparsed.empty()) {
    std::string text = "The move journal " + GvUtf16ToUtf8(kMoveJournalName) + " is damaged:";
    if (cut != 0)
      text += " it ends in a slot cut short (" + std::to_string(cut) + " of " + std::to_string(sizeof record) +
              " bytes);";
    for (int64_t slot : unparsed) text += " slot " + std::to_string(slot) + " is in use but does not parse;";
    text += " those moves are not applied. A quota whose folder is then missing is disabled; the quota server "
            "puts back the quotas its policy database holds.";
    GvWriteKernelEvent("GvFilter", kEventError, text);
  }
  // With no move to apply, what is left of the journal goes.
  if (found.empty() && size > 0 && NT_SUCCESS(set_end_of_file(handle, 0))) move_slots.clear();
  move_journal = handle;
  std::lock_guard<std::mutex> hold(recovered_lock);
  recovered_moves.insert(recovered_moves.end(), found.begin(), found.end());
}

// Notes whether the quota file is missing or empty before the first open
// of this start (and its compaction) touches it.
void survey_found_file() {
  HANDLE probe = nullptr;
  NTSTATUS status = open_driver_file(kQuotaFileName, FILE_OPEN, FILE_SHARE_READ | FILE_SHARE_WRITE, &probe, nullptr);
  bool missing = is_missing(status);
  bool empty = NT_SUCCESS(status) && end_of_file(probe) == 0;
  if (NT_SUCCESS(status)) ZwClose(probe);
  std::lock_guard<std::mutex> hold(load_survey_lock);
  if (load_survey_started) return;
  file_found_missing = missing;
  file_found_empty = empty;
}

}  // namespace

NTSTATUS open_quota_file() {
  if (!reorganized) {
    survey_found_file();
    // A copy back left part-done holds only some records: the file is not
    // used (nor written, which the owed copy would undo) until it is done.
    NTSTATUS status = reorganize_quota_file();
    if (!NT_SUCCESS(status)) return status;
  }
  HANDLE handle = nullptr;
  NTSTATUS status = open_driver_file(kQuotaFileName, FILE_OPEN_IF, FILE_SHARE_READ | FILE_SHARE_WRITE, &handle, nullptr);
  if (!NT_SUCCESS(status)) return status;  // compacted again at the next try
  reorganized = true;
  int64_t size = end_of_file(handle);
  if (size < 0) {
    ZwClose(handle);
    return STATUS_UNSUCCESSFUL;
  }
  // Without its marker an open file would let a crash go unnoticed at the
  // next start, which would then trust usage the file never got. The file
  // is still used (its quotas must hold, its saves must not be lost): the
  // failure is said, every save tries to make the marker again, and the
  // usage is counted again, as whether the last start ended cleanly cannot
  // be told.
  HANDLE marker = nullptr;
  bool marker_created = false;
  status = open_driver_file(kOpenMarkerName, FILE_OPEN_IF, 0, &marker, &marker_created);
  marker_missing = !NT_SUCCESS(status);
  if (marker_missing) report_marker_failure(status);
  if ((marker_missing || !marker_created) && size > 0) {
    acquire_global_mutex();
    recount_loaded = true;
    release_global_mutex();
  }
  if (!marker_missing) {
    flush(marker);
    ZwClose(marker);
  }
  quota_file = handle;
  write_failed = false;
  open_move_journal();
  highest_vbn = size == 0 ? -1 : static_cast<int32_t>(size / static_cast<int64_t>(QUOTA_FILE_SLOT_BYTES));
  DbgPrint("GvFilter - quota file open\n");
  return STATUS_SUCCESS;
}

void close_quota_file() {
  if (move_journal) {
    flush(move_journal);
    ZwClose(move_journal);
    move_journal = nullptr;
  }
  bool was_open = quota_file != nullptr;
  NTSTATUS flushed = STATUS_SUCCESS;
  if (was_open) {
    flushed = flush(quota_file);
    ZwClose(quota_file);
    quota_file = nullptr;
  }
  // From here on no save reaches the file, yet the volumes stay attached
  // until they dismount: a save lost from now on makes the marker itself.
  std::lock_guard<std::mutex> hold(marker_lock);
  closed_at_shutdown = true;
  if (!was_open) {
    if (save_lost) keep_open_marker();
    return;
  }
  // Only a file that every save since the open reached, whose every write
  // and whose last flush succeeded, holds the usage; otherwise the marker
  // stays and the next start counts the usage again.
  if (write_failed || save_lost || !NT_SUCCESS(flushed)) {
    DbgPrint("GvFilter - quota file not closed cleanly: a save, a write or the flush failed\n");
    return;
  }
  // Closed cleanly: the next start trusts the usage the file holds.
  HANDLE marker = nullptr;
  if (NT_SUCCESS(open_driver_file(kOpenMarkerName, FILE_OPEN, 0, &marker, nullptr))) delete_and_close(marker);
}

NTSTATUS update_quota_file(FILE_QUOTA* node) {
  if (!quota_file) {
    NTSTATUS status = open_quota_file();
    if (!NT_SUCCESS(status)) {
      // The node's usage is in no file: the next start must count it.
      save_lost = true;
      keep_open_marker();
      return status;
    }
  }
  if (marker_missing) keep_open_marker();
  QUOTA_FILE_RECORD record;
  const int32_t highest_before = highest_vbn;
  for (FILE_QUOTA* n = node; n;) {
    acquire_global_mutex();
    if (n->record_number == -1) n->record_number = ++highest_vbn;
    int32_t record_number = n->record_number;
    FILTER_DEVICE_EXTENSION* ext = extension_of(n->device);
    std::u16string_view volume = ext ? GvView(ext->name) : std::u16string_view();
    size_t count = n->count < FILE_QUOTA_CAPACITY ? n->count : FILE_QUOTA_CAPACITY;
    pack(&record, volume, GvView(n->path), n->entries, count);
    if (record_number == 0) record.file_records = said_records(highest_vbn + 1);
    FILE_QUOTA* next = n->next;
    release_global_mutex();
    NTSTATUS status = write_quota_file(&record, record_number * static_cast<int64_t>(QUOTA_FILE_SLOT_BYTES),
                                       kRecordBytes);
    if (!NT_SUCCESS(status)) return status;  // the node is written again by its next save
    n = next;
  }
  // New records are written before record 0 says they are there, so a stop
  // between the two never makes a whole file look cut.
  if (highest_vbn != highest_before && highest_vbn > 0) {
    const uint16_t said = said_records(highest_vbn + 1);
    return write_quota_file(&said, offsetof(QUOTA_FILE_RECORD, file_records), sizeof said);
  }
  return STATUS_SUCCESS;
}

namespace {

UNICODE_STRING counted(const std::u16string& text) {
  return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        const_cast<char16_t*>(text.data())};
}

// Where the folder that was at `path` is now, following the noted moves as
// a chain (each move at most once, in whatever order they apply, as slots
// say nothing of the order the moves were made in): the first path reached
// that the volume shows. Empty when none is; *unknown is set when the
// volume answered neither way for a path asked.
std::u16string follow_moves(const UNICODE_STRING& volume, const std::u16string& path,
                            const std::vector<RecoveredMove>& moves, std::vector<bool>& used, bool* unknown) {
  for (size_t i = 0; i < moves.size(); ++i) {
    if (used[i]) continue;
    UNICODE_STRING from = counted(moves[i].old_path);
    UNICODE_STRING at = counted(path);
    if (!path_matches(&from, &at)) continue;
    std::u16string moved = moves[i].new_path + path.substr(moves[i].old_path.size());
    if (moved.size() > MAX_OBJECT_PATH_CHARS) continue;
    NTSTATUS there = open_object_directory(volume, counted(moved));
    if (NT_SUCCESS(there)) return moved;
    if (!is_missing(there)) *unknown = true;
    used[i] = true;
    std::u16string further = follow_moves(volume, moved, moves, used, unknown);
    used[i] = false;
    if (!further.empty()) return further;
  }
  return {};
}

// Puts the quota objects that the moves found in the journal for this
// volume carried where their folders are now, when a folder is gone from
// its object's path and a chain of the noted moves leads to where it is; an
// object whose folder is still at its path stays. The records are written
// and the moves' slots freed; when the volume answers neither way, or a
// record cannot be written, the slots stay and the next start applies them
// again. On the worker thread (at the load of the volume's quotas) the
// records and slots are written directly, else through the worker.
void apply_noted_moves(FILTER_DEVICE_EXTENSION* ext, bool on_worker) {
  std::vector<RecoveredMove> mine;
  {
    std::lock_guard<std::mutex> hold(recovered_lock);
    for (auto it = recovered_moves.begin(); it != recovered_moves.end();) {
      if (same_volume(ext->name, it->volume)) {
        mine.push_back(*it);
        it = recovered_moves.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (mine.empty()) return;
  std::vector<std::pair<FILE_QUOTA*, std::u16string>> carried;
  acquire_global_mutex();
  for (LIST_ENTRY* l = ext->quota_objects.Flink; l != &ext->quota_objects; l = l->Flink) {
    FILE_QUOTA* first = file_quota_of(l);
    for (const RecoveredMove& move : mine) {
      UNICODE_STRING from = counted(move.old_path);
      if (!path_matches(&from, &first->path)) continue;
      carried.emplace_back(first, std::u16string(GvView(first->path)));
      break;
    }
  }
  release_global_mutex();
  bool kept = false;
  for (auto& [first, path] : carried) {
    NTSTATUS old_there = open_object_directory(ext->name, counted(path));
    if (NT_SUCCESS(old_there)) continue;  // the folder is where its object is
    if (!is_missing(old_there)) {
      kept = true;
      continue;
    }
    std::vector<bool> used(mine.size(), false);
    bool unknown = false;
    std::u16string moved = follow_moves(ext->name, path, mine, used, &unknown);
    if (moved.empty()) {
      // The folder is nowhere the moves lead (the check that follows the
      // load disables the object), unless the volume could not tell.
      kept = kept || unknown;
      continue;
    }
    size_t bytes = moved.size() * 2 + 2;
    auto* buffer = static_cast<char16_t*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kMoveTag));
    if (!buffer) {
      kept = true;
      continue;
    }
    std::memset(buffer, 0, bytes);
    std::memcpy(buffer, moved.data(), moved.size() * 2);
    UNICODE_STRING name{static_cast<USHORT>(moved.size() * 2), static_cast<USHORT>(bytes), buffer};
    acquire_global_mutex();
    // The policy service renames its records as for a move seen live.
    bool live = false;
    for (FILE_QUOTA* n = first; n && !live; n = n->next)
      for (uint16_t i = 0; i < n->count && !live; ++i) live = !(n->entries[i].flags & QE_DISABLED);
    if (live) send_rename_message(first, &name);
    if (first->path.Buffer) ExFreePool(first->path.Buffer);
    for (FILE_QUOTA* n = first; n; n = n->next) n->path = name;
    release_global_mutex();
    if (!NT_SUCCESS(on_worker ? update_quota_file(first) : save_quota(first))) kept = true;
    DbgPrint("GvFilter - quota object %s follows its folder's move to %s\n", GvUtf16ToUtf8(path).c_str(),
             GvUtf16ToUtf8(moved).c_str());
  }
  if (kept) return;  // applied again at the next start
  for (const RecoveredMove& move : mine) {
    if (!on_worker) {
      end_move(move.slot + 1);
      continue;
    }
    MOVE_NOTE done;
    done.slot = move.slot;
    note_move_in_journal(&done);
  }
}

}  // namespace

NTSTATUS mount_filesystem(DEVICE_OBJECT* device) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  if (!ext) return STATUS_INVALID_PARAMETER;
  if (!quota_file) {
    NTSTATUS status = open_quota_file();
    if (!NT_SUCCESS(status)) return status;
  }
  {
    std::lock_guard<std::mutex> hold(load_survey_lock);
    if (!load_survey_started) {
      load_survey_started = true;
      record_claimed.assign(static_cast<size_t>(highest_vbn + 1), false);
    }
  }
  QUOTA_FILE_RECORD record;
  uint16_t said = 0;
  int64_t whole = 0;
  for (int32_t r = 0; r <= highest_vbn; ++r) {
    bool present = false, cut = false;
    NTSTATUS status = read_record(quota_file, r, &record, &present, &cut);
    if (!NT_SUCCESS(status)) return status;
    if (cut) note_cut_record();
    if (!present) {  // a short or missing last record ends the file
      std::lock_guard<std::mutex> hold(load_survey_lock);
      if (static_cast<size_t>(r) < record_claimed.size()) record_claimed.resize(r);  // said as cut, if at all
      break;
    }
    if (r == 0) said = record.file_records;
    ++whole;
    LoadedRecord loaded = unpack(record);
    bool mine = same_volume(ext->name, loaded.volume);
    if (mine || !holds_live_entry(record)) {
      std::lock_guard<std::mutex> hold(load_survey_lock);
      if (static_cast<size_t>(r) < record_claimed.size()) record_claimed[r] = true;
    }
    if (!mine) continue;
    status = add_loaded_node(ext, device, loaded, r);
    if (!NT_SUCCESS(status)) return status;
  }
  note_missing_records(said, whole);
  // Moves a crash left noted are applied before the volume serves requests:
  // a folder renamed again before they were would leave its quota behind.
  // A volume still being attached (its load runs inside its mount) cannot
  // be asked where its folders are yet: its check applies them.
  if (extension_flags(ext) & EXT_ACTIVE) apply_noted_moves(ext, true);
  queue_quota_check(ext);
  acquire_global_mutex();
  __atomic_or_fetch(&ext->flags, EXT_QUOTAS_LOADED, __ATOMIC_SEQ_CST);
  release_global_mutex();
  DbgPrint("Done with worker_mount for %s\n", GvUtf16ToUtf8(GvView(ext->name)).c_str());
  return STATUS_SUCCESS;
}

// ---- Callers' side ---------------------------------------------------------------------

NTSTATUS save_quota(FILE_QUOTA* node) {
  acquire_global_mutex();
  bool merged = update_is_queued(node->record_number);
  release_global_mutex();
  if (merged) return STATUS_SUCCESS;
  WORK_ITEM* item = allocate_work_item(WORK_OP_UPDATE_QUOTA_FILE, node, 0);
  if (!item) {
    note_save_lost_by_caller();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = queue_work_and_wait(item);
  // Refused, or dropped from the queue, at shutdown.
  if (status == STATUS_SHUTDOWN_IN_PROGRESS) note_save_lost_by_caller();
  return status;
}

NTSTATUS worker_mount(DEVICE_OBJECT* device) {
  WORK_ITEM* item = allocate_work_item(WORK_OP_MOUNT, device, 0);
  if (!item) return STATUS_INSUFFICIENT_RESOURCES;
  return queue_work_and_wait(item);
}

void queue_quota_check(FILTER_DEVICE_EXTENSION* ext) {
  ensure_checks_ready();
  auto* check = static_cast<QUOTA_CHECK*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(QUOTA_CHECK), kCheckTag));
  if (!check) {
    // The objects stay until the next mount checks them; so does the open
    // marker, when the check owed a recount.
    keep_marker_for_missed_recount(ext);
    return;
  }
  check->ext = ext;
  ExInitializeWorkItem(&check->item, run_quota_check, check);
  KIRQL irql;
  KeAcquireSpinLock(&checks_lock, &irql);
  if (checks_pending++ == 0) KeClearEvent(&checks_idle);
  KeReleaseSpinLock(&checks_lock, irql);
  ExQueueWorkItem(&check->item, DelayedWorkQueue);
}

void wait_for_quota_checks() {
  ensure_checks_ready();
  KeWaitForSingleObject(&checks_idle, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS note_move_in_journal(MOVE_NOTE* note) {
  if (!quota_file) {
    NTSTATUS status = open_quota_file();
    if (!NT_SUCCESS(status)) return status;
  }
  if (!move_journal) return STATUS_UNSUCCESSFUL;
  if (note->slot < 0) {
    size_t slot = 0;
    while (slot < move_slots.size() && move_slots[slot]) ++slot;
    MOVE_JOURNAL_RECORD record{};
    record.magic = kMoveMagic;
    copy_name_to_field(record.volume_name, QUOTA_FILE_VOLUME_CHARS, note->volume.data(), note->volume.size());
    copy_name_to_field(record.old_path, QUOTA_FILE_PATH_CHARS, note->old_path.data(), note->old_path.size());
    copy_name_to_field(record.new_path, QUOTA_FILE_PATH_CHARS, note->new_path.data(), note->new_path.size());
    NTSTATUS status = write_at(move_journal, &record, static_cast<int64_t>(slot) * sizeof record, sizeof record);
    if (!NT_SUCCESS(status)) return status;
    if (slot == move_slots.size()) move_slots.push_back(false);
    // The slot may hold the note now: it is not handed out again this start.
    move_slots[slot] = true;
    // The note must be on disk before the folder's rename can be: after a
    // power loss a rename without its note loses the quotas it carried.
    status = flush(move_journal);
    if (!NT_SUCCESS(status)) return status;
    note->slot = static_cast<int32_t>(slot);
    return STATUS_SUCCESS;
  }
  if (static_cast<size_t>(note->slot) >= move_slots.size()) return STATUS_INVALID_PARAMETER;
  uint32_t free_mark = 0;
  const int64_t at = static_cast<int64_t>(note->slot) * static_cast<int64_t>(sizeof(MOVE_JOURNAL_RECORD));
  NTSTATUS status = write_at(move_journal, &free_mark, at, sizeof free_mark);
  if (!NT_SUCCESS(status)) return status;
  move_slots[static_cast<size_t>(note->slot)] = false;
  // With no move left, the journal is emptied.
  bool any = false;
  for (bool used : move_slots) any = any || used;
  if (!any && NT_SUCCESS(set_end_of_file(move_journal, 0))) move_slots.clear();
  return STATUS_SUCCESS;
}

int32_t note_move(DEVICE_OBJECT* device, const UNICODE_STRING* old_name, const UNICODE_STRING* new_name) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  if (!ext || old_name->Length == 0 || new_name->Length == 0) return 0;
  MOVE_NOTE note;
  note.slot = -1;
  acquire_global_mutex();
  bool carries = false;
  for (LIST_ENTRY* l = ext->quota_objects.Flink; l != &ext->quota_objects && !carries; l = l->Flink) {
    FILE_QUOTA* first = file_quota_of(l);
    carries = first->record_number != -1 && path_matches(old_name, &first->path);
  }
  if (carries) note.volume = GvView(ext->name);
  release_global_mutex();
  if (!carries) return 0;
  note.old_path = GvView(*old_name);
  note.new_path = GvView(*new_name);
  if (note.old_path.size() > MAX_OBJECT_PATH_CHARS || note.new_path.size() > MAX_OBJECT_PATH_CHARS) return 0;
  WORK_ITEM* item = allocate_work_item(WORK_OP_NOTE_MOVE, &note, 0);
  NTSTATUS status = item ? queue_work_and_wait(item) : STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) {
    DbgPrint("GvFilter - a folder move carrying quotas could not be noted: 0x%x\n", static_cast<unsigned>(status));
    return 0;
  }
  return note.slot + 1;
}

void end_move(int32_t noted) {
  if (noted <= 0) return;
  MOVE_NOTE note;
  note.slot = noted - 1;
  WORK_ITEM* item = allocate_work_item(WORK_OP_NOTE_MOVE, &note, 0);
  if (item) queue_work_and_wait(item);  // a slot left in use is applied (harmlessly) at the next start
}

void check_quotas(FILTER_DEVICE_EXTENSION* ext) {
  // A volume that cannot be opened tells nothing about its directories: its
  // objects stay rather than being disabled for a missing device, and a
  // recount owed is owed still.
  UNICODE_STRING root{};
  NTSTATUS opened = open_object_directory(ext->name, root);
  if (NT_SUCCESS(opened) && quota_check_root_hook) opened = quota_check_root_hook(ext);
  if (!NT_SUCCESS(opened)) {
    keep_marker_for_missed_recount(ext);
    return;
  }
  apply_noted_moves(ext, false);  // those its load could not apply
  acquire_global_mutex();
  for (LIST_ENTRY* e = ext->quota_objects.Flink; e != &ext->quota_objects; e = e->Flink) {
    FILE_QUOTA* object = file_quota_of(e);
    UNICODE_STRING device_name = ext->name;
    UNICODE_STRING path = object->path;
    release_global_mutex();  // objects live until their device is detached
    NTSTATUS status = open_object_directory(device_name, path);
    acquire_global_mutex();
    if (!is_missing(status)) continue;
    disable_object(object);
    release_global_mutex();
    save_quota(object);
    DbgPrint("GvFilter - Object %s deleted\n", GvUtf16ToUtf8(GvView(path)).c_str());
    acquire_global_mutex();
  }
  bool recount = recount_loaded;
  release_global_mutex();
  if (recount) recount_objects(ext);
}

void recount_objects(FILTER_DEVICE_EXTENSION* ext) {
  int counted = 0;
  acquire_global_mutex();
  for (LIST_ENTRY* e = ext->quota_objects.Flink; e != &ext->quota_objects; e = e->Flink) {
    FILE_QUOTA* object = file_quota_of(e);
    bool enabled = false;
    for (FILE_QUOTA* n = object; n && !enabled; n = n->next)
      for (uint16_t i = 0; i < n->count && !enabled; ++i) enabled = !(n->entries[i].flags & QE_DISABLED);
    if (!enabled) continue;
    release_global_mutex();  // objects live until their device is detached
    if (NT_SUCCESS(scan_filesystem(object))) {
      save_quota(object);
      ++counted;
    } else {
      // Not counted (the stop cancelled the scan, or it failed): the file's
      // usage is still not to be trusted, so the next start counts again.
      note_save_lost_by_caller();
    }
    acquire_global_mutex();
  }
  release_global_mutex();
  if (counted == 0) return;
  std::string text = "The quota file was not closed cleanly; the usage of " + std::to_string(counted) +
                     " quota object(s) on " + GvUtf16ToUtf8(GvView(ext->name)) + " was counted again.";
  GvWriteKernelEvent("GvFilter", kEventWarning, text);
}

void report_unloaded_records() {
  size_t lost = 0, beyond_end = 0;
  bool cut = false, missing = false, empty = false, beyond_at_least = false;
  {
    std::lock_guard<std::mutex> hold(load_survey_lock);
    if (load_survey_reported) return;
    load_survey_reported = true;
    cut = record_cut_short;
    beyond_end = records_missing;
    beyond_at_least = records_missing_at_least;
    for (bool claimed : record_claimed) lost += claimed ? 0 : 1;
    // A file put back whole from the compaction's backup lost nothing.
    missing = file_found_missing && record_claimed.empty();
    empty = file_found_empty && record_claimed.empty();
  }
  const std::string file = "The quota file " + GvUtf16ToUtf8(kQuotaFileName);
  const char* put_back = " The quota server puts back the quotas its policy database holds.";
  if (missing || empty) {
    GvWriteKernelEvent("GvFilter", kEventWarning,
                       file + (missing ? " was missing (a new, empty one was made)" : " was empty") +
                           ": no quota was loaded from it." + put_back);
  }
  if (beyond_end > 0) {
    // Record 0 said how many records the file holds: those past its end
    // are lost, however the cut fell (in a record, at its end, in the
    // padding after it).
    const std::string many = (beyond_at_least ? "at least " : "") + std::to_string(beyond_end);
    std::string why = "the file was cut short: " + many + " record(s) it holds are missing from its end";
    if (lost) why += "; and records of no volume attached";
    GvWriteKernelEvent("GvFilter", kEventError,
                       file + " is damaged: " + (beyond_at_least ? "at least " : "") +
                           std::to_string(lost + beyond_end) + " quota object(s) could not be loaded (" + why + ")." +
                           put_back);
    return;
  }
  if (lost == 0 && !cut) return;
  // A file cut short tells nothing of the records that followed the cut:
  // the objects of the cut record and of every record after it are lost,
  // so the count is only the least number lost.
  std::string count = cut ? "at least " + std::to_string(lost + 1) : std::to_string(lost);
  std::string why = cut ? lost ? "the file was cut short in a record, which and every record after it are lost; "
                                 "and records of no volume attached"
                               : "the file was cut short in a record, which and every record after it are lost"
                        : "records of no volume attached";
  GvWriteKernelEvent("GvFilter", kEventError,
                     file + " is damaged: " + count + " quota object(s) could not be loaded (" + why + ")." + put_back);
}

void reinitialize(DRIVER_OBJECT* driver, void* context, ULONG count) {
  DbgPrint("GvFilter: Reinitializing %u\n", static_cast<unsigned>(count));
  std::vector<DEVICE_OBJECT*> pending;
  acquire_global_mutex();
  for (FILTER_DEVICE_EXTENSION* ext = control_extension(); ext; ext = ext->next)
    if (!(extension_flags(ext) & EXT_QUOTAS_LOADED)) pending.push_back(ext->device);
  release_global_mutex();
  bool failed = false;
  for (DEVICE_OBJECT* device : pending) failed |= !NT_SUCCESS(worker_mount(device));
  if (failed) {
    IoRegisterDriverReinitialization(driver, reinitialize, context);  // called again after a delay
    return;
  }
  system_partition_initialized = true;
  // Every volume of the machine has loaded its records: what none of them
  // loaded is said now.
  report_unloaded_records();
  DbgPrint("GvFilter: ZuZiDerurado device initialized\n");
}
