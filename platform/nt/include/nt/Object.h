// Kernel objects and handles. An object is a body with a reference count and
// a type; the type's delete routine runs when the last reference goes. A
// handle is a slot of the one kernel handle table that holds a reference to
// its object; ZwClose drops it. Threads, processes, tokens and (in nt/Io.h
// and nt/ZwFile.h) files and devices are objects of their own types.
// Safe across threads.
#pragma once

#include "nt/Status.h"
#include "nt/Types.h"

// An object type: its name and what happens when its last reference goes.
struct OBJECT_TYPE {
  const char* Name;
  // Called once with the body when the last reference is dropped, before the
  // memory is freed; may be null. Must not take new references.
  void (*DeleteProcedure)(PVOID body);
  // Called when a handle to the object is closed (before its reference is
  // dropped); may be null. Files run their cleanup here.
  void (*CloseProcedure)(PVOID body);
  // The dispatcher object a wait on a handle of this type waits for (the
  // body itself for threads; a file's event for files); null: not waitable.
  PVOID (*WaitObject)(PVOID body);
};
using POBJECT_TYPE = OBJECT_TYPE*;

// Access rights the platform names (it checks none of them).
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001F03FF;
constexpr ACCESS_MASK PROCESS_ALL_ACCESS = 0x001F0FFF;
constexpr ACCESS_MASK TOKEN_QUERY = 0x0008;
constexpr ACCESS_MASK TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr ACCESS_MASK TOKEN_ALL_ACCESS = 0x000F01FF;

// Object attribute flags (OBJECT_ATTRIBUTES::Attributes, ObOpenObjectByPointer).
constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

// Pseudo handles of the calling thread and process.
inline HANDLE NtCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
inline HANDLE NtCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

// Creates an object of the type with a zero-filled body of body_size bytes
// (16-byte aligned) and one reference, which the caller owns.
// STATUS_INSUFFICIENT_RESOURCES when memory runs out (*object untouched).
NTSTATUS ObCreateObject(POBJECT_TYPE type, ULONG body_size, PVOID* object);

// The type an object was created with.
POBJECT_TYPE ObGetObjectType(PVOID object);

// Adds a reference; the caller owns it.
void ObReferenceObject(PVOID object);

// Drops a reference; the last one runs the type's delete routine and frees
// the object. Returns the count left.
LONG ObDereferenceObject(PVOID object);
inline LONG ObfDereferenceObject(PVOID object) { return ObDereferenceObject(object); }
inline void ObfReferenceObject(PVOID object) { ObReferenceObject(object); }

// Makes a handle for an object; the handle takes a reference of its own.
// The handle belongs to the caller, who closes it with ZwClose.
// STATUS_INSUFFICIENT_RESOURCES when the table cannot grow.
NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG handle_attributes, PVOID access_state,
                               ACCESS_MASK desired_access, POBJECT_TYPE type,
                               KPROCESSOR_MODE mode, PHANDLE handle);

// The object of a handle, with a new reference the caller owns and drops with
// ObDereferenceObject. The pseudo handles NtCurrentThread() and
// NtCurrentProcess() name the calling thread and its process.
// STATUS_INVALID_HANDLE for an unknown or closed handle;
// STATUS_OBJECT_TYPE_MISMATCH when type is given and the object is another.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desired_access, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID* object, PVOID handle_information);

// Closes any kernel handle: runs the type's close routine, then drops the
// handle's reference. STATUS_INVALID_HANDLE for an unknown or closed handle.
NTSTATUS ObCloseHandle(HANDLE handle, KPROCESSOR_MODE mode);
NTSTATUS ZwClose(HANDLE handle);

// Waits for the dispatcher object of a handle (see OBJECT_TYPE::WaitObject);
// timeout as KeWaitForSingleObject. STATUS_INVALID_HANDLE,
// STATUS_OBJECT_TYPE_MISMATCH for an object that cannot be waited on.
NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);

// Number of open handles in the table (tests check that nothing leaks).
ULONG GvOpenHandleCount();
