// The service frame of GVPolicy: the service entry, the service thread and
// the service body Main (the dispatcher's start, the status reports and the
// control handler are the support library's).
//
// Stopping: the control handler reports stop-pending and signals the stop
// event; the service entry then asks the reader to stop, waits (bounded)
// for the service thread, whose Main lets the workers finish (bounded) and
// only then frees the interface and the service log, and reports stopped.
// A reader that gives up ends the same way, through the same event. Every
// handle is closed by one owner, once.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "PolicyService.h"
#include "gvsvc/ErrorState.h"
#include "gvsvc/InstallPath.h"
#include "gvsvc/Log.h"
#include "gvsvc/Program.h"
#include "gvsvc/ServiceEvent.h"
#include "gvsvc/ServiceStatus.h"
#include "win32/Error.h"
#include "win32/Sync.h"

namespace gvpolicy {

using gvsvc::SendStatusToSCM;

namespace {

constexpr int32_t kSevSevere = 4;

std::atomic<HANDLE> g_stop_event{nullptr};
HANDLE g_service_thread = nullptr;
std::atomic<DWORD> g_exit_error{0};

// The interface the reader runs on, for a stop request from another thread.
std::mutex g_running_mutex;
GVDriverMsgInterface* g_running = nullptr;
bool g_stopping = false;

// Publishes the interface; false when a stop came first.
bool Publish(GVDriverMsgInterface* interface) {
  std::lock_guard<std::mutex> lock(g_running_mutex);
  if (g_stopping) return false;
  g_running = interface;
  return true;
}

void Unpublish() {
  std::lock_guard<std::mutex> lock(g_running_mutex);
  g_running = nullptr;
}

void StopReader() {
  std::lock_guard<std::mutex> lock(g_running_mutex);
  g_stopping = true;
  if (g_running) g_running->RequestStop();
}

// A failed step of ServiceMain: recorded, written to the error log, and the
// service reports stopped with the error.
void StepFailed(const char* function, const char* format) {
  DWORD error = GetLastError();
  gvsvc::ErrorState::SetError(&gvsvc::ProgramErrorState(), __FILE__, __LINE__, function, -1, 3, 0, format,
                              static_cast<int>(error));
  if (gvsvc::Log* log = gvsvc::ErrorLog()) {
    log->LogError(__FILE__, __LINE__, function, 0, "%s", gvsvc::ProgramErrorState().GetErrorMessage());
  }
  TerminateService(error);
}

}  // namespace

int ServiceProcessMain() {
  // The program's error log: "GVPolicy.log" in the install directory's bin.
  static gvsvc::Log error_log("GVPolicy.log", gvsvc::kLogNameAsGiven, 1024, 1000000, 1, 1);
  gvsvc::SetErrorLog(&error_log);
  gvsvc::SetServiceEventName(kPolicyServiceName);
  gvsvc::RunServiceDispatcher(kPolicyServiceName, ServiceMain, "GVPolicy");
  gvsvc::SetErrorLog(nullptr);
  return 0;
}

void TerminateService(DWORD error) {
  static std::atomic<bool> terminated{false};
  if (terminated.exchange(true)) return;
  if (gvsvc::ServiceStatusHandle()) gvsvc::SendStatusToSCM(SERVICE_STOPPED, error, 0, 0, 0);
}

void AbortService() {
  // The reports fail: the service can only end. Its stop event ends the
  // service entry's wait, which stops the reader and the workers.
  if (HANDLE stop = g_stop_event) SetEvent(stop);
}

void ServiceMain(DWORD, LPSTR*) {
  gvsvc::SetServiceAbort(AbortService);
  if (!gvsvc::RegisterServiceHandler()) return StepFailed("Service Register", "Service Register Error '%d'");
  if (!SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 1, 120000)) {
    return StepFailed("Service Start Pending", "Service Start Pending Error '%d'");
  }
  g_stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!g_stop_event) return StepFailed("Service Create Event", "Service Create Event Error '%d'");
  gvsvc::SetServiceStopEvent(g_stop_event);
  if (!SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 2, 120000)) {
    gvsvc::SetServiceStopEvent(nullptr);
    CloseHandle(g_stop_event);
    g_stop_event = nullptr;
    return StepFailed("Service Pending", "Service Pending Error '%d'");
  }
  g_service_thread = CreateThread(nullptr, 0, ServiceThread, nullptr, 0, nullptr);
  if (!g_service_thread) {
    gvsvc::SetServiceStopEvent(nullptr);
    CloseHandle(g_stop_event);
    g_stop_event = nullptr;
    return StepFailed("Service INIT", "Service INIT Error '%d'");
  }
  // A stop request, or the service body's end, signals the event.
  WaitForSingleObject(g_stop_event, INFINITE);
  StopReader();
  // The body waits for the workers itself (bounded); this bounds the rest.
  if (WaitForSingleObject(g_service_thread, 2 * kStopWaitMs + 5000) != WAIT_OBJECT_0) {
    gvsvc::LogServiceEvent("The service thread did not end; stopping without it", 0, kSevSevere);
  }
  CloseHandle(g_service_thread);
  g_service_thread = nullptr;
  gvsvc::SetServiceStopEvent(nullptr);
  HANDLE stop = g_stop_event;
  g_stop_event = nullptr;
  CloseHandle(stop);
  TerminateService(g_exit_error.load());
}

