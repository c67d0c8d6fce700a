/*
 * Routes the table code's messages and saves through one module-wide pointer to a table of
 * functions, which starts out as the filter's own. The forwarders read that pointer at each call
 * without a lock, so a replacement has to be in place before other threads use the table.
 */
#include "Callouts.h"


// The worker's message queueing and the quota file's save.
NTSTATUS quota_server_message(uint16_t type, QFCB* qfcb, FILE_QUOTA* node, uint32_t index,
                              uint8_t level);
NTSTATUS save_quota(FILE_QUOTA* node);
NTSTATUS send_delete_message(FILE_QUOTA* object);
NTSTATUS send_rename_message(FILE_QUOTA* object, const UNICODE_STRING* new_path);

namespace {

const TABLE_CALLOUTS kFilterCallouts = {quota_server_message, save_quota, send_delete_message,
                                         send_rename_message};
const TABLE_CALLOUTS* callouts = &kFilterCallouts;

}  // namespace

void set_table_callouts(const TABLE_CALLOUTS* c) { callouts = c ? c : &kFilterCallouts; }

NTSTATUS send_table_message(uint16_t type, QFCB* qfcb, FILE_QUOTA* node, uint32_t index,
                            uint8_t level) {
  return callouts->send_message(type, qfcb, node, index, level);
}

NTSTATUS save_table_node(FILE_QUOTA* node) { return callouts->save(node); }

NTSTATUS send_table_delete_message(FILE_QUOTA* object) {
  // A table may leave send_delete null and still get the worker's message; send_message and save
  // have no such fallback and must be set.
  return callouts->send_delete ? callouts->send_delete(object) : send_delete_message(object);
}

NTSTATUS send_table_rename_message(FILE_QUOTA* object, const UNICODE_STRING* new_path) {
  return callouts->send_rename ? callouts->send_rename(object, new_path) : send_rename_message(object, new_path);
}
