// The shell extension object: selection, administrator check, the Set Owner
// menu command and the Quota page.
#include "ShellExtObject.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ExtProps.h"
#include "SetOwnerThread.h"
#include "ShellExtModule.h"
#include "nt/Sid.h"
#include "win32/Error.h"
#include "win32/Handle.h"
#include "win32/Security.h"
#include "win32/Volume.h"

namespace shellext {
namespace {

constexpr DWORD kGroupsBufferSize = 1024;
constexpr DWORD kFileSystemNameSize = 40;

bool IsUnc(const std::string& path) { return path.size() >= 2 && path[0] == '\\' && path[1] == '\\'; }

// A drive root as the file manager names it: three characters, one a ":".
bool IsDriveRoot(const std::string& path) { return path.size() == 3 && path.find(':') != std::string::npos; }

}  // namespace

DWORD CheckAdminPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, &token)) return GetLastError();
  // The groups; a token with more groups than the first buffer holds is
  // read again with the room it asks for, so a member of many groups is
  // still recognised.
  std::vector<BYTE> groups(kGroupsBufferSize);
  DWORD needed = 0;
  BOOL ok = GetTokenInformation(token, TokenGroups, groups.data(), static_cast<DWORD>(groups.size()), &needed);
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > groups.size()) {
    groups.resize(needed);
    ok = GetTokenInformation(token, TokenGroups, groups.data(), static_cast<DWORD>(groups.size()), &needed);
  }
  if (!ok) {
    DWORD error = GetLastError();
    CloseHandle(token);
    return error;
  }
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                0, 0, 0, 0, &administrators)) {
    DWORD error = GetLastError();
    CloseHandle(token);
    return error;
  }
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
  bool member = false;
  for (DWORD i = 0; i < list->GroupCount && !member; ++i) member = RtlEqualSid(list->Groups[i].Sid, administrators);
  FreeSid(administrators);
  if (!member) {
    CloseHandle(token);
    return ERROR_ACCESS_DENIED;
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueA(nullptr, "SeRestorePrivilege", &privileges.Privileges[0].Luid)) {
    DWORD error = GetLastError();
    CloseHandle(token);
    return error;
  }
  DWORD result = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) ? 0 : GetLastError();
  CloseHandle(token);
  return result;
}

std::string VolumeRoot(const std::string& path) {
  if (IsUnc(path)) {
    size_t server_end = path.find('\\', 2);
    if (server_end == std::string::npos) return "";
    size_t share_end = path.find('\\', server_end + 1);
    if (share_end == std::string::npos) return path + "\\";
    return path.substr(0, share_end + 1);
  }
  size_t colon = path.find(':');
  if (colon == std::string::npos) return "";
  size_t slash = path.find('\\', colon);
  // "C:" alone names the drive's root too.
  return slash == std::string::npos ? path.substr(0, colon + 1) + "\\" : path.substr(0, slash + 1);
}

int IsUnsupportedVolume(const char* path) {
  if (!path) return 1;
  std::string root = VolumeRoot(path);
  if (root.empty() || root.size() >= MAX_PATH) return 1;
  if (root.size() == 3 && GetDriveTypeA(root.c_str()) == DRIVE_CDROM) return 1;
  char file_system[kFileSystemNameSize] = "";
  if (!GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, file_system, sizeof file_system))
    return 1;
  return std::strcmp(file_system, "NTFS") != 0 ? 1 : 0;
}

CShellExt::CShellExt() { ModuleObjects().Lock(); }

CShellExt::~CShellExt() { ModuleObjects().Unlock(); }

