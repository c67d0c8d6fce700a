// Helpers of the shell extension's tests: the plug-in GVSHEXTS.so loaded
// with the platform's loader, an object of its class with its three
// interfaces, the pages AddPages hands out, a page shown in a sheet until
// its look-up has ended, and what the page then shows (its text and the
// cells of its grid). One QApplication for the test process.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shell/Module.h"
#include "shell/ShellExt.h"
#include "ui/Dialog.h"
#include "ui/Grid.h"
#include "win32/LanMan.h"
#include "win32/Registry.h"

namespace shexttest {

inline constexpr CLSID kShellExtClass = shell::Guid("{5E2B7C41-9A3D-4F60-B8E1-27C94D0A6F13}");

inline std::string PluginPath() {
  const char* bin = std::getenv("GV_BUILD_BIN");
  return std::string(bin && *bin ? bin : ".") + "/GVSHEXTS.so";
}

// The test process's QApplication (offscreen); the caller deletes it at
// the end (QtEnvironment of the GoogleTest programs).
inline QApplication* TestApplication() {
  if (!QApplication::instance()) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "shellext_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
  }
  return static_cast<QApplication*>(QApplication::instance());
}

// Makes root's group the administrators group of this process's machine,
// so this process (run as root) is an administrator. ERROR_SUCCESS or the
// failing call's error.
inline DWORD MakeRootAnAdministrator() {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SECURITY", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  const char group[] = "#0";
  RegSetValueExA(key, "AdministratorsGroup", 0, REG_SZ, reinterpret_cast<const BYTE*>(group), sizeof group);
  RegCloseKey(key);
  return GvConfigureAdministrators();
}

// The plug-in, loaded once for the test process (it is unloaded only when it
// says it may be).
inline shell::PluginModule& Plugin() {
  static shell::PluginModule* module = [] {
    auto* m = new shell::PluginModule;
    m->Load(PluginPath());  // callers check Loaded() and Error()
    return m;
  }();
  return *module;
}

// One object of the extension with its three interfaces (created is S_OK
// when all three were had).
struct Extension {
  shell::ComPtr<IShellExtInit> init;
  shell::ComPtr<IContextMenu> menu;
  shell::ComPtr<IShellPropSheetExt> sheet;
  HRESULT created = E_FAIL;

  Extension() {
    created = Plugin().CreateInstance(kShellExtClass, IID_IShellExtInit, init.PutVoid());
    if (SUCCEEDED(created)) created = init.As(IID_IContextMenu, &menu);
    if (SUCCEEDED(created)) created = init.As(IID_IShellPropSheetExt, &sheet);
  }
  HRESULT Initialize(const std::vector<std::string>& paths) { return init->Initialize(nullptr, &paths, nullptr); }
  // The items QueryContextMenu inserts into an empty menu (ids from 100).
  HRESULT Menu(ShellMenu* out, UINT first = 100, UINT last = 200) {
    return menu->QueryContextMenu(out, 0, first, last, CMF_NORMAL);
  }
};

// The add-page callback of the tests: takes every page (or refuses every
// one when the collector says so).
struct PageCollector {
  bool refuse = false;
  std::vector<HPROPSHEETPAGE> pages;
  std::vector<std::string> titles;
  static BOOL Add(HPROPSHEETPAGE page, LPARAM lParam) {
    auto* self = reinterpret_cast<PageCollector*>(lParam);
    if (self->refuse) return FALSE;
    self->titles.push_back(shell::PropertySheetPageTitle(page));
    self->pages.push_back(page);
    return TRUE;
  }
  HRESULT AddPages(Extension& ext) { return ext.sheet->AddPages(&PageCollector::Add, reinterpret_cast<LPARAM>(this)); }
};

// What a Quota page shows once its look-up has ended.
struct PageView {
  bool finished = false;
  std::string text;       // static 1000
  bool gridShown = false;  // grid 1015
  std::vector<std::vector<std::string>> rows;  // cell texts, columns 1 to 9
  std::vector<int> percents;
  std::vector<bool> objectWhole;  // the Object cell (column 2) shown whole
  std::vector<int> columnWidths;  // in pixels, columns 1 to 9
  int headerCount = 0;
};

inline PageView ReadPage(ui::PropertyPage* page) {
  PageView view;
  auto* label = qobject_cast<QLabel*>(ui::Dialog::Control(page, 1000));
  auto* grid = qobject_cast<ui::Grid*>(ui::Dialog::Control(page, 1015));
  if (!label || !grid) return view;
  view.text = label->text().toStdString();
  view.gridShown = !grid->isHidden();
  view.headerCount = grid->columnCount();
  for (int c = 0; c < grid->columnCount(); ++c) view.columnWidths.push_back(grid->columnWidth(c));
  for (int r = 1; r <= grid->rowCount(); ++r) {
    std::vector<std::string> cells;
    for (int c = 1; c <= grid->columnCount(); ++c) cells.push_back(grid->Text(r, c));
    view.rows.push_back(cells);
    view.percents.push_back(grid->Percent(r, 1));
    view.objectWhole.push_back(grid->TextFits(r, 2));
  }
  return view;
}

// Shows the page (taken out of its handle) in a sheet and serves events
// until the page says it has finished or `seconds` ran out.
class ShownPage {
 public:
  explicit ShownPage(HPROPSHEETPAGE handle) {
    page_ = shell::TakePropertySheetPage(handle);
    sheet_ = std::make_unique<ui::PropertySheet>("Properties");
    if (page_) sheet_->AddPage(page_);
    sheet_->show();
  }
  ~ShownPage() {
    sheet_.reset();
    QApplication::processEvents();
  }
  ui::PropertyPage* page() const { return page_; }
  // Serves events until finished; the view of the page then.
  PageView Wait(int seconds = 30) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < seconds * 1000) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
      if (page_ && page_->property("lookupFinished").toBool()) break;
    }
    PageView view = ReadPage(page_);
    view.finished = page_ && page_->property("lookupFinished").toBool();
    return view;
  }

 private:
  ui::PropertyPage* page_ = nullptr;
  std::unique_ptr<ui::PropertySheet> sheet_;
};

}  // namespace shexttest
