#include "Intercept.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nt/Debug.h"
#include "nt/Event.h"
#include "nt/FsRtl.h"
#include "nt/Mutex.h"
#include "nt/Pool.h"
#include "nt/Security.h"
#include "nt/Sid.h"
#include "nt/SpinLock.h"
#include "nt/Thread.h"
#include "nt/Token.h"
#include "nt/ZwFile.h"

#include "Attach.h"
#include "Callouts.h"
#include "Control.h"
#include "Evaluate.h"
#include "OwnerRename.h"
#include "Scan.h"
#include "QuotaFile.h"
#include "Worker.h"

std::atomic<void (*)(POST_ARG* arg)> post_routine_hook{nullptr};
std::atomic<void (*)()> rename_onto_wait_hook{nullptr};
std::atomic<void (*)()> rename_onto_woken_hook{nullptr};
std::atomic<void (*)()> rename_onto_turn_hook{nullptr};
std::atomic<void (*)()> replace_measured_hook{nullptr};

namespace {

constexpr ULONG kQfcbTag = 0x62636651;       // 'Qfcb'
constexpr ULONG kFileEntryTag = 0x6f6c6946;  // 'Filo'
constexpr ULONG kPostArgTag = 0x74736f50;    // 'Post'
// What a create's post routine finishes (its POST_ARG value).
constexpr uintptr_t kCreateEmpties = 1;  // an emptying create holds the file
constexpr uintptr_t kCreateMakes = 2;    // a create that makes the file holds it
constexpr ULONG kSecurityBytes = 1024;
constexpr ACCESS_MASK kWriteOwner = 0x00080000;  // WRITE_OWNER

NPAGED_LOOKASIDE_LIST qfcb_lookaside;
PAGED_LOOKASIDE_LIST file_obj_list_lookaside;
NPAGED_LOOKASIDE_LIST post_arg_lookaside;
bool pools_ready = false;

// The allocation-reading thread: get_original_allocation and the deletion
// check open files by name through the top of the stack; their requests pass
// the filter untouched.
KMUTEX get_alloc_mutex;
std::atomic<PETHREAD> alloc_thread{nullptr};

void begin_io(FILTER_DEVICE_EXTENSION* ext) { __atomic_add_fetch(&ext->io_in_progress, 1, __ATOMIC_SEQ_CST); }
void end_io(FILTER_DEVICE_EXTENSION* ext) { __atomic_sub_fetch(&ext->io_in_progress, 1, __ATOMIC_SEQ_CST); }

NTSTATUS complete(IRP* irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

bool is_file(const QFCB* q) { return !(q->flags & QFCB_DIRECTORY); }

// ---- QFCBs and their file-object entries (global_mutex held) ----------------

// The QFCBs of the volumes' lists by upcased name, so that a create finds
// its file's QFCB in one look-up however many files are open (a walk of the
// list under the mutex cost every create time in proportion to the files
// any account holds open). Kept with the lists: `index_listed` as a QFCB
// joins its volume's list, `index_unlisted` as it leaves it, both around a
// rename of a listed QFCB. Should memory run out, the list is walked again
// from then on.
struct QfcbNames {
  std::unordered_map<std::u16string, std::vector<QFCB*>> by_name;
  uint64_t joins = 0;
  bool broken = false;
};

QfcbNames& qfcb_names() {
  static auto* names = new QfcbNames;
  return *names;
}

std::u16string upcased(const UNICODE_STRING& name) {
  std::u16string key(GvView(name));
  for (char16_t& c : key) c = RtlUpcaseUnicodeChar(c);
  return key;
}

void index_unlisted(QFCB* q) {
  QfcbNames& names = qfcb_names();
  if (names.broken || q->listed == 0) return;
  auto it = names.by_name.find(upcased(q->name));
  if (it == names.by_name.end()) return;
  std::erase(it->second, q);
  if (it->second.empty()) names.by_name.erase(it);
}

void index_listed(QFCB* q) {
  QfcbNames& names = qfcb_names();
  if (q->listed == 0) q->listed = ++names.joins;
  if (names.broken) return;
  try {
    names.by_name[upcased(q->name)].push_back(q);
  } catch (const std::bad_alloc&) {
    names.broken = true;
    names.by_name.clear();
  }
}

}  // namespace

size_t qfcb_names_indexed(size_t* qfcbs) {
  acquire_global_mutex();
  const QfcbNames& names = qfcb_names();
  size_t count = names.by_name.size();
  if (qfcbs) {
    *qfcbs = 0;
    for (const auto& [name, listed] : names.by_name) *qfcbs += listed.size();
  }
  release_global_mutex();
  return count;
}

namespace {

// Leaves the volume's list (global_mutex held).
void unlist_qfcb(QFCB* q) {
  index_unlisted(q);
  q->listed = 0;
  REMQUE(&q->links);
}

QFCB* find_by_name(FILTER_DEVICE_EXTENSION* ext, const UNICODE_STRING* name) {
  QfcbNames& names = qfcb_names();
  if (names.broken) {
    for (LIST_ENTRY* l = ext->qfcbs.Flink; l != &ext->qfcbs; l = l->Flink) {
      QFCB* q = CONTAINING_RECORD(l, QFCB, links);
      if (RtlEqualUnicodeString(&q->name, name, TRUE)) return q;
    }
    return nullptr;
  }
  // The one nearest the list's head, as a walk of the list would find.
  auto it = names.by_name.find(upcased(*name));
  if (it == names.by_name.end()) return nullptr;
  QFCB* found = nullptr;
  for (QFCB* q : it->second)
    if (extension_of(q->device) == ext && (!found || q->listed > found->listed)) found = q;
  return found;
}

// The names file renames are moving files onto, each from the rename's
// check until its post routine has given the file its new name (or the
// rename failed). Meanwhile a create of that name waits, so no other
// request changes a file the rename replaces after its allocation was read
// (the rename gives back what it read), nor makes a second QFCB for the
// moved file under its new name before the file's own takes it. One short
// step: a rename's post routine waits for no create.
//
// Turns: creates and renames onto a name are numbered as they come. A
// create that waits keeps its number until it has looked at the name
// again, and a rename onto that name numbered after it waits for that:
// renames onto one name without a pause keep its create waiting for the
// renames that came before the create only, one each at most.
struct RENAME_ONTO {
  DEVICE_OBJECT* device;
  std::u16string name;  // upcased
  const QFCB* by;
};
struct ONTO_TURN {
  DEVICE_OBJECT* device;
  std::u16string name;  // upcased
  uint64_t turn;
};
std::mutex onto_lock;
std::condition_variable onto_changed;
std::vector<RENAME_ONTO> renames_onto;
std::atomic<size_t> renames_onto_count{0};
std::vector<ONTO_TURN> creates_waiting;  // onto_lock
std::atomic<uint64_t> onto_turns{0};

bool renaming_onto(DEVICE_OBJECT* device, const std::u16string& key) {
  for (const RENAME_ONTO& r : renames_onto)
    if (r.device == device && r.name == key) return true;
  return false;
}

// Whether a create of the name that came before `turn` waits for its turn.
// onto_lock held.
bool create_waits_before(DEVICE_OBJECT* device, const std::u16string& key, uint64_t turn) {
  for (const ONTO_TURN& c : creates_waiting)
    if (c.turn < turn && c.device == device && c.name == key) return true;
  return false;
}

// Whether a rename onto the name is under way; when it is, waits for it
// (unless `wait` is false) and says so. A create passes `turn` (0 at
// first): the first time it waits it takes its number there, kept until
// end_create_turn. Called without global_mutex.
bool await_rename_onto(DEVICE_OBJECT* device, const std::u16string& key, bool wait = true, uint64_t* turn = nullptr) {
  if (renames_onto_count.load() == 0) return false;
  std::unique_lock<std::mutex> lock(onto_lock);
  if (!renaming_onto(device, key)) return false;
  if (!wait) return true;
  if (turn && *turn == 0) {
    try {
      creates_waiting.push_back({device, key, onto_turns.fetch_add(1) + 1});
      *turn = creates_waiting.back().turn;
    } catch (const std::bad_alloc&) {
      // It waits without a turn.
    }
  }
  if (auto hook = rename_onto_wait_hook.load()) {
    lock.unlock();
    hook();
    lock.lock();
  }
  onto_changed.wait(lock, [&] { return !renaming_onto(device, key); });
  return true;
}

// A create's turn taken by await_rename_onto given back: the renames onto
// its name that wait for it go on.
void end_create_turn(uint64_t turn) {
  if (turn == 0) return;
  std::lock_guard<std::mutex> lock(onto_lock);
  std::erase_if(creates_waiting, [&](const ONTO_TURN& c) { return c.turn == turn; });
  onto_changed.notify_all();
}

// Waits while a create of the name that came before the rename numbered
// `turn` waits for its turn. Called without global_mutex.
void await_creates_before(DEVICE_OBJECT* device, const std::u16string& key, uint64_t turn) {
  std::unique_lock<std::mutex> lock(onto_lock);
  if (!create_waits_before(device, key, turn)) return;
  if (auto hook = rename_onto_turn_hook.load()) {
    lock.unlock();
    hook();
    lock.lock();
  }
  onto_changed.wait(lock, [&] { return !create_waits_before(device, key, turn); });
}

// Notes the file rename of q onto `target` as under way, once no other
// rename onto that name is, nor a create that came before it waits for
// the name. A rename that would replace a file another handle has open is
// refused as the volume refuses it (the replaced file's allocation could
// change until the open ends).
NTSTATUS begin_rename_onto(QFCB* q, const UNICODE_STRING* target, bool replace) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(q->device);
  const uint64_t turn = onto_turns.fetch_add(1) + 1;
  std::u16string key;
  try {
    key = upcased(*target);
    for (;;) {
      await_rename_onto(q->device, key);
      await_creates_before(q->device, key, turn);
      acquire_global_mutex();
      std::unique_lock<std::mutex> lock(onto_lock);
      if (renaming_onto(q->device, key) || create_waits_before(q->device, key, turn)) {
        lock.unlock();
        release_global_mutex();
        continue;
      }
      QFCB* open = find_by_name(ext, target);
      if (replace && open && open != q) {
        lock.unlock();
        release_global_mutex();
        return STATUS_ACCESS_DENIED;
      }
      try {
        renames_onto.push_back({q->device, std::move(key), q});
      } catch (const std::bad_alloc&) {
        lock.unlock();
        release_global_mutex();
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      ++renames_onto_count;
      lock.unlock();
      release_global_mutex();
      return STATUS_SUCCESS;
    }
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

void end_rename_onto(const QFCB* q) {
  if (renames_onto_count.load() == 0) return;
  std::lock_guard<std::mutex> lock(onto_lock);
  size_t before = renames_onto.size();
  std::erase_if(renames_onto, [&](const RENAME_ONTO& r) { return r.by == q; });
  if (renames_onto.size() == before) return;
  renames_onto_count -= before - renames_onto.size();
  onto_changed.notify_all();
}

// The entry of every file object the filter tracks, so that a request finds
// its file's QFCB without building the name and walking the volume's list.
// A file object has at most one entry (made by its create, removed by its
// cleanup or a failed create).
std::unordered_map<const FILE_OBJECT*, FILE_OBJECT_ENTRY*>& entries_by_file() {
  static auto* entries = new std::unordered_map<const FILE_OBJECT*, FILE_OBJECT_ENTRY*>;
  return *entries;
}

FILE_OBJECT_ENTRY* entry_of_file(const FILE_OBJECT* file) {
  auto& entries = entries_by_file();
  auto it = entries.find(file);
  return it == entries.end() ? nullptr : it->second;
}

FILE_OBJECT_ENTRY* entry_of(QFCB* q, FILE_OBJECT* file) {
  FILE_OBJECT_ENTRY* e = entry_of_file(file);
  return e && e->qfcb == q ? e : nullptr;
}

// The QFCB of the volume that has an entry for the file object (its name may
// have changed since it was opened).
QFCB* find_by_file_object(FILTER_DEVICE_EXTENSION* ext, FILE_OBJECT* file) {
  FILE_OBJECT_ENTRY* e = entry_of_file(file);
  return e && extension_of(e->qfcb->device) == ext ? e->qfcb : nullptr;
}

void forget_entry(FILE_OBJECT_ENTRY* e) {
  auto& entries = entries_by_file();
  auto it = entries.find(e->file_object);
  if (it != entries.end() && it->second == e) entries.erase(it);
}

QFCB* new_qfcb(DEVICE_OBJECT* device, UNICODE_STRING* name) {
  auto* q = static_cast<QFCB*>(ExAllocateFromNPagedLookasideList(&qfcb_lookaside));
  if (!q) return nullptr;
  std::memset(q, 0, sizeof(*q));
  InitializeListHead(&q->links);
  InitializeListHead(&q->file_objects);
  q->device = device;
  q->flags = volume_type(extension_of(device));
  q->name = *name;  // takes the buffer
  *name = UNICODE_STRING{0, 0, nullptr};
  KeInitializeEvent(&q->event, SynchronizationEvent, TRUE);
  return q;
}

void free_qfcb(QFCB* q) {
  zap_quota_list(&q->quota_list);
  zap_quota_list(&q->reserved_list);
  zap_quota_list(&q->direct_list);
  free_name(&q->name);
  free_name(&q->old_name);
  ExFreeToNPagedLookasideList(&qfcb_lookaside, q);
}

FILE_OBJECT_ENTRY* add_entry(QFCB* q, FILE_OBJECT* file) {
  auto* e = static_cast<FILE_OBJECT_ENTRY*>(ExAllocateFromPagedLookasideList(&file_obj_list_lookaside));
  if (!e) return nullptr;
  std::memset(e, 0, sizeof(*e));
  e->qfcb = q;
  e->file_object = file;
  try {
    entries_by_file()[file] = e;
  } catch (const std::bad_alloc&) {
    ExFreeToPagedLookasideList(&file_obj_list_lookaside, e);
    return nullptr;
  }
  InsertTailList(&q->file_objects, &e->links);
  ++q->references;
  return e;
}

// Removes the entry; true when it was the QFCB's last, which then leaves the
// volume's list. The entry's reference is dropped (the caller still holds
// one, so the QFCB is not freed here).
bool remove_entry(QFCB* q, FILE_OBJECT_ENTRY* e) {
  if (q->current == e) q->current = nullptr;
  forget_entry(e);
  RemoveEntryList(&e->links);
  ExFreeToPagedLookasideList(&file_obj_list_lookaside, e);
  --q->references;
  if (!IsListEmpty(&q->file_objects)) return false;
  unlist_qfcb(q);
  return true;
}

// Drops one reference; the last reference of a QFCB that left its list
// frees it. Takes global_mutex.
void drop_reference(QFCB* q) {
  acquire_global_mutex();
  bool last = --q->references == 0 && IsListEmpty(&q->links);
  release_global_mutex();
  if (last) free_qfcb(q);
}

void wait_event(QFCB* q) { KeWaitForSingleObject(&q->event, Executive, KernelMode, FALSE, nullptr); }

void record_requestor(QFCB* q) {
  q->requestor_process = PsGetCurrentProcess();
  q->requestor_thread = KeGetCurrentThread();
}

// The user SID of the opener: the thread's effective token (the client it
// impersonates, else its process's primary token).
void read_opener_sid(FILE_OBJECT_ENTRY* e) {
  PACCESS_TOKEN token = GvEffectiveToken();
  if (!token) return;
  const SID& user = token->User();
  ULONG length = RtlLengthSid(&user);
  if (length > GV_SID_FIELD_BYTES) return;
  std::memcpy(e->opener_sid, &user, length);
}

// ---- Own requests ---------------------------------------------------------

DEVICE_OBJECT* lower_of(DEVICE_OBJECT* device) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  return ext ? ext->lower : nullptr;
}

template <typename Fill>
NTSTATUS own_request(DEVICE_OBJECT* lower, FILE_OBJECT* file, UCHAR major, Fill fill, const void* in,
                     ULONG in_length, void* out, ULONG out_length, ULONG_PTR* information = nullptr) {
  if (!lower) return STATUS_INVALID_DEVICE_REQUEST;
  IO_STATUS_BLOCK iosb{};
  IRP* irp = IoBuildDeviceIoControlRequest(0, lower, in, in_length, out, out_length, FALSE, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  std::memset(&next->Parameters, 0, sizeof next->Parameters);
  next->MajorFunction = major;
  next->MinorFunction = 0;
  next->FileObject = file;
  irp->OriginalFileObject = file;
  fill(next);
  NTSTATUS status = GvIoCallDriverAndWait(lower, irp);
  if (information) *information = iosb.Information;
  return status;
}

// Copies the SID into a 72-byte field; false when it does not fit.
bool store_sid(uint8_t* field, const void* sid) {
  ULONG length = RtlLengthSid(sid);
  if (length > GV_SID_FIELD_BYTES) return false;
  std::memset(field, 0, GV_SID_FIELD_BYTES);
  std::memcpy(field, sid, length);
  return true;
}

// ---- Completion --------------------------------------------------------------

void run_post(POST_ARG* arg) {
  if (auto hook = post_routine_hook.load()) hook(arg);
  arg->post(arg);
}

void finish_post(POST_ARG* arg) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(arg->device);
  ExFreeToNPagedLookasideList(&post_arg_lookaside, arg);
  if (ext) end_io(ext);
}

// A completion that arrived on another thread (the file system completed
// the request later) does its work on the critical work queue, where it may
// wait for requests of its own, and then lets the completion go on.
void work_post(PVOID parameter) {
  auto* arg = static_cast<POST_ARG*>(parameter);
  IRP* irp = arg->irp;
  run_post(arg);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  finish_post(arg);
}

NTSTATUS post_process(DEVICE_OBJECT* device, IRP* irp, void* context) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  auto* arg = static_cast<POST_ARG*>(context);
  arg->device = device;
  arg->irp = irp;
  arg->file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  arg->status = irp->IoStatus.Status;
  arg->information = irp->IoStatus.Information;
  if (KeGetCurrentIrql() == PASSIVE_LEVEL && !irp->PendingReturned) {
    run_post(arg);
    finish_post(arg);
    return STATUS_SUCCESS;
  }
  ExInitializeWorkItem(&arg->work, work_post, arg);
  ExQueueWorkItem(&arg->work, CriticalWorkQueue);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- Create -------------------------------------------------------------------

NTSTATUS refresh_stale_list(QFCB* q);

}  // namespace

void create_post(POST_ARG* arg) {
  QFCB* q = arg->qfcb;
  if (arg->value == kCreateEmpties) {
    // An emptying create: charged as a size change is, then the file goes.
    if (NT_SUCCESS(arg->status) && is_file(q) && NT_SUCCESS(refresh_stale_list(q)))
      remeasure_and_charge(q, arg->file);
    end_change_hold(q);
    KeSetEvent(&q->event, 0, FALSE);
  } else if (arg->value == kCreateMakes) {
    // The name was taken: the file there holds what it holds, measured by
    // the next request that may change it.
    if (!NT_SUCCESS(arg->status)) q->flags &= ~QFCB_ALLOCATION_VALID;
    KeSetEvent(&q->event, 0, FALSE);
  }
  if (!NT_SUCCESS(arg->status)) {
    acquire_global_mutex();
    if (FILE_OBJECT_ENTRY* e = entry_of(q, arg->file)) remove_entry(q, e);
    release_global_mutex();
  }
  drop_reference(q);  // the create's own
}

namespace {

// Whether the open may write, so the allocation before it must be known.
bool open_may_write(ULONG disposition, ULONG access, ULONG options) {
  switch (disposition) {
    case FILE_SUPERSEDE:
    case FILE_OPEN_IF:
    case FILE_OVERWRITE:
    case FILE_OVERWRITE_IF: return true;
    case FILE_OPEN:
      return (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | kWriteOwner)) != 0 ||
             (options & FILE_DELETE_ON_CLOSE) != 0;
    default: return false;
  }
}

}  // namespace

void set_qfcb_name(QFCB* q, UNICODE_STRING* name) {
  index_unlisted(q);
  std::swap(q->name, *name);
  if (q->listed != 0) index_listed(q);
}

void init_interception() {
  ExInitializeNPagedLookasideList(&qfcb_lookaside, nullptr, nullptr, 0, sizeof(QFCB), kQfcbTag, 50);
  ExInitializePagedLookasideList(&file_obj_list_lookaside, nullptr, nullptr, 0, sizeof(FILE_OBJECT_ENTRY),
                                 kFileEntryTag, 60);
  ExInitializeNPagedLookasideList(&post_arg_lookaside, nullptr, nullptr, 0, sizeof(POST_ARG), kPostArgTag, 20);
  KeInitializeMutex(&get_alloc_mutex, 0);
  alloc_thread = nullptr;
  entries_by_file().clear();
  init_scan();
  pools_ready = true;
}

void teardown_interception() {
  if (!pools_ready) return;
  entries_by_file().clear();
  ExDeleteNPagedLookasideList(&qfcb_lookaside);
  ExDeletePagedLookasideList(&file_obj_list_lookaside);
  ExDeleteNPagedLookasideList(&post_arg_lookaside);
  pools_ready = false;
}

bool on_allocation_thread() { return alloc_thread.load() == KeGetCurrentThread(); }

TRACKED_FILE tracked_file(FILTER_DEVICE_EXTENSION* ext, const UNICODE_STRING* name) {
  TRACKED_FILE t{};
  t.kind = TrackedFile::none;
  QFCB* q = find_by_name(ext, name);
  if (!q) return t;
  if (q->flags & QFCB_DIRECTORY) {
    t.kind = TrackedFile::directory;
    return t;
  }
  t.kind = (q->flags & QFCB_ALLOCATION_VALID) ? TrackedFile::charged : TrackedFile::unmeasured;
  t.charged_allocation = q->charged_allocation;
  t.owner_known = (q->flags & QFCB_OWNER_READ) != 0;
  if (t.owner_known) std::memcpy(t.owner_sid, q->owner_sid, sizeof t.owner_sid);
  return t;
}

size_t qfcb_count(FILTER_DEVICE_EXTENSION* ext) {
  size_t n = 0;
  acquire_global_mutex();
  for (LIST_ENTRY* l = ext->qfcbs.Flink; l != &ext->qfcbs; l = l->Flink) ++n;
  release_global_mutex();
  return n;
}

void free_volume_qfcbs(FILTER_DEVICE_EXTENSION* ext) {
  while (!IsListEmpty(&ext->qfcbs)) {
    QFCB* q = CONTAINING_RECORD(ext->qfcbs.Flink, QFCB, links);
    while (!IsListEmpty(&q->file_objects)) {
      auto* e = CONTAINING_RECORD(q->file_objects.Flink, FILE_OBJECT_ENTRY, links);
      forget_entry(e);
      RemoveEntryList(&e->links);
      ExFreeToPagedLookasideList(&file_obj_list_lookaside, e);
    }
    unlist_qfcb(q);
    free_qfcb(q);
  }
}

NTSTATUS pass_on_no_completion(DEVICE_OBJECT* device, IRP* irp) {
  DEVICE_OBJECT* lower = lower_of(device);
  if (!lower) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS set_completion(DEVICE_OBJECT* device, IRP* irp, POST_ROUTINE post, QFCB* qfcb, uintptr_t value,
                        const uint8_t* sid) {
  auto* arg = static_cast<POST_ARG*>(ExAllocateFromNPagedLookasideList(&post_arg_lookaside));
  if (!arg) {
    if (qfcb) release_qfcb(qfcb);
    return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  std::memset(arg, 0, sizeof(*arg));
  arg->post = post;
  arg->qfcb = qfcb;
  arg->value = value;
  if (sid) std::memcpy(arg->sid, sid, GV_SID_FIELD_BYTES);
  arg->device = device;
  begin_io(extension_of(device));  // ended when the post routine has run
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, post_process, arg, TRUE, TRUE, TRUE);
  return IoCallDriver(lower_of(device), irp);
}

void release_qfcb(QFCB* qfcb) {
  // A request ended without its charge (refused, failed, or its completion
  // could not be set up): what it reserved is given back.
  if (qfcb->reserved != 0) {
    acquire_global_mutex();
    give_back_reservation(qfcb);
    release_global_mutex();
  }
  end_change_hold(qfcb);
  end_folder_move(qfcb);
  end_rename_onto(qfcb);
  KeSetEvent(&qfcb->event, 0, FALSE);
  drop_reference(qfcb);
}

NTSTATUS query_file_info(QFCB* qfcb, FILE_OBJECT* file, FILE_INFORMATION_CLASS cls, void* buffer, ULONG length) {
  return own_request(
      lower_of(qfcb->device), file, IRP_MJ_QUERY_INFORMATION,
      [&](IO_STACK_LOCATION* s) {
        s->Parameters.QueryFile.Length = length;
        s->Parameters.QueryFile.FileInformationClass = cls;
      },
      nullptr, 0, buffer, length);
}

NTSTATUS query_owner(FILE_OBJECT* file, DEVICE_OBJECT* lower, uint8_t* sid) {
  // On the stack, as get_original_allocation's: asked at the first request
  // of every file, so no pool block each time.
  uint8_t descriptor[kSecurityBytes] = {};
  ULONG_PTR got = 0;
  NTSTATUS status = own_request(
      lower, file, IRP_MJ_QUERY_SECURITY,
      [&](IO_STACK_LOCATION* s) {
        s->Parameters.QuerySecurity.SecurityInformation = OWNER_SECURITY_INFORMATION;
        s->Parameters.QuerySecurity.Length = kSecurityBytes;
      },
      nullptr, 0, descriptor, kSecurityBytes, &got);
  if (NT_SUCCESS(status)) {
    const SID* owner = GvSecurityDescriptorOwner(descriptor, got < kSecurityBytes ? got : kSecurityBytes);
    if (!owner || !store_sid(sid, owner)) status = STATUS_INVALID_SID;
  }
  return status;
}

// The file's allocation. The file system below keeps it current in the
// common header of the open file (FsContext) after every change it makes,
// which costs no request of our own; a file without a header, or a
// compressed one (whose allocation only the file system can say), is asked.
NTSTATUS get_file_allocation(QFCB* qfcb, FILE_OBJECT* file, int64_t* allocation) {
  const auto* header = static_cast<const FSRTL_COMMON_FCB_HEADER*>(file ? file->FsContext : nullptr);
  if (header && !(qfcb->flags & QFCB_COMPRESSED)) {
    *allocation = __atomic_load_n(&header->AllocationSize.QuadPart, __ATOMIC_ACQUIRE);
    return STATUS_SUCCESS;
  }
  FILE_STANDARD_INFORMATION info{};
  NTSTATUS status = query_file_info(qfcb, file, FileStandardInformation, &info, sizeof info);
  if (NT_SUCCESS(status)) *allocation = info.AllocationSize.QuadPart;
  return status;
}

NTSTATUS flush_buffers(FILE_OBJECT* file, DEVICE_OBJECT* lower) {
  return own_request(lower, file, IRP_MJ_FLUSH_BUFFERS, [](IO_STACK_LOCATION*) {}, nullptr, 0, nullptr, 0);
}

void charge_to(QFCB* qfcb, int64_t new_allocation) {
  int64_t difference = 0;
  if (qfcb->flags & QFCB_ALLOCATION_VALID) difference = new_allocation - qfcb->charged_allocation;
  qfcb->charged_allocation = new_allocation;
  qfcb->flags |= QFCB_ALLOCATION_VALID;
  if (difference == 0 && qfcb->reserved == 0) return;
  // The reservation leaves and the charge takes its place in one hold of
  // the mutex, so no check in between sees the growth in neither.
  acquire_global_mutex();
  give_back_reservation(qfcb);
  if (difference != 0) evaluate_allocation_change(qfcb, difference);
  release_global_mutex();
  if (difference != 0) write_modified_quotas(qfcb);
}

NTSTATUS remeasure_and_charge(QFCB* qfcb, FILE_OBJECT* file) {
  int64_t allocation = 0;
  NTSTATUS status = get_file_allocation(qfcb, file, &allocation);
  if (NT_SUCCESS(status)) charge_to(qfcb, allocation);
  return status;
}

namespace {

// The full object name of the QFCB's file: volume device name and path.
std::u16string full_name(QFCB* qfcb) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(qfcb->device);
  std::u16string full(GvView(ext->name));
  full += GvView(qfcb->name);
  return full;
}

// Opens the file by name on the allocation-reading thread (caller holds
// get_alloc_mutex and has set alloc_thread).
NTSTATUS open_by_name(QFCB* qfcb, HANDLE* handle) {
  std::u16string full = full_name(qfcb);
  if (full.size() * 2 > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
  UNICODE_STRING name{static_cast<USHORT>(full.size() * 2), static_cast<USHORT>(full.size() * 2), full.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  return ZwCreateFile(handle, SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, nullptr, 0);
}

void enter_allocation_thread() {
  KeWaitForSingleObject(&get_alloc_mutex, Executive, KernelMode, FALSE, nullptr);
  alloc_thread = KeGetCurrentThread();
}

void leave_allocation_thread() {
  alloc_thread = nullptr;
  KeReleaseMutex(&get_alloc_mutex, FALSE);
}

// Whether the QFCB's name is gone from its volume (a failed open for another
// reason counts as still there, so nothing is disabled on a guess).
bool file_is_gone(QFCB* qfcb) {
  enter_allocation_thread();
  HANDLE handle = nullptr;
  NTSTATUS status = open_by_name(qfcb, &handle);
  if (NT_SUCCESS(status)) ZwClose(handle);  // its cleanup passes the filter too
  leave_allocation_thread();
  if (NT_SUCCESS(status)) return false;
  return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NO_SUCH_FILE ||
         status == STATUS_OBJECT_PATH_NOT_FOUND;
}

}  // namespace

void get_original_allocation(FILE_OBJECT* /*file*/, QFCB* qfcb) {
  if (qfcb->flags & QFCB_ALLOCATION_VALID) return;
  enter_allocation_thread();
  HANDLE handle = nullptr;
  NTSTATUS status = open_by_name(qfcb, &handle);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NO_SUCH_FILE) {
    qfcb->charged_allocation = 0;
    qfcb->flags |= QFCB_ALLOCATION_VALID;
  } else if (NT_SUCCESS(status)) {
    IO_STATUS_BLOCK iosb{};
    bool ok = true;
    if (!(qfcb->flags & QFCB_ATTRIBUTES_READ)) {
      FILE_BASIC_INFORMATION basic{};
      ok = NT_SUCCESS(ZwQueryInformationFile(handle, &iosb, &basic, sizeof basic, FileBasicInformation));
      if (ok) {
        if (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) qfcb->flags |= QFCB_DIRECTORY;
        if (basic.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) qfcb->flags |= QFCB_COMPRESSED;
        qfcb->flags |= QFCB_ATTRIBUTES_READ;
      }
    }
    if (ok && is_file(qfcb) && (qfcb->flags & QFCB_VOLUME_TYPE_MASK) == VOLUME_TYPE_NTFS &&
        !(qfcb->flags & QFCB_OWNER_READ)) {
      uint8_t descriptor[kSecurityBytes];
      ULONG needed = 0;
      ok = NT_SUCCESS(ZwQuerySecurityObject(handle, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed));
      const SID* owner = ok ? GvSecurityDescriptorOwner(descriptor, sizeof descriptor) : nullptr;
      ok = owner && store_sid(qfcb->owner_sid, owner);
      if (ok) qfcb->flags |= QFCB_OWNER_READ;
    }
    if (ok && !(qfcb->flags & QFCB_LIST_BUILT)) {
      ok = NT_SUCCESS(find_applicable_quotas(qfcb));
      if (ok) {
        qfcb->flags |= QFCB_LIST_BUILT;
      } else {
        acquire_global_mutex();
        zap_quota_list(&qfcb->quota_list);
        release_global_mutex();
      }
    }
    if (ok && is_file(qfcb)) {
      FILE_STANDARD_INFORMATION standard{};
      if (NT_SUCCESS(ZwQueryInformationFile(handle, &iosb, &standard, sizeof standard, FileStandardInformation))) {
        qfcb->charged_allocation = standard.AllocationSize.QuadPart;
        qfcb->flags |= QFCB_ALLOCATION_VALID;
      }
    }
    ZwClose(handle);
  }
  leave_allocation_thread();
}

void mark_lists_stale(FILE_QUOTA* first) {
  FILTER_DEVICE_EXTENSION* ctl = control_extension();
  FILTER_DEVICE_EXTENSION* own = extension_of(first->device);
  for (FILTER_DEVICE_EXTENSION* ext = ctl; ext; ext = ext->next) {
    if (ext == ctl || (own != ctl && ext != own)) continue;
    for (LIST_ENTRY* l = ext->qfcbs.Flink; l != &ext->qfcbs; l = l->Flink) {
      QFCB* q = CONTAINING_RECORD(l, QFCB, links);
      if (own == ctl || path_matches(&first->path, &q->name))
        __atomic_store_n(&q->list_stale, true, __ATOMIC_RELEASE);
    }
  }
}

namespace {

// Builds the applicable list of a QFCB marked stale again (its event held,
// global_mutex not), as a file opened now would have it. An entry on both
// lists keeps its node's marks; a new entry is charged none of the
// allocation the file has (the scan that came with the add counted it, an
// add without a scan counts nothing that was there), only what changes from
// now on; an entry that no longer applies keeps what it was charged.
NTSTATUS refresh_stale_list(QFCB* q) {
  // Most requests find nothing to do, without taking global_mutex; a mark
  // set just after this look is found by the next request.
  if (!__atomic_load_n(&q->list_stale, __ATOMIC_ACQUIRE)) return STATUS_SUCCESS;
  acquire_global_mutex();
  bool stale = q->flags & QFCB_LIST_BUILT;
  __atomic_store_n(&q->list_stale, false, __ATOMIC_RELEASE);
  QUOTA_LIST* old_list = stale ? q->quota_list : nullptr;
  if (stale) q->quota_list = nullptr;
  release_global_mutex();
  if (!stale) return STATUS_SUCCESS;
  NTSTATUS status = find_applicable_quotas(q);
  acquire_global_mutex();
  if (!NT_SUCCESS(status)) {
    // Kept as it was; the next request tries again.
    zap_quota_list(&q->quota_list);
    q->quota_list = old_list;
    __atomic_store_n(&q->list_stale, true, __ATOMIC_RELEASE);
  } else {
    for (QUOTA_LIST* item = q->quota_list; item; item = item->next) {
      for (QUOTA_LIST* old = old_list; old; old = old->next) {
        if (old->node == item->node && old->index == item->index)
          item->flags = (item->flags & ~QL_OVER_LIMIT) | (old->flags & QL_OVER_LIMIT);
      }
    }
    zap_quota_list(&old_list);
  }
  release_global_mutex();
  return status;
}

}  // namespace

QFCB* find_qfcb(FILE_OBJECT* file, DEVICE_OBJECT* device, NTSTATUS* failure) {
  NTSTATUS ignored;
  if (!failure) failure = &ignored;
  *failure = STATUS_SUCCESS;
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  if (!file || !ext) return nullptr;
  // The QFCB that holds the file object's entry (its name may have changed
  // by a rename), else the one of its name (a file opened before the filter
  // attached has no entry).
  acquire_global_mutex();
  QFCB* q = find_by_file_object(ext, file);
  if (q) ++q->references;
  release_global_mutex();
  if (!q) {
    UNICODE_STRING name;
    // Without its name the file may well be one the filter tracks.
    if (!NT_SUCCESS(*failure = get_file_name(file, &name))) return nullptr;
    acquire_global_mutex();
    q = find_by_file_object(ext, file);
    if (!q) q = find_by_name(ext, &name);
    if (q) ++q->references;
    release_global_mutex();
    free_name(&name);
  }
  if (!q) return nullptr;
  wait_event(q);
  acquire_global_mutex();
  q->current = entry_of(q, file);
  release_global_mutex();
  record_requestor(q);

  if (!(q->flags & QFCB_ATTRIBUTES_READ)) {
    FILE_BASIC_INFORMATION basic{};
    if (!NT_SUCCESS(*failure = query_file_info(q, file, FileBasicInformation, &basic, sizeof basic))) {
      release_qfcb(q);
      return nullptr;
    }
    if (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) q->flags |= QFCB_DIRECTORY;
    if (basic.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) q->flags |= QFCB_COMPRESSED;
    q->flags |= QFCB_ATTRIBUTES_READ;
  }
  if (is_file(q) && (q->flags & QFCB_VOLUME_TYPE_MASK) == VOLUME_TYPE_NTFS && !(q->flags & QFCB_OWNER_READ)) {
    if (!NT_SUCCESS(*failure = query_owner(file, ext->lower, q->owner_sid))) {
      release_qfcb(q);
      return nullptr;
    }
    q->flags |= QFCB_OWNER_READ;
  }
  if (!(q->flags & QFCB_LIST_BUILT)) {
    // A name below a folder whose move is under way is not built a list of
    // until the quota objects have followed the folder.
    await_moves_onto(q->device, &q->name);
    if (!NT_SUCCESS(*failure = find_applicable_quotas(q))) {
      acquire_global_mutex();
      zap_quota_list(&q->quota_list);
      release_global_mutex();
      release_qfcb(q);
      return nullptr;
    }
    q->flags |= QFCB_LIST_BUILT;
  }
  // From here until its charge, the request may change the file: its
  // folder is held against a count's read.
  if (is_file(q)) hold_change_folders(q, folder_key_of_name(q->device, &q->name));
  // A list that could not be built again lacks the quotas added since: the
  // request is not checked against it.
  if (!NT_SUCCESS(*failure = refresh_stale_list(q)) ||
      (is_file(q) && !NT_SUCCESS(*failure = remeasure_and_charge(q, file)))) {
    release_qfcb(q);
    return nullptr;
  }
  return q;
}

NTSTATUS fsf_create(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
  FILE_OBJECT* file = s->FileObject;
  if (!file || file->FileName.Length == 0) return pass_on_no_completion(device, irp);
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  UNICODE_STRING name;
  NTSTATUS status = get_file_name(file, &name);
  if (!NT_SUCCESS(status)) return complete(irp, status);
  // A name the file system already shows below a moved folder waits until
  // the folder's quota objects (and its own record) have followed it.
  await_moves_onto(device, &name);
  std::u16string key;
  try {
    key = upcased(name);
  } catch (const std::bad_alloc&) {
    free_name(&name);
    return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  }

  acquire_global_mutex();
  // A name a file is being renamed onto is opened once the rename is done;
  // renames onto it that come after the create waits for it.
  uint64_t turn = 0;
  while (await_rename_onto(device, key, false)) {
    release_global_mutex();
    await_rename_onto(device, key, true, &turn);
    if (auto hook = rename_onto_woken_hook.load()) hook();
    acquire_global_mutex();
  }
  end_create_turn(turn);
  QFCB* q = find_by_name(ext, &name);
  bool fresh = q == nullptr;
  if (fresh) {
    q = new_qfcb(device, &name);
    if (!q) {
      release_global_mutex();
      free_name(&name);
      return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    InsertHeadList(&ext->qfcbs, &q->links);
    index_listed(q);
  }
  free_name(&name);
  FILE_OBJECT_ENTRY* e = entry_of(q, file);
  if (!e) e = add_entry(q, file);
  if (!e) {
    if (IsListEmpty(&q->file_objects)) unlist_qfcb(q);
    bool unused = q->references == 0 && IsListEmpty(&q->links);
    release_global_mutex();
    if (unused) free_qfcb(q);
    return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  ++q->references;  // the create's own, dropped by create_post
  release_global_mutex();

  wait_event(q);
  acquire_global_mutex();
  q->current = e;
  release_global_mutex();
  ULONG options = s->Parameters.Create.Options;
  ULONG disposition = options >> 24;
  ULONG access = s->Parameters.Create.SecurityContext ? s->Parameters.Create.SecurityContext->DesiredAccess : 0;
  // A create that empties an existing file changes its allocation on disk
  // as a size change does: like one, it holds the file (and its folder
  // against a count's read) until its post routine has charged the change,
  // so no later request charges it a second time. Other creates change
  // nothing the filter charges and let the file go now.
  const bool empties = !(options & FILE_DIRECTORY_FILE) &&
                       (disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                        disposition == FILE_OVERWRITE_IF);
  if (empties) hold_change_folders(q, folder_key_of_name(device, &q->name));
  // A create that makes the file takes it to hold nothing. The name may be
  // taken all the same (made meanwhile, or by a name that differs only in
  // case), so it holds the file until its post routine knows: no other
  // request of the file goes on that guess, and a failed one leaves the
  // allocation to be measured.
  const bool makes = fresh && !(options & FILE_DIRECTORY_FILE) && disposition == FILE_CREATE;
  if (makes) {
    q->charged_allocation = 0;
    q->flags |= QFCB_ALLOCATION_VALID;
  } else if (!(options & FILE_DIRECTORY_FILE) && !(q->flags & QFCB_ALLOCATION_VALID) &&
             (empties || open_may_write(disposition, access, options))) {
    get_original_allocation(file, q);  // what the file held before this open
  }
  bool no_sid = true;
  for (uint8_t b : e->opener_sid) no_sid = no_sid && b == 0;
  if (no_sid) read_opener_sid(e);
  record_requestor(q);
  if (!empties && !makes) KeSetEvent(&q->event, 0, FALSE);

  auto* arg = static_cast<POST_ARG*>(ExAllocateFromNPagedLookasideList(&post_arg_lookaside));
  if (!arg) {
    if (makes) q->flags &= ~QFCB_ALLOCATION_VALID;  // nothing was made
    if (empties) end_change_hold(q);
    if (empties || makes) KeSetEvent(&q->event, 0, FALSE);
    acquire_global_mutex();
    remove_entry(q, e);
    release_global_mutex();
    drop_reference(q);
    return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  std::memset(arg, 0, sizeof(*arg));
  arg->post = create_post;
  arg->qfcb = q;
  arg->value = empties ? kCreateEmpties : makes ? kCreateMakes : 0;
  arg->device = device;
  begin_io(ext);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, post_process, arg, TRUE, TRUE, TRUE);
  return IoCallDriver(ext->lower, irp);
}

namespace {

// The volume's allocation unit, asked of the file system below through the
// file the first time and kept in the extension.
NTSTATUS allocation_unit(QFCB* q, FILE_OBJECT* file, int64_t* unit) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(q->device);
  LONG known = __atomic_load_n(&ext->allocation_unit, __ATOMIC_ACQUIRE);
  if (known == 0) {
    FILE_FS_SIZE_INFORMATION info{};
    NTSTATUS status = own_request(
        ext->lower, file, IRP_MJ_QUERY_VOLUME_INFORMATION,
        [](IO_STACK_LOCATION* s) {
          s->Parameters.QueryVolume.Length = sizeof(FILE_FS_SIZE_INFORMATION);
          s->Parameters.QueryVolume.FsInformationClass = FileFsSizeInformation;
        },
        nullptr, 0, &info, sizeof info);
    if (!NT_SUCCESS(status)) return status;
    uint64_t bytes = static_cast<uint64_t>(info.SectorsPerAllocationUnit) * info.BytesPerSector;
    if (bytes == 0 || bytes > (1u << 30) || (bytes & (bytes - 1)) != 0) return STATUS_UNSUCCESSFUL;
    known = static_cast<LONG>(bytes);
    __atomic_store_n(&ext->allocation_unit, known, __ATOMIC_RELEASE);
  }
  *unit = known;
  return STATUS_SUCCESS;
}

// 0 when the file may grow to new_end, the growth then reserved until the
// request's post routine charges it or release_qfcb gives it back; else
// the refusal of its entries. The file system allocates whole units, so
// the growth checked and reserved is what the end rounded up to the unit
// will be charged, not the bytes asked for.
NTSTATUS check_growth(QFCB* q, FILE_OBJECT* file, int64_t new_end) {
  if (new_end <= q->charged_allocation) return STATUS_SUCCESS;
  int64_t unit = 0;
  NTSTATUS status = allocation_unit(q, file, &unit);
  if (!NT_SUCCESS(status)) return status;
  int64_t end = new_end;
  if (__builtin_add_overflow(new_end, unit - 1, &end)) end = std::numeric_limits<int64_t>::max();
  end &= ~(unit - 1);
  acquire_global_mutex();
  status = reserve_growth(q, end - q->charged_allocation);
  release_global_mutex();
  return status;
}

// The QFCB of a file with its event taken; none for a directory (its event
// is released) or an untracked file, or when find_qfcb fails (*failure).
QFCB* find_file_qfcb(FILE_OBJECT* file, DEVICE_OBJECT* device, NTSTATUS* failure = nullptr) {
  QFCB* q = find_qfcb(file, device, failure);
  if (q && !is_file(q)) {
    release_qfcb(q);
    return nullptr;
  }
  return q;
}

// Completes a refused request with nothing transferred and frees the file.
NTSTATUS refuse(QFCB* q, IRP* irp, NTSTATUS status) {
  release_qfcb(q);
  return complete(irp, status);
}

}  // namespace

NTSTATUS fsf_write(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS failure;
  QFCB* q = find_file_qfcb(s->FileObject, device, &failure);
  if (!q) return NT_SUCCESS(failure) ? pass_on_no_completion(device, irp) : complete(irp, failure);
  record_requestor(q);
  int64_t offset = s->Parameters.Write.ByteOffset.QuadPart;
  // The offset markers are resolved first, so a write at the end of the file
  // is checked like any other.
  if (offset == FILE_USE_FILE_POINTER_POSITION_OFFSET) {
    offset = s->FileObject->CurrentByteOffset.QuadPart;
  } else if (offset == FILE_WRITE_TO_END_OF_FILE_OFFSET) {
    FILE_STANDARD_INFORMATION info{};
    NTSTATUS status = query_file_info(q, s->FileObject, FileStandardInformation, &info, sizeof info);
    if (!NT_SUCCESS(status)) return refuse(q, irp, status);
    offset = info.EndOfFile.QuadPart;
  }
  ULONG length = s->Parameters.Write.Length;
  if (offset >= 0 && length > 0) {
    NTSTATUS status = check_growth(q, s->FileObject, saturating_add(offset, length));
    if (!NT_SUCCESS(status)) return refuse(q, irp, status);
  }
  return set_completion(device, irp, write_post, q, 0);
}

// Re-measures after a failed request too: a write or size change that
// failed part-way may still have grown the file, and the growth must be
// charged before the reservation that stood for it goes.
void write_post(POST_ARG* arg) {
  remeasure_and_charge(arg->qfcb, arg->file);
  release_qfcb(arg->qfcb);
}

void flush_post(POST_ARG* arg) { write_post(arg); }

void set_info_post(POST_ARG* arg) { write_post(arg); }

QFCB* measure_replaced(QFCB* qfcb, const FILE_RENAME_INFORMATION* info, ULONG length, FILE_OBJECT* folder) {
  UNICODE_STRING name;
  if (!NT_SUCCESS(rename_target_name(qfcb, info, length, folder, &name))) return nullptr;
  FILTER_DEVICE_EXTENSION* ext = extension_of(qfcb->device);
  acquire_global_mutex();
  bool open = find_by_name(ext, &name) != nullptr;  // an open target keeps its own record
  QFCB* target = open ? nullptr : new_qfcb(qfcb->device, &name);
  release_global_mutex();
  free_name(&name);
  if (!target) return nullptr;
  get_original_allocation(nullptr, target);
  if (!(target->flags & QFCB_ALLOCATION_VALID) || !is_file(target) || target->charged_allocation == 0 ||
      !(target->flags & QFCB_LIST_BUILT)) {
    free_replaced(target);
    return nullptr;
  }
  return target;
}

void uncharge_replaced(QFCB* target) {
  acquire_global_mutex();
  int64_t allocation = target->charged_allocation;
  target->charged_allocation = 0;  // the name's file is gone
  evaluate_allocation_change(target, -allocation);
  release_global_mutex();
  write_modified_quotas(target);
}

void free_replaced(QFCB* target) {
  if (!target) return;
  acquire_global_mutex();
  zap_quota_list(&target->quota_list);
  release_global_mutex();
  free_qfcb(target);
}

namespace {

// The answer to a rename refused as one that cannot be made in one step
// (STATUS_NOT_SAME_DEVICE: the folder too large to measure inside the
// rename, or a count or change under way past the short wait). Programs
// copy a folder so refused file by file; one that carries a quota, or holds
// one below it, is refused as busy instead, so its quotas are never left
// behind by a copy.
NTSTATUS folder_move_refusal(QFCB* q, NTSTATUS status) {
  if (status != STATUS_NOT_SAME_DEVICE || is_file(q) || !carries_quota(q->device, &q->name)) return status;
  return STATUS_DEVICE_BUSY;
}

}  // namespace

NTSTATUS fsf_set_info(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
  FILE_INFORMATION_CLASS cls = s->Parameters.SetFile.FileInformationClass;
  if (cls != FileRenameInformation && cls != FileAllocationInformation && cls != FileEndOfFileInformation)
    return pass_on_no_completion(device, irp);
  void* buffer = irp->AssociatedIrp.SystemBuffer ? irp->AssociatedIrp.SystemBuffer : irp->UserBuffer;
  NTSTATUS failure;
  QFCB* q = find_qfcb(s->FileObject, device, &failure);
  if (!q) return NT_SUCCESS(failure) ? pass_on_no_completion(device, irp) : complete(irp, failure);
  if (cls == FileRenameInformation) {
    if (!buffer || s->Parameters.SetFile.Length < offsetof(FILE_RENAME_INFORMATION, FileName)) {
      release_qfcb(q);
      return pass_on_no_completion(device, irp);
    }
    // The rename's checks name its requestor (a refusal's message, the
    // account whose measuring time a folder's measure spends).
    record_requestor(q);
    {
      // A target below a moved folder is checked once the folder's quota
      // objects have followed it.
      UNICODE_STRING onto{0, 0, nullptr};
      if (NT_SUCCESS(rename_target_name(q, static_cast<const FILE_RENAME_INFORMATION*>(buffer),
                                        s->Parameters.SetFile.Length, s->Parameters.SetFile.FileObject, &onto))) {
        await_moves_onto(q->device, &onto);
        free_name(&onto);
      }
    }
    acquire_global_mutex();
    NTSTATUS status = evaluate_pre_rename(q, static_cast<const FILE_RENAME_INFORMATION*>(buffer),
                                          s->Parameters.SetFile.Length, s->Parameters.SetFile.FileObject);
    release_global_mutex();
    if (!NT_SUCCESS(status)) {
      status = folder_move_refusal(q, status);
      release_qfcb(q);
      return complete(irp, status);
    }
    free_name(&q->old_name);
    q->old_name.Buffer = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, q->name.Length + 2, kQfcbTag));
    if (!q->old_name.Buffer) {
      release_qfcb(q);
      return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memset(q->old_name.Buffer, 0, q->name.Length + 2);
    q->old_name.MaximumLength = static_cast<USHORT>(q->name.Length + 2);
    RtlCopyUnicodeString(&q->old_name, &q->name);
    const auto* info = static_cast<const FILE_RENAME_INFORMATION*>(buffer);
    UNICODE_STRING target{0, 0, nullptr};
    bool target_known = NT_SUCCESS(
        rename_target_name(q, info, s->Parameters.SetFile.Length, s->Parameters.SetFile.FileObject, &target));
    // Nothing else reaches the name a file is renamed onto until the
    // rename is done (begin_rename_onto).
    if (is_file(q) && target_known) {
      status = begin_rename_onto(q, &target, info->ReplaceIfExists || s->Parameters.SetFile.ReplaceIfExists);
      if (!NT_SUCCESS(status)) {
        free_name(&target);
        free_name(&q->old_name);
        release_qfcb(q);
        return complete(irp, status);
      }
    }
    // A renamed file changes the names of two folders: both are held
    // against a count's read until the rename is charged. A moved folder
    // carries a subtree past a count's walk: it waits for a count that
    // walks there, and a count there waits for it.
    if (is_file(q)) {
      hold_change_folders(q, folder_key_of_name(q->device, &q->name),
                          target_known ? folder_key_of_name(q->device, &target) : 0);
    } else if (target_known && !begin_folder_move(q, &q->name, &target)) {
      // A count its move would disturb runs past the short wait.
      free_name(&target);
      free_name(&q->old_name);
      drop_move_measure(q);
      status = folder_move_refusal(q, STATUS_NOT_SAME_DEVICE);
      release_qfcb(q);
      return complete(irp, status);
    }
    // A file the rename replaces goes without a cleanup the filter sees: its
    // allocation and applicable list are read now and uncharged on success.
    QFCB* replaced = nullptr;
    if (is_file(q) && (info->ReplaceIfExists || s->Parameters.SetFile.ReplaceIfExists))
      replaced = measure_replaced(q, info, s->Parameters.SetFile.Length, s->Parameters.SetFile.FileObject);
    if (auto hook = replace_measured_hook.load(); hook && is_file(q)) hook();
    // A folder that carries quota objects is noted as moving before it is
    // renamed, so a crash before its objects' records take the new paths
    // does not leave them at a path that is gone.
    if (!is_file(q) && target_known) q->move_noted = note_move(q->device, &q->old_name, &target);
    free_name(&target);
    // The event stays taken until rename_post has finished with the file, so
    // no other request of the file sees it half renamed.
    return set_completion(device, irp, rename_post, q, reinterpret_cast<uintptr_t>(replaced));
  }
  if (!is_file(q) || !buffer) {
    release_qfcb(q);
    return pass_on_no_completion(device, irp);
  }
  record_requestor(q);
  int64_t size = cls == FileAllocationInformation
                     ? static_cast<const FILE_ALLOCATION_INFORMATION*>(buffer)->AllocationSize.QuadPart
                     : static_cast<const FILE_END_OF_FILE_INFORMATION*>(buffer)->EndOfFile.QuadPart;
  NTSTATUS status = check_growth(q, s->FileObject, size);
  if (!NT_SUCCESS(status)) return refuse(q, irp, status);
  return set_completion(device, irp, set_info_post, q, 0);
}

NTSTATUS fsf_fs_control(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
  if (s->MinorFunction != IRP_MN_USER_FS_REQUEST || s->Parameters.FileSystemControl.FsControlCode != FSCTL_SET_COMPRESSION ||
      !irp->AssociatedIrp.SystemBuffer || s->Parameters.FileSystemControl.InputBufferLength < sizeof(USHORT))
    return pass_on_no_completion(device, irp);
  USHORT format = 0;
  std::memcpy(&format, irp->AssociatedIrp.SystemBuffer, sizeof format);
  NTSTATUS failure;
  QFCB* q = find_file_qfcb(s->FileObject, device, &failure);
  if (!q) return NT_SUCCESS(failure) ? pass_on_no_completion(device, irp) : complete(irp, failure);
  record_requestor(q);
  if (format == COMPRESSION_FORMAT_NONE && (q->flags & QFCB_COMPRESSED)) {
    FILE_STANDARD_INFORMATION info{};
    NTSTATUS status = query_file_info(q, s->FileObject, FileStandardInformation, &info, sizeof info);
    if (NT_SUCCESS(status)) status = check_growth(q, s->FileObject, info.EndOfFile.QuadPart);
    if (!NT_SUCCESS(status)) return refuse(q, irp, status);
  }
  return set_completion(device, irp, compression_post, q, format);
}

void compression_post(POST_ARG* arg) {
  if (NT_SUCCESS(arg->status)) {
    if (arg->value != COMPRESSION_FORMAT_NONE) {
      arg->qfcb->flags |= QFCB_COMPRESSED;
    } else {
      arg->qfcb->flags &= ~QFCB_COMPRESSED;
    }
    remeasure_and_charge(arg->qfcb, arg->file);
  }
  release_qfcb(arg->qfcb);
}

NTSTATUS fsf_flush(DEVICE_OBJECT* device, IRP* irp) {
  QFCB* q = find_file_qfcb(IoGetCurrentIrpStackLocation(irp)->FileObject, device);
  if (!q) return pass_on_no_completion(device, irp);
  record_requestor(q);
  return set_completion(device, irp, flush_post, q, 0);
}

NTSTATUS fsf_set_security(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
  if (s->Parameters.SetSecurity.SecurityInformation != OWNER_SECURITY_INFORMATION || !s->Parameters.SetSecurity.SecurityDescriptor)
    return pass_on_no_completion(device, irp);
  NTSTATUS failure;
  QFCB* q = find_qfcb(s->FileObject, device, &failure);
  if (!q) return NT_SUCCESS(failure) ? pass_on_no_completion(device, irp) : complete(irp, failure);
  const SID* owner = GvSecurityDescriptorOwner(s->Parameters.SetSecurity.SecurityDescriptor, kSecurityBytes);
  uint8_t sid[GV_SID_FIELD_BYTES] = {};
  if (!is_file(q) || !owner || !store_sid(sid, owner) || sids_equal(sid, q->owner_sid)) {
    release_qfcb(q);
    return pass_on_no_completion(device, irp);
  }
  record_requestor(q);
  acquire_global_mutex();
  NTSTATUS status = evaluate_pre_change_owner(q, sid);
  release_global_mutex();
  if (!NT_SUCCESS(status)) {
    release_qfcb(q);
    return complete(irp, status);
  }
  return set_completion(device, irp, set_owner_post, q, 0, sid);
}

// Marks QL_KEPT on the items of a and of b whose entry is in both lists.
static void mark_entries_in_both(QUOTA_LIST* a, QUOTA_LIST* b) {
  for (QUOTA_LIST* x = a; x; x = x->next) {
    for (QUOTA_LIST* y = b; y; y = y->next) {
      if (x->node == y->node && x->index == y->index) {
        x->flags |= QL_KEPT;
        y->flags |= QL_KEPT;
      }
    }
  }
}

void set_owner_post(POST_ARG* arg) {
  QFCB* q = arg->qfcb;
  if (NT_SUCCESS(arg->status)) {
    // The new owner's list is built beside the old one. The file leaves the
    // entries of the old list only and joins those of the new list only; an
    // entry of both (a general entry) keeps its usage, so none of its
    // thresholds re-arms and fires again.
    acquire_global_mutex();
    QUOTA_LIST* old_list = q->quota_list;
    q->quota_list = nullptr;
    std::memcpy(q->owner_sid, arg->sid, GV_SID_FIELD_BYTES);
    release_global_mutex();
    find_applicable_quotas(q);
    acquire_global_mutex();
    QUOTA_LIST* new_list = q->quota_list;
    mark_entries_in_both(old_list, new_list);
    q->quota_list = old_list;
    evaluate_allocation_change(q, -q->charged_allocation);
    release_global_mutex();
    write_modified_quotas(q);
    acquire_global_mutex();
    zap_quota_list(&q->quota_list);
    q->quota_list = new_list;
    give_back_reservation(q);  // the charge below takes its place
    evaluate_allocation_change(q, q->charged_allocation);
    for (QUOTA_LIST* item = new_list; item; item = item->next) item->flags &= ~QL_KEPT;
    release_global_mutex();
    write_modified_quotas(q);
  }
  release_qfcb(q);
}

NTSTATUS fsf_cleanup(DEVICE_OBJECT* device, IRP* irp) {
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  QFCB* q = find_qfcb(file, device);
  bool has_entry = false;
  if (q) {
    acquire_global_mutex();
    has_entry = entry_of(q, file) != nullptr;
    release_global_mutex();
  }
  if (!q || !has_entry) {
    if (q) release_qfcb(q);
    // The name may have changed since the open: look for the entry itself.
    acquire_global_mutex();
    q = find_by_file_object(ext, file);
    if (q) ++q->references;
    release_global_mutex();
    if (!q) return pass_on_no_completion(device, irp);
    wait_event(q);
    acquire_global_mutex();
    q->current = entry_of(q, file);
    release_global_mutex();
    if (is_file(q)) hold_change_folders(q, folder_key_of_name(device, &q->name));
    refresh_stale_list(q);
  }
  record_requestor(q);
  if (is_file(q) && (q->flags & QFCB_COMPRESSED) && file->WriteAccess) {
    NTSTATUS status = flush_buffers(file, ext->lower);
    if (!NT_SUCCESS(status)) {
      release_qfcb(q);
      return complete(irp, status);
    }
  }
  if (file->DeletePending) q->flags |= QFCB_DELETE_PENDING;
  // The event stays taken: cleanup_post continues with the file.
  return set_completion(device, irp, cleanup_post, q, 0);
}

void cleanup_post(POST_ARG* arg) {
  QFCB* q = arg->qfcb;
  acquire_global_mutex();
  FILE_OBJECT_ENTRY* e = entry_of(q, arg->file);
  q->current = e;
  bool last = e && q->file_objects.Flink == &e->links && q->file_objects.Blink == &e->links;
  release_global_mutex();

  // A latched delete-pending flag only counts when the name is really gone
  // after the last cleanup: the deletion may have been cancelled. A file
  // system that says in the file's header that this cleanup removed it is
  // taken at its word; otherwise the name is asked for.
  auto* header = static_cast<FSRTL_COMMON_FCB_HEADER*>(arg->file ? arg->file->FsContext : nullptr);
  bool deleted = false;
  if (last && (q->flags & QFCB_DELETE_PENDING)) {
    deleted = (header && NT_SUCCESS(arg->status) &&
               (__atomic_load_n(&header->Flags2, __ATOMIC_ACQUIRE) & GV_FCB_FLAG2_DELETED)) ||
              file_is_gone(q);
    if (!deleted) q->flags &= ~QFCB_DELETE_PENDING;
  }
  if (is_file(q) && (q->flags & QFCB_ALLOCATION_VALID)) {
    int64_t allocation = q->charged_allocation;
    if (deleted) {
      allocation = 0;
    } else if (header) {
      allocation = __atomic_load_n(&header->AllocationSize.QuadPart, __ATOMIC_ACQUIRE);
    }
    // The charged allocation follows, so a later cleanup or request of
    // another handle never charges the same change again.
    charge_to(q, allocation);
  }
  if (e) {
    acquire_global_mutex();
    remove_entry(q, e);
    release_global_mutex();
  }
  if (deleted) delete_applicable_quotas(q->device, &q->name);
  release_qfcb(q);
}

void delete_applicable_quotas(DEVICE_OBJECT* device, const UNICODE_STRING* name) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  if (!ext) return;
  acquire_global_mutex();
  for (LIST_ENTRY* l = ext->quota_objects.Flink; l != &ext->quota_objects; l = l->Flink) {
    FILE_QUOTA* first = file_quota_of(l);
    if (!path_matches(name, &first->path)) continue;
    bool changed = false;
    for (FILE_QUOTA* n = first; n; n = n->next) {
      for (uint32_t i = 0; i < n->count; ++i) {
        if (!(n->entries[i].flags & QE_DISABLED)) changed = true;
        n->entries[i].flags |= QE_DISABLED;
      }
    }
    if (!changed) continue;  // disabled and reported before
    release_global_mutex();
    save_table_node(first);
    acquire_global_mutex();
    send_table_delete_message(first);
  }
  release_global_mutex();
}

NTSTATUS dispatch_io(DEVICE_OBJECT* device, IRP* irp) {
  remember_request(irp);
  IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL && s->MinorFunction == IRP_MN_MOUNT_VOLUME)
    return pass_mount(device, irp);
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  if (device == main_device || !ext || volume_type(ext) == VOLUME_TYPE_CONTROL) {
    switch (s->MajorFunction) {
      case IRP_MJ_CREATE:
      case IRP_MJ_CLOSE:
      case IRP_MJ_CLEANUP: return complete(irp, STATUS_SUCCESS);
      case IRP_MJ_DEVICE_CONTROL: return fsf_dev_control(device, irp);
      case IRP_MJ_SHUTDOWN: return fsf_shutdown(device, irp);
      default: return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
  }
  if (!__atomic_load_n(&ext->lower, __ATOMIC_ACQUIRE)) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  // The machine's stop tells the file systems first: a count under way ends
  // now and none starts after it, so nothing the stop waits for waits for a
  // count (a count cut short is made again at the next start).
  if (s->MajorFunction == IRP_MJ_SHUTDOWN && (extension_flags(ext) & EXT_FILE_SYSTEM)) stop_scans();
  begin_io(ext);
  NTSTATUS status;
  if ((irp->Flags & IRP_PAGING_IO) || (extension_flags(ext) & EXT_FILE_SYSTEM) || on_worker_thread() ||
      on_allocation_thread() || on_scan_thread()) {
    status = pass_on_no_completion(device, irp);
  } else {
    switch (s->MajorFunction) {
      case IRP_MJ_CREATE: status = fsf_create(device, irp); break;
      case IRP_MJ_WRITE: status = fsf_write(device, irp); break;
      case IRP_MJ_SET_INFORMATION: status = fsf_set_info(device, irp); break;
      case IRP_MJ_FLUSH_BUFFERS: status = fsf_flush(device, irp); break;
      case IRP_MJ_FILE_SYSTEM_CONTROL: status = fsf_fs_control(device, irp); break;
      case IRP_MJ_DEVICE_CONTROL: status = fsf_dev_control(device, irp); break;
      case IRP_MJ_SHUTDOWN: status = fsf_shutdown(device, irp); break;
      case IRP_MJ_CLEANUP: status = fsf_cleanup(device, irp); break;
      case IRP_MJ_SET_SECURITY: status = fsf_set_security(device, irp); break;
      default: status = pass_on_no_completion(device, irp); break;
    }
  }
  end_io(ext);
  return status;
}
