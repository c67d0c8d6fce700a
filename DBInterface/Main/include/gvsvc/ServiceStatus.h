// The service control side of a service process, shared by the services'
// frames: the dispatcher's start, the status reports to the service control
// (SendStatusToSCM) and the control handler (ServiceCtrlHandler). A process
// runs one service; its name, status handle, stop event and abort routine
// are set once by its frame. Safe across threads: reports are serialised.
#pragma once

#include "win32/Service.h"
#include "win32/Types.h"

namespace gvsvc {

// Stores name as the process's service name and runs the dispatcher with the
// one entry {name, service_main} until the service has stopped. When the
// process was not started as a service, says so on stderr naming program.
// Returns what StartServiceCtrlDispatcherA returned.
BOOL RunServiceDispatcher(const char* name, LPSERVICE_MAIN_FUNCTIONA service_main, const char* program);

// The service name stored by RunServiceDispatcher.
const char* ServiceName();

// Registers ServiceCtrlHandler for the service and keeps the status handle.
// Returns it, or 0 with the registration's error.
SERVICE_STATUS_HANDLE RegisterServiceHandler();
// The status handle, or 0 before registration.
SERVICE_STATUS_HANDLE ServiceStatusHandle();

// The event a stop control signals (not owned; null: none). The frame
// clears it before it closes the event.
void SetServiceStopEvent(HANDLE event);

// The frame's routine for a status report that fails; run once, on the
// first failure. Null: none.
void SetServiceAbort(void (*abort)());

// Reports the service's status: an own-process service; no controls while
// start pending, stop and shutdown otherwise; a non-zero specific code makes
// the exit code 1066; the checkpoint is 0 for running and stopped and a
// growing count otherwise. A failed report writes "SetServiceStatus Error"
// (severity 4, event log only) and runs the abort routine once. Returns the
// report's result.
BOOL SendStatusToSCM(DWORD state, DWORD exit_code, DWORD specific_code, DWORD checkpoint, DWORD wait_hint);

// The control handler: stop reports stop pending (wait hint 30 s) and
// signals the stop event; shutdown is ignored; any other control reports
// running again.
void ServiceCtrlHandler(DWORD control);

}  // namespace gvsvc
