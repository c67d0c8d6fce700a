#include "OwnerRename.h"

#include <cstring>
#include <string>
#include <vector>

#include "nt/Debug.h"
#include "nt/Pool.h"
#include "nt/Sid.h"

#include "Callouts.h"
#include "Evaluate.h"
#include "MeasureShare.h"
#include "QuotaFile.h"
#include "Scan.h"
#include "Worker.h"

void (*rename_objects_hook)() = nullptr;
std::atomic<size_t> measured_names_limit{64};

namespace {

constexpr ULONG kRenameTag = 0x6d6e6552;  // 'Renm'

bool on_list(QUOTA_LIST* list, const QUOTA_LIST* item) {
  for (QUOTA_LIST* l = list; l; l = l->next)
    if (l->node == item->node && l->index == item->index) return true;
  return false;
}

// Drops from *list every node that is also on current.
void keep_only_new(QUOTA_LIST** list, QUOTA_LIST* current) {
  for (QUOTA_LIST** at = list; *at;) {
    if (on_list(current, *at)) {
      QUOTA_LIST* gone = *at;
      *at = gone->next;
      free_quota_list(gone);
    } else {
      at = &(*at)->next;
    }
  }
}

// Tests the entries that apply to the copy and not to the file with the
// file's charged allocation, which they then hold for the file until the
// change is charged or ends; the copy's list is freed.
NTSTATUS test_new_entries(QFCB* qfcb, QFCB* copy) {
  NTSTATUS status = find_applicable_quotas(copy);
  if (NT_SUCCESS(status)) {
    keep_only_new(&copy->quota_list, qfcb->quota_list);
    status = reserve_joined(qfcb, copy);
  }
  zap_quota_list(&copy->quota_list);
  return status;
}

// A copy of the QFCB's identity (device, flags, name, owner, charge) with an
// empty list; it shares the name buffer unless the caller replaces it.
void copy_identity(const QFCB* from, QFCB* to) {
  std::memset(to, 0, sizeof(*to));
  to->device = from->device;
  to->flags = from->flags;
  to->name = from->name;
  std::memcpy(to->owner_sid, from->owner_sid, sizeof to->owner_sid);
  to->charged_allocation = from->charged_allocation;
  to->current = from->current;
  to->requestor_process = from->requestor_process;
  to->requestor_thread = from->requestor_thread;
  InitializeListHead(&to->links);
  InitializeListHead(&to->file_objects);
}

NTSTATUS make_name(const std::u16string& text, UNICODE_STRING* name) {
  *name = UNICODE_STRING{0, 0, nullptr};
  if (text.empty() || text.size() * 2 + 2 > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
  size_t size = text.size() * 2 + 2;
  auto* buffer = static_cast<char16_t*>(ExAllocatePoolWithTag(NonPagedPool, size, kRenameTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(buffer, 0, size);
  std::memcpy(buffer, text.data(), text.size() * 2);
  *name = UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(size), buffer};
  return STATUS_SUCCESS;
}

// The file's name as the file system below now has it.
NTSTATUS query_name_info(QFCB* qfcb, FILE_OBJECT* file, UNICODE_STRING* name) {
  constexpr ULONG kBytes = 528;
  alignas(8) char buffer[kBytes] = {};
  NTSTATUS status = query_file_info(qfcb, file, FileNameInformation, buffer, kBytes);
  if (!NT_SUCCESS(status)) return status;
  auto* info = reinterpret_cast<FILE_NAME_INFORMATION*>(buffer);
  ULONG bytes = info->FileNameLength;
  if (bytes > kBytes - offsetof(FILE_NAME_INFORMATION, FileName)) return STATUS_BUFFER_OVERFLOW;
  return make_name(std::u16string(info->FileName, bytes / 2), name);
}


QUOTA_ENTRY& entry_at(const QUOTA_LIST* item) { return item->node->entries[item->index]; }

bool object_path_is(const QUOTA_LIST* item, const UNICODE_STRING* path) {
  return RtlEqualUnicodeString(&item->node->path, path, TRUE);
}

// A copy of the item at the front of *list; false when memory is short.
bool push_copy(QUOTA_LIST** list, const QUOTA_LIST* item) {
  QUOTA_LIST* c = allocate_quota_list();
  if (!c) return false;
  c->node = item->node;
  c->index = item->index;
  c->flags = item->flags & ~(QL_CHANGED | QL_RESERVED);
  c->next = *list;
  *list = c;
  return true;
}

// The amount of the moved subtree that entry E of `list` (source-only or
// destination-only) gains or loses, from the directory's direct entries.
// For an owner entry: what the direct entries of its owner counted. For a
// general entry: the whole subtree (the direct general entry and the
// direct owner entries that keep their files from it), less the files of
// the owners whose entries in `list` at E's own object exclude them.
int64_t subtree_amount(const QUOTA_LIST* e_item, QUOTA_LIST* list, QUOTA_LIST* direct) {
  const QUOTA_ENTRY& e = entry_at(e_item);
  auto owner_usage = [direct](const uint8_t* sid) {
    int64_t sum = 0;
    for (QUOTA_LIST* d = direct; d; d = d->next) {
      const QUOTA_ENTRY& de = entry_at(d);
      if (!(de.flags & QE_DISABLED) && (de.flags & QE_OWNER) && sids_equal(de.owner_sid, sid)) sum += de.used_quota;
    }
    return sum;
  };
  if (e.flags & QE_OWNER) return owner_usage(e.owner_sid);
  int64_t sum = 0;
  for (QUOTA_LIST* d = direct; d; d = d->next) {
    const QUOTA_ENTRY& de = entry_at(d);
    if (de.flags & QE_DISABLED) continue;
    if (!(de.flags & QE_OWNER) || (de.flags & QE_EXCLUDE_DEFAULT)) sum += de.used_quota;
  }
  for (QUOTA_LIST* o = list; o; o = o->next) {
    const QUOTA_ENTRY& oe = entry_at(o);
    if ((oe.flags & QE_DISABLED) || !(oe.flags & QE_OWNER) || !(oe.flags & QE_EXCLUDE_DEFAULT)) continue;
    if (!RtlEqualUnicodeString(&o->node->path, &e_item->node->path, TRUE)) continue;
    sum -= owner_usage(oe.owner_sid);
  }
  return sum;
}

// The directory's own quota object's first node (none when it has none).
FILE_QUOTA* own_object(QFCB* qfcb) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(qfcb->device);
  return ext ? find_file_quota(&qfcb->name, &ext->quota_objects) : nullptr;
}

// Longest path an object at or below old_name would get at new_name, in
// characters.
bool has_live_entry(const FILE_QUOTA* first);

// Whether every quota object at or below old_name still fits its records
// once under new_name: its path within the quota file's 259 characters and,
// for an object with a live entry, the volume's device name and the path
// within the policy record's object name (99 bytes of UTF-8).
bool moved_paths_fit(DEVICE_OBJECT* device, const UNICODE_STRING* old_name, const UNICODE_STRING* new_name) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  if (!ext || old_name->Length == 0) return true;
  const size_t device_bytes = GvUtf16ToUtf8(GvView(ext->name)).size();
  const std::u16string_view target = GvView(*new_name);
  bool fit = true;
  acquire_global_mutex();
  for (LIST_ENTRY* l = ext->quota_objects.Flink; fit && l != &ext->quota_objects; l = l->Flink) {
    FILE_QUOTA* first = file_quota_of(l);
    if (!path_matches(old_name, &first->path)) continue;
    std::u16string moved(target);
    moved += GvView(first->path).substr(old_name->Length / 2);
    if (moved.size() > MAX_OBJECT_PATH_CHARS) {
      fit = false;
    } else if (has_live_entry(first)) {
      // An object already past the record's bound (added straight to the
      // filter) may still be renamed to a name no longer than it has.
      size_t bytes = device_bytes + GvUtf16ToUtf8(moved).size();
      size_t now = device_bytes + GvUtf16ToUtf8(GvView(first->path)).size();
      if (bytes > MAX_RECORD_OBJECT_NAME_BYTES && bytes > now) fit = false;
    }
  }
  release_global_mutex();
  return fit;
}

bool has_live_entry(const FILE_QUOTA* first) {
  for (const FILE_QUOTA* n = first; n; n = n->next)
    for (uint32_t i = 0; i < n->count; ++i)
      if (!(n->entries[i].flags & QE_DISABLED)) return true;
  return false;
}

// A temporary entry of the object that an earlier move left disabled and
// that measured the same thing (the same owner, or the general entry): a
// move takes it again rather than adding one, so moves one after another
// never grow the object. Lists that still hold it from its earlier use
// belong to files at or below the object, which it measures again with the
// same owner; the directory's own list must not hold it (its direct entries
// would count it twice), so such an entry is passed over.
bool find_spent_temporary(const QFCB* qfcb, FILE_QUOTA* first, const uint8_t* sid, FILE_QUOTA** node,
                          uint32_t* index) {
  for (FILE_QUOTA* n = first; n; n = n->next) {
    for (uint32_t i = 0; i < n->count; ++i) {
      const QUOTA_ENTRY& e = n->entries[i];
      if ((e.flags & (QE_TEMPORARY | QE_DISABLED)) != (QE_TEMPORARY | QE_DISABLED)) continue;
      bool owner = (e.flags & QE_OWNER) != 0;
      if (sid ? !(owner && sids_equal(e.owner_sid, sid)) : owner) continue;
      QUOTA_LIST at{nullptr, n, i, 0, 0};
      if (on_list(qfcb->quota_list, &at)) continue;
      *node = n;
      *index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

NTSTATUS make_difference_lists(QUOTA_LIST* source, QUOTA_LIST* destination, QUOTA_LIST** source_only,
                               QUOTA_LIST** destination_only, const UNICODE_STRING* path) {
  *source_only = nullptr;
  *destination_only = nullptr;
  bool ok = true;
  for (QUOTA_LIST* s = source; s && ok; s = s->next)
    if (!on_list(destination, s) && !object_path_is(s, path)) ok = push_copy(source_only, s);
  for (QUOTA_LIST* d = destination; d && ok; d = d->next)
    if (!on_list(source, d)) ok = push_copy(destination_only, d);
  if (ok) return STATUS_SUCCESS;
  zap_quota_list(source_only);
  zap_quota_list(destination_only);
  return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS find_direct_quotas(QFCB* qfcb, QUOTA_LIST** list) {
  *list = nullptr;
  for (QUOTA_LIST* l = qfcb->quota_list; l; l = l->next) {
    if (!object_path_is(l, &qfcb->name)) continue;
    if (!push_copy(list, l)) {
      zap_quota_list(list);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS add_temporary_quota(QFCB* qfcb, const QUOTA_LIST* item) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(qfcb->device);
  if (!ext) return STATUS_INVALID_PARAMETER;
  FILE_QUOTA* first = find_file_quota(&qfcb->name, &ext->quota_objects);
  if (!first) {
    first = create_quota_object(qfcb->device, &qfcb->name);
    if (!first) return STATUS_INSUFFICIENT_RESOURCES;
    INSQUE(&first->links, &ext->quota_objects);
  }
  const QUOTA_ENTRY& e = entry_at(item);
  const uint8_t* sid = (e.flags & QE_OWNER) ? e.owner_sid : nullptr;
  FILE_QUOTA* node = first;
  uint32_t index = find_single_quota(sid, &node);
  if (index < node->count) return STATUS_SUCCESS;  // an entry there measures the same thing
  QUOTA_ENTRY temporary{};
  temporary.flags = QE_TEMPORARY | QE_ADVISORY;
  if (sid) {
    temporary.flags |= QE_OWNER;
    std::memcpy(temporary.owner_sid, sid, sid_length(sid));
  }
  if (find_spent_temporary(qfcb, first, sid, &node, &index)) {
    node->entries[index] = temporary;
  } else {
    NTSTATUS status = append_quota_entry(first, temporary, &node, &index);
    if (!NT_SUCCESS(status)) return status;
  }
  QUOTA_LIST* l = allocate_quota_list();
  if (!l) {
    node->entries[index].flags |= QE_DISABLED;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  l->node = node;
  l->index = index;
  l->flags = QL_TEMPORARY;
  l->next = qfcb->quota_list;
  qfcb->quota_list = l;
  return STATUS_SUCCESS;
}

void delete_temporary_quotas(QFCB* qfcb) {
  for (QUOTA_LIST** at = &qfcb->quota_list; *at;) {
    QUOTA_ENTRY& e = entry_at(*at);
    if (e.flags & QE_TEMPORARY) e.flags |= QE_DISABLED;
    if ((*at)->flags & QL_TEMPORARY) {
      QUOTA_LIST* gone = *at;
      *at = gone->next;
      free_quota_list(gone);
    } else {
      at = &(*at)->next;
    }
  }
}

NTSTATUS evaluate_pre_rename_directory(QFCB* qfcb, QFCB* copy) {
  if (!qfcb->quota_list && !copy->quota_list) return STATUS_SUCCESS;
  QUOTA_LIST* source_only = nullptr;
  QUOTA_LIST* destination_only = nullptr;
  NTSTATUS status =
      make_difference_lists(qfcb->quota_list, copy->quota_list, &source_only, &destination_only, &qfcb->name);
  if (!NT_SUCCESS(status)) return status;
  if (!source_only && !destination_only) return STATUS_SUCCESS;
  for (QUOTA_LIST* l = source_only; l && NT_SUCCESS(status); l = l->next) status = add_temporary_quota(qfcb, l);
  zap_quota_list(&source_only);
  for (QUOTA_LIST* l = destination_only; l && NT_SUCCESS(status); l = l->next) status = add_temporary_quota(qfcb, l);
  // A folder whose own quota object already measures every entry the move
  // leaves or joins is charged from that object's usage in one step; only
  // what it lacks (measuring entries added above) is counted, inside the
  // rename. An object whose count is under way does not know its usage yet.
  bool measuring = false;
  for (QUOTA_LIST* l = qfcb->quota_list; l; l = l->next) measuring = measuring || (l->flags & QL_TEMPORARY);
  if (NT_SUCCESS(status) && !measuring && object_being_counted(own_object(qfcb)))
    status = STATUS_NOT_SAME_DEVICE;
  if (NT_SUCCESS(status) && measuring) {
    FILE_QUOTA* own = own_object(qfcb);
    uint8_t account[SECURITY_MAX_SID_SIZE] = {};
    const uint8_t* who = requestor_user(qfcb, account) ? account : nullptr;
    if (own && measure_share_bounded.load() && !measure_share().MayMeasure(who, MeasureShare::Clock::now())) {
      status = STATUS_NOT_SAME_DEVICE;  // the account's measuring time is spent
    } else if (own) {
      // The measure takes the table lock for each charge; it must not be held.
      release_global_mutex();
      auto began = MeasureShare::Clock::now();
      status = measure_filesystem(own, measured_names_limit.load());
      auto ended = MeasureShare::Clock::now();
      measure_share().Spend(who, ended - began, ended);
      acquire_global_mutex();
    }
  }
  zap_quota_list(&qfcb->direct_list);
  if (NT_SUCCESS(status)) status = find_direct_quotas(qfcb, &qfcb->direct_list);
  if (!NT_SUCCESS(status)) {
    zap_quota_list(&destination_only);
    zap_quota_list(&qfcb->direct_list);
    delete_temporary_quotas(qfcb);
    return status;
  }
  bool refused = false;
  bool disk_full = false;
  for (QUOTA_LIST* d = destination_only; d; d = d->next) {
    const QUOTA_ENTRY& e = entry_at(d);
    if (e.flags & (QE_DISABLED | QE_ADVISORY)) continue;
    bool refuses = false;
    if (e.flags & QE_OWNER) {
      for (QUOTA_LIST* x = qfcb->direct_list; x && !refuses; x = x->next) {
        const QUOTA_ENTRY& xe = entry_at(x);
        if ((xe.flags & QE_DISABLED) || !(xe.flags & QE_OWNER) || !sids_equal(xe.owner_sid, e.owner_sid)) continue;
        refuses = entry_refuses(d, xe.used_quota);
      }
    } else {
      refuses = entry_refuses(d, subtree_amount(d, destination_only, qfcb->direct_list));
    }
    if (!refuses) continue;
    send_table_message(eGVMsgWriteRefused, qfcb, d->node, d->index, 0);
    refused = true;
    disk_full = disk_full || (e.flags & QE_DISK_FULL);
  }
  if (!refused) {
    // The tree holds what it brings on every entry it joins, in this same
    // hold of the mutex, until the move is charged or ends: two moves at
    // once never both take the same room, nor a write the room of a move.
    give_back_reservation(qfcb);
    for (QUOTA_LIST* d = destination_only; d; d = d->next) {
      if (entry_at(d).flags & QE_DISABLED) continue;
      int64_t amount = subtree_amount(d, destination_only, qfcb->direct_list);
      if (amount <= 0) continue;
      hold_on_item(d, amount);
      if (amount > qfcb->reserved) qfcb->reserved = amount;
    }
    if (qfcb->reserved != 0) {
      qfcb->reserved_list = destination_only;
    } else {
      zap_quota_list(&destination_only);
    }
    return STATUS_SUCCESS;
  }
  zap_quota_list(&destination_only);
  zap_quota_list(&qfcb->direct_list);
  delete_temporary_quotas(qfcb);
  return disk_full ? STATUS_DISK_FULL : STATUS_QUOTA_EXCEEDED;
}

void evaluate_post_rename_dir(QFCB* qfcb, QFCB* copy) {
  acquire_global_mutex();
  QUOTA_LIST* source_only = nullptr;
  QUOTA_LIST* destination_only = nullptr;
  NTSTATUS status = (qfcb->quota_list || copy->quota_list)
                        ? make_difference_lists(qfcb->quota_list, copy->quota_list, &source_only,
                                                &destination_only, &qfcb->name)
                        : STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status) || (!source_only && !destination_only)) {
    zap_quota_list(&qfcb->direct_list);
    delete_temporary_quotas(qfcb);
    release_global_mutex();
    return;
  }
  QFCB writer;
  copy_identity(qfcb, &writer);
  for (QUOTA_LIST* l = source_only; l; l = l->next) {
    QUOTA_ENTRY& e = entry_at(l);
    if (e.flags & QE_DISABLED) continue;
    int64_t amount = subtree_amount(l, source_only, qfcb->direct_list);
    if (amount == 0) continue;
    // What the move's count found may be more than the entry was charged
    // for (an add without a count): usage stops at 0 rather than leaving
    // room past the limit.
    lower_usage(&e, -amount);
    l->flags |= QL_CHANGED;
  }
  writer.quota_list = source_only;
  release_global_mutex();
  write_modified_quotas(&writer);
  acquire_global_mutex();
  give_back_reservation(qfcb);  // the charge below takes its place
  for (QUOTA_LIST* l = destination_only; l; l = l->next) {
    QUOTA_ENTRY& e = entry_at(l);
    if (e.flags & QE_DISABLED) continue;
    int64_t amount = subtree_amount(l, destination_only, qfcb->direct_list);
    if (amount == 0) continue;
    e.used_quota = saturating_add(e.used_quota, amount);
    send_messages_on_increase(copy, l);  // the messages name the directory at its new path
    l->flags |= QL_CHANGED;
  }
  zap_quota_list(&qfcb->direct_list);
  delete_temporary_quotas(qfcb);
  writer.quota_list = destination_only;
  release_global_mutex();
  write_modified_quotas(&writer);
  zap_quota_list(&source_only);
  zap_quota_list(&destination_only);
}

void evaluate_renamed_directory(QFCB* qfcb, const UNICODE_STRING* new_name) {
  QFCB copy;
  copy_identity(qfcb, &copy);
  copy.name = *new_name;
  find_applicable_quotas(&copy);
  evaluate_post_rename_dir(qfcb, &copy);
  acquire_global_mutex();
  zap_quota_list(&copy.quota_list);
  release_global_mutex();
}

namespace {
}  // namespace

void drop_move_measure(QFCB* qfcb) {
  acquire_global_mutex();
  zap_quota_list(&qfcb->direct_list);
  delete_temporary_quotas(qfcb);
  release_global_mutex();
}

bool carries_quota(DEVICE_OBJECT* device, const UNICODE_STRING* name) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  if (!ext || name->Length == 0) return false;
  bool carries = false;
  acquire_global_mutex();
  for (LIST_ENTRY* l = ext->quota_objects.Flink; !carries && l != &ext->quota_objects; l = l->Flink) {
    FILE_QUOTA* first = file_quota_of(l);
    carries = path_matches(name, &first->path) && has_live_entry(first);
  }
  release_global_mutex();
  return carries;
}

NTSTATUS evaluate_pre_change_owner(QFCB* qfcb, const uint8_t* new_owner) {
  QFCB copy;
  copy_identity(qfcb, &copy);
  std::memcpy(copy.owner_sid, new_owner, sizeof copy.owner_sid);
  return test_new_entries(qfcb, &copy);
}

NTSTATUS rename_target_name(QFCB* qfcb, const FILE_RENAME_INFORMATION* info, ULONG length,
                            FILE_OBJECT* folder, UNICODE_STRING* name) {
  *name = UNICODE_STRING{0, 0, nullptr};
  ULONG head = offsetof(FILE_RENAME_INFORMATION, FileName);
  if (length < head || info->FileNameLength > length - head || info->FileNameLength % 2)
    return STATUS_INVALID_PARAMETER;
  std::u16string text(info->FileName, info->FileNameLength / 2);
  if (text.rfind(u"\\??\\", 0) == 0) {
    size_t colon = text.find(u':');
    text = colon == std::u16string::npos ? std::u16string() : text.substr(colon + 1);
  }
  if (text.empty()) return STATUS_OBJECT_NAME_INVALID;
  if (text[0] != u'\\') {
    size_t slash = text.rfind(u'\\');
    std::u16string leaf = slash == std::u16string::npos ? text : text.substr(slash + 1);
    std::u16string dir;
    if (folder) {
      UNICODE_STRING folder_name;
      NTSTATUS status = get_file_name(folder, &folder_name);
      if (!NT_SUCCESS(status)) return status;
      dir = std::u16string(GvView(folder_name));
      free_name(&folder_name);
    } else {
      std::u16string own(GvView(qfcb->name));
      size_t cut = own.rfind(u'\\');
      dir = cut == std::u16string::npos ? std::u16string() : own.substr(0, cut);
    }
    if (dir.empty() || dir.back() != u'\\') dir += u'\\';
    text = dir + leaf;
  }
  DbgPrint("New name: %s\n", GvUtf16ToUtf8(text).c_str());
  return make_name(text, name);
}

NTSTATUS evaluate_pre_rename(QFCB* qfcb, const FILE_RENAME_INFORMATION* info, ULONG length,
                             FILE_OBJECT* folder) {
  QFCB copy;
  copy_identity(qfcb, &copy);
  NTSTATUS status = rename_target_name(qfcb, info, length, folder, &copy.name);
  if (!NT_SUCCESS(status)) return status;
  // A quota object at or below the name whose path would no longer fit its
  // records cannot follow the rename: the rename is refused rather than
  // leaving the object, or its policy record, behind at a path that is gone.
  if (!moved_paths_fit(qfcb->device, &qfcb->name, &copy.name)) {
    DbgPrint("Rename refused: a quota object's name would no longer fit its records\n");
    free_name(&copy.name);
    return STATUS_NAME_TOO_LONG;
  }
  if (qfcb->flags & QFCB_DIRECTORY) {
    if (!(qfcb->flags & QFCB_LIST_BUILT) && NT_SUCCESS(find_applicable_quotas(qfcb))) qfcb->flags |= QFCB_LIST_BUILT;
    status = find_applicable_quotas(&copy);
    if (NT_SUCCESS(status)) status = evaluate_pre_rename_directory(qfcb, &copy);
    zap_quota_list(&copy.quota_list);
  } else {
    status = test_new_entries(qfcb, &copy);
  }
  free_name(&copy.name);
  return status;
}

namespace {

// The QFCB takes the new name (its old one is left in *new_name for the
// caller to free) and its applicable list is rebuilt under it.
void take_new_name(QFCB* q, UNICODE_STRING* new_name) {
  acquire_global_mutex();
  set_qfcb_name(q, new_name);
  zap_quota_list(&q->quota_list);
  release_global_mutex();
  if (NT_SUCCESS(find_applicable_quotas(q))) {
    q->flags |= QFCB_LIST_BUILT;
  } else {
    acquire_global_mutex();
    zap_quota_list(&q->quota_list);
    release_global_mutex();
    q->flags &= ~QFCB_LIST_BUILT;
  }
}

}  // namespace

void rename_post(POST_ARG* arg) {
  QFCB* q = arg->qfcb;
  auto* replaced = reinterpret_cast<QFCB*>(arg->value);
  if (replaced && NT_SUCCESS(arg->status)) uncharge_replaced(replaced);
  free_replaced(replaced);
  bool directory = (q->flags & QFCB_DIRECTORY) != 0;
  UNICODE_STRING new_name{0, 0, nullptr};
  bool renamed = NT_SUCCESS(arg->status) && NT_SUCCESS(query_name_info(q, arg->file, &new_name));
  if (renamed && directory) {
    // The order matters. The subtree's usage moves first, while the QFCB
    // still has the old name and the directory's own quota objects are
    // still at the old path: they then count neither as entries the
    // directory leaves nor as entries it joins. Only then do those objects
    // follow the directory, and last the QFCB takes the new name and its
    // list is rebuilt under it. (Usage alone cannot tell the two first
    // steps apart: the lists hold objects by identity, and the only objects
    // the move renames that either list holds are the directory's own, which
    // count in neither difference in both orders. What the order keeps is
    // that the measuring entries are gone before the objects follow, so a
    // measuring object follows silently.)
    evaluate_renamed_directory(q, &new_name);
    rename_applicable_quotas(q->device, &q->old_name, &new_name);
    take_new_name(q, &new_name);
  } else if (renamed) {
    if (q->flags & QFCB_ALLOCATION_VALID) {
      acquire_global_mutex();
      evaluate_allocation_change(q, -q->charged_allocation);
      release_global_mutex();
      write_modified_quotas(q);
    }
    take_new_name(q, &new_name);
    if (q->flags & QFCB_ALLOCATION_VALID) {
      acquire_global_mutex();
      give_back_reservation(q);  // the charge below takes its place
      evaluate_allocation_change(q, q->charged_allocation);
      release_global_mutex();
      write_modified_quotas(q);
    }
    rename_applicable_quotas(q->device, &q->old_name, &q->name);
  } else if (directory) {
    drop_move_measure(q);  // the move failed: nothing moved
  }
  free_name(&new_name);
  free_name(&q->old_name);
  // The moved objects' records are written (or the move failed): the note goes.
  end_move(q->move_noted);
  q->move_noted = 0;
  release_qfcb(q);
}

void rename_applicable_quotas(DEVICE_OBJECT* device, const UNICODE_STRING* old_name,
                              const UNICODE_STRING* new_name) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  if (!ext || old_name->Length == 0) return;
  // Every object at or below the old name takes its new path in one hold of
  // the table lock: a file's list built meanwhile sees all of them moved or
  // none, never a quota above the file moved and one below it not. Records
  // are written afterwards (objects live until their device is detached).
  std::vector<FILE_QUOTA*> written;
  acquire_global_mutex();
  for (LIST_ENTRY* l = ext->quota_objects.Flink; l != &ext->quota_objects; l = l->Flink) {
    FILE_QUOTA* first = file_quota_of(l);
    if (!path_matches(old_name, &first->path)) continue;
    std::u16string path(GvView(*new_name));
    path += GvView(first->path).substr(old_name->Length / 2);
    // The check before the rename refused any path that would not fit; one
    // that still does not (an object added meanwhile) is disabled and
    // reported as gone rather than left at a path that no longer exists.
    if (path.size() > MAX_OBJECT_PATH_CHARS) {
      for (FILE_QUOTA* n = first; n; n = n->next)
        for (uint32_t i = 0; i < n->count; ++i) n->entries[i].flags |= QE_DISABLED;
      send_table_delete_message(first);
    } else {
      UNICODE_STRING moved;
      if (!NT_SUCCESS(make_name(path, &moved))) continue;
      // An object left with no live entry (one made only to measure a move)
      // follows silently.
      if (has_live_entry(first)) send_table_rename_message(first, &moved);
      if (first->path.Buffer) ExFreePool(first->path.Buffer);
      for (FILE_QUOTA* n = first; n; n = n->next) n->path = moved;
      if (rename_objects_hook) rename_objects_hook();
    }
    if (first->record_number != -1) written.push_back(first);
  }
  release_global_mutex();
  for (FILE_QUOTA* first : written) save_table_node(first);
}
