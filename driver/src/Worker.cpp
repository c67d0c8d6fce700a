#include "Worker.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "nt/Clock.h"
#include "nt/Debug.h"
#include "nt/Dispatcher.h"
#include "nt/FileInfo.h"
#include "nt/Io.h"
#include "nt/Object.h"
#include "nt/Pool.h"
#include "nt/SpinLock.h"
#include "nt/Thread.h"
#include "nt/ZwFile.h"

#include "QuotaFile.h"
#include "QuotaTable.h"

namespace {

constexpr ULONG kWorkTag = 0x6B725747;  // "GWrk"
constexpr KPRIORITY kWorkerPriority = 16;
constexpr int kEventWarning = 2;
constexpr char16_t kServerPipe[] = u"\\Device\\NamedPipe\\GvDriverToServerConduit";

// What the event log has been told of the dropped messages of one object
// (or of the full pipe). The first drop is said at once and the count of
// that run when it ends (a message goes through again); drops after that
// are counted and said once the interval of kDropNoteSeconds has passed,
// at most one line an interval, so a flood costs two lines a minute, not
// two per burst. A note whose interval passed with nothing dropped is free
// again.
struct DROP_NOTE {
  bool in_use;
  uint64_t key;
  uint64_t unsaid;       // drops not yet in a line
  long long since;       // when its interval began (GvNowSeconds)
  unsigned lines;        // lines written in the interval
};
constexpr long long kDropNoteSeconds = 60;
constexpr size_t kShareNotes = 32;

// The worker's state. The queue and the two flags are read and changed
// under `lock`; `pipe` belongs to the worker thread. `thread` is read by
// any caller (is it the worker?) while a shutdown clears it: atomic, as
// neither its old value nor null is ever the calling thread.
struct WORKER_STATE {
  HANDLE thread_handle;
  std::atomic<PETHREAD> thread;
  LIST_ENTRY queue;
  KSPIN_LOCK lock;
  KEVENT work_event;  // work to be done
  KEVENT started;
  bool running;
  bool shutdown_in_progress;
  HANDLE pipe;  // null when closed
  size_t taken;  // items taken off the queue
  // Messages dropped because the policy service had not read what the pipe
  // held. Worker thread.
  DROP_NOTE full_note;
  // The objects of the last messages written on this connection (a key
  // each, newest at written - 1), so the worker knows whose messages the
  // pipe still holds; and the threshold messages dropped because their
  // object held its share of the pipe, by object (the last note stands for
  // every object beyond the others). Worker thread.
  uint64_t recent_keys[256];
  uint64_t written;
  DROP_NOTE share_notes[kShareNotes + 1];
};

// One quota object's threshold messages fill at most this part of the pipe:
// one object's flood of crossings leaves room for every other object's.
constexpr uint32_t kPipeShareDivisor = 2;

WORKER_STATE worker;

}  // namespace

void (*enqueue_hook)(WORK_ITEM* item) = nullptr;

namespace {

// Appends the item unless the worker is gone or going; one lock covers the
// test and the append, so the shutdown's drain sees every queued item.
bool enqueue(WORK_ITEM* item) {
  KIRQL irql;
  KeAcquireSpinLock(&worker.lock, &irql);
  bool accepted = worker.running && !worker.shutdown_in_progress;
  if (accepted && enqueue_hook) enqueue_hook(item);
  if (accepted) InsertTailList(&worker.queue, &item->links);
  KeReleaseSpinLock(&worker.lock, irql);
  if (accepted) KeSetEvent(&worker.work_event, 0, FALSE);
  return accepted;
}

WORK_ITEM* take_next() {
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&worker.lock, &irql);
    LIST_ENTRY* first = IsListEmpty(&worker.queue) ? nullptr : RemoveHeadList(&worker.queue);
    if (first) ++worker.taken;
    KeReleaseSpinLock(&worker.lock, irql);
    if (first) return CONTAINING_RECORD(first, WORK_ITEM, links);
    KeWaitForSingleObject(&worker.work_event, Executive, KernelMode, FALSE, nullptr);
    KeClearEvent(&worker.work_event);
  }
}

