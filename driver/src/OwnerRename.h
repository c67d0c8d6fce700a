// Owner changes and renames: the checks before a file's usage moves to the
// entries of another owner or path, and the move after the change. Files are
// handled here; a directory's whole-subtree move comes with the usage scan,
// so for a directory the check passes and only the quota objects set on it
// or below follow it to the new path.
//
// Thread safety: the evaluate_ routines run with global_mutex held by the
// caller; rename_post and rename_applicable_quotas take it themselves.
#pragma once

#include <cstdint>

#include "nt/FileInfo.h"
#include "nt/Io.h"
#include "nt/Status.h"

#include "Intercept.h"
#include "Qfcb.h"

// 0 when the file may take the new owner; else the refusal status, after a
// type 2 message for each refusing entry that applies under the new owner
// and not under the current one.
NTSTATUS evaluate_pre_change_owner(QFCB* qfcb, const uint8_t* new_owner);

// The name within the volume that a rename gives the file: the record's full
// path ("\??\X:" dropped), a name in the target folder (folder's file object),
// or a bare name in the file's own folder. STATUS_OBJECT_NAME_INVALID for an
// empty or oversized name; the caller frees *name with free_name.
NTSTATUS rename_target_name(QFCB* qfcb, const FILE_RENAME_INFORMATION* info, ULONG length,
                            FILE_OBJECT* folder, UNICODE_STRING* name);

// 0 when the file may move to the new name; else the refusal status, after
// a type 2 message for each refusing entry that applies at the new name and
// not at the current one. Directories pass.
NTSTATUS evaluate_pre_rename(QFCB* qfcb, const FILE_RENAME_INFORMATION* info, ULONG length,
                             FILE_OBJECT* folder);

// Completion of a rename: on success the file takes its new name, its usage
// leaves the old entries and joins the new ones, and quota objects at or
// below the old name follow; then the file's event is set.
void rename_post(POST_ARG* arg);

// Every quota object of the volume at or below old_name moves below
// new_name, with a type 5 message each; written objects are saved. Called
// without global_mutex.
void rename_applicable_quotas(DEVICE_OBJECT* device, const UNICODE_STRING* old_name,
                              const UNICODE_STRING* new_name);
