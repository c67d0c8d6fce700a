// Building the event messages (QUOTA_SERVER_MESSAGE) the worker writes to
// the policy service's pipe.
#include <cstring>

#include "nt/Object.h"
#include "nt/Pool.h"
#include "nt/Sid.h"
#include "nt/Thread.h"
#include "nt/Token.h"

#include "FixedName.h"
#include "Qfcb.h"
#include "QuotaTable.h"
#include "Worker.h"

namespace {

constexpr ULONG kMessageTag = 0x67734D47;  // "GMsg"

QUOTA_SERVER_MESSAGE* allocate_message(uint16_t type) {
  auto* message = static_cast<QUOTA_SERVER_MESSAGE*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(QUOTA_SERVER_MESSAGE), kMessageTag));
  if (!message) return nullptr;
  std::memset(message, 0, sizeof *message);
  message->type = type;
  return message;
}

// Copies a counted name into a name field at `offset` of the message (the
// packed record's fields may be unaligned: built in a local array).
template <size_t Chars>
void put_name(QUOTA_SERVER_MESSAGE* message, size_t offset, const UNICODE_STRING& name) {
  char16_t field[Chars];
  copy_name_to_field(field, Chars, name.Buffer, name.Buffer ? name.Length / sizeof(char16_t) : 0);
  std::memcpy(reinterpret_cast<char*>(message) + offset, field, sizeof field);
}

// Copies the (count x 4 + 8) bytes of a SID into a 72-byte field; a SID
// claiming more than 15 sub-authorities is left out (the field stays zero).
void put_sid(uint8_t* field, const uint8_t* sid) {
  if (!sid_is_valid(sid)) return;
  std::memcpy(field, sid, sid_length(sid));
}

const UNICODE_STRING& volume_name_of(DEVICE_OBJECT* device) {
  static const UNICODE_STRING kEmpty{};
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  return ext ? ext->name : kEmpty;
}

void put_object(QUOTA_SERVER_MESSAGE* message, FILE_QUOTA* node) {
  put_name<QSM_VOLUME_CHARS>(message, offsetof(QUOTA_SERVER_MESSAGE, object_volume), volume_name_of(node->device));
  put_name<QSM_PATH_CHARS>(message, offsetof(QUOTA_SERVER_MESSAGE, object_path), node->path);
}

// The flags bits of an entry's policy record id.
uint32_t record_id_bits(const QUOTA_ENTRY& entry) {
  return static_cast<uint32_t>(entry.record_id) << QSM_RECORD_ID_SHIFT;
}

// The record id of an object's first live entry that has one (0: none).
uint32_t object_record_id_bits(const FILE_QUOTA* object) {
  for (const FILE_QUOTA* n = object; n; n = n->next)
    for (uint32_t i = 0; i < n->count; ++i)
      if (!(n->entries[i].flags & QE_DISABLED) && n->entries[i].record_id != 0)
        return record_id_bits(n->entries[i]);
  return 0;
}

// The user SID of a token handle into the field; false when it cannot be read.
bool put_token_user(HANDLE token, uint8_t* field) {
  alignas(8) uint8_t buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  ULONG needed = 0;
  NTSTATUS status = ZwQueryInformationToken(token, TokenUser, buffer, sizeof buffer, &needed);
  ZwClose(token);
  if (!NT_SUCCESS(status)) return false;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer);
  put_sid(field, static_cast<const uint8_t*>(user->User.Sid));
  return true;
}

// The user who caused the I/O; for the system acting for a user (a server
// for its client), the user who opened the file instead.
void put_requestor(QUOTA_SERVER_MESSAGE* message, QFCB* qfcb) {
  if (!requestor_user(qfcb, message->user_sid)) return;
  SID system = GvLocalSystemSid();
  if (RtlEqualSid(message->user_sid, &system) && qfcb->current &&
      sid_is_valid(qfcb->current->opener_sid) && qfcb->current->opener_sid[1] != 0) {
    std::memset(message->user_sid, 0, sizeof message->user_sid);
    put_sid(message->user_sid, qfcb->current->opener_sid);
  }
}

}  // namespace

