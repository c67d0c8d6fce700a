// The scan worker: a usage scan (GVCli::Scan, request 19) answers only when
// the server has counted the object again, which takes long on a large
// tree. The request runs on a worker thread while the user-interface thread
// waits in a polling loop that repaints the windows about once a second and
// dispatches no message, so the console shows its state but takes no input
// until the scan ends. The starter stops the refresh timer around the wait,
// so nothing else uses the connection meanwhile (GVCli is not safe for two
// threads).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "win32/Sync.h"

namespace gv {
class GVCli;
}

namespace gvmgr {

// One scan request, filled by the starter in its own frame. It lives until
// the event is signalled; the starter never returns before that, so the
// worker never outlives what it uses.
struct ScanThreadParam {
  gv::GVCli* client = nullptr;  // the computer's connection (not owned)
  char device[64] = {};         // the object's volume device name
  char path[100] = {};          // the object's path after the volume
  uint32_t result = 0;          // the scan's Win32 result, written before the event
  HANDLE event = nullptr;       // manual reset; signalled when result holds
};

// The worker: GVCli::Scan(device, path) on the request's client, the result
// stored, the event signalled. Returns 0 (the thread ends).
DWORD ScanThreadProc(void* request);

// Runs one scan on a worker and waits for it on the calling (GUI) thread:
// tests the event without waiting, and while it is not signalled sleeps
// 1,000 ms and calls `repaint` (which repaints, never dispatches). Returns
// the scan's result (0 success). When the scan cannot start, returns at once
// with the error that kept it from starting: ERROR_INVALID_NAME for a device
// or path that does not fit the request, or the error of making the event or
// the worker thread (no wait is entered then).
uint32_t RunScan(gv::GVCli* client, const char* device, const char* path, const std::function<void()>& repaint);

// The whole scan of a quota object as the tree and list commands run it:
// GVCli::ParseDeviceFile of the object name, then RunScan. Any failure
// (splitting the name, starting the worker, the scan itself) is shown as its
// error text (cut to 259 characters) in a message box. Returns 0 or that
// result. The caller shows the progress text and stops the refresh timer.
uint32_t ScanObject(gv::GVCli* client, const std::string& object, const std::function<void()>& repaint);

// Test seam: starts the worker thread. The default is the platform's
// CreateThread; a starter that returns null (with the last error set) stands
// for a thread that cannot be started. Null restores the default.
using ScanThreadStarter = HANDLE (*)(LPTHREAD_START_ROUTINE routine, void* request);
void SetScanThreadStarter(ScanThreadStarter starter);

}  // namespace gvmgr
