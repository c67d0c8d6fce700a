// The shell extension object: for the file manager's selection it is at
// once the initialiser, the context-menu handler ("Se&t Owner..." for
// administrators on NTFS volumes, which opens the Set Owner dialog) and the
// property-sheet handler (the read-only "Quota" page of one selected object).
// One object per request of the file manager, made by the module's class
// factory. Its reference count is safe across threads; its methods run on
// the host's GUI thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "shell/ShellExt.h"

namespace shellext {

// Whether this process's account is an administrator (its token holds
// BUILTIN\Administrators, S-1-5-32-544); when it is, SeRestorePrivilege is
// enabled in the process token (and stays enabled). 0, ERROR_ACCESS_DENIED
// for another account, or the error of the failing call.
DWORD CheckAdminPrivilege();

// Non-zero when the volume of path cannot take an owner change: a CD-ROM,
// a volume whose information cannot be read, or a file system other than
// NTFS (UNC paths name shares, which this platform does not serve).
int IsUnsupportedVolume(const char* path);

// The root "IsUnsupportedVolume" asks about: "X:\" for a drive path, the
// "\\server\share\" of a UNC path; empty for any other text.
std::string VolumeRoot(const std::string& path);

class CShellExt final : public IShellExtInit, public IContextMenu, public IShellPropSheetExt {
 public:
  static constexpr UINT kSetOwnerOffset = 1;
  static constexpr char kSetOwnerText[] = "Se&t Owner...";
  static constexpr char kSetOwnerHelp[] = "Set the ownership of the selected items";
  static constexpr char kPageTitle[] = "Quota";

  // One reference, held by the creator; the module stays loaded while the
  // object lives.
  CShellExt();

  // IUnknown (one count for the three interfaces).
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IShellExtInit: checks the caller's administrator rights and takes the
  // selection as the object's path list, replacing the one of an earlier
  // call. E_FAIL without a selection, or when several objects are selected
  // and the first is a drive root.
  HRESULT Initialize(LPCSTR folder, const SHELLPATHLIST* selection, HKEY progIdKey) override;

  // IContextMenu: "Se&t Owner..." at offset 1 (see the file comment).
  HRESULT QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast, UINT flags) override;
  HRESULT InvokeCommand(LPCMINVOKECOMMANDINFO info) override;
  HRESULT GetCommandString(UINT_PTR idCmd, UINT type, UINT* reserved, LPSTR name, UINT cchMax) override;

  // IShellPropSheetExt: the "Quota" page when exactly one object is
  // selected (else E_NOTIMPL); ReplacePage: E_NOTIMPL.
  HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, LPARAM lParam) override;
  HRESULT ReplacePage(UINT pageId, LPFNADDPROPSHEETPAGE replaceWith, LPARAM lParam) override;

  // For tests and diagnostics.
  const std::vector<std::string>& Paths() const { return paths_; }
  bool NotAdministrator() const { return not_admin_; }

 private:
  ~CShellExt();

  std::atomic<ULONG> refs_{1};
  bool not_admin_ = true;
  std::vector<std::string> paths_;
};

}  // namespace shellext
