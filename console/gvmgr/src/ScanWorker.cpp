// The scan worker and the wait of its starter.
#include "ScanWorker.h"

#include <cstring>

#include "console/ErrorText.h"
#include "gv/GVCli.h"
#include "ui/Prompt.h"
#include "win32/Error.h"

namespace gvmgr {
namespace {

HANDLE DefaultStarter(LPTHREAD_START_ROUTINE routine, void* request) {
  return CreateThread(nullptr, 0, routine, request, 0, nullptr);
}

ScanThreadStarter g_starter = DefaultStarter;

// Copies a text into a fixed field; false when it does not fit whole (a cut
// device or path would name another object).
template <size_t N>
bool CopyWhole(char (&field)[N], const char* text) {
  size_t length = text ? std::strlen(text) : 0;
  if (length >= N) return false;
  std::memcpy(field, text ? text : "", length);
  field[length] = 0;
  return true;
}

constexpr DWORD kPollMs = 1000;

}  // namespace

void SetScanThreadStarter(ScanThreadStarter starter) { g_starter = starter ? starter : DefaultStarter; }

DWORD ScanThreadProc(void* request) {
  auto* scan = static_cast<ScanThreadParam*>(request);
  scan->result = scan->client->Scan(scan->device, scan->path);
  // The result is stored before the signal: the starter reads it only after.
  SetEvent(scan->event);
  return 0;
}

uint32_t RunScan(gv::GVCli* client, const char* device, const char* path, const std::function<void()>& repaint) {
  if (!client) return ERROR_INVALID_PARAMETER;
  ScanThreadParam scan;
  scan.client = client;
  if (!CopyWhole(scan.device, device) || !CopyWhole(scan.path, path)) return ERROR_INVALID_NAME;
  scan.result = 0;
  scan.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!scan.event) {
    DWORD error = GetLastError();
    return error ? error : ERROR_NOT_ENOUGH_MEMORY;
  }
  HANDLE thread = g_starter(ScanThreadProc, &scan);
  if (!thread) {
    // No worker will ever signal the event: the wait ends here, with the
    // reason, instead of polling for ever.
    DWORD error = GetLastError();
    CloseHandle(scan.event);
    return error ? error : ERROR_NOT_ENOUGH_MEMORY;
  }
  CloseHandle(thread);  // the worker runs on; its end is the event
  // A scan that ended at once is seen by the first test, without a pause.
  // Otherwise the windows are repainted about once a second; no message is
  // dispatched, so the console takes no input until the scan ends.
  while (WaitForSingleObject(scan.event, 0) != WAIT_OBJECT_0) {
    if (WaitForSingleObject(scan.event, kPollMs) == WAIT_OBJECT_0) break;
    if (repaint) repaint();
  }
  CloseHandle(scan.event);
  return scan.result;
}

uint32_t ScanObject(gv::GVCli* client, const std::string& object, const std::function<void()>& repaint) {
  auto show = [](uint32_t code) {
    char text[260] = "";
    GetErrorText(code, text, sizeof text);
    text[259] = 0;
    ui::MessageBox(text);
  };
  char device[gv::GVCli::kPathOutSize] = "";
  char path[gv::GVCli::kPathOutSize] = "";
  uint32_t result = client ? client->ParseDeviceFile(device, path, object.c_str()) : ERROR_INVALID_PARAMETER;
  if (result == 0) result = RunScan(client, device, path, repaint);
  if (result != 0) show(result);
  return result;
}

}  // namespace gvmgr
