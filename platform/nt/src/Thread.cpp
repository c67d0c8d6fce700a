/*
 * Runs system threads on detached std::threads and keeps the thread and process objects that stand
 * for them. A thread the kernel did not start gets its object on its first call to
 * KeGetCurrentThread. Either kind signals its end first and then drops its own reference, so
 * waiters with a handle still find the exit status. The dispatcher lock guards exit status and
 * priority; GvTokenLock guards the link from a thread to its process.
 */
#include "nt/Thread.h"

#include <unistd.h>

#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "KernelInternal.h"
#include "nt/Clock.h"
#include "nt/Debug.h"

namespace {

// Thrown by PsTerminateSystemThread and caught where the thread started.
struct ThreadTermination {
  NTSTATUS status;
};

void DeleteThread(PVOID body) {
  auto* thread = static_cast<KTHREAD*>(body);
  // Gives back the reference that GvAttachThreadToProcess took.
  if (thread->Process) ObDereferenceObject(thread->Process);
  // The object was built with placement new in memory from ObCreateObject, so the destructor is
  // called by hand and the memory is not freed here.
  thread->~KTHREAD();
}

PVOID ThreadWaitObject(PVOID body) { return body; }

void DeleteProcess(PVOID body) { static_cast<EPROCESS*>(body)->~EPROCESS(); }

OBJECT_TYPE gThreadType{"Thread", DeleteThread, nullptr, ThreadWaitObject};
OBJECT_TYPE gProcessType{"Process", DeleteProcess, nullptr, nullptr};

// Makes a thread object with one reference; null when memory runs out.
KTHREAD* NewThreadObject(bool system) {
  PVOID body = nullptr;
  if (!NT_SUCCESS(ObCreateObject(&gThreadType, sizeof(KTHREAD), &body))) return nullptr;
  auto* thread = new (body) KTHREAD;
  GvInitDispatcherHeader(&thread->Header, ThreadObject, 0);
  thread->System = system;
  return thread;
}

// Marks a thread ended and wakes whoever waits for it.
void SignalEnded(KTHREAD* thread, NTSTATUS status) {
  // Status, signal and wake-up happen under one lock, so a waiter that sees the signal also sees
  // the final status.
  std::lock_guard<std::mutex> lock(GvDispatcherLock(&thread->Header));
  thread->ExitStatus = status;
  thread->Header.SignalState = 1;
  GvWakeWaitersOf(&thread->Header);
}

thread_local KTHREAD* tCurrent = nullptr;

// Owns the thread object of a thread the kernel did not start; ends it when
// the thread exits.
struct AdoptedThread {
  KTHREAD* thread = nullptr;
  ~AdoptedThread() {
    // Stays null on system threads and on threads that never asked for their object.
    if (!thread) return;
    SignalEnded(thread, STATUS_SUCCESS);
    // Cleared before the reference goes, so tCurrent does not outlive this thread's claim on the
    // object.
    tCurrent = nullptr;
    ObDereferenceObject(thread);
  }
};
thread_local AdoptedThread tAdopted;

struct StartBlock {
  KTHREAD* thread;  // one reference, owned by the running thread
  PKSTART_ROUTINE routine;
  PVOID context;
};

void SystemThreadMain(StartBlock block) {
  tCurrent = block.thread;
  NTSTATUS status = STATUS_SUCCESS;
  // PsTerminateSystemThread unwinds to this point, so destructors in the routine's frames run
  // before the thread ends.
  try {
    block.routine(block.context);
  } catch (const ThreadTermination& end) {
    status = end.status;
  }
  SignalEnded(block.thread, status);
  tCurrent = nullptr;
  ObDereferenceObject(block.thread);
}

EPROCESS* NewProcessObject(ULONG pid) {
  PVOID body = nullptr;
  if (!NT_SUCCESS(ObCreateObject(&gProcessType, sizeof(EPROCESS), &body))) return nullptr;
  auto* process = new (body) EPROCESS;
  process->Pid = pid;
  return process;
}

}  // namespace

POBJECT_TYPE PsThreadType = &gThreadType;
POBJECT_TYPE PsProcessType = &gProcessType;

std::mutex& GvTokenLock() {
  // Allocated once and never freed, so the lock can still be used while threads and static objects
  // are being torn down at exit.
  static auto* lock = new std::mutex;
  return *lock;
}

NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ACCESS_MASK desired_access,
                              PVOID object_attributes, HANDLE process_handle, PVOID client_id,
                              PKSTART_ROUTINE start_routine, PVOID start_context) {
  if (!thread_handle || !start_routine) return STATUS_INVALID_PARAMETER;
  KTHREAD* thread = NewThreadObject(true);
  if (!thread) return STATUS_INSUFFICIENT_RESOURCES;
  HANDLE handle = nullptr;
  // The handle is opened before the thread starts, because the new thread may finish and drop its
  // reference before this function returns.
  NTSTATUS status = ObOpenObjectByPointer(thread, 0, nullptr, THREAD_ALL_ACCESS, PsThreadType,
                                          KernelMode, &handle);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(thread);
    return status;
  }
  try {
    // From here the running thread owns the reference made by NewThreadObject. Nothing joins it;
    // its end is seen through the thread object.
    std::thread(SystemThreadMain, StartBlock{thread, start_routine, start_context}).detach();
  } catch (const std::system_error&) {
    // No thread started to take over the reference, so both it and the handle are given up here.
    ZwClose(handle);
    ObDereferenceObject(thread);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *thread_handle = handle;
  return STATUS_SUCCESS;
}

