#include "OwnerRename.h"

#include <cstring>
#include <string>

#include "nt/Debug.h"
#include "nt/Pool.h"

#include "Callouts.h"
#include "Evaluate.h"
#include "Worker.h"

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
// file's charged allocation; the copy's list is freed.
NTSTATUS test_new_entries(QFCB* qfcb, QFCB* copy) {
  NTSTATUS status = find_applicable_quotas(copy);
  if (NT_SUCCESS(status)) {
    keep_only_new(&copy->quota_list, qfcb->quota_list);
    if (qfcb->charged_allocation > 0) status = evaluate_pre_extend(copy, qfcb->charged_allocation);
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

}  // namespace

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
  if (qfcb->flags & QFCB_DIRECTORY) return STATUS_SUCCESS;
  QFCB copy;
  copy_identity(qfcb, &copy);
  NTSTATUS status = rename_target_name(qfcb, info, length, folder, &copy.name);
  if (!NT_SUCCESS(status)) return status;
  status = test_new_entries(qfcb, &copy);
  free_name(&copy.name);
  return status;
}

void rename_post(POST_ARG* arg) {
  QFCB* q = arg->qfcb;
  auto* replaced = reinterpret_cast<QFCB*>(arg->value);
  if (replaced && NT_SUCCESS(arg->status)) uncharge_replaced(replaced);
  free_replaced(replaced);
  UNICODE_STRING new_name{0, 0, nullptr};
  if (NT_SUCCESS(arg->status) && NT_SUCCESS(query_name_info(q, arg->file, &new_name))) {
    bool file = !(q->flags & QFCB_DIRECTORY);
    if (file && (q->flags & QFCB_ALLOCATION_VALID)) {
      acquire_global_mutex();
      evaluate_allocation_change(q, -q->charged_allocation);
      release_global_mutex();
      write_modified_quotas(q);
    }
    acquire_global_mutex();
    UNICODE_STRING old = q->name;
    q->name = new_name;
    new_name = old;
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
    if (file && (q->flags & QFCB_ALLOCATION_VALID)) {
      acquire_global_mutex();
      evaluate_allocation_change(q, q->charged_allocation);
      release_global_mutex();
      write_modified_quotas(q);
    }
    rename_applicable_quotas(q->device, &q->old_name, &q->name);
  }
  free_name(&new_name);
  free_name(&q->old_name);
  release_qfcb(q);
}

void rename_applicable_quotas(DEVICE_OBJECT* device, const UNICODE_STRING* old_name,
                              const UNICODE_STRING* new_name) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  if (!ext || old_name->Length == 0) return;
  acquire_global_mutex();
  for (LIST_ENTRY* l = ext->quota_objects.Flink; l != &ext->quota_objects; l = l->Flink) {
    FILE_QUOTA* first = file_quota_of(l);
    if (!path_matches(old_name, &first->path)) continue;
    std::u16string path(GvView(*new_name));
    path += GvView(first->path).substr(old_name->Length / 2);
    if (path.size() > MAX_OBJECT_PATH_CHARS) continue;  // cannot be stored whole: stays as it was
    UNICODE_STRING moved;
    if (!NT_SUCCESS(make_name(path, &moved))) continue;
    send_rename_message(first, &moved);
    if (first->path.Buffer) ExFreePool(first->path.Buffer);
    for (FILE_QUOTA* n = first; n; n = n->next) n->path = moved;
    if (first->record_number != -1) {
      release_global_mutex();
      save_table_node(first);
      acquire_global_mutex();
    }
  }
  release_global_mutex();
}
