// Temporary stand-ins, until the worker's message queueing and the quota
// file's save are in the filter library. Weak, so the real definitions win
// as soon as they are linked. The table tests install recording callouts and
// never reach these.
#include <cstdint>

#include "nt/Status.h"

#include "QuotaTable.h"

__attribute__((weak)) NTSTATUS quota_server_message(uint16_t, QFCB*, FILE_QUOTA*, uint32_t, uint8_t) {
  return STATUS_NOT_IMPLEMENTED;
}

__attribute__((weak)) NTSTATUS save_quota(FILE_QUOTA*) { return STATUS_NOT_IMPLEMENTED; }