DWORD ServiceThread(LPVOID) {
  int32_t result = Main();
  if (result != 0) g_exit_error.store(static_cast<DWORD>(result));
  if (HANDLE stop = g_stop_event) SetEvent(stop);
  return static_cast<DWORD>(result);
}

int32_t Main() {
  char folder[gvsvc::kPathBufferSize];
  const char* bin = gvsvc::BldHalcrenPathNm(folder, "GRAVONEL_DIR", "bin", nullptr, 0);
  if (gvsvc::ProgramErrorState().HasError() || !bin) {
    DWORD error = GetLastError();
    const char* message = gvsvc::ProgramErrorState().GetErrorMessage();
    PolicyEvent(0, kSevSevere, "GVDriverMsgInterface, %s",
                message ? message : "the install directory's bin folder cannot be found");
    return static_cast<int32_t>(error != 0 ? error : ERROR_PATH_NOT_FOUND);
  }

  std::string path = std::string(bin) + "/GVPolicy.log";
  auto* log = new (std::nothrow) gvsvc::Log(path.c_str(), gvsvc::kLogNameAsGiven, 1024, 1048576, 1, 0);
  if (!log) {
    PolicyEvent(0, kSevSevere, "GVDriverMsgInterface, Insufficent Memory, %d", static_cast<int>(GetLastError()));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  gvsvc::SetServiceRequestLog(log, LockLogFile, UnlockLogFile);
  auto release_log = [log] {
    gvsvc::SetServiceRequestLog(nullptr, nullptr, nullptr);
    delete log;
  };

  auto* interface = new (std::nothrow) GVDriverMsgInterface(log);
  if (!interface) {
    PolicyEvent(0, kSevSevere, "GVDriverMsgInterface, Insufficent Memory");
    release_log();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (DWORD error = interface->ConstructionError(); error != 0) {
    delete interface;
    release_log();
    return static_cast<int32_t>(error);
  }

  DWORD result = 0;
  if (Publish(interface)) {
    if (!SendStatusToSCM(SERVICE_RUNNING, 0, 0, 0, 0)) {
      result = GetLastError();
      PolicyEvent(0, kSevSevere, "GVDriverMsgInterface, SendStatusToSCM");
      if (result == 0) result = ERROR_GEN_FAILURE;
    } else {
      result = interface->ReadMessages();
    }
    Unpublish();
  }

  // The workers use the interface and the log: both go only once every
  // worker has ended. Workers that outlast the wait keep them, and end with
  // the process.
  interface->RequestStop();
  if (interface->StopWorkers(kStopWaitMs)) {
    delete interface;
    release_log();
  } else {
    gvsvc::LogServiceEvent("Stopped with workers still running", 1, 2);
  }
  return static_cast<int32_t>(result);
}

}  // namespace gvpolicy
