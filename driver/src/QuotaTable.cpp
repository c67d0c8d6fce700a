/*
 * Holds the quota table in memory and finds which quota entries apply to a file or directory. The
 * control device's extension heads a chain of device extensions, each with its list of quota
 * objects; an object is a first FILE_QUOTA node plus continuation nodes that share its path.
 * get_file_name builds a full path from a chain of related file objects, and
 * find_applicable_quotas compares a QFCB's name with the object paths and links one QUOTA_LIST
 * item per applying entry, which zap_quota_list gives back. global_mutex guards the chain and the
 * objects: link_extension, unlink_extension and find_applicable_quotas take it themselves, while
 * the lookup, append and free helpers take no lock. init_quota_table must run first, and
 * main_device be set after it.
 */
#include "QuotaTable.h"

#include <cstring>

#include "nt/Pool.h"

#include "Qfcb.h"

KMUTEX global_mutex;
// Its extension is the head of the extension chain. While this is null, control_extension returns
// null and link_extension adds nothing.
DEVICE_OBJECT* main_device = nullptr;

namespace {

constexpr ULONG kFileQuotaTag = 0x71466747;  // "GgFq"
constexpr ULONG kQuotaListTag = 0x6c516747;  // "GgQl"
constexpr ULONG kNameTag = 0x6d4e6747;       // "GgNm"
constexpr CSHORT kFileObjectType = 5;
constexpr char16_t kBackslash = u'\\';

NPAGED_LOOKASIDE_LIST file_quota_lookaside;
NPAGED_LOOKASIDE_LIST quota_list_lookaside;
bool pools_ready = false;

// Length counts bytes, so 2 means one character; testing it first keeps Buffer from being read for
// an empty name.
bool starts_with_backslash(const UNICODE_STRING& s) {
  return s.Length >= 2 && s.Buffer[0] == kBackslash;
}

bool ends_with_backslash(const UNICODE_STRING& s) {
  return s.Length >= 2 && s.Buffer[s.Length / 2 - 1] == kBackslash;
}

// A view of the first `chars` characters of s.
UNICODE_STRING prefix_of(const UNICODE_STRING& s, USHORT chars) {
  UNICODE_STRING p;
  p.Length = static_cast<USHORT>(chars * 2);
  p.MaximumLength = p.Length;
  p.Buffer = s.Buffer;
  return p;
}

bool names_equal_nocase(const UNICODE_STRING& a, const UNICODE_STRING& b) {
  return RtlEqualUnicodeString(&a, &b, TRUE) != FALSE;
}

// Appends src to dst when it fits; get_file_name sizes dst so that it does.
void append_name(UNICODE_STRING* dst, const char16_t* src, USHORT bytes) {
  if (static_cast<size_t>(dst->Length) + bytes > dst->MaximumLength) return;
  std::memcpy(reinterpret_cast<char*>(dst->Buffer) + dst->Length, src, bytes);
  dst->Length = static_cast<USHORT>(dst->Length + bytes);
}

// Adds a list node for (node, index) at the front of *head.
bool add_applicable(QUOTA_LIST** head, FILE_QUOTA* node, uint32_t index) {
  QUOTA_LIST* item = allocate_quota_list();
  if (!item) return false;
  item->node = node;
  item->index = index;
  // Usage equal to the sum is not over: with perm_quota 100 and overdraft 10, used_quota 110
  // leaves the flag clear and 111 sets it.
  const QUOTA_ENTRY& e = node->entries[index];
  // Over its limit plus overdraft already (exact, no overflow).
  if (static_cast<__int128>(e.perm_quota) + e.overdraft < e.used_quota) item->flags |= QL_OVER_LIMIT;
  item->next = *head;
  *head = item;
  return true;
}

// Puts the entries of one object that apply to the file on its list.
bool add_object_entries(QFCB* qfcb, FILE_QUOTA* first, bool fat, bool directory) {
  // Take an object with an owner entry for A that has QE_EXCLUDE_DEFAULT, and a default entry D. A
  // file owned by A gets only A's entry, a file owned by B gets D, a directory gets both, and on
  // FAT, where the owner pass is skipped, only D is listed.
  bool exclude_default = false;
  if (!fat) {
    bool done = false;
    for (FILE_QUOTA* n = first; n && !done; n = n->next) {
      for (uint32_t i = 0; i < n->count && !done; ++i) {
        const QUOTA_ENTRY& e = n->entries[i];
        if ((e.flags & QE_DISABLED) || !(e.flags & QE_OWNER)) continue;
        if (!directory && !sids_equal(e.owner_sid, qfcb->owner_sid)) continue;
        if (!add_applicable(&qfcb->quota_list, n, i)) return false;
        if (e.flags & QE_EXCLUDE_DEFAULT) exclude_default = true;
        // A file stops at its first matching owner entry, while a directory goes on to collect the
        // entries of all owners.
        done = !directory;
      }
    }
  }
  if (exclude_default && !directory) return true;
  for (FILE_QUOTA* n = first; n; n = n->next) {
    for (uint32_t i = 0; i < n->count; ++i) {
      // The first enabled entry without QE_OWNER is the object's default; later ones are not
      // looked at.
      if (n->entries[i].flags & (QE_DISABLED | QE_OWNER)) continue;
      return add_applicable(&qfcb->quota_list, n, i);
    }
  }
  return true;
}

}  // namespace

