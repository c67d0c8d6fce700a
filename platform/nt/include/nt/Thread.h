// Kernel threads and processes. A system thread runs a start routine on a
// platform thread of its own; its thread object is signalled when it ends,
// so a caller that holds a reference can wait for it. Every other thread
// that calls into the kernel (a FUSE or socket worker, a test's thread) gets
// a thread object of its own on first use, signalled when the thread exits.
// All threads belong to the one system process unless a process object is
// made for them. Safe across threads.
#pragma once

#include "nt/Dispatcher.h"
#include "nt/Object.h"
#include "nt/Status.h"
#include "nt/Types.h"

// Thread and process objects; opaque apart from the dispatcher header a
// thread starts with (so KeWaitForSingleObject takes a thread).
struct KTHREAD;
using ETHREAD = KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
struct EPROCESS;
using KPROCESS = EPROCESS;
using PEPROCESS = EPROCESS*;
using PKPROCESS = EPROCESS*;

extern POBJECT_TYPE PsThreadType;
extern POBJECT_TYPE PsProcessType;

using PKSTART_ROUTINE = void (*)(PVOID start_context);

// Starts a system thread running start_routine(start_context). *thread_handle
// receives a handle to the thread object, owned by the caller (ZwClose).
// desired_access, object_attributes, process_handle and client_id are
// accepted and ignored. STATUS_INSUFFICIENT_RESOURCES when no thread can be
// started (*thread_handle untouched).
NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ACCESS_MASK desired_access,
                              PVOID object_attributes, HANDLE process_handle, PVOID client_id,
                              PKSTART_ROUTINE start_routine, PVOID start_context);

// Ends the calling system thread with the status: unwinds its stack (so the
// start routine must not swallow every exception with catch (...)) and never
// returns. On a thread that is not a system thread it returns
// STATUS_INVALID_PARAMETER with a debug line and ends nothing.
NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status);

// The calling thread's object. Not referenced: valid while the thread runs;
// ObReferenceObject it to keep it longer.
PKTHREAD KeGetCurrentThread();
inline PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }

// TRUE for a thread started by PsCreateSystemThread.
BOOLEAN PsIsSystemThread(PETHREAD thread);

// The exit status of an ended thread; STATUS_PENDING while it runs.
NTSTATUS GvThreadExitStatus(PETHREAD thread);

// The process of the calling thread (the system process unless the thread
// was attached to another). Not referenced.
PEPROCESS PsGetCurrentProcess();

// The system process (the kernel's own, whose token is the process token).
PEPROCESS PsInitialSystemProcess();

// Linux process id recorded for a process object (the kernel's own pid for
// the system process).
ULONG GvProcessId(PEPROCESS process);

// Makes a process object standing for a user-mode caller (the FUSE front and
// the device socket make one per requesting process). The caller owns the
// reference. STATUS_INSUFFICIENT_RESOURCES when memory runs out.
NTSTATUS GvCreateProcessObject(ULONG pid, PEPROCESS* process);

// Makes the calling thread belong to the process (null: the system process)
// until attached elsewhere. Holds a reference while attached.
void GvAttachThreadToProcess(PEPROCESS process);

enum THREADINFOCLASS { ThreadPriority = 2 };

// Sets a thread's priority (ThreadPriority, a KPRIORITY of 0 to 31). The value
// is recorded (KeQueryPriorityThread); scheduling is left to the host.
// STATUS_INVALID_HANDLE, STATUS_INVALID_INFO_CLASS, STATUS_INFO_LENGTH_MISMATCH,
// STATUS_INVALID_PARAMETER for a priority outside 0 to 31.
NTSTATUS ZwSetInformationThread(HANDLE thread_handle, THREADINFOCLASS info_class, PVOID info,
                                ULONG info_length);

// The priority recorded for a thread (8 unless set).
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

// Sleeps for interval: negative is relative in 100 ns units, positive an
// absolute system time. Returns STATUS_SUCCESS.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE wait_mode, BOOLEAN alertable,
                                PLARGE_INTEGER interval);

// The current system time: 100 ns units since 1601-01-01 UTC, from GvNow().
void KeQuerySystemTime(PLARGE_INTEGER current_time);
