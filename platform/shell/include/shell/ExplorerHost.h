// The file-manager side of a shell extension: loads one plug-in class,
// initialises a fresh object of it with the selected paths for every use,
// and turns its property pages into a sheet and its commands into Qt
// actions. GUI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/Com.h"
#include "shell/Module.h"
#include "shell/ShellExt.h"

class QMenu;
class QWidget;

namespace ui {
class PropertySheet;
}

namespace shell {

// The path a file manager of the platform hands an extension for `path`:
// a path inside a mounted volume (the machine's volume table) becomes
// "X:\dir\name" (the volume's own folder "X:\"); a path already written
// with a drive letter is kept as it is; any other path is made absolute
// and normalised, links left unresolved.
std::string SelectionPath(const std::string& path);

// One command an extension put into a context menu.
struct HostCommand {
  UINT offset = 0;       // what InvokeCommand is given
  std::string text;      // the item's text, "&" marks included
  std::string helpText;  // GetCommandString's help text, empty when none
  bool separator = false;
};

class ExplorerHost {
 public:
  explicit ExplorerHost(std::vector<std::string> paths);
  // Releases the extension objects still held, then unloads the plug-in
  // when it allows (pages and sheets must be gone by then).
  ~ExplorerHost();
  ExplorerHost(const ExplorerHost&) = delete;
  ExplorerHost& operator=(const ExplorerHost&) = delete;

  // Loads the plug-in file and checks that it serves `clsid`. S_OK, or the
  // failing result with Error() saying why.
  HRESULT Load(const std::string& pluginPath, REFCLSID clsid);
  bool Loaded() const { return module_.Loaded(); }
  const std::string& Error() const { return error_; }
  const std::vector<std::string>& Paths() const { return paths_; }

  // A sheet "<name> Properties" (parent may be null; caller owns it) with
  // the host's "General" page and the extension's pages after it.
  std::unique_ptr<ui::PropertySheet> MakeSheet(QWidget* parent);
  // The number of pages the extension added to the last sheet made.
  int ExtensionPageCount() const { return extensionPages_; }

  // Asks a new extension object for its context-menu commands; the object
  // is kept for InvokeCommand until the next call. Empty when the
  // extension adds none (or refuses: Error() then says why).
  std::vector<HostCommand> QueryCommands();
  // Runs a command of the last QueryCommands; its result.
  HRESULT Invoke(UINT offset, QWidget* parent);
  // Fills `menu` with the extension's commands as actions (its old
  // actions are removed first).
  void FillMenu(QMenu* menu, QWidget* parent);

  // Releases the menu's extension object, then waits at most `timeoutMs`
  // (serving events, so queued work of the extension can end) until the
  // plug-in allows unloading, and unloads it. True when unloaded; false
  // when it is still in use and stays loaded.
  bool UnloadWhenIdle(int timeoutMs);

  // A counted reference to a new extension object initialised with the
  // paths, as interface `iid`; null with Error() set on failure.
  HRESULT NewExtension(REFIID iid, void** out);

 private:
  std::vector<std::string> paths_;
  PluginModule module_;
  CLSID clsid_{};
  std::string error_;
  ComPtr<IContextMenu> menuExtension_;
  int extensionPages_ = 0;
};

// The command ids the host lets an extension give its menu items.
constexpr UINT kHostFirstCommandId = 1;
constexpr UINT kHostLastCommandId = 0x7FFF;

}  // namespace shell