// Clears main_device, so the control device has to be stored there after this call, not before.
void init_quota_table() {
  KeInitializeMutex(&global_mutex, 0);
  ExInitializeNPagedLookasideList(&file_quota_lookaside, nullptr, nullptr, 0, sizeof(FILE_QUOTA),
                                  kFileQuotaTag, 2);
  ExInitializeNPagedLookasideList(&quota_list_lookaside, nullptr, nullptr, 0, sizeof(QUOTA_LIST),
                                  kQuotaListTag, 100);
  pools_ready = true;
  main_device = nullptr;
}

// The nodes go back to the lookaside lists, so the objects are freed before the lists are deleted,
// and main_device is cleared only after the walk that starts from it. No lock is taken: nothing
// else may be using the table, and QUOTA_LIST items must have been given back. A repeated call
// finds no chain and pools_ready false, and does nothing.
void teardown_quota_table() {
  for (FILTER_DEVICE_EXTENSION* ext = control_extension(); ext; ext = ext->next) {
    free_quota_objects(ext);
  }
  main_device = nullptr;
  if (pools_ready) {
    ExDeleteNPagedLookasideList(&file_quota_lookaside);
    ExDeleteNPagedLookasideList(&quota_list_lookaside);
    pools_ready = false;
  }
}

// Waits without a timeout, so the caller must run below DISPATCH_LEVEL; the thread that acquires
// the mutex must also release it.
void acquire_global_mutex() {
  KeWaitForSingleObject(&global_mutex, Executive, KernelMode, FALSE, nullptr);
}

void release_global_mutex() { KeReleaseMutex(&global_mutex, FALSE); }

FILTER_DEVICE_EXTENSION* extension_of(DEVICE_OBJECT* device) {
  return device ? static_cast<FILTER_DEVICE_EXTENSION*>(device->DeviceExtension) : nullptr;
}

FILTER_DEVICE_EXTENSION* control_extension() { return extension_of(main_device); }

// Appends ext at the end of the chain. Extensions already there under the same name, compared with
// case, lose EXT_ACTIVE, so the newest one takes over; the control extension is left out of that
// comparison.
void link_extension(FILTER_DEVICE_EXTENSION* ext) {
  acquire_global_mutex();
  FILTER_DEVICE_EXTENSION* last = control_extension();
  if (!last) {
    release_global_mutex();
    return;
  }
  for (FILTER_DEVICE_EXTENSION* e = last->next; e; e = e->next) {
    // Cleared in one atomic step, so that a simultaneous atomic change to another flag bit is not
    // lost.
    if (RtlEqualUnicodeString(&e->name, &ext->name, FALSE)) __atomic_and_fetch(&e->flags, ~EXT_ACTIVE, __ATOMIC_SEQ_CST);
  }
  while (last->next) last = last->next;
  ext->next = nullptr;
  last->next = ext;
  release_global_mutex();
}

