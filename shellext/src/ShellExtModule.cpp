// The module of the shell extension: object count, worker threads, class
// factory, registration and the exported entry points.
#include "ShellExtModule.h"

#include <dlfcn.h>

#include <list>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "ShellExtObject.h"
#include "win32/Error.h"
#include "win32/LanMan.h"
#include "win32/Registry.h"

namespace shellext {
namespace {

struct ModuleThread {
  std::thread thread;
  std::atomic<bool> ended{false};
};

// The module's threads; ended ones are joined by DllCanUnloadNow. A thread
// still running when the module is torn down (process exit) is left to end
// with the process.
class ThreadList {
 public:
  ~ThreadList() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ModuleThread& t : threads_) {
      if (t.thread.joinable()) t.thread.detach();
    }
  }
  bool Start(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back();
    ModuleThread* slot = &threads_.back();
    ModuleObjects().Lock();
    try {
      slot->thread = std::thread([slot, work = std::move(work)] {
        work();
        slot->ended = true;
        ModuleObjects().Unlock();  // the last thing the thread does in the module
      });
    } catch (...) {
      ModuleObjects().Unlock();
      threads_.pop_back();
      return false;
    }
    return true;
  }
  void JoinEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->ended) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  std::mutex mutex_;
  std::list<ModuleThread> threads_;
};

ThreadList& Threads() {
  static ThreadList threads;
  return threads;
}

// The one class factory, a static object: its references keep the module
// loaded as an object's do.
class ShellExtFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override {
    ModuleObjects().Lock();
    return ++refs_;
  }
  ULONG Release() override {
    ULONG left = --refs_;
    ModuleObjects().Unlock();
    return left;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    CShellExt* ext = new (std::nothrow) CShellExt;
    if (!ext) return E_OUTOFMEMORY;
    HRESULT hr = ext->QueryInterface(riid, object);
    ext->Release();  // the creation reference; a failed query destroys it
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) ModuleObjects().Lock();
    else ModuleObjects().Unlock();
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{0};
};

ShellExtFactory& Factory() {
  static ShellExtFactory factory;
  return factory;
}

std::once_flag module_once;

// The file this module was loaded from.
std::string ModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) && info.dli_fname) return info.dli_fname;
  return "";
}

LONG SetDefault(const std::string& key, const std::string& value) {
  HKEY handle = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(handle, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>(value.size() + 1));
  RegCloseKey(handle);
  return rc;
}

std::string ClassKey() { return "CLSID\\" + shell::GuidToString(CLSID_ShellExt); }

}  // namespace

shell::ModuleCount& ModuleObjects() {
  static shell::ModuleCount count;
  return count;
}

std::atomic<long>* SetOwnerCount() {
  static std::atomic<long> count{0};
  return &count;
}

bool RunModuleThread(std::function<void()> work) { return Threads().Start(std::move(work)); }

void InitModule() {
  std::call_once(module_once, [] { GvConfigureAdministrators(); });
}

}  // namespace shellext

using shellext::ModuleObjects;

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  shellext::InitModule();
  if (!IsEqualCLSID(clsid, shellext::CLSID_ShellExt)) return CLASS_E_CLASSNOTAVAILABLE;
  return shellext::Factory().QueryInterface(iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  shellext::Threads().JoinEnded();
  if (shellext::SetOwnerCount()->load() != 0) return S_FALSE;
  return ModuleObjects().CanUnload();
}

// Registers the class: HKEY_CLASSES_ROOT\GVSHEXTS.SHELLEXT with its CLSID
// key, and HKEY_CLASSES_ROOT\CLSID\{...} with the ProgID and this module's
// file as InprocServer32. No shell handler keys are written: the file
// manager's own set-up names the classes that use the extension.
__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  std::string progid = shellext::kProgId;
  std::string clsid = shell::GuidToString(shellext::CLSID_ShellExt);
  std::string module = shellext::ModulePath();
  if (module.empty()) return SELFREG_E_CLASS;
  std::string key = shellext::ClassKey();
  if (shellext::SetDefault(progid, progid) != ERROR_SUCCESS ||
      shellext::SetDefault(progid + "\\CLSID", clsid) != ERROR_SUCCESS ||
      shellext::SetDefault(key, progid) != ERROR_SUCCESS ||
      shellext::SetDefault(key + "\\ProgID", progid) != ERROR_SUCCESS ||
      shellext::SetDefault(key + "\\InprocServer32", module) != ERROR_SUCCESS)
    return SELFREG_E_CLASS;
  return S_OK;
}

// Removes what DllRegisterServer wrote; keys already gone are no error.
__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  std::string progid = shellext::kProgId;
  std::string key = shellext::ClassKey();
  for (const std::string& k : {key + "\\InprocServer32", key + "\\ProgID", key, progid + "\\CLSID", progid}) {
    LONG rc = RegDeleteKeyA(HKEY_CLASSES_ROOT, k.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return SELFREG_E_CLASS;
  }
  return S_OK;
}

}  // extern "C"
