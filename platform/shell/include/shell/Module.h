// A plug-in module: the entry points every plug-in exports, the module's
// object count that decides when it may be unloaded, and the loader a host
// uses to open a plug-in, get its class factory and create its objects.
#pragma once

#include <atomic>
#include <string>

#include "shell/Com.h"

// ---------------------------------------------------------------------------
// Entry points a plug-in exports with C linkage (the loader looks them up by
// these names).
//
// DllGetClassObject(clsid, iid, out): the class factory of `clsid` as
//   interface `iid` (normally IID_IClassFactory) with one reference;
//   CLASS_E_CLASSNOTAVAILABLE for a class the plug-in does not serve.
// DllCanUnloadNow(): S_OK when no object, lock or other module reference is
//   alive, else S_FALSE.
// DllRegisterServer(): writes the plug-in's classes into the registry
//   (HKEY_CLASSES_ROOT); S_OK or SELFREG_E_CLASS.
// DllUnregisterServer(): removes them (optional).
// The declarations carry default visibility, so a plug-in built with hidden
// symbols still exports its definitions of them.
extern "C" {
__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out);
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow();
__attribute__((visibility("default"))) HRESULT DllRegisterServer();
__attribute__((visibility("default"))) HRESULT DllUnregisterServer();
}
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();

namespace shell {

// The count of what keeps a module loaded: live objects, server locks, open
// pages and running threads. Safe across threads.
class ModuleCount {
 public:
  // Raise and lower; each returns the new count.
  LONG Lock() { return ++count_; }
  LONG Unlock() { return --count_; }
  LONG Count() const { return count_.load(); }
  // For PROPSHEETPAGEA::pcRefParent.
  std::atomic<LONG>* Counter() { return &count_; }
  // S_OK when nothing holds the module, else S_FALSE: DllCanUnloadNow's answer.
  HRESULT CanUnload() const { return count_.load() == 0 ? S_OK : S_FALSE; }

 private:
  std::atomic<LONG> count_{0};
};

// Holds a ModuleCount raised for its lifetime.
class ModuleLock {
 public:
  explicit ModuleLock(ModuleCount& count) : count_(count) { count_.Lock(); }
  ~ModuleLock() { count_.Unlock(); }
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;

 private:
  ModuleCount& count_;
};

// One loaded plug-in file (dlopen, symbols kept local). Not safe
// across threads: use one PluginModule from one thread. The destructor
// unloads only what may be unloaded (see Unload); a module still in use
// stays mapped for the rest of the process.
class PluginModule {
 public:
  PluginModule() = default;
  ~PluginModule();
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  // Loads the file at `path` and looks up DllGetClassObject and
  // DllCanUnloadNow (DllRegisterServer is optional). S_OK; CO_E_DLLNOTFOUND
  // when the file cannot be loaded, CO_E_ERRORINDLL when a required export
  // is missing (the file is unloaded again), E_UNEXPECTED when a module is
  // already loaded. Error() then says why.
  HRESULT Load(const std::string& path);
  bool Loaded() const { return handle_ != nullptr; }
  const std::string& Path() const { return path_; }
  // The loader's last problem in words (dlerror's text or the missing name).
  const std::string& Error() const { return error_; }

  // The plug-in's DllGetClassObject; E_UNEXPECTED when nothing is loaded.
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out);
  // Gets the class factory and creates one object of `clsid` as `iid`; the
  // factory is released before returning.
  HRESULT CreateInstance(REFCLSID clsid, REFIID iid, void** out);
  // The plug-in's DllCanUnloadNow (S_OK when nothing is loaded).
  HRESULT CanUnloadNow();
  // The plug-in's DllRegisterServer; E_NOTIMPL when it exports none.
  HRESULT RegisterServer();
  // Unloads the file when DllCanUnloadNow says S_OK: true when unloaded
  // (or nothing was loaded), false when the module is still in use and
  // stays loaded.
  bool Unload();

 private:
  void* handle_ = nullptr;
  std::string path_;
  std::string error_;
  PFN_DllGetClassObject getClassObject_ = nullptr;
  PFN_DllCanUnloadNow canUnloadNow_ = nullptr;
  PFN_DllRegisterServer registerServer_ = nullptr;
};

// Where a host finds a plug-in named `name` (file "lib<name>.so" or
// "<name>.so"): the folder of the running program, its "../lib/gravonel"
// folder, and the "bin" folder of the install directory of the machine
// ($GRAVONEL_MACHINE, default /var/lib/gravonel, then
// "Program Files/Gravonel/bin"), in that order; in a test program linked
// with the object library gvshell_build_bin, `$GV_BUILD_BIN` before them.
// The first file that exists, or empty.
std::string FindPlugin(const std::string& name);

// The test builds' seam (set only by gvshell_build_bin, never in a program
// users run): folder, asked at each FindPlugin, names a folder looked in
// first ("" none).
void SetFirstPluginFolder(std::string (*folder)());

}  // namespace shell