// The head of the chain is never taken out, because only next pointers are compared. An extension
// that is not linked changes nothing, and ext itself is not freed.
void unlink_extension(FILTER_DEVICE_EXTENSION* ext) {
  acquire_global_mutex();
  for (FILTER_DEVICE_EXTENSION* e = control_extension(); e; e = e->next) {
    if (e->next == ext) {
      e->next = ext->next;
      ext->next = nullptr;
      break;
    }
  }
  release_global_mutex();
}

void INSQUE(LIST_ENTRY* entry, LIST_ENTRY* head) { InsertHeadList(head, entry); }

// Returns null for an entry linked to itself, meaning it is on no list. Reinitialising the entry
// after removal brings it into that state, so a second removal is harmless.
LIST_ENTRY* REMQUE(LIST_ENTRY* entry) {
  if (entry->Flink == entry) return nullptr;
  RemoveEntryList(entry);
  InitializeListHead(entry);
  return entry;
}

FILE_QUOTA* file_quota_of(LIST_ENTRY* links) { return CONTAINING_RECORD(links, FILE_QUOTA, links); }

size_t sid_length(const uint8_t* sid) { return static_cast<size_t>(sid[1]) * 4 + 8; }

bool sid_is_valid(const uint8_t* sid) { return sid[1] <= GV_SID_MAX_SUB_AUTHORITIES; }

// Equal sub-authority counts make one length right for both SIDs, and the validity check bounds
// the comparison. Two sub-authorities, for example, give 2 * 4 + 8 = 16 bytes.
bool sids_equal(const uint8_t* a, const uint8_t* b) {
  if (a[0] != b[0] || a[1] != b[1]) return false;
  if (!sid_is_valid(a)) return false;
  return std::memcmp(a, b, sid_length(a)) == 0;
}