HRESULT CShellExt::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IShellExtInit)) {
    *object = static_cast<IShellExtInit*>(this);
  } else if (IsEqualIID(riid, IID_IContextMenu)) {
    *object = static_cast<IContextMenu*>(this);
  } else if (IsEqualIID(riid, IID_IShellPropSheetExt)) {
    *object = static_cast<IShellPropSheetExt*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CShellExt::AddRef() { return ++refs_; }

ULONG CShellExt::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CShellExt::Initialize(LPCSTR folder, const SHELLPATHLIST* selection, HKEY progIdKey) {
  (void)folder;
  (void)progIdKey;
  not_admin_ = CheckAdminPrivilege() != 0;
  if (!selection) return E_FAIL;
  // The selection of this call replaces the one of an earlier call, so an
  // object initialised twice never acts on paths no longer selected.
  paths_.clear();
  // Paths are kept whole: one cut to a fixed room would name another object
  // (a look-up or an owner change would then act on that one); a path too
  // long for a later step fails there with its error.
  for (const std::string& path : *selection) {
    if (!path.empty()) paths_.push_back(path);
  }
  if (paths_.size() > 1 && IsDriveRoot(paths_.front())) return E_FAIL;
  return S_OK;
}

HRESULT CShellExt::QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast, UINT flags) {
  (void)flags;
  if (not_admin_ || paths_.empty()) return E_FAIL;
  for (const std::string& path : paths_) {
    if (IsUnsupportedVolume(path.c_str())) return E_FAIL;
  }
  // The item's id must lie in the range the host gave.
  if (idCmdLast < idCmdFirst + kSetOwnerOffset) return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 0);
  if (!InsertMenuA(menu, indexMenu, MF_BYPOSITION | MF_STRING, idCmdFirst + kSetOwnerOffset, kSetOwnerText))
    return E_FAIL;
  return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, kSetOwnerOffset + 1);
}

HRESULT CShellExt::InvokeCommand(LPCMINVOKECOMMANDINFO info) {
  if (!info || !IS_INTRESOURCE(info->lpVerb)) return E_INVALIDARG;
  UINT offset = static_cast<UINT>(reinterpret_cast<uintptr_t>(info->lpVerb));
  if (offset != kSetOwnerOffset) return S_OK;
  if (paths_.empty()) return E_FAIL;
  CSOThread* run = new (std::nothrow) CSOThread(SetOwnerCount());
  if (!run) return E_OUTOFMEMORY;
  run->SetPaths(paths_);
  if (!run->Start()) {
    delete run;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CShellExt::GetCommandString(UINT_PTR idCmd, UINT type, UINT* reserved, LPSTR name, UINT cchMax) {
  (void)reserved;
  if (idCmd > kSetOwnerOffset) return E_INVALIDARG;
  if (idCmd != kSetOwnerOffset) return S_OK;
  if (type == GCS_VALIDATEA || type == GCS_VALIDATEW || !name || cchMax == 0) return S_OK;
  size_t length = std::min<size_t>(std::strlen(kSetOwnerHelp), cchMax - 1);
  if (type & GCS_UNICODE) {
    auto* wide = reinterpret_cast<char16_t*>(name);
    for (size_t i = 0; i < length; ++i) wide[i] = static_cast<char16_t>(kSetOwnerHelp[i]);  // the text is ASCII
    wide[length] = u'\0';
  } else {
    std::memcpy(name, kSetOwnerHelp, length);
    name[length] = '\0';
  }
  return S_OK;
}

HRESULT CShellExt::AddPages(LPFNADDPROPSHEETPAGE addPage, LPARAM lParam) {
  if (paths_.size() != 1) return E_NOTIMPL;
  if (!addPage) return E_INVALIDARG;
  CExtProps* page = new (std::nothrow) CExtProps(paths_.front());
  if (!page) return E_OUTOFMEMORY;
  PROPSHEETPAGEA description;
  description.dwFlags = PSP_USEREFPARENT | PSP_USETITLE;
  description.page = page;
  description.pszTitle = kPageTitle;
  description.pcRefParent = ModuleObjects().Counter();
  HPROPSHEETPAGE handle = CreatePropertySheetPageA(&description);
  if (!handle) {
    delete page;
    return E_OUTOFMEMORY;
  }
  if (!addPage(handle, lParam)) DestroyPropertySheetPage(handle);
  return S_OK;
}

HRESULT CShellExt::ReplacePage(UINT pageId, LPFNADDPROPSHEETPAGE replaceWith, LPARAM lParam) {
  (void)pageId;
  (void)replaceWith;
  (void)lParam;
  return E_NOTIMPL;
}

}  // namespace shellext