// Does not return when it succeeds. The exception must reach SystemThreadMain, so a start routine
// must not swallow it with a catch-all.
NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status) {
  KTHREAD* self = KeGetCurrentThread();
  // An adopted thread has no SystemThreadMain below it to catch the exception.
  if (!self || !self->System) {
    DbgPrint("nt: PsTerminateSystemThread called on a thread that is not a system thread\n");
    return STATUS_INVALID_PARAMETER;
  }
  throw ThreadTermination{exit_status};
}

PKTHREAD KeGetCurrentThread() {
  if (tCurrent) return tCurrent;
  KTHREAD* thread = NewThreadObject(false);
  if (!thread) GvAssertFailed("memory for a thread object", __FILE__, __LINE__);
  // Using tAdopted also arranges for its destructor to run when this thread exits, which signals
  // and releases the object.
  tAdopted.thread = thread;
  tCurrent = thread;
  return thread;
}

BOOLEAN PsIsSystemThread(PETHREAD thread) { return thread && thread->System ? TRUE : FALSE; }

NTSTATUS GvThreadExitStatus(PETHREAD thread) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock(&thread->Header));
  return thread->ExitStatus;
}

// Created on the first call with the pid of the running process, and kept until the program ends.
PEPROCESS PsInitialSystemProcess() {
  static EPROCESS* system = [] {
    EPROCESS* process = NewProcessObject(static_cast<ULONG>(getpid()));
    if (!process) GvAssertFailed("memory for the system process", __FILE__, __LINE__);
    return process;
  }();
  return system;
}

// No reference is added for the caller, who must take one to keep the process beyond the thread's
// attachment.
PEPROCESS PsGetCurrentProcess() {
  KTHREAD* self = KeGetCurrentThread();
  std::lock_guard<std::mutex> lock(GvTokenLock());
  return self->Process ? self->Process : PsInitialSystemProcess();
}

ULONG GvProcessId(PEPROCESS process) { return process->Pid; }

NTSTATUS GvCreateProcessObject(ULONG pid, PEPROCESS* process) {
  EPROCESS* created = NewProcessObject(pid);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  *process = created;
  return STATUS_SUCCESS;
}

void GvAttachThreadToProcess(PEPROCESS process) {
  KTHREAD* self = KeGetCurrentThread();
  // The system process is stored as null, which PsGetCurrentProcess turns back into the system
  // process.
  if (process == PsInitialSystemProcess()) process = nullptr;
  // Taken before the old reference is dropped, so attaching again to the same process cannot
  // delete it in between.
  if (process) ObReferenceObject(process);
  PEPROCESS old;
  {
    std::lock_guard<std::mutex> lock(GvTokenLock());
    old = self->Process;
    self->Process = process;
  }
  // Done after the lock is released, since this may delete the process object.
  if (old) ObDereferenceObject(old);
}

NTSTATUS ZwSetInformationThread(HANDLE thread_handle, THREADINFOCLASS info_class, PVOID info,
                                ULONG info_length) {
  if (info_class != ThreadPriority) return STATUS_INVALID_INFO_CLASS;
  if (info_length != sizeof(KPRIORITY) || !info) return STATUS_INFO_LENGTH_MISMATCH;
  KPRIORITY priority = *static_cast<KPRIORITY*>(info);
  if (priority < 0 || priority > 31) return STATUS_INVALID_PARAMETER;
  PVOID object = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(thread_handle, THREAD_ALL_ACCESS, PsThreadType,
                                              KernelMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  {
    // The priority is only recorded for KeQueryPriorityThread; no call here changes how the host
    // schedules the thread.
    std::lock_guard<std::mutex> lock(GvDispatcherLock(&static_cast<KTHREAD*>(object)->Header));
    static_cast<KTHREAD*>(object)->Priority = priority;
  }
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock(&thread->Header));
  return thread->Priority;
}

// A negative interval is relative, a positive one is an absolute system time, and zero or null
// does not wait. Units are 100 ns, so -10000000 sleeps for one second.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE wait_mode, BOOLEAN alertable,
                                PLARGE_INTEGER interval) {
  LONGLONG wait100ns = 0;
  if (interval && interval->QuadPart < 0) {
    // INT64_MIN has no positive counterpart, so it becomes the longest wait instead.
    wait100ns = interval->QuadPart == INT64_MIN ? INT64_MAX : -interval->QuadPart;
  } else if (interval && interval->QuadPart > 0) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // A time already past leaves the wait at zero.
    if (interval->QuadPart > now.QuadPart) wait100ns = interval->QuadPart - now.QuadPart;
  }
  // Keeps the multiplication by 100 below within 64 bits.
  if (wait100ns > INT64_MAX / 100) wait100ns = INT64_MAX / 100;
  std::this_thread::sleep_for(std::chrono::nanoseconds(wait100ns * 100));
  return STATUS_SUCCESS;
}

void KeQuerySystemTime(PLARGE_INTEGER current_time) {
  // 100 ns units between 1601-01-01 and 1970-01-01.
  constexpr LONGLONG kEpochDelta = 116444736000000000LL;
  // One second after the start of 1970 is 10000000 units, which gives 116444736010000000.
  auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(GvNow().time_since_epoch());
  current_time->QuadPart = kEpochDelta + since1970.count() / 100;
}
