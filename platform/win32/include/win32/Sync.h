// Events, mutexes and threads of the user side: the objects the services
// synchronise with, waited for with WaitForSingleObject and
// WaitForMultipleObjects (win32/Handle.h) and closed with CloseHandle. On
// this platform they are objects of the process's handle table over one
// lock and condition; named objects shared between processes are not
// offered. Threads are platform threads. All calls are safe across threads.
#pragma once

#include "win32/Handle.h"
#include "win32/Types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);

constexpr DWORD STILL_ACTIVE = 259;

// Creates an event: manual reset (stays signalled until ResetEvent) or
// automatic (released to one waiter, which resets it); signalled at once
// when bInitialState. The security attributes are accepted and not used. A
// name gives ERROR_NOT_SUPPORTED. Returns a handle the caller closes, or null
// with the last error.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);

// Signal / unsignal an event. FALSE with ERROR_INVALID_HANDLE for a handle
// that is not an open event.
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// Creates a mutex, owned at once by the calling thread when bInitialOwner.
// Recursive: its owner takes it again with a wait and releases it as often.
// A mutex whose owner thread ends is abandoned: the next waiter takes it and
// is told WAIT_ABANDONED. A name gives ERROR_NOT_SUPPORTED. Returns a handle
// the caller closes, or null with the last error.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);

// Releases one hold of the calling thread. FALSE with ERROR_NOT_OWNER when
// the thread does not own the mutex, ERROR_INVALID_HANDLE for another handle.
BOOL ReleaseMutex(HANDLE hMutex);

// Starts lpStartAddress(lpParameter) on a new platform thread. The handle is
// signalled when the thread ends; its exit code is the routine's result.
// dwStackSize 0 takes the default; dwCreationFlags must be 0 (else
// ERROR_INVALID_PARAMETER); lpThreadId (optional) receives the thread's id as
// GetCurrentThreadId gives it inside the thread. Returns a handle the caller
// closes (closing does not stop the thread), or null with the last error
// (ERROR_NOT_ENOUGH_MEMORY when no thread can be started).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, size_t dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);

// The thread's exit code, or STILL_ACTIVE while it runs. FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a thread.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// The calling thread's id: the Linux thread id (gettid).
DWORD GetCurrentThreadId();