// Hands the result to a waiting caller (who frees the item) or frees it.
void finish_item(WORK_ITEM* item, NTSTATUS status) {
  item->status = status;
  if (item->flags & WORK_ITEM_WAITED)
    KeSetEvent(&item->event, 0, FALSE);
  else
    free_work_item(item);
}

NTSTATUS run_item(WORK_ITEM* item) {
  switch (item->op) {
    case WORK_OP_NOTHING:
      return STATUS_SUCCESS;
    case WORK_OP_SEND_MESSAGE:
      return send_message_to_server(item->buffer, item->length);
    case WORK_OP_UPDATE_QUOTA_FILE: {
      NTSTATUS status = update_quota_file(static_cast<FILE_QUOTA*>(item->buffer));
      DbgPrint("GvFilter - update_quota_file status 0x%x\n", static_cast<unsigned>(status));
      return status;
    }
    case WORK_OP_MOUNT:
      return mount_filesystem(static_cast<DEVICE_OBJECT*>(item->buffer));
    case WORK_OP_NOTE_MOVE:
      return note_move_in_journal(static_cast<MOVE_NOTE*>(item->buffer));
    default:  // a shutdown runs only from the loop
      return STATUS_ILLEGAL_FUNCTION;
  }
}

bool interval_passed(const DROP_NOTE& note, long long now) {
  return now - note.since >= kDropNoteSeconds || now < note.since;
}

void say_count(DROP_NOTE* note, const char* count_text, long long now) {
  GvWriteKernelEvent("GvFilter", kEventWarning, std::to_string(note->unsaid) + count_text);
  note->unsaid = 0;
  if (interval_passed(*note, now)) {
    note->since = now;
    note->lines = 0;
  }
  ++note->lines;
}

// Counts one drop on the note; says the first of a note at once, and the
// count once its interval has passed.
void count_drop(DROP_NOTE* note, const char* first_line, const char* count_text) {
  const long long now = GvNowSeconds();
  ++note->unsaid;
  if (!note->in_use) {
    note->in_use = true;
    note->since = now;
    note->lines = 1;
    GvWriteKernelEvent("GvFilter", kEventWarning, first_line);
    return;
  }
  if (interval_passed(*note, now)) say_count(note, count_text, now);
}

// A message went through (the run of drops ended), or the pipe closes
// (`closing`: every count is said and the note freed). The count is said
// when it is the interval's second line or the interval has passed; a note
// whose interval passed with nothing dropped is freed.
void settle_drops(DROP_NOTE* note, const char* count_text, bool closing) {
  if (!note->in_use) return;
  const long long now = GvNowSeconds();
  if (note->unsaid != 0 && (closing || note->lines < 2 || interval_passed(*note, now))) {
    say_count(note, count_text, now);
  } else if (note->unsaid == 0 && interval_passed(*note, now)) {
    closing = true;
  }
  if (closing) *note = DROP_NOTE{};
}

constexpr char kFullFirst[] =
    "The policy service's pipe is full; event messages are dropped until it reads again.";
constexpr char kFullCount[] = " event message(s) were dropped while the policy service's pipe was full.";
constexpr char kShareFirst[] =
    "One quota object's threshold messages fill its share of the policy service's pipe; its further threshold "
    "messages are dropped until the service reads them.";
constexpr char kShareCount[] =
    " threshold message(s) were dropped while their object held its share of the policy service's pipe.";

// A message the full pipe could not take.
void note_dropped_message() { count_drop(&worker.full_note, kFullFirst, kFullCount); }

// Says the count of the pipe's drops when its interval has passed (or the
// pipe closes).
void report_dropped_messages(bool closing = false) { settle_drops(&worker.full_note, kFullCount, closing); }

// The key of a message's quota object (its volume and path).
uint64_t object_key(const QUOTA_SERVER_MESSAGE* message) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(message) + offsetof(QUOTA_SERVER_MESSAGE, object_volume);
  constexpr size_t kLength = offsetof(QUOTA_SERVER_MESSAGE, owner_sid) - offsetof(QUOTA_SERVER_MESSAGE, object_volume);
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (size_t i = 0; i < kLength; ++i) hash = (hash ^ bytes[i]) * 1099511628211ULL;
  return hash;
}

