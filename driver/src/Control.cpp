/*
 * Answers the quota control codes, which arrive either as an IRP or through the FastIo table, and
 * hands codes it does not know to the device below. Both entries call control_request, which tests
 * device, privilege and length, captures the input in a local record and lets run_request pick the
 * operation. The operations turn the handle's name into an object, look up or change its entries
 * under global_mutex, and release the mutex before a scan or a save. Enumeration keeps no state
 * between calls: the returned record is itself the cursor for the next one.
 */
#include "Control.h"

#include <cstddef>
#include <cstring>

#include "nt/Thread.h"
#include "nt/Token.h"

#include "Callouts.h"
#include "Evaluate.h"
#include "FixedName.h"
#include "Intercept.h"
#include "Qfcb.h"
#include "Scan.h"

// Turned on by IOCTL_QUOTA_USE_WORKER; no request here turns it off again.
bool use_worker_thread = false;

namespace {

// The least input length for a code that carries a record, and the upper bound of a get's reply.
constexpr ULONG kRecordSize = sizeof(QUOTA_BUFFER);

// Request bits and the entry bits they stand for (QB_OWNER is set by add
// only and handled apart).
struct FlagPair {
  uint32_t request;
  uint16_t entry;
};
// Read in both directions, and fill_return_buffer also derives from it the bits it clears in a
// reply.
constexpr FlagPair kMappedFlags[] = {
    {QB_COMPLETE_IO, QE_COMPLETE_IO},       {QB_ADVISORY, QE_ADVISORY},
    {QB_EXCLUDE_DEFAULT, QE_EXCLUDE_DEFAULT}, {QB_RESERVED_200, QE_RESERVED_1000},
    {QB_RESERVED_400, QE_RESERVED_2000},    {QB_DISK_FULL, QE_DISK_FULL},
};
// Has to hold the entry side of every pair above: write_entry_settings clears these bits before it
// sets the requested ones, so a pair left out here could be set by a modify but not cleared by
// one.
constexpr uint16_t kMappedEntryFlags =
    QE_COMPLETE_IO | QE_ADVISORY | QE_EXCLUDE_DEFAULT | QE_RESERVED_1000 | QE_RESERVED_2000 | QE_DISK_FULL;

bool needs_privilege(ULONG code) {
  return code == IOCTL_QUOTA_ADD || code == IOCTL_QUOTA_MODIFY || code == IOCTL_QUOTA_DELETE ||
         code == IOCTL_QUOTA_RESCAN;
}

// The remaining known codes, rescan and use-worker, ignore the input buffer and run on a zeroed
// record.
bool needs_record(ULONG code) {
  return code == IOCTL_QUOTA_ADD || code == IOCTL_QUOTA_GET || code == IOCTL_QUOTA_MODIFY ||
         code == IOCTL_QUOTA_DELETE;
}

// Decides between answering here and passing down, so a new code must be covered here or the lower
// device receives it.
bool known_code(ULONG code) {
  return needs_privilege(code) || code == IOCTL_QUOTA_GET || code == IOCTL_QUOTA_USE_WORKER;
}

bool is_control_device(DEVICE_OBJECT* device) {
  // A device without an extension counts as the control device too, so a caller that got false may
  // use the extension without a null test.
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  return !ext || volume_type(ext) == VOLUME_TYPE_CONTROL;
}

// Quota codes are served by the control device and by the active filter
// device of a volume the filter attached; the older device of a remounted
// partition and a file system's own filter device answer as any other device
// that knows no such request.
bool accepts_quota_codes(DEVICE_OBJECT* device) {
  if (is_control_device(device)) return true;
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  return (extension_flags(ext) & EXT_ACTIVE) && !(extension_flags(ext) & EXT_FILE_SYSTEM);
}

bool is_fat(DEVICE_OBJECT* device) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  return ext && volume_type(ext) == VOLUME_TYPE_FAT;
}

const uint8_t* owner_of(const QUOTA_BUFFER* record) {
  // Null asks find_single_quota for the entry that has no owner.
  return (record->flags & QB_OWNER) ? record->owner_sid : nullptr;
}

