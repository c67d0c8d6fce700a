// The GVSHEXTS plug-in module: its one class (the shell extension object,
// class id CLSID_ShellExt, ProgID "GVSHEXTS.SHELLEXT"), the class factory,
// the module's object count that keeps it loaded while an object, a server
// lock, a Quota page, a page's look-up or a Set Owner dialog is alive, and
// the registration of the class. The exported entry points (DllGetClassObject,
// DllCanUnloadNow, DllRegisterServer, DllUnregisterServer) are defined in
// ShellExtModule.cpp. Safe across threads.
#pragma once

#include <atomic>
#include <functional>

#include "shell/Com.h"
#include "shell/Module.h"

namespace shellext {

inline constexpr CLSID CLSID_ShellExt = shell::Guid("{5E2B7C41-9A3D-4F60-B8E1-27C94D0A6F13}");
inline constexpr char kProgId[] = "GVSHEXTS.SHELLEXT";

// What keeps the module loaded: objects, factory references and locks, open
// Quota pages and their look-ups.
shell::ModuleCount& ModuleObjects();
// The count handed to the Set Owner run while its dialog is open.
std::atomic<long>* SetOwnerCount();

// Runs work on a thread of its own while the module count is raised, so the
// module is not unloaded under it; DllCanUnloadNow joins the threads that
// have ended. false when the thread cannot be started (nothing runs).
bool RunModuleThread(std::function<void()> work);

// What the module does once when it is loaded: the administrators group of
// the machine is made known, so this process's token shows it.
void InitModule();

}  // namespace shellext