bool requestor_user(QFCB* qfcb, uint8_t* sid) {
  if (!qfcb->requestor_thread) return false;
  HANDLE thread = nullptr;
  if (!NT_SUCCESS(ObOpenObjectByPointer(qfcb->requestor_thread, OBJ_KERNEL_HANDLE, nullptr, 0,
                                        PsThreadType, KernelMode, &thread)))
    return false;
  HANDLE token = nullptr;
  NTSTATUS status = ZwOpenThreadToken(thread, TOKEN_QUERY, TRUE, &token);
  ZwClose(thread);
  if (!NT_SUCCESS(status) && qfcb->requestor_process) {
    HANDLE process = nullptr;
    if (NT_SUCCESS(ObOpenObjectByPointer(qfcb->requestor_process, OBJ_KERNEL_HANDLE, nullptr, 0,
                                         PsProcessType, KernelMode, &process))) {
      status = ZwOpenProcessToken(process, TOKEN_QUERY, &token);
      ZwClose(process);
    }
  }
  return NT_SUCCESS(status) && put_token_user(token, sid);
}

NTSTATUS quota_server_message(uint16_t type, QFCB* qfcb, FILE_QUOTA* node, uint32_t index, uint8_t level) {
  QUOTA_SERVER_MESSAGE* message = allocate_message(type);
  if (!message) return STATUS_INSUFFICIENT_RESOURCES;
  put_object(message, node);
  const QUOTA_ENTRY& entry = node->entries[index];
  message->flags = record_id_bits(entry);
  if (type == eGVMsgThresholdExceeded && level >= 1 && level <= 5)
    message->flags |= static_cast<uint32_t>(entry.thresh_percent[level - 1]) << QSM_PERCENT_SHIFT;
  if (type == eGVMsgThresholdExceeded && qfcb && (qfcb->flags & QFCB_LIMIT_CHANGE)) message->flags |= QSM_LIMIT_CHANGE;
  if (entry.flags & QE_OWNER) {
    message->flags |= QSM_OWNER_ENTRY;
    put_sid(message->owner_sid, entry.owner_sid);
  }
  if (qfcb) {
    put_name<QSM_VOLUME_CHARS>(message, offsetof(QUOTA_SERVER_MESSAGE, file_volume), volume_name_of(qfcb->device));
    put_name<QSM_PATH_CHARS>(message, offsetof(QUOTA_SERVER_MESSAGE, file_path), qfcb->name);
    put_sid(message->file_owner_sid, qfcb->owner_sid);
    put_requestor(message, qfcb);
  }
  message->used_quota = entry.used_quota;
  message->level = level;
  return worker_send_message(message);
}

NTSTATUS send_delete_message(FILE_QUOTA* object) {
  QUOTA_SERVER_MESSAGE* message = allocate_message(eGVMsgObjectDeleted);
  if (!message) return STATUS_INSUFFICIENT_RESOURCES;
  put_object(message, object);
  message->flags = object_record_id_bits(object);
  return worker_send_message(message);
}

NTSTATUS send_rename_message(FILE_QUOTA* object, const UNICODE_STRING* new_path) {
  QUOTA_SERVER_MESSAGE* message = allocate_message(eGVMsgObjectRenamed);
  if (!message) return STATUS_INSUFFICIENT_RESOURCES;
  put_name<QSM_VOLUME_CHARS>(message, offsetof(QUOTA_SERVER_MESSAGE, object_volume), volume_name_of(object->device));
  put_name<QSM_PATH_CHARS>(message, offsetof(QUOTA_SERVER_MESSAGE, object_path), *new_path);
  put_name<QSM_PATH_CHARS>(message, QSM_OLD_PATH_OFFSET, object->path);
  message->flags = object_record_id_bits(object);
  return worker_send_message(message);
}