// Whether a threshold message's object already has its share of the pipe:
// of the messages the pipe still holds (the newest ones written), those of
// the same object.
bool over_pipe_share(const void* buffer, uint32_t length, const FILE_PIPE_LOCAL_INFORMATION& info) {
  if (length != sizeof(QUOTA_SERVER_MESSAGE)) return false;
  const auto* message = static_cast<const QUOTA_SERVER_MESSAGE*>(buffer);
  if (message->type != eGVMsgThresholdExceeded) return false;
  const uint64_t capacity = info.OutboundQuota / length;
  const uint64_t share = capacity / kPipeShareDivisor;
  if (share == 0) return false;
  uint64_t unread = info.OutboundQuota > info.WriteQuotaAvailable
                        ? (info.OutboundQuota - info.WriteQuotaAvailable + length - 1) / length
                        : 0;
  constexpr uint64_t kKept = sizeof worker.recent_keys / sizeof worker.recent_keys[0];
  unread = std::min({unread, worker.written, kKept});
  const uint64_t key = object_key(message);
  uint64_t same = 0;
  for (uint64_t i = 1; i <= unread; ++i) {
    if (worker.recent_keys[(worker.written - i) % kKept] == key) ++same;
  }
  return same >= share;
}

void note_written(const void* buffer, uint32_t length) {
  constexpr uint64_t kKept = sizeof worker.recent_keys / sizeof worker.recent_keys[0];
  worker.recent_keys[worker.written % kKept] =
      length == sizeof(QUOTA_SERVER_MESSAGE) ? object_key(static_cast<const QUOTA_SERVER_MESSAGE*>(buffer)) : 0;
  ++worker.written;
}

// A threshold message dropped for its object's share: counted on the
// object's note (or, with every note taken, on the one for all others).
void note_dropped_over_share(const void* buffer) {
  const uint64_t key = object_key(static_cast<const QUOTA_SERVER_MESSAGE*>(buffer));
  DROP_NOTE* note = nullptr;
  DROP_NOTE* free_note = nullptr;
  for (size_t i = 0; i < kShareNotes && !note; ++i) {
    DROP_NOTE* n = &worker.share_notes[i];
    if (n->in_use && n->key == key) note = n;
    if (!n->in_use && !free_note) free_note = n;
  }
  if (!note) note = free_note ? free_note : &worker.share_notes[kShareNotes];
  if (!note->in_use) note->key = key;
  count_drop(note, kShareFirst, kShareCount);
}

void report_dropped_over_share(bool closing = false) {
  for (DROP_NOTE& note : worker.share_notes) settle_drops(&note, kShareCount, closing);
}

// Op 3: refuses everything still queued, closes the pipe and the quota file.
void shut_down(WORK_ITEM* shutdown) {
  LIST_ENTRY left;
  InitializeListHead(&left);
  KIRQL irql;
  KeAcquireSpinLock(&worker.lock, &irql);
  worker.shutdown_in_progress = true;
  while (!IsListEmpty(&worker.queue)) InsertTailList(&left, RemoveHeadList(&worker.queue));
  KeReleaseSpinLock(&worker.lock, irql);
  while (!IsListEmpty(&left)) {
    WORK_ITEM* item = CONTAINING_RECORD(RemoveHeadList(&left), WORK_ITEM, links);
    // A dropped update leaves usage the file never got (its own saver and
    // any save merged into it): the close below keeps the open marker.
    if (item->op == WORK_OP_UPDATE_QUOTA_FILE) note_lost_save();
    finish_item(item, STATUS_SHUTDOWN_IN_PROGRESS);
  }
  KeClearEvent(&worker.work_event);
  report_dropped_messages(true);
  report_dropped_over_share(true);
  close_server_pipe();
  close_quota_file();
  finish_item(shutdown, STATUS_SUCCESS);
}

void worker_thread(void*) {
  worker.thread = KeGetCurrentThread();
  reset_quota_file_state();
  KeSetEvent(&worker.started, 0, FALSE);
  for (;;) {
    WORK_ITEM* item = take_next();
    if (item->op == WORK_OP_SHUTDOWN) {
      shut_down(item);
      return;  // the thread ends
    }
    finish_item(item, run_item(item));
  }
}