// The parameter tests of add, modify and delete (exclude-default only for
// add and modify): owner entries on FAT, exclude-default without owner, an
// owner SID that claims more sub-authorities than its field holds.
NTSTATUS check_record(DEVICE_OBJECT* device, const QUOTA_BUFFER* record, bool check_exclude) {
  if ((record->flags & QB_OWNER) && is_fat(device)) return STATUS_INVALID_PARAMETER;
  if (check_exclude && (record->flags & QB_EXCLUDE_DEFAULT) && !(record->flags & QB_OWNER)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Tested before any lookup or copy, because the SID's length follows from the sub-authority
  // count inside the caller's own data.
  if ((record->flags & QB_OWNER) && !sid_is_valid(record->owner_sid)) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

// The handle's name: empty on the control device, else built from the file
// object. The caller frees it with free_name.
NTSTATUS handle_name(DEVICE_OBJECT* device, FILE_OBJECT* file, UNICODE_STRING* name) {
  if (is_control_device(device)) {
    *name = UNICODE_STRING{0, 0, nullptr};
    return STATUS_SUCCESS;
  }
  return get_file_name(file, name);
}

// The parameter tests and then the handle's name, for add, modify and
// delete. The caller frees the name on success.
NTSTATUS checked_name(DEVICE_OBJECT* device, FILE_OBJECT* file, const QUOTA_BUFFER* record,
                      bool check_exclude, UNICODE_STRING* name) {
  NTSTATUS status = check_record(device, record, check_exclude);
  // A record that fails its tests builds no name, so the failure path has nothing to free.
  return NT_SUCCESS(status) ? handle_name(device, file, name) : status;
}

// The object addressed by name on the device, or none.
FILE_QUOTA* find_object(DEVICE_OBJECT* device, const UNICODE_STRING* name) {
  // The callers hold global_mutex, both for the walk of the list and for their use of the object
  // found.
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  return ext ? find_file_quota(name, &ext->quota_objects) : nullptr;
}

// The entry the record names in the object: found when index < node count.
bool find_entry(const QUOTA_BUFFER* record, FILE_QUOTA* first, FILE_QUOTA** node, uint32_t* index) {
  *node = first;
  *index = find_single_quota(owner_of(record), node);
  // The lookup may move *node on to a continuation node. An index equal to that node's count means
  // no match, so node and index are only meaningful together.
  return *index < (*node)->count;
}

// Shared by add, on a zeroed entry, and modify, on a live one; usage, high water mark and owner
// SID are left as they were.
void write_entry_settings(QUOTA_ENTRY* e, const QUOTA_BUFFER* record) {
  e->perm_quota = record->perm_quota;
  e->overdraft = record->overdraft;
  std::memcpy(e->thresh_percent, record->thresh_percent, sizeof(e->thresh_percent));
  // Entry bits outside the mask survive: an entry with QE_OWNER and QE_ADVISORY that gets a
  // request with only QB_DISK_FULL ends with QE_OWNER and QE_DISK_FULL.
  e->flags = static_cast<uint16_t>((e->flags & ~kMappedEntryFlags) | entry_flags_from_request(record->flags));
  e->user_flags = record->user_flags;
  // Zero means that the caller gave no id, and the entry keeps the one it has.
  if (record->record_id != 0) e->record_id = record->record_id;
}

// The first enabled entry at or after index `from` of node, then in the
// object's following nodes.
bool next_in_object(FILE_QUOTA* node, uint64_t from, FILE_QUOTA** out, uint32_t* index) {
  // The start index applies to the first node only; each following node is searched from 0.
  for (FILE_QUOTA* n = node; n; n = n->next, from = 0) {
    for (uint64_t i = from; i < n->count; ++i) {
      if (n->entries[i].flags & QE_DISABLED) continue;
      *out = n;
      *index = static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}

// The first enabled entry of the objects of ext after the list entry
// `after` (from the start when none), then of the objects of the following
// active extensions. Inactive extensions are skipped.
bool next_in_volumes(FILTER_DEVICE_EXTENSION* ext, LIST_ENTRY* after, FILE_QUOTA** out, uint32_t* index) {
  // The list entry `after` belongs to the first extension's list, so it is dropped on the step to
  // the next one.
  for (; ext; ext = ext->next, after = nullptr) {
    if (!(extension_flags(ext) & EXT_ACTIVE)) continue;
    LIST_ENTRY* head = &ext->quota_objects;
    // The head is not an object, and meeting it again ends the volume. With `after` given the walk
    // starts behind it, so the cursor's own object is not visited twice.
    for (LIST_ENTRY* l = after ? after->Flink : head->Flink; l != head; l = l->Flink) {
      if (next_in_object(file_quota_of(l), 0, out, index)) return true;
    }
  }
  return false;
}

bool find_first_quota(FILE_QUOTA** node, uint32_t* index) {
  return next_in_volumes(control_extension(), nullptr, node, index);
}

// A view of the zero-terminated name of a fixed field; false when the field
// holds no terminating zero.
bool field_view(const char16_t* field, size_t chars, UNICODE_STRING* view) {
  // A count equal to the field's size means that no zero was found. The view points into the
  // record and is valid only as long as the record is.
  size_t n = field_name_chars(field, chars);
  if (n == chars) return false;
  // Length is in bytes and leaves out the terminating zero: a name of 3 characters gives 6.
  view->Length = static_cast<USHORT>(n * 2);
  view->MaximumLength = view->Length;
  view->Buffer = const_cast<char16_t*>(field);
  return true;
}

// The active extension of the volume with the NT device name volume (any
// letter case), or none. The caller holds the global mutex.
FILTER_DEVICE_EXTENSION* named_volume(const UNICODE_STRING* volume) {
  for (FILTER_DEVICE_EXTENSION* e = control_extension(); e; e = e->next) {
    if ((e->flags & EXT_ACTIVE) && !(e->flags & EXT_FILE_SYSTEM) && volume_type(e) != VOLUME_TYPE_CONTROL &&
        RtlEqualUnicodeString(&e->name, volume, TRUE)) {
      return e;
    }
  }
  return nullptr;
}

// The cursor of the machine-wide enumeration: its extension, node and index.
NTSTATUS find_previously_found_quota(const QUOTA_BUFFER* record, FILTER_DEVICE_EXTENSION** ext,
                                     FILE_QUOTA** node) {
  // The caller sends back the last reply, so its volume name, object path, continuation and entry
  // index name the entry it got last. They are looked up afresh because the table may have changed
  // between two calls; a volume or object that has gone since ends the enumeration with an error.
  UNICODE_STRING volume;
  UNICODE_STRING path;
  if (!field_view(record->volume_name, QB_VOLUME_NAME_CHARS, &volume) ||
      !field_view(record->object_path, QB_OBJECT_PATH_CHARS, &path)) {
    return STATUS_INVALID_PARAMETER;
  }
  FILTER_DEVICE_EXTENSION* e = control_extension();
  for (; e; e = e->next) {
    // Any active extension matches, unlike in named_volume, because next_in_volumes visits every
    // active extension and may have returned an entry from any of them.
    if ((extension_flags(e) & EXT_ACTIVE) && RtlEqualUnicodeString(&e->name, &volume, TRUE)) break;
  }
  if (!e) return STATUS_NO_SUCH_DEVICE;
  FILE_QUOTA* n = find_file_quota(&path, &e->quota_objects);
  if (!n) return STATUS_NO_SUCH_FILE;
  while (n && n->continuation != record->continuation) n = n->next;
  // A disabled entry is accepted as the cursor, so an entry deleted between two calls does not
  // break the enumeration.
  if (!n || record->entry_index >= n->count) return STATUS_INVALID_PARAMETER;
  *ext = e;
  *node = n;
  return STATUS_SUCCESS;
}

// Runs one known request on the captured record.
NTSTATUS run_request(DEVICE_OBJECT* device, FILE_OBJECT* file, ULONG code, QUOTA_BUFFER* record) {
  switch (code) {
    case IOCTL_QUOTA_ADD:
      return add_quota(device, file, record);
    case IOCTL_QUOTA_MODIFY:
      return modify_quota(device, file, record);
    case IOCTL_QUOTA_DELETE:
      return delete_quota(device, file, record);
    case IOCTL_QUOTA_USE_WORKER:
      use_worker_thread = true;
      return STATUS_SUCCESS;
    default:
      break;
  }
  // Get and rescan share this name and its release; add, modify and delete build their own after
  // they have tested the record.
  UNICODE_STRING name;
  NTSTATUS status = handle_name(device, file, &name);
  if (!NT_SUCCESS(status)) return status;
  status = code == IOCTL_QUOTA_GET ? get_quota(device, &name, record) : rescan(device, &name);
  free_name(&name);
  return status;
}

// The checks and the request common to both paths, for a known code. The
// record is read from input once; *reply_length is set for a successful get.
NTSTATUS control_request(DEVICE_OBJECT* device, FILE_OBJECT* file, ULONG code, const void* input,
                         ULONG input_length, ULONG output_length, QUOTA_BUFFER* record,
                         ULONG* reply_length) {
  *reply_length = 0;
  if (!accepts_quota_codes(device)) return STATUS_INVALID_DEVICE_REQUEST;
  // With UserMode the caller's token is really examined; KernelMode would grant the privilege
  // without a look at it.
  if (needs_privilege(code) &&
      !SeSinglePrivilegeCheck(SE_INCREASE_QUOTA_PRIVILEGE, UserMode)) {
    return STATUS_PRIVILEGE_NOT_HELD;
  }
  std::memset(record, 0, sizeof(*record));
  if (needs_record(code)) {
    if (input_length < kRecordSize || !input) return STATUS_INVALID_PARAMETER;
    // The tests and the operation both read this copy, so a change to the caller's buffer in the
    // meantime cannot come between them.
    std::memcpy(record, input, kRecordSize);
  }
  NTSTATUS status = run_request(device, file, code, record);
  // A buffer shorter than the record receives only the record's first bytes and the get still
  // succeeds: room for 16 bytes returns 16.
  if (code == IOCTL_QUOTA_GET && NT_SUCCESS(status)) {
    *reply_length = output_length < kRecordSize ? output_length : kRecordSize;
  }
  return status;
}

}  // namespace

// Bits without a pair, such as QB_NO_SCAN or QB_WILD, steer the request and do not reach the
// entry.
uint16_t entry_flags_from_request(uint32_t qb_flags) {
  uint16_t flags = 0;
  for (const FlagPair& p : kMappedFlags) {
    if (qb_flags & p.request) flags |= p.entry;
  }
  return flags;
}

// Unlike the opposite direction this one carries the owner bit, so a reply shows whether its entry
// belongs to an owner.
uint32_t request_flags_from_entry(uint16_t qe_flags) {
  uint32_t flags = (qe_flags & QE_OWNER) ? QB_OWNER : 0;
  for (const FlagPair& p : kMappedFlags) {
    if (qe_flags & p.entry) flags |= p.request;
  }
  return flags;
}

NTSTATUS fsf_dev_control(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  if (!known_code(code)) {
    FILTER_DEVICE_EXTENSION* ext = extension_of(device);
    if (!is_control_device(device) && ext->lower) {
      // The lower driver gets the current stack location unchanged and completes the IRP, so it
      // must not be completed here as well.
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(ext->lower, irp);
    }
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  QUOTA_BUFFER record;
  ULONG reply_length = 0;
  // The same buffer holds the input and takes the reply, which is why the reply is built in the
  // local record and copied over at the end.
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  NTSTATUS status = control_request(device, stack->FileObject, code, buffer,
                                    stack->Parameters.DeviceIoControl.InputBufferLength,
                                    stack->Parameters.DeviceIoControl.OutputBufferLength, &record,
                                    &reply_length);
  if (reply_length > 0) std::memcpy(buffer, &record, reply_length);
  irp->IoStatus.Status = status;
  // The number of reply bytes for the caller; it is 0 for every code but a successful get.
  irp->IoStatus.Information = reply_length;
  // Status, length and reply must be in place before this call. Afterwards the IRP no longer
  // belongs to this function, so the return value comes from the local variable.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

BOOLEAN fast_dev_control(FILE_OBJECT* file, BOOLEAN wait, void* input, ULONG input_length,
                         void* output, ULONG output_length, ULONG code, IO_STATUS_BLOCK* iosb,
                         DEVICE_OBJECT* device) {
  if (!known_code(code)) {
    iosb->Information = 0;
    if (is_control_device(device)) {
      iosb->Status = STATUS_INVALID_DEVICE_REQUEST;
      return TRUE;
    }
    DEVICE_OBJECT* lower = extension_of(device)->lower;
    FAST_IO_DISPATCH* table = lower && lower->DriverObject ? lower->DriverObject->FastIoDispatch : nullptr;
    // A lower driver's table may end before this member, so its presence is tested by offset
    // before the pointer is read.
    if (GvFastIoHas(table, offsetof(FAST_IO_DISPATCH, FastIoDeviceControl)) && table->FastIoDeviceControl) {
      return table->FastIoDeviceControl(file, wait, input, input_length, output, output_length, code,
                                        iosb, lower);
    }
    iosb->Status = STATUS_NOT_IMPLEMENTED;
    // FALSE makes the I/O manager send the request again as an IRP, which then arrives in
    // fsf_dev_control.
    return FALSE;
  }
  QUOTA_BUFFER record;
  ULONG reply_length = 0;
  NTSTATUS status = control_request(device, file, code, input, input_length, output_length, &record,
                                    &reply_length);
  // Without an output buffer a get keeps its status but reports 0 bytes.
  if (reply_length > 0 && output) {
    std::memcpy(output, &record, reply_length);
  } else {
    reply_length = 0;
  }
  iosb->Status = status;
  iosb->Information = reply_length;
  // TRUE for failures too: the request has been answered, and FALSE would have it run a second
  // time as an IRP.
  return TRUE;
}

NTSTATUS add_quota(DEVICE_OBJECT* device, FILE_OBJECT* file, const QUOTA_BUFFER* record) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  // A path or volume name longer than the quota file and the replies can
  // hold whole is refused rather than stored cut.
  if (ext->name.Length / 2 > MAX_VOLUME_NAME_CHARS) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING name;
  NTSTATUS status = checked_name(device, file, record, true, &name);
  if (!NT_SUCCESS(status)) return status;
  if (name.Length / 2 > MAX_OBJECT_PATH_CHARS) {
    free_name(&name);
    return STATUS_INVALID_PARAMETER;
  }
  acquire_global_mutex();
  FILE_QUOTA* first = find_file_quota(&name, &ext->quota_objects);
  // Remembers that the object was made for this request, so that a failed append can take it out
  // again instead of leaving an object without entries in the list.
  bool created = false;
  if (!first) {
    first = create_quota_object(device, &name);
    if (!first) {
      release_global_mutex();
      free_name(&name);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    INSQUE(&first->links, &ext->quota_objects);
    created = true;
  }
  free_name(&name);
  FILE_QUOTA* node;
  uint32_t index;
  if (find_entry(record, first, &node, &index)) {
    release_global_mutex();
    return STATUS_OBJECT_NAME_COLLISION;
  }
  // Starts zeroed, so usage and high water mark are 0; unless QB_NO_SCAN is given, the scan below
  // follows to count what already exists.
  QUOTA_ENTRY entry{};
  write_entry_settings(&entry, record);
  if (record->flags & QB_OWNER) {
    entry.flags |= QE_OWNER;
    // The length fits the field because checked_name has already refused a SID with too many
    // sub-authorities.
    std::memcpy(entry.owner_sid, record->owner_sid, sid_length(record->owner_sid));
  }
  // The entry may land in a continuation node. The call reports which one, and the save at the end
  // starts from that node.
  status = append_quota_entry(first, entry, &node, &index);
  if (!NT_SUCCESS(status) && created) {
    REMQUE(&first->links);
    free_quota_object(first);
  }
  // Done under the same hold of the mutex as the append, so no thread that takes the mutex finds
  // the new entry with the lists still unmarked.
  if (NT_SUCCESS(status)) mark_lists_stale(first);
  release_global_mutex();
  if (!NT_SUCCESS(status)) return status;
  if (!(record->flags & QB_NO_SCAN)) {
    status = scan_filesystem(first);
    if (!NT_SUCCESS(status)) return status;
  }
  return save_table_node(node);
}

NTSTATUS get_quota(DEVICE_OBJECT* device, const UNICODE_STRING* name, QUOTA_BUFFER* record) {
  // There are three forms of get: QB_WILD walks all active volumes, QB_BY_NAME takes volume and
  // path from the record, and otherwise the handle's name selects the object. The first two are
  // for the control device, whose handle has no name of its own.
  if (record->flags & QB_WILD) {
    if (!is_control_device(device)) return STATUS_INVALID_PARAMETER;
    acquire_global_mutex();
    NTSTATUS status = get_wild(record);
    release_global_mutex();
    return status;
  }
  UNICODE_STRING named_path;
  if (record->flags & QB_BY_NAME) {
    if (!is_control_device(device)) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING volume;
    if (!field_view(record->volume_name, QB_VOLUME_NAME_CHARS, &volume) ||
        !field_view(record->object_path, QB_OBJECT_PATH_CHARS, &named_path) || volume.Length == 0) {
      return STATUS_INVALID_PARAMETER;
    }
    acquire_global_mutex();
    FILTER_DEVICE_EXTENSION* ext = named_volume(&volume);
    // Replaces the parameter, so the lookup below runs as if the request had come to the named
    // volume's device.
    device = ext ? ext->device : nullptr;
    release_global_mutex();
    if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
    name = &named_path;
  }
  // Stands after the volume has been resolved, because is_fat has to judge the named volume and
  // not the control device.
  if ((record->flags & QB_OWNER) && (is_fat(device) || !sid_is_valid(record->owner_sid))) {
    return STATUS_INVALID_PARAMETER;
  }
  acquire_global_mutex();
  FILE_QUOTA* first = find_object(device, name);
  NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
  FILE_QUOTA* node;
  uint32_t index;
  if (first && (record->flags & QB_WILD_OWNER)) {
    // Running out of entries gives STATUS_NO_MORE_ENTRIES, which a caller can tell from the
    // not-found status of an object that does not exist.
    if (get_wild_owner(record, first, &node, &index)) {
      fill_return_buffer(record, node, index);
      // Sent back by the caller, this bit makes the next call go on behind the returned
      // continuation and entry_index.
      record->flags |= QB_FOUND;
      status = STATUS_SUCCESS;
    } else {
      status = STATUS_NO_MORE_ENTRIES;
    }
  } else if (first && find_entry(record, first, &node, &index)) {
    fill_return_buffer(record, node, index);
    status = STATUS_SUCCESS;
  }
  release_global_mutex();
  return status;
}

// Called with global_mutex held, since the cursor and the result are pointers into the table.
NTSTATUS get_wild(QUOTA_BUFFER* record) {
  FILE_QUOTA* node;
  uint32_t index;
  bool found;
  if (!(record->flags & QB_FOUND)) {
    found = find_first_quota(&node, &index);
  } else {
    FILTER_DEVICE_EXTENSION* ext;
    FILE_QUOTA* cursor;
    NTSTATUS status = find_previously_found_quota(record, &ext, &cursor);
    if (!NT_SUCCESS(status)) return status;
    // The rest of the cursor's object comes first, then the later objects of its volume, then the
    // later volumes. After entry 4 the search resumes at 5 in the same node. The step to the next
    // object goes through `first`, the node whose links are in the volume's list.
    found = next_in_object(cursor, static_cast<uint64_t>(record->entry_index) + 1, &node, &index) ||
            next_in_volumes(ext, &cursor->first->links, &node, &index);
  }
  if (!found) return STATUS_NO_MORE_ENTRIES;
  fill_return_buffer(record, node, index);
  record->flags |= QB_FOUND;
  return STATUS_SUCCESS;
}

bool get_wild_owner(const QUOTA_BUFFER* record, FILE_QUOTA* first, FILE_QUOTA** node, uint32_t* index) {
  uint32_t continuation = 0;
  uint64_t from = 0;
  // A first call starts at entry 0 of the node with continuation 0; a later one starts in the node
  // the record names.
  if (record->flags & QB_FOUND) {
    continuation = record->continuation;
    // Widened before the addition: index 4294967295 gives 4294967296, which lies past the node's
    // end, where a 32-bit sum would wrap to 0 and start the node again.
    from = static_cast<uint64_t>(record->entry_index) + 1;
  }
  FILE_QUOTA* n = first;
  while (n && n->continuation != continuation) n = n->next;
  // A continuation that no node has also gives false, so the caller sees the end of the
  // enumeration.
  return n && next_in_object(n, from, node, index);
}

void fill_return_buffer(QUOTA_BUFFER* record, FILE_QUOTA* node, uint32_t index) {
  const QUOTA_ENTRY& e = node->entries[index];
  record->perm_quota = e.perm_quota;
  record->overdraft = e.overdraft;
  record->high_water_mark = e.high_water_mark;
  record->used_quota = e.used_quota;
  std::memcpy(record->thresh_percent, e.thresh_percent, sizeof(record->thresh_percent));
  // Collects the bits that describe an entry. They are cleared before this entry's own are set,
  // while steering bits stay, so the reply can serve as the next request: QB_WILD with QB_OWNER
  // becomes QB_WILD with QB_ADVISORY for an ownerless entry whose only flag is QE_ADVISORY.
  uint32_t returned = QB_OWNER;
  for (const FlagPair& p : kMappedFlags) returned |= p.request;
  record->flags = static_cast<uint16_t>((record->flags & ~returned) | request_flags_from_entry(e.flags));
  record->user_flags = e.user_flags;
  record->record_id = e.record_id;
  // Continuation and index together locate the entry again, since an index counts within one node
  // only.
  record->continuation = node->continuation;
  record->entry_index = index;
  copy_name_to_field(record->object_path, QB_OBJECT_PATH_CHARS, node->path.Buffer, node->path.Length / 2);
  FILTER_DEVICE_EXTENSION* ext = extension_of(node->device);
  if (ext) {
    copy_name_to_field(record->volume_name, QB_VOLUME_NAME_CHARS, ext->name.Buffer, ext->name.Length / 2);
  } else {
    copy_name_to_field(record->volume_name, QB_VOLUME_NAME_CHARS, nullptr, 0);
  }
  // For an entry without an owner the SID field keeps what the record held; the cleared QB_OWNER
  // bit tells the caller to ignore it.
  if (e.flags & QE_OWNER) {
    // A stored SID claiming more sub-authorities than its field holds (a
    // damaged quota file) is not copied: the reply carries no SID for it.
    if (sid_is_valid(e.owner_sid))
      std::memcpy(record->owner_sid, e.owner_sid, sid_length(e.owner_sid));
    else
      std::memset(record->owner_sid, 0, sizeof(record->owner_sid));
  }
}

NTSTATUS modify_quota(DEVICE_OBJECT* device, FILE_OBJECT* file, const QUOTA_BUFFER* record) {
  UNICODE_STRING name;
  NTSTATUS status = checked_name(device, file, record, true, &name);
  if (!NT_SUCCESS(status)) return status;
  // Taken before the table changes, so a short pool changes nothing.
  QUOTA_LIST* item = allocate_quota_list();
  // From here on every way out has to release both the item and the name.
  if (!item) {
    free_name(&name);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  acquire_global_mutex();
  FILE_QUOTA* first = find_object(device, &name);
  FILE_QUOTA* node;
  uint32_t index;
  if (!first || !find_entry(record, first, &node, &index)) {
    release_global_mutex();
    free_quota_list(item);
    free_name(&name);
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  QUOTA_ENTRY& e = node->entries[index];
  // Kept before the settings are overwritten: the old limit decides whether an evaluation follows
  // and in which direction, the old flags whether a scan does.
  int64_t old_perm = e.perm_quota;
  uint16_t old_flags = e.flags;
  write_entry_settings(&e, record);
  release_global_mutex();

  // The bit decides whether the owner's files also count for the object's general entry, so a
  // change either way, set or cleared, calls for a new count.
  if (((old_flags ^ e.flags) & QE_EXCLUDE_DEFAULT) && !(record->flags & QB_NO_SCAN)) {
    status = scan_filesystem(first);
    if (!NT_SUCCESS(status)) {
      free_quota_list(item);
      free_name(&name);
      return status;
    }
  }
  if (record->perm_quota != old_perm) {
    QFCB temp{};
    // The evaluation works on a QFCB, but no file is involved in a change of limit. This temporary
    // one stands in, with the object's name, the calling process and thread, and a list of just
    // the changed entry.
    temp.device = device;
    FILTER_DEVICE_EXTENSION* ext = extension_of(device);
    temp.flags = (ext ? volume_type(ext) : 0) | QFCB_LIMIT_CHANGE;
    InitializeListHead(&temp.links);
    InitializeListHead(&temp.file_objects);
    // Shares the name's buffer, so free_name has to wait until the evaluation is over.
    temp.name = name;
    temp.requestor_process = PsGetCurrentProcess();
    temp.requestor_thread = KeGetCurrentThread();
    item->node = node;
    item->index = index;
    // The item now belongs to this list and goes with it in zap_quota_list; the paths that do not
    // get here free it themselves.
    temp.quota_list = item;
    acquire_global_mutex();
    // Compares the usage with the new limit: a limit of 100 with overdraft sets the bit at a usage
    // of 120, but not at exactly 100.
    if (limit_with_overdraft(e) < e.used_quota) item->flags |= QL_OVER_LIMIT;
    // A raised limit is evaluated like freed space and a lowered one like an allocation, both with
    // 0 bytes because the usage itself did not change. Going from 100 to 80 takes the increase
    // branch.
    if (record->perm_quota >= old_perm) {
      evaluate_allocation_decrease(&temp, 0);
    } else {
      evaluate_allocation_increase(&temp, 0);
    }
    release_global_mutex();
    zap_quota_list(&temp.quota_list);
  } else {
    free_quota_list(item);
  }
  free_name(&name);
  return save_table_node(node);
}

NTSTATUS delete_quota(DEVICE_OBJECT* device, FILE_OBJECT* file, const QUOTA_BUFFER* record) {
  UNICODE_STRING name;
  // Exclude-default without an owner is not refused here, because delete goes by the flag stored
  // in the entry and not by the one in the request.
  NTSTATUS status = checked_name(device, file, record, false, &name);
  if (!NT_SUCCESS(status)) return status;
  acquire_global_mutex();
  FILE_QUOTA* first = find_object(device, &name);
  free_name(&name);
  if (!first) {
    release_global_mutex();
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // Delete-all saves from the first node, so the continuation nodes are written too; for a single
  // entry find_entry puts the node that holds it here.
  FILE_QUOTA* saved = first;
  // Stays false for delete-all, which disables the general entry as well and so leaves no entry to
  // recount.
  bool rescan_needed = false;
  if (record->flags & QB_DELETE_ALL) {
    for (FILE_QUOTA* n = first; n; n = n->next) {
      for (uint32_t i = 0; i < n->count; ++i) n->entries[i].flags |= QE_DISABLED;
    }
  } else {
    uint32_t index;
    if (!find_entry(record, first, &saved, &index)) {
      release_global_mutex();
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    QUOTA_ENTRY& e = saved->entries[index];
    // The entry keeps its slot and the count stays as it is, so the indexes of other entries, and
    // enumeration cursors that point at them, remain valid.
    e.flags |= QE_DISABLED;
    rescan_needed = (e.flags & QE_EXCLUDE_DEFAULT) && !(record->flags & QB_NO_SCAN);
  }
  release_global_mutex();
  // The object's general entry now also counts that owner's files; the
  // scan's result does not change the delete's.
  if (rescan_needed) scan_filesystem(first);
  return save_table_node(saved);
}

NTSTATUS rescan(DEVICE_OBJECT* device, const UNICODE_STRING* name) {
  acquire_global_mutex();
  FILE_QUOTA* first = find_object(device, name);
  release_global_mutex();
  if (!first) return STATUS_OBJECT_NAME_NOT_FOUND;
  NTSTATUS counted = scan_filesystem(first);
  // Runs even when the count failed; apart from the two statuses tested below, the save's result
  // is what the caller gets.
  NTSTATUS saved = save_table_node(first);
  // A count that a stop cut short, or refused, did not happen: the caller
  // is told so, not that the usage was counted.
  return counted == STATUS_CANCELLED || counted == STATUS_SHUTDOWN_IN_PROGRESS ? counted : saved;
}
