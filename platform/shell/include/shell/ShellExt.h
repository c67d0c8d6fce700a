// The interfaces a file manager asks of a shell extension, and the small
// stand-ins they pass: the selection as a list of paths (in place of a data
// object), a menu the host turns into Qt actions, and property-sheet pages
// that are Qt widgets with a title. Interface methods run on the host's GUI
// thread unless an object's comment says otherwise.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "shell/Com.h"
#include "win32/Registry.h"  // HKEY

namespace ui {
class PropertyPage;
}

// ---------------------------------------------------------------------------
// Initialisation with the selection

// The selection the host hands over: the selected objects' full paths in the
// order the user picked them. A host that has no selection passes null.
using SHELLPATHLIST = std::vector<std::string>;

// Initialize(folder, selection, program-id key): `folder` is the folder
// shown (may be null), `selection` the selected paths (null: no selection,
// which an extension answers with E_FAIL), `progIdKey` the registry key of
// the objects' class (may be null). The extension copies what it keeps.
class IShellExtInit : public IUnknown {
 public:
  virtual HRESULT Initialize(LPCSTR folder, const SHELLPATHLIST* selection, HKEY progIdKey) = 0;

 protected:
  ~IShellExtInit() = default;
};
inline constexpr IID IID_IShellExtInit = shell::Guid("{05227DBA-8823-4343-865F-0ED62CF12C8D}");

// ---------------------------------------------------------------------------
// Context menu

// A menu being built: items in order, each with a command id, a text (with
// "&" before its access key) and flags. The host makes it, lets extensions
// insert into it, then turns it into Qt actions. Not safe across threads.
struct ShellMenuItem {
  UINT id = 0;
  UINT flags = 0;  // MF_* bits as given (MF_SEPARATOR, MF_GRAYED, ...)
  std::string text;
};
struct ShellMenu {
  std::vector<ShellMenuItem> items;
};
using HMENU = ShellMenu*;

constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_SEPARATOR = 0x0800;

// Inserts an item before the item at `position` (MF_BYPOSITION; a position
// past the end appends) or before the item whose id is `position`
// (MF_BYCOMMAND; not found: FALSE). `text` is copied (ignored for a
// separator). FALSE for a null menu or a string item without text.
BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCSTR text);
// The number of items, or -1 for a null menu.
int GetMenuItemCount(HMENU menu);

// QueryContextMenu flags (none of them changes what an extension must do
// here; they are passed through as the host has them).
constexpr UINT CMF_NORMAL = 0x0000;
constexpr UINT CMF_DEFAULTONLY = 0x0001;
constexpr UINT CMF_VERBSONLY = 0x0002;
constexpr UINT CMF_EXPLORE = 0x0004;

// A verb is either a text or a command offset: an offset travels as a
// pointer value below 0x10000 (its "high word" is 0).
inline bool IS_INTRESOURCE(LPCSTR verb) { return (reinterpret_cast<uintptr_t>(verb) >> 16) == 0; }
inline LPCSTR MAKEINTRESOURCEA(UINT offset) {
  return reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(offset & 0xFFFFu));
}

// What InvokeCommand is asked to do. `parent` is the host window (a
// QWidget*, may be null) that dialogs may centre on.
struct CMINVOKECOMMANDINFO {
  DWORD cbSize = sizeof(CMINVOKECOMMANDINFO);
  DWORD fMask = 0;
  void* parent = nullptr;
  LPCSTR lpVerb = nullptr;
  LPCSTR lpParameters = nullptr;
  LPCSTR lpDirectory = nullptr;
  int nShow = 1;
};
using LPCMINVOKECOMMANDINFO = CMINVOKECOMMANDINFO*;

// GetCommandString requests. The wide ones (GCS_UNICODE set) write
// char16_t text into the buffer, which is then cchMax char16_t long.
constexpr UINT GCS_VERBA = 0x0000;
constexpr UINT GCS_HELPTEXTA = 0x0001;
constexpr UINT GCS_VALIDATEA = 0x0002;
constexpr UINT GCS_UNICODE = 0x0004;
constexpr UINT GCS_VERBW = 0x0004;
constexpr UINT GCS_HELPTEXTW = 0x0005;
constexpr UINT GCS_VALIDATEW = 0x0006;

