// The control-device requests: add, get (single entry and the two
// enumerations), modify, delete and rescan quota entries over the 772-byte
// QUOTA_BUFFER, on a handle of the control device (the machine-wide object)
// or of a file or directory of an attached volume (the object of that path).
// Reached through the request path (fsf_dev_control) and the fast path
// (fast_dev_control), which behave the same.
//
// Thread safety: requests run on the caller's thread; the table is read and
// changed under global_mutex, scans and saves run after it is released.
#pragma once

#include <cstdint>

#include "nt/Io.h"
#include "nt/Status.h"

#include "gvfilter/QuotaBuffer.h"

#include "QuotaTable.h"

// Set by the use-worker request; nothing reads it.
extern bool use_worker_thread;

// The request path. Completes the request with its status and, for a
// successful get, an information length of min(772, output length); an
// unknown code on a volume goes to the device below unchanged. Returns the
// status (or the lower driver's).
NTSTATUS fsf_dev_control(DEVICE_OBJECT* device, IRP* irp);

// The fast path, on the caller's buffers: the record is read once and the
// reply written once (at most min(772, output length) bytes, reported in
// the status block). Returns TRUE when handled; an unknown code on a volume
// goes to the lower driver's fast routine, and without one returns FALSE
// with STATUS_NOT_IMPLEMENTED so the request comes again as an IRP.
BOOLEAN fast_dev_control(FILE_OBJECT* file, BOOLEAN wait, void* input, ULONG input_length,
                         void* output, ULONG output_length, ULONG code, IO_STATUS_BLOCK* iosb,
                         DEVICE_OBJECT* device);

// The requests themselves, on a captured record (get rewrites it as the
// reply). device is the control device or a volume's filter device; file is
// the handle's file object (its name addresses the object); name is that
// name, already built. Statuses as listed for each request.
NTSTATUS add_quota(DEVICE_OBJECT* device, FILE_OBJECT* file, const QUOTA_BUFFER* record);
NTSTATUS get_quota(DEVICE_OBJECT* device, const UNICODE_STRING* name, QUOTA_BUFFER* record);
NTSTATUS modify_quota(DEVICE_OBJECT* device, FILE_OBJECT* file, const QUOTA_BUFFER* record);
NTSTATUS delete_quota(DEVICE_OBJECT* device, FILE_OBJECT* file, const QUOTA_BUFFER* record);
NTSTATUS rescan(DEVICE_OBJECT* device, const UNICODE_STRING* name);

// Helpers of get, under global_mutex.
// The next entry of the machine-wide enumeration over the active volumes.
NTSTATUS get_wild(QUOTA_BUFFER* record);
// The next enabled entry of the object after the record's cursor (from the
// start without QB_FOUND); false when there is none.
bool get_wild_owner(const QUOTA_BUFFER* record, FILE_QUOTA* first, FILE_QUOTA** node, uint32_t* index);
// Writes entry node->entries[index] and its place into the reply.
void fill_return_buffer(QUOTA_BUFFER* record, FILE_QUOTA* node, uint32_t index);

// Entry flags from request flags and back (only the mapped bits).
uint16_t entry_flags_from_request(uint32_t qb_flags);
uint32_t request_flags_from_entry(uint16_t qe_flags);