NTSTATUS query_pipe(FILE_PIPE_LOCAL_INFORMATION* info) {
  IO_STATUS_BLOCK iosb{};
  return ZwQueryInformationFile(worker.pipe, &iosb, info, sizeof *info, FilePipeLocalInformation);
}

// Writes one message; *written is false when the pipe had no room for it.
NTSTATUS write_pipe(const void* buffer, uint32_t length, bool* written) {
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = ZwWriteFile(worker.pipe, nullptr, nullptr, nullptr, &iosb, buffer, length, nullptr, nullptr);
  *written = NT_SUCCESS(status) && iosb.Information == length;
  return status;
}

NTSTATUS reopen_server_pipe() {
  close_server_pipe();
  return open_server_pipe();
}

}  // namespace

WORK_ITEM* allocate_work_item(uint8_t op, void* buffer, uint32_t length) {
  auto* item = static_cast<WORK_ITEM*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WORK_ITEM), kWorkTag));
  if (!item) return nullptr;
  std::memset(item, 0, sizeof *item);
  item->op = op;
  item->buffer = buffer;
  item->length = length;
  return item;
}

void free_work_item(WORK_ITEM* item) {
  if (!item) return;
  if (item->length > 0) ExFreePool(item->buffer);
  ExFreePool(item);
}

NTSTATUS worker_create() {
  worker.thread = nullptr;
  worker.pipe = nullptr;
  worker.taken = 0;
  worker.full_note = DROP_NOTE{};
  worker.written = 0;
  for (DROP_NOTE& note : worker.share_notes) note = DROP_NOTE{};
  InitializeListHead(&worker.queue);
  KeInitializeSpinLock(&worker.lock);
  KeInitializeEvent(&worker.work_event, NotificationEvent, FALSE);
  KeInitializeEvent(&worker.started, NotificationEvent, FALSE);
  worker.shutdown_in_progress = false;
  worker.running = true;
  NTSTATUS status = PsCreateSystemThread(&worker.thread_handle, THREAD_ALL_ACCESS, nullptr, nullptr,
                                         nullptr, worker_thread, nullptr);
  if (!NT_SUCCESS(status)) {
    worker.running = false;
    return status;
  }
  KPRIORITY priority = kWorkerPriority;
  ZwSetInformationThread(worker.thread_handle, ThreadPriority, &priority, sizeof priority);
  KeWaitForSingleObject(&worker.started, Executive, KernelMode, FALSE, nullptr);
  return STATUS_SUCCESS;
}

size_t worker_queued_items() {
  size_t n = 0;
  KIRQL irql;
  KeAcquireSpinLock(&worker.lock, &irql);
  for (LIST_ENTRY* e = worker.queue.Flink; e != &worker.queue; e = e->Flink) ++n;
  KeReleaseSpinLock(&worker.lock, irql);
  return n;
}

size_t worker_items_taken() {
  KIRQL irql;
  KeAcquireSpinLock(&worker.lock, &irql);
  size_t n = worker.taken;
  KeReleaseSpinLock(&worker.lock, irql);
  return n;
}

bool on_worker_thread() { return worker.thread != nullptr && KeGetCurrentThread() == worker.thread; }

NTSTATUS queue_work_and_wait(WORK_ITEM* item) {
  NTSTATUS status;
  if (on_worker_thread()) {
    status = run_item(item);
  } else {
    KeInitializeEvent(&item->event, NotificationEvent, FALSE);
    item->flags |= WORK_ITEM_WAITED;
    if (!enqueue(item)) {
      status = STATUS_SHUTDOWN_IN_PROGRESS;
    } else {
      KeWaitForSingleObject(&item->event, Executive, KernelMode, FALSE, nullptr);
      status = item->status;
    }
  }
  free_work_item(item);
  return status;
}

NTSTATUS queue_work_immediate(WORK_ITEM* item) {
  if (on_worker_thread()) {
    NTSTATUS status = run_item(item);
    free_work_item(item);
    return status;
  }
  if (!enqueue(item)) {
    free_work_item(item);
    return STATUS_SHUTDOWN_IN_PROGRESS;
  }
  return STATUS_SUCCESS;
}