// QueryContextMenu(menu, index, first id, last id, flags): inserts the
// extension's items at `index` with ids from `idCmdFirst` to `idCmdLast`;
// a success result whose HRESULT_CODE is the largest offset used + 1.
// InvokeCommand: runs the command at the offset (or verb) in `info`.
// GetCommandString(offset, request, reserved, buffer, size): the help text
// or verb of an offset, never more than `cchMax` characters with the
// terminator.
class IContextMenu : public IUnknown {
 public:
  virtual HRESULT QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast, UINT flags) = 0;
  virtual HRESULT InvokeCommand(LPCMINVOKECOMMANDINFO info) = 0;
  virtual HRESULT GetCommandString(UINT_PTR idCmd, UINT type, UINT* reserved, LPSTR name, UINT cchMax) = 0;

 protected:
  ~IContextMenu() = default;
};
inline constexpr IID IID_IContextMenu = shell::Guid("{F2241CF6-54F6-4E81-960D-6C02F1F4F0DB}");

// ---------------------------------------------------------------------------
// Property-sheet pages

// A page ready to be shown: made by CreatePropertySheetPage, handed to the
// host's add-page callback, then either taken over by the host or destroyed.
struct _PSP;
using HPROPSHEETPAGE = _PSP*;

constexpr DWORD PSP_DEFAULT = 0x0000;
constexpr DWORD PSP_USETITLE = 0x0008;
constexpr DWORD PSP_USEREFPARENT = 0x0040;

// The description of a page: the widget (a ui::PropertyPage whose
// OnCreate builds its controls when first shown), its title (with
// PSP_USETITLE; otherwise the page's own caption), and with
// PSP_USEREFPARENT a counter raised while the page exists and lowered when
// its widget is destroyed (a plug-in passes its module count so that it is
// not unloaded under an open page).
struct PROPSHEETPAGEA {
  DWORD dwSize = sizeof(PROPSHEETPAGEA);
  DWORD dwFlags = PSP_DEFAULT;
  ui::PropertyPage* page = nullptr;
  LPCSTR pszTitle = nullptr;
  std::atomic<LONG>* pcRefParent = nullptr;
};
using LPCPROPSHEETPAGEA = const PROPSHEETPAGEA*;

// Makes a page handle from the description; the handle owns the widget from
// here on. Null (and the widget left to the caller) for a null description,
// a null page or a wrong dwSize.
HPROPSHEETPAGE CreatePropertySheetPageA(LPCPROPSHEETPAGEA description);
// Destroys a page that was not taken over: deletes the widget (which lowers
// the counter). TRUE, or FALSE for a null handle.
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);

// The add-page callback: TRUE when the host took the page over, FALSE when
// it refused it (the extension then destroys it).
using LPFNADDPROPSHEETPAGE = BOOL (*)(HPROPSHEETPAGE page, LPARAM lParam);

// AddPages(callback, argument): makes the extension's pages and hands each
// to the callback. ReplacePage: replaces a page of the host's own sheet.
class IShellPropSheetExt : public IUnknown {
 public:
  virtual HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, LPARAM lParam) = 0;
  virtual HRESULT ReplacePage(UINT pageId, LPFNADDPROPSHEETPAGE replaceWith, LPARAM lParam) = 0;

 protected:
  ~IShellPropSheetExt() = default;
};
inline constexpr IID IID_IShellPropSheetExt = shell::Guid("{45948B95-B877-4D75-B9C7-44CB1869DBC6}");

namespace shell {

// For the host, in its add-page callback: takes the widget out of the
// handle (which is freed), its caption set to the title the description
// gave with PSP_USETITLE; the caller owns the widget from here on (give it
// to a ui::PropertySheet). Null for a null handle.
ui::PropertyPage* TakePropertySheetPage(HPROPSHEETPAGE page);
// The title a handle carries (empty for a null handle).
std::string PropertySheetPageTitle(HPROPSHEETPAGE page);

}  // namespace shell
