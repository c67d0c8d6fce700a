// The kernel side's basic types: fixed-width integers under their NT names,
// LARGE_INTEGER, LUID, the processor mode, and the intrusive doubly and singly
// linked lists the kernel and the filter keep their queues in. The list
// functions do no locking: the caller guards a list (ExInterlocked* in
// nt/SpinLock.h takes a spin lock for it).
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = uint8_t;
using CHAR = char;
using CCHAR = int8_t;
using USHORT = uint16_t;
using CSHORT = int16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using WCHAR = char16_t;
using BOOLEAN = uint8_t;
using PVOID = void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using ACCESS_MASK = ULONG;
using KPRIORITY = LONG;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

// A signed 64-bit value that can also be read as two 32-bit halves.
union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
static_assert(sizeof(LARGE_INTEGER) == 8);

// A locally unique 64-bit identifier (privileges are named by LUIDs).
struct LUID {
  ULONG LowPart;
  LONG HighPart;
};
using PLUID = LUID*;
static_assert(sizeof(LUID) == 8);

constexpr bool operator==(const LUID& a, const LUID& b) {
  return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

// A LUID whose value is a small positive number (a privilege value).
constexpr LUID RtlConvertLongToLuid(LONG value) {
  return LUID{static_cast<ULONG>(value), value < 0 ? -1 : 0};
}

// Who made a request: the kernel itself or a user-mode caller.
enum KPROCESSOR_MODE : CCHAR { KernelMode = 0, UserMode = 1 };

// The address of the structure of type `type` whose member `field` is at
// `address` (the list entries below are embedded in their owners).
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Doubly linked list link; a list head is a LIST_ENTRY that points at itself
// when the list is empty.
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }

inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  LIST_ENTRY* first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  LIST_ENTRY* last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}

// Unlinks the entry; returns TRUE when the list it was on is now empty.
inline BOOLEAN RemoveEntryList(LIST_ENTRY* entry) {
  LIST_ENTRY* next = entry->Flink;
  LIST_ENTRY* prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev ? TRUE : FALSE;
}

// Unlinks and returns the first entry. On an empty list returns the head
// itself and changes nothing (test IsListEmpty first).
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
  LIST_ENTRY* entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}

// Unlinks and returns the last entry; on an empty list returns the head.
inline LIST_ENTRY* RemoveTailList(LIST_ENTRY* head) {
  LIST_ENTRY* entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}

// Singly linked list link (a stack: push and pop at the head).
struct SINGLE_LIST_ENTRY {
  SINGLE_LIST_ENTRY* Next;
};
using PSINGLE_LIST_ENTRY = SINGLE_LIST_ENTRY*;

inline void PushEntryList(SINGLE_LIST_ENTRY* head, SINGLE_LIST_ENTRY* entry) {
  entry->Next = head->Next;
  head->Next = entry;
}

// Unlinks and returns the first entry, or null when the list is empty.
inline SINGLE_LIST_ENTRY* PopEntryList(SINGLE_LIST_ENTRY* head) {
  SINGLE_LIST_ENTRY* first = head->Next;
  if (first) head->Next = first->Next;
  return first;
}