NTSTATUS worker_send_message(QUOTA_SERVER_MESSAGE* message) {
  WORK_ITEM* item = allocate_work_item(WORK_OP_SEND_MESSAGE, message, sizeof *message);
  if (!item) {
    ExFreePool(message);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return queue_work_immediate(item);
}

bool update_is_queued(int32_t record_number) {
  if (record_number == -1) return false;
  bool found = false;
  KIRQL irql;
  KeAcquireSpinLock(&worker.lock, &irql);
  for (LIST_ENTRY* e = worker.queue.Flink; e != &worker.queue && !found; e = e->Flink) {
    WORK_ITEM* item = CONTAINING_RECORD(e, WORK_ITEM, links);
    found = item->op == WORK_OP_UPDATE_QUOTA_FILE &&
            static_cast<FILE_QUOTA*>(item->buffer)->record_number == record_number;
  }
  KeReleaseSpinLock(&worker.lock, irql);
  return found;
}

NTSTATUS terminate_system_thread() {
  if (!worker.thread) return STATUS_SHUTDOWN_IN_PROGRESS;
  WORK_ITEM* item = allocate_work_item(WORK_OP_SHUTDOWN, nullptr, 0);
  if (!item) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = queue_work_and_wait(item);
  if (status == STATUS_SHUTDOWN_IN_PROGRESS) return status;  // another caller ends it
  PVOID thread = nullptr;
  if (NT_SUCCESS(ObReferenceObjectByHandle(worker.thread_handle, SYNCHRONIZE, PsThreadType, KernelMode,
                                           &thread, nullptr))) {
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
  }
  ZwClose(worker.thread_handle);
  KIRQL irql;
  KeAcquireSpinLock(&worker.lock, &irql);
  worker.running = false;
  KeReleaseSpinLock(&worker.lock, irql);
  worker.thread_handle = nullptr;
  worker.thread = nullptr;
  return status;
}

// ---- The event pipe (worker thread) -------------------------------------------

NTSTATUS open_server_pipe() {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kServerPipe);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE pipe = nullptr;
  NTSTATUS status = ZwCreateFile(&pipe, SYNCHRONIZE | FILE_WRITE_DATA, &attributes, &iosb, nullptr,
                                 FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                                 nullptr, 0);
  if (NT_SUCCESS(status)) {
    worker.pipe = pipe;
    worker.written = 0;  // a new connection holds nothing yet
  }
  return status;
}

void close_server_pipe() {
  if (!worker.pipe) return;
  ZwClose(worker.pipe);
  worker.pipe = nullptr;
}

NTSTATUS send_message_to_server(const void* buffer, uint32_t length) {
  if (!worker.pipe) {
    NTSTATUS status = open_server_pipe();
    if (!NT_SUCCESS(status)) return status;  // nobody reads: the message is lost
  }
  FILE_PIPE_LOCAL_INFORMATION info{};
  NTSTATUS status = query_pipe(&info);
  if (!NT_SUCCESS(status)) {
    status = reopen_server_pipe();
    if (NT_SUCCESS(status)) status = query_pipe(&info);
    if (!NT_SUCCESS(status)) return status;
  }
  if (info.WriteQuotaAvailable < length) {  // no room: dropped, never waited for
    note_dropped_message();
    return STATUS_SUCCESS;
  }
  if (over_pipe_share(buffer, length, info)) {
    note_dropped_over_share(buffer);
    return STATUS_SUCCESS;
  }
  bool written = false;
  status = write_pipe(buffer, length, &written);
  if (!NT_SUCCESS(status)) {
    status = reopen_server_pipe();
    if (NT_SUCCESS(status)) status = write_pipe(buffer, length, &written);
  }
  if (!NT_SUCCESS(status)) return status;
  if (written) {
    note_written(buffer, length);
    report_dropped_messages();
    if (length == sizeof(QUOTA_SERVER_MESSAGE) &&
        static_cast<const QUOTA_SERVER_MESSAGE*>(buffer)->type == eGVMsgThresholdExceeded) {
      report_dropped_over_share();
    }
  } else {
    note_dropped_message();
  }
  return status;
}