// On success the caller owns name->Buffer and releases it with free_name; a null file succeeds
// with an empty name, and on failure no buffer is left behind.
NTSTATUS get_file_name(FILE_OBJECT* file, UNICODE_STRING* name) {
  name->Length = 0;
  name->MaximumLength = 0;
  name->Buffer = nullptr;
  if (!file) return STATUS_SUCCESS;
  size_t size = 0;
  for (FILE_OBJECT* f = file; f; f = f->RelatedFileObject) {
    // Each segment is counted with room for a separator, and 4 more bytes are added at the end.
    // "a.txt" relative to "\dir" gives 12 + 10 + 4 = 26 bytes for the 20 of "\dir\a.txt", so
    // zeroes remain behind the name.
    size += static_cast<size_t>(f->FileName.Length) + 2;
    // The total has to fit the 16-bit MaximumLength.
    if (size + 4 > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
    if (f->Type != kFileObjectType || starts_with_backslash(f->FileName)) break;
  }
  size += 4;
  auto* buffer = static_cast<char16_t*>(ExAllocatePoolWithTag(NonPagedPool, size, kNameTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(buffer, 0, size);
  name->Buffer = buffer;
  name->MaximumLength = static_cast<USHORT>(size);
  copy_name_segments(file, name);
  return STATUS_SUCCESS;
}

void free_name(UNICODE_STRING* name) {
  if (name->Buffer) ExFreePool(name->Buffer);
  name->Buffer = nullptr;
  name->Length = 0;
  name->MaximumLength = 0;
}

void copy_name_segments(FILE_OBJECT* file, UNICODE_STRING* name) {
  if (!file || file->Type != kFileObjectType || file->FileName.Length == 0) return;
  const UNICODE_STRING& own = file->FileName;
  // A relative name needs its parents in front, so the recursion writes them first. A name that
  // starts with a backslash is already complete and ends the climb, just as it ends the sizing
  // loop in get_file_name.
  if (!starts_with_backslash(own)) copy_name_segments(file->RelatedFileObject, name);
  if (name->Length != 0 && !ends_with_backslash(*name) && !starts_with_backslash(own)) {
    append_name(name, &kBackslash, 2);
  }
  append_name(name, own.Buffer, own.Length);
  // A trailing backslash is dropped so that paths compare equal with or without it; the root "\"
  // keeps its only character.
  if (name->Length > 2 && ends_with_backslash(*name)) name->Length = static_cast<USHORT>(name->Length - 2);
}

// True when the file is the object itself or lies below it, ignoring case. "\Data" matches
// "\Data\a.txt", whose character 5 is a backslash, but not "\Database", where it is "b".
bool path_matches(const UNICODE_STRING* object_path, const UNICODE_STRING* file_name) {
  if (names_equal_nocase(*object_path, *file_name)) return true;
  if (object_path->Length >= file_name->Length) return false;
  // The root already ends in the separator, so the boundary test below would look one character
  // too far and reject "\a".
  if (object_path->Length == 2 && object_path->Buffer[0] == kBackslash) return true;
  USHORT chars = static_cast<USHORT>(object_path->Length / 2);
  if (file_name->Buffer[chars] != kBackslash) return false;
  return names_equal_nocase(*object_path, prefix_of(*file_name, chars));
}

// Returns the first node of the object with this path, or null when there is none. An object with
// only disabled entries is returned only if no object of that name has an enabled one.
FILE_QUOTA* find_file_quota(const UNICODE_STRING* name, LIST_ENTRY* objects) {
  // A removed folder's object stays, its entries disabled, and a folder
  // renamed to its name then shares it: the object with a live entry is
  // the one the name stands for (an enumeration's cursor taken for the
  // dead one would walk the live one again without end).
  FILE_QUOTA* dead = nullptr;
  for (LIST_ENTRY* l = objects->Flink; l != objects; l = l->Flink) {
    FILE_QUOTA* q = file_quota_of(l);
    if (!names_equal_nocase(q->path, *name)) continue;
    for (const FILE_QUOTA* n = q; n; n = n->next)
      for (uint32_t i = 0; i < n->count; ++i)
        if (!(n->entries[i].flags & QE_DISABLED)) return q;
    if (!dead) dead = q;
  }
  return dead;
}

// A null owner_sid looks for the default entry. When nothing enabled matches, *node becomes the
// last node and the result equals its count, so callers must compare the index with (*node)->count
// before using it.
uint32_t find_single_quota(const uint8_t* owner_sid, FILE_QUOTA** node) {
  FILE_QUOTA* n = *node;
  for (;;) {
    for (uint32_t i = 0; i < n->count; ++i) {
      const QUOTA_ENTRY& e = n->entries[i];
      if (e.flags & QE_DISABLED) continue;
      bool owner = (e.flags & QE_OWNER) != 0;
      if (owner_sid ? (owner && sids_equal(e.owner_sid, owner_sid)) : !owner) {
        *node = n;
        return i;
      }
    }
    if (!n->next) break;
    n = n->next;
  }
  *node = n;
  return n->count;
}

FILE_QUOTA* allocate_file_quota() {
  auto* q = static_cast<FILE_QUOTA*>(ExAllocateFromNPagedLookasideList(&file_quota_lookaside));
  if (!q) return nullptr;
  std::memset(q, 0, sizeof(*q));
  InitializeListHead(&q->links);
  // Zero is a real record number, so the cleared memory alone would make a new node claim record
  // 0.
  q->record_number = -1;
  q->capacity = FILE_QUOTA_CAPACITY;
  q->first = q;
  return q;
}

FILE_QUOTA* create_quota_object(DEVICE_OBJECT* device, const UNICODE_STRING* path) {
  FILE_QUOTA* q = allocate_file_quota();
  if (!q) return nullptr;
  q->device = device;
  if (path && path->Length > 0) {
    size_t size = static_cast<size_t>(path->Length) + 2;
    auto* buffer = static_cast<char16_t*>(ExAllocatePoolWithTag(NonPagedPool, size, kNameTag));
    if (!buffer) {
      ExFreeToNPagedLookasideList(&file_quota_lookaside, q);
      return nullptr;
    }
    std::memset(buffer, 0, size);
    std::memcpy(buffer, path->Buffer, path->Length);
    q->path.Buffer = buffer;
    q->path.Length = path->Length;
    q->path.MaximumLength = static_cast<USHORT>(size);
  }
  return q;
}

// The node takes over the first node's path buffer, and its own, if different, is freed. Its links
// point to itself because only first nodes belong on a device's list. Numbering starts from the
// first node's 0, so the first continuation gets 1.
void append_continuation_node(FILE_QUOTA* first, FILE_QUOTA* node) {
  FILE_QUOTA* last = first;
  while (last->next) last = last->next;
  if (node->path.Buffer && node->path.Buffer != first->path.Buffer) ExFreePool(node->path.Buffer);
  node->path = first->path;
  node->device = first->device;
  node->first = first;
  node->next = nullptr;
  node->continuation = last->continuation + 1;
  InitializeListHead(&node->links);
  last->next = node;
}

// Frees the shared path once, through the first node. The object must already be off its device's
// list, as free_quota_objects ensures by removing it first.
void free_quota_object(FILE_QUOTA* first) {
  FILE_QUOTA* n = first->next;
  while (n) {
    FILE_QUOTA* next = n->next;
    ExFreeToNPagedLookasideList(&file_quota_lookaside, n);
    n = next;
  }
  if (first->path.Buffer) ExFreePool(first->path.Buffer);
  ExFreeToNPagedLookasideList(&file_quota_lookaside, first);
}

void free_quota_objects(FILTER_DEVICE_EXTENSION* ext) {
  while (!IsListEmpty(&ext->quota_objects)) {
    free_quota_object(file_quota_of(RemoveHeadList(&ext->quota_objects)));
  }
}

NTSTATUS append_quota_entry(FILE_QUOTA* first, const QUOTA_ENTRY& entry, FILE_QUOTA** node,
                            uint32_t* index) {
  FILE_QUOTA* last = first;
  while (last->next) last = last->next;
  // With 12 entries to a node, the 13th goes into a new continuation node, and the caller gets
  // that node with index 0. If the allocation fails, the object is unchanged.
  if (last->count >= last->capacity) {
    FILE_QUOTA* cont = allocate_file_quota();
    if (!cont) return STATUS_INSUFFICIENT_RESOURCES;
    append_continuation_node(first, cont);
    last = cont;
  }
  last->entries[last->count] = entry;
  *node = last;
  *index = last->count;
  ++last->count;
  return STATUS_SUCCESS;
}

// Adds to whatever qfcb->quota_list holds, so a second call without zap_quota_list would list
// entries twice. On failure the items already linked stay on the list for the caller to release.
// Items point at nodes by address and index, so those nodes must outlive them.
NTSTATUS find_applicable_quotas(QFCB* qfcb) {
  acquire_global_mutex();
  bool fat = (qfcb->flags & QFCB_VOLUME_TYPE_MASK) == VOLUME_TYPE_FAT;
  bool directory = (qfcb->flags & QFCB_DIRECTORY) != 0;
  bool ok = true;
  FILTER_DEVICE_EXTENSION* ctl = control_extension();
  // Only the control extension's first object is used, without a path test, so it applies whatever
  // the file's device or name.
  if (ctl && !IsListEmpty(&ctl->quota_objects)) {
    ok = add_object_entries(qfcb, file_quota_of(ctl->quota_objects.Flink), fat, directory);
  }
  FILTER_DEVICE_EXTENSION* ext = extension_of(qfcb->device);
  // A QFCB on the control device is done already; going on would list that object's entries again.
  if (ok && ext && ext != ctl) {
    LIST_ENTRY* head = &ext->quota_objects;
    for (LIST_ENTRY* l = head->Flink; ok && l != head; l = l->Flink) {
      FILE_QUOTA* q = file_quota_of(l);
      if (path_matches(&q->path, &qfcb->name)) ok = add_object_entries(qfcb, q, fat, directory);
    }
  }
  release_global_mutex();
  return ok ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

QUOTA_LIST* allocate_quota_list() {
  auto* item = static_cast<QUOTA_LIST*>(ExAllocateFromNPagedLookasideList(&quota_list_lookaside));
  // add_applicable only ever sets bits in flags, so they must start at zero.
  if (item) std::memset(item, 0, sizeof(*item));
  return item;
}

void free_quota_list(QUOTA_LIST* item) { ExFreeToNPagedLookasideList(&quota_list_lookaside, item); }

// Frees the items but not the quota nodes they point to. The head ends up null, so the list can be
// filled or zapped again.
void zap_quota_list(QUOTA_LIST** head) {
  QUOTA_LIST* item = *head;
  while (item) {
    QUOTA_LIST* next = item->next;
    free_quota_list(item);
    item = next;
  }
  *head = nullptr;
}
