// The worker: the one system thread that does the filter's own file work,
// the quota file and the event pipe to the policy service. Other threads
// queue work items to it: send an event message, update the quota file for
// a quota object, load a volume's quotas, shut down. Items run one at a time
// in queue order, so quota file updates and pipe writes never overlap.
//
// Thread safety: any thread may queue. Threads that hold global_mutex only
// queue messages and never wait for the worker (it takes global_mutex while
// it reads quota objects). Work queued from the worker itself runs inline.
// Once shutdown has begun every queue call is refused with
// STATUS_SHUTDOWN_IN_PROGRESS; the test for shutdown and the enqueue happen
// under the queue's one lock, so no item is left behind for a caller to wait
// on for ever.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nt/Event.h"
#include "nt/Status.h"
#include "nt/Types.h"
#include "nt/UnicodeString.h"

#include "gvfilter/QuotaMessage.h"

struct FILE_QUOTA;
struct QFCB;
struct DEVICE_OBJECT;

// Operations of a work item.
enum WORK_OP : uint8_t {
  WORK_OP_NOTHING = 0,
  WORK_OP_SEND_MESSAGE = 1,       // buffer: a QUOTA_SERVER_MESSAGE, owned
  WORK_OP_UPDATE_QUOTA_FILE = 2,  // buffer: the FILE_QUOTA node to write, not owned
  WORK_OP_SHUTDOWN = 3,
  WORK_OP_MOUNT = 4,  // buffer: the filter DEVICE_OBJECT, not owned
  WORK_OP_NOTE_MOVE = 5,  // buffer: a MOVE_NOTE, not owned
};

constexpr uint32_t WORK_ITEM_WAITED = 0x1;  // a caller waits for the item

// One queued operation. A buffer with length > 0 is a pool block owned by
// the item and freed with it; with length 0 it is a pointer the item only
// carries.
struct WORK_ITEM {
  LIST_ENTRY links;
  uint8_t op;  // WORK_OP
  uint32_t length;
  void* buffer;
  KEVENT event;  // set when a waited item is finished
  NTSTATUS status;
  uint32_t flags;  // WORK_ITEM_*
};

// A zeroed work item from the worker's pool, or none when memory is short.
// Owned by the caller until queued.
WORK_ITEM* allocate_work_item(uint8_t op, void* buffer, uint32_t length);
// Frees the item and, when it owns one, its buffer.
void free_work_item(WORK_ITEM* item);

// Starts the worker thread at priority 16 and waits until it runs. Returns
// STATUS_SUCCESS, or the status of the failed thread start (the driver start
// then fails). Also sets up the worker's pool; call once per start.
NTSTATUS worker_create();

// Runs the item on the worker and returns its status; the item (and its
// buffer) are freed on return in every case. On the worker thread itself the
// item runs inline. After shutdown, or when no worker runs:
// STATUS_SHUTDOWN_IN_PROGRESS without running.
NTSTATUS queue_work_and_wait(WORK_ITEM* item);

// Queues the item and returns STATUS_SUCCESS at once; the worker frees it
// when done. On the worker itself it runs inline and its status is returned.
// After shutdown, or when no worker runs: STATUS_SHUTDOWN_IN_PROGRESS, and
// the item is freed.
NTSTATUS queue_work_immediate(WORK_ITEM* item);

// Queues a send of the message (op 1). The item takes over the message, a
// pool block of sizeof(QUOTA_SERVER_MESSAGE) bytes, in every case.
NTSTATUS worker_send_message(QUOTA_SERVER_MESSAGE* message);

// The user who caused the QFCB's request (its requestor thread's token,
// else its process's) into the SECURITY_MAX_SID_SIZE bytes at `sid`; false
// (nothing written) when neither can be read.
bool requestor_user(QFCB* qfcb, uint8_t* sid);

// Builds a type 0-3 message for entry node->entries[index] and the file of
// qfcb (qfcb may be none: the file fields stay empty) and queues it. Call
// with global_mutex held (it reads the entry). STATUS_INSUFFICIENT_RESOURCES
// when the message cannot be allocated: nothing is sent.
NTSTATUS quota_server_message(uint16_t type, QFCB* qfcb, FILE_QUOTA* node, uint32_t index,
                              uint8_t level);

// Type 4 (object deleted) and type 5 (object renamed: object_path is the
// new path, the object's current path goes to the old-path field) for the
// object whose first node is given. Call with global_mutex held.
NTSTATUS send_delete_message(FILE_QUOTA* object);
NTSTATUS send_rename_message(FILE_QUOTA* object, const UNICODE_STRING* new_path);

// Queues the shutdown and waits until the worker thread has ended; then the
// worker is forgotten and a new worker_create may follow. Returns the
// shutdown's status; STATUS_SHUTDOWN_IN_PROGRESS when no worker runs.
NTSTATUS terminate_system_thread();

// Items waiting in the queue (not counting one that runs), and items the
// worker has taken off the queue since it started. For tests.
size_t worker_queued_items();
size_t worker_items_taken();

// Test hook: called by a queueing thread that found the worker accepting,
// before it appends the item (still under the queue's lock).
extern void (*enqueue_hook)(WORK_ITEM* item);

// True on the worker thread.
bool on_worker_thread();

// True when an update (op 2) of a node with this record number (not -1) is
// queued and not yet running. Call with global_mutex held.
bool update_is_queued(int32_t record_number);

// Worker side of the event pipe (run on the worker only).
NTSTATUS send_message_to_server(const void* buffer, uint32_t length);
NTSTATUS open_server_pipe();
void close_server_pipe();
