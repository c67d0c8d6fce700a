// Owner changes and renames: the checks before a file's or a directory's
// usage moves to the entries of another owner or path, and the move after
// the change. A directory's usage is not kept per directory: before a move
// temporary entries on its own quota object are filled by a scan of the
// subtree, the move is decided from them, and after it the subtree's usage
// leaves the entries that no longer apply and joins the new ones. Quota
// objects at or below a renamed path follow it.
//
// Thread safety: the evaluate_ routines run with global_mutex held by the
// caller; rename_post and rename_applicable_quotas take it themselves.
#pragma once

#include <atomic>
#include <cstddef>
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

// 0 when the file or directory may move to the new name; else the refusal
// status, after a type 2 message for each refusing entry that applies at the
// new name and not at the current one. STATUS_NAME_TOO_LONG when a quota
// object at or below the name would get a path longer than its records
// hold (the quota file's 259 characters or the policy record's object
// name). For a directory that may move, its temporary entries and direct
// list stay for rename_post. global_mutex held once by the caller (released
// during a directory's scan).
NTSTATUS evaluate_pre_rename(QFCB* qfcb, const FILE_RENAME_INFORMATION* info, ULONG length,
                             FILE_OBJECT* folder);

// The pieces of a directory move, global_mutex held unless said otherwise.
// Copies of the nodes of `source` not on `destination` (except those of
// objects at `path`, which move with the directory) and of `destination`
// not on `source`. STATUS_INSUFFICIENT_RESOURCES with both lists empty.
NTSTATUS make_difference_lists(QUOTA_LIST* source, QUOTA_LIST* destination, QUOTA_LIST** source_only,
                               QUOTA_LIST** destination_only, const UNICODE_STRING* path);
// Copies of the QFCB's list nodes whose object path is the QFCB's name.
NTSTATUS find_direct_quotas(QFCB* qfcb, QUOTA_LIST** list);
// A temporary advisory entry measuring what the item's entry would
// measure, in the directory's own object (made when missing), with a
// temporary node on the directory's list; nothing when an entry there
// measures it already. A disabled temporary entry an earlier move left for
// the same owner (or the general one) is taken again, so the object never
// grows past one measuring entry per kind.
NTSTATUS add_temporary_quota(QFCB* qfcb, const QUOTA_LIST* item);
// Disables every temporary entry on the directory's list and drops the
// temporary nodes; compaction removes the entries from the quota file.
void delete_temporary_quotas(QFCB* qfcb);
// The check of a directory move to the copy's name (copy's list built).
NTSTATUS evaluate_pre_rename_directory(QFCB* qfcb, QFCB* copy);
// After a successful directory move, before the directory's quota objects
// follow it and before the QFCB takes the new name: the subtree's usage
// leaves the source-only entries and joins the destination-only ones (with
// their messages); the temporaries go. Takes global_mutex itself.
void evaluate_renamed_directory(QFCB* qfcb, const UNICODE_STRING* new_name);
void evaluate_post_rename_dir(QFCB* qfcb, QFCB* copy);

// The measuring entries of a folder move that will not be made (refused
// after its check, or failed) go, with the direct list. Takes global_mutex.
void drop_move_measure(QFCB* qfcb);

// Whether a quota object with a live entry is at or below the name: a move
// of such a folder that cannot be made in one step is refused with
// STATUS_DEVICE_BUSY, never answered as a move to another device (which
// programs turn into a copy that leaves the quota behind). Takes
// global_mutex.
bool carries_quota(DEVICE_OBJECT* device, const UNICODE_STRING* name);

// Completion of a rename: on success the file takes its new name, its usage
// leaves the old entries and joins the new ones, and quota objects at or
// below the old name follow; then the file's event is set.
void rename_post(POST_ARG* arg);

// Every quota object of the volume at or below old_name moves below
// new_name, with a type 5 message each; written objects are saved. Called
// without global_mutex.
void rename_applicable_quotas(DEVICE_OBJECT* device, const UNICODE_STRING* old_name,
                              const UNICODE_STRING* new_name);

// The most names (files and folders) a folder move measures inside its
// rename request (64). The kernel lets one rename between folders through
// at a time per volume, so a measure keeps every such rename on the volume
// waiting: a move whose measure would meet more names, or that finds a
// count running for longer than a short wait, is answered
// STATUS_NOT_SAME_DEVICE (EXDEV), and programs move such a folder file by
// file; a folder that carries a quota is refused as busy instead
// (carries_quota). A folder whose own quota object measures all the move
// changes is not measured at all. Test machines that hold counts at their
// listings (GvScanGate) lift it, so a test can hold a large folder's
// measure at each listing.
extern std::atomic<size_t> measured_names_limit;

// Test hook: called in rename_applicable_quotas after a quota object has
// taken its new path, before the next one does. None by default.
extern void (*rename_objects_hook)();
