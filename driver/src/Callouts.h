// Where the table code's event messages and quota-file saves go. By default
// a message is queued on the worker thread (quota_server_message) and a save
// writes the node through the worker (save_quota). A test may put its own
// targets in to watch what evaluation and the control requests ask for.
//
// Thread safety: set the targets before any thread uses the table (at start,
// or in a test before the filter runs); the calls themselves are as safe as
// their targets.
#pragma once

#include <cstdint>

#include "nt/Status.h"

#include "QuotaTable.h"

struct TABLE_CALLOUTS {
  // Builds and queues a message of the type (eGVMsgType 0-3) for entry
  // node->entries[index] and the file of qfcb; never waits for the worker.
  NTSTATUS (*send_message)(uint16_t type, QFCB* qfcb, FILE_QUOTA* node, uint32_t index,
                           uint8_t level);
  // Writes node and its continuation nodes to the quota file and waits.
  // Called without global_mutex.
  NTSTATUS (*save)(FILE_QUOTA* node);
  // Queues the type 4 message (object deleted) for the object whose first
  // node is given; none: the worker's send_delete_message. Called with
  // global_mutex held.
  NTSTATUS (*send_delete)(FILE_QUOTA* object);
  // Queues the type 5 message (object renamed) for the object, which is
  // still at its old path; none: the worker's send_rename_message. Called
  // with global_mutex held.
  NTSTATUS (*send_rename)(FILE_QUOTA* object, const UNICODE_STRING* new_path);
};

// Installs targets; null puts the filter's own back.
void set_table_callouts(const TABLE_CALLOUTS* callouts);

NTSTATUS send_table_message(uint16_t type, QFCB* qfcb, FILE_QUOTA* node, uint32_t index,
                            uint8_t level);
NTSTATUS save_table_node(FILE_QUOTA* node);
NTSTATUS send_table_delete_message(FILE_QUOTA* object);
NTSTATUS send_table_rename_message(FILE_QUOTA* object, const UNICODE_STRING* new_path);
