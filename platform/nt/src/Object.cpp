/*
 * Gives kernel objects a hidden header with a reference count and a type, and keeps the table that
 * maps handles to them. Callers hold a pointer to the body, and the header is found just in front
 * of it. A table entry owns one reference, and looking a handle up gives the caller another, so an
 * object lives until its handles are closed and its pointers dereferenced. The type's procedures
 * run when a handle is closed and when the last reference goes.
 */
#include "nt/Object.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "nt/Debug.h"
#include "nt/Dispatcher.h"
#include "nt/Thread.h"

namespace {

constexpr ULONG kMagic = 0x4F424A48;  // "OBJH"

// Size and alignment are multiples of 16, so the body that follows the header is aligned to 16 as
// well.
struct alignas(16) ObjectHeader {
  std::atomic<LONG> references;
  POBJECT_TYPE type;
  ULONG magic;
};
static_assert(sizeof(ObjectHeader) % 16 == 0);

// Steps back from the body to its header; the magic number catches pointers that ObCreateObject
// did not hand out.
ObjectHeader* HeaderOf(PVOID object) {
  auto* header = reinterpret_cast<ObjectHeader*>(static_cast<char*>(object) - sizeof(ObjectHeader));
  if (header->magic != kMagic) {
    DbgPrint("nt: %p is not a kernel object\n", object);
    GvAssertFailed("kernel object header", __FILE__, __LINE__);
  }
  return header;
}

// The kernel handle table. Handle values grow and are never reused, so a
// stale handle is refused rather than reaching another object.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, PVOID> objects;
  uintptr_t next = 4;
};

HandleTable& Table() {
  static auto* table = new HandleTable;  // never destroyed
  return *table;
}

bool IsPseudoHandle(HANDLE handle) {
  return handle == NtCurrentProcess() || handle == NtCurrentThread();
}

}  // namespace

// The new object starts with one reference, which belongs to the caller, and a zeroed body. A body
// size of 0 still gets one byte.
NTSTATUS ObCreateObject(POBJECT_TYPE type, ULONG body_size, PVOID* object) {
  size_t total = sizeof(ObjectHeader) + (body_size ? body_size : 1);
  void* memory = ::operator new(total, std::align_val_t(16), std::nothrow);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  auto* header = new (memory) ObjectHeader{{1}, type, kMagic};
  char* body = reinterpret_cast<char*>(header) + sizeof(ObjectHeader);
  std::fill(body, body + (body_size ? body_size : 1), 0);
  *object = body;
  return STATUS_SUCCESS;
}

POBJECT_TYPE ObGetObjectType(PVOID object) { return HeaderOf(object)->type; }

// The caller must already own a reference, or hold the table lock while an entry owns one;
// otherwise the object could be deleted before the count goes up.
void ObReferenceObject(PVOID object) { HeaderOf(object)->references.fetch_add(1); }

LONG ObDereferenceObject(PVOID object) {
  ObjectHeader* header = HeaderOf(object);
  // fetch_sub gives the old count, so an old value of 1 leaves 0 and this call deletes the object.
  // Just one thread can see that step.
  LONG left = header->references.fetch_sub(1) - 1;
  if (left > 0) return left;
  if (left < 0) {
    DbgPrint("nt: object %p dereferenced below zero\n", object);
    GvAssertFailed("reference count", __FILE__, __LINE__);
  }
  // Runs while header and body are still intact. The procedure releases what the body holds, while
  // the memory itself is freed here.
  if (header->type && header->type->DeleteProcedure) header->type->DeleteProcedure(object);
  header->magic = 0;
  header->~ObjectHeader();
  ::operator delete(header, std::align_val_t(16));
  return 0;
}

NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG handle_attributes, PVOID access_state,
                               ACCESS_MASK desired_access, POBJECT_TYPE type,
                               KPROCESSOR_MODE mode, PHANDLE handle) {
  if (!object || !handle) return STATUS_INVALID_PARAMETER;
  if (type && ObGetObjectType(object) != type) return STATUS_OBJECT_TYPE_MISMATCH;
  HandleTable& table = Table();
  // This reference belongs to the table entry and is taken before another thread can find the
  // handle.
  ObReferenceObject(object);
  std::lock_guard<std::mutex> lock(table.mutex);
  uintptr_t value = table.next;
  try {
    table.objects.emplace(value, object);
  } catch (const std::bad_alloc&) {
    // Gives back the entry's reference. The next value has not moved, so a failed insert uses up
    // no handle: the values handed out run 4, 8, 12.
    ObDereferenceObject(object);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  table.next += 4;
  *handle = reinterpret_cast<HANDLE>(value);
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desired_access, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID* object, PVOID handle_information) {
  if (!object) return STATUS_INVALID_PARAMETER;
  PVOID found = nullptr;
  // Pseudo handles have no table entry and mean whichever thread or process is calling. They are
  // referenced all the same, so the caller dereferences the result in every case.
  if (handle == NtCurrentThread()) {
    found = KeGetCurrentThread();
    ObReferenceObject(found);
  } else if (handle == NtCurrentProcess()) {
    found = PsGetCurrentProcess();
    ObReferenceObject(found);
  } else {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.objects.end()) return STATUS_INVALID_HANDLE;
    found = it->second;
    // Must happen under the table lock: a concurrent ObCloseHandle could otherwise remove the
    // entry and drop the last reference between lookup and use.
    ObReferenceObject(found);
  }
  // A null type accepts any object. On a mismatch the reference just taken is returned and the
  // output is left untouched.
  if (type && ObGetObjectType(found) != type) {
    ObDereferenceObject(found);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  *object = found;
  return STATUS_SUCCESS;
}

NTSTATUS ObCloseHandle(HANDLE handle, KPROCESSOR_MODE mode) {
  if (IsPseudoHandle(handle)) return STATUS_SUCCESS;
  HandleTable& table = Table();
  PVOID object = nullptr;
  {
    // Lookup and removal are one step, so of two threads closing the same handle one gets
    // STATUS_INVALID_HANDLE. The lock is dropped before the type's procedures run, which lets them
    // use handles themselves.
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.objects.end()) return STATUS_INVALID_HANDLE;
    object = it->second;
    table.objects.erase(it);
  }
  POBJECT_TYPE type = ObGetObjectType(object);
  // Called for each handle closed, not just the last one, and before the entry's reference is
  // dropped, so the object is still valid here.
  if (type && type->CloseProcedure) type->CloseProcedure(object);
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) { return ObCloseHandle(handle, KernelMode); }

NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout) {
  PVOID object = nullptr;
  // The reference keeps the object alive through the wait even if another thread closes the handle
  // meanwhile.
  NTSTATUS status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, KernelMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  POBJECT_TYPE type = ObGetObjectType(object);
  // The type names the dispatcher object to wait on; a type without that procedure, or a null
  // answer, cannot be waited for.
  PVOID waitable = type && type->WaitObject ? type->WaitObject(object) : nullptr;
  status = waitable ? KeWaitForSingleObject(waitable, Executive, KernelMode, alertable, timeout)
                    : STATUS_OBJECT_TYPE_MISMATCH;
  ObDereferenceObject(object);
  return status;
}

ULONG GvOpenHandleCount() {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  return static_cast<ULONG>(table.objects.size());
}
