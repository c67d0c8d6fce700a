// The plug-in loader on dlopen/dlsym/dlclose.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "shell/Module.h"

namespace shell {

// Loads a plug-in library, resolves its COM-style entry points and creates objects through its
// class factory. Load stores the handle and function pointers only once both required exports are
// found; later calls test the handle before using a pointer, and Unload clears them once the
// plug-in agrees to go. FindPlugin is separate: it turns a bare name into a path by searching
// folders in order.
PluginModule::~PluginModule() {
  // A module still in use stays mapped: its objects may outlive us.
  Unload();
}

HRESULT PluginModule::Load(const std::string& path) {
  if (handle_ != nullptr) {
    error_ = "a module is already loaded: " + path_;
    return E_UNEXPECTED;
  }
  // Drops any error left by an earlier dl call, so the text read after a failed dlopen belongs to
  // this one.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : "cannot load " + path;
    return CO_E_DLLNOTFOUND;
  }
  auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));
  if (getClassObject == nullptr || canUnloadNow == nullptr) {
    error_ = path + " does not export " + (getClassObject == nullptr ? "DllGetClassObject" : "DllCanUnloadNow");
    dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  handle_ = handle;
  path_ = path;
  error_.clear();
  getClassObject_ = getClassObject;
  canUnloadNow_ = canUnloadNow;
  // This export is optional: a null pointer is kept, and RegisterServer answers E_NOTIMPL for it.
  registerServer_ = reinterpret_cast<PFN_DllRegisterServer>(dlsym(handle, "DllRegisterServer"));
  return S_OK;
}

HRESULT PluginModule::GetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (handle_ == nullptr) return E_UNEXPECTED;
  return getClassObject_(clsid, iid, out);
}

HRESULT PluginModule::CreateInstance(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The factory reference is dropped on return, so afterwards only the new object itself can hold
  // the plug-in.
  ComPtr<IClassFactory> factory;
  HRESULT hr = GetClassObject(clsid, IID_IClassFactory, factory.PutVoid());
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;
  return factory->CreateInstance(nullptr, iid, out);
}

HRESULT PluginModule::CanUnloadNow() { return handle_ == nullptr ? S_OK : canUnloadNow_(); }

HRESULT PluginModule::RegisterServer() {
  if (handle_ == nullptr) return E_UNEXPECTED;
  return registerServer_ == nullptr ? E_NOTIMPL : registerServer_();
}

// True means nothing is loaded any more, also when nothing was. Any answer but S_OK, such as
// S_FALSE, leaves the handle and pointers as they were, so the call can be repeated later.
bool PluginModule::Unload() {
  if (handle_ == nullptr) return true;
  if (canUnloadNow_() != S_OK) return false;
  dlclose(handle_);
  handle_ = nullptr;
  getClassObject_ = nullptr;
  canUnloadNow_ = nullptr;
  registerServer_ = nullptr;
  return true;
}

namespace {
// Constant-initialised, so a folder function set from another file's static initialiser is not
// overwritten during start-up.
std::atomic<std::string (*)()> g_first_plugin_folder{nullptr};
}  // namespace

void SetFirstPluginFolder(std::string (*folder)()) { g_first_plugin_folder.store(folder); }

std::string FindPlugin(const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders;
  if (auto first = g_first_plugin_folder.load(); first != nullptr) {
    if (std::string folder = first(); !folder.empty()) folders.emplace_back(folder);
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    folders.push_back(self.parent_path());
    folders.push_back(self.parent_path().parent_path() / "lib" / "gravonel");
  }
  const char* machine = std::getenv("GRAVONEL_MACHINE");
  fs::path root = machine != nullptr && *machine != '\0' ? fs::path(machine) : fs::path("/var/lib/gravonel");
  folders.push_back(root / "Program Files" / "Gravonel" / "bin");
  // Both file names are tried in one folder before the next folder; the error_code overload makes
  // a missing folder a plain miss, not an exception.
  for (const auto& folder : folders) {
    for (const std::string& file : {"lib" + name + ".so", name + ".so"}) {
      fs::path candidate = folder / file;
      if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
  }
  return {};
}

}  // namespace shell
