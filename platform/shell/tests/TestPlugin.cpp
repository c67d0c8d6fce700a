// A tiny plug-in for the loader's and the host's tests: one class that is
// an initialiser, a context-menu handler (two commands and a separator) and
// a property-sheet handler (one "Test" page that fills itself with a solid
// colour the screenshot test looks for, 300 ms after it is built, and a
// table of two rows of three 200-pixel columns). A selection holding a path
// that ends in "nocommands" gets no menu items.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QPalette>
#include <QTableWidget>
#include <QVBoxLayout>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "shell/Com.h"
#include "shell/Module.h"
#include "shell/ShellExt.h"
#include "ui/Dialog.h"

namespace {

constexpr CLSID CLSID_TestExt = shell::Guid("{D68EC4D4-0970-4A10-BD89-0BBA264940DA}");

shell::ModuleCount g_module;
std::atomic<int> g_invoked{0};

class TestPage : public ui::PropertyPage {
 public:
  explicit TestPage(std::string path) : ui::PropertyPage("untitled"), path_(std::move(path)) {
    // Room for the table's three 200-pixel columns, asked for before the
    // page is built, as a page template's size is.
    SetPreferredSize(QSize(700, 260));
  }
  ~TestPage() override {
    if (busy_) QApplication::restoreOverrideCursor();
  }
  // Fills itself a moment later under a wait cursor, as a page that asks a
  // server in the background does.
  void OnCreate() override {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Bind(1000, new QLabel(QString::fromStdString("Path: " + path_))));
    // Two rows of three cells, with headers on both sides.
    auto* table = Bind(1001, new QTableWidget(2, 3, this));
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) table->setItem(r, c, new QTableWidgetItem(QString("r%1c%2").arg(r).arg(c)));
    for (int c = 0; c < 3; ++c) table->setColumnWidth(c, 200);
    layout->addWidget(table);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    busy_ = true;
    // The timer is the page's child, so it goes with the page: a pending
    // QTimer::singleShot would outlive it holding this module's code, and
    // run that code after the host unloaded the module.
    auto* fill = new QTimer(this);
    fill->setSingleShot(true);
    connect(fill, &QTimer::timeout, this, [this] {
      setAutoFillBackground(true);
      QPalette p = palette();
      p.setColor(QPalette::Window, QColor(255, 0, 255));
      setPalette(p);
      QApplication::restoreOverrideCursor();
      busy_ = false;
    });
    fill->start(300);
  }

 private:
  std::string path_;
  bool busy_ = false;
};

class TestExt final : public IShellExtInit, public IContextMenu, public IShellPropSheetExt {
 public:
  TestExt() { g_module.Lock(); }
  ~TestExt() { g_module.Unlock(); }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IShellExtInit) {
      *object = static_cast<IShellExtInit*>(this);
    } else if (riid == IID_IContextMenu) {
      *object = static_cast<IContextMenu*>(this);
    } else if (riid == IID_IShellPropSheetExt) {
      *object = static_cast<IShellPropSheetExt*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Initialize(LPCSTR, const SHELLPATHLIST* selection, HKEY) override {
    if (selection == nullptr || selection->empty()) return E_FAIL;
    paths_ = *selection;
    return S_OK;
  }

  HRESULT QueryContextMenu(HMENU menu, UINT index, UINT first, UINT last, UINT) override {
    for (const std::string& p : paths_) {
      if (p.size() >= 10 && p.compare(p.size() - 10, 10, "nocommands") == 0) return E_FAIL;
    }
    if (last < first + 1) return E_FAIL;
    InsertMenuA(menu, index, MF_BYPOSITION | MF_STRING, first, "&Hello");
    InsertMenuA(menu, index + 1, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    InsertMenuA(menu, index + 2, MF_BYPOSITION | MF_STRING, first + 1, "Count &Invocations");
    return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 2);
  }
  HRESULT InvokeCommand(LPCMINVOKECOMMANDINFO info) override {
    if (info == nullptr || !IS_INTRESOURCE(info->lpVerb)) return E_INVALIDARG;
    auto offset = reinterpret_cast<uintptr_t>(info->lpVerb);
    if (offset == 1) ++g_invoked;
    return offset <= 1 ? S_OK : E_INVALIDARG;
  }
  HRESULT GetCommandString(UINT_PTR id, UINT type, UINT*, LPSTR name, UINT cchMax) override {
    if (id > 1) return E_INVALIDARG;
    if (type != GCS_HELPTEXTA || name == nullptr || cchMax == 0) return S_FALSE;
    const char* text = id == 0 ? "Says hello" : "Counts how often it ran";
    std::strncpy(name, text, cchMax - 1);
    name[cchMax - 1] = '\0';
    return S_OK;
  }

  HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, LPARAM lParam) override {
    if (paths_.size() != 1) return E_NOTIMPL;
    PROPSHEETPAGEA psp;
    psp.dwFlags = PSP_USETITLE | PSP_USEREFPARENT;
    psp.page = new TestPage(paths_[0]);
    psp.pszTitle = "Test";
    psp.pcRefParent = g_module.Counter();
    HPROPSHEETPAGE page = CreatePropertySheetPageA(&psp);
    if (page == nullptr) {
      delete psp.page;
      return E_OUTOFMEMORY;
    }
    if (!addPage(page, lParam)) DestroyPropertySheetPage(page);
    return S_OK;
  }
  HRESULT ReplacePage(UINT, LPFNADDPROPSHEETPAGE, LPARAM) override { return E_NOTIMPL; }

 private:
  std::atomic<ULONG> refs_{1};
  std::vector<std::string> paths_;
};

// One factory for the life of the module; its references hold the module.
class TestFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(g_module.Lock()); }
  ULONG Release() override { return static_cast<ULONG>(g_module.Unlock()); }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* ext = new TestExt;
    HRESULT hr = ext->QueryInterface(riid, object);
    ext->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      g_module.Lock();
    } else {
      g_module.Unlock();
    }
    return S_OK;
  }
};

TestFactory g_factory;

}  // namespace

extern "C" {

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_TestExt) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, out);
}

HRESULT DllCanUnloadNow() { return g_module.CanUnload(); }

// For the tests: how often "Count Invocations" ran, and the module count.
__attribute__((visibility("default"))) int TestPluginInvoked() { return g_invoked.load(); }
__attribute__((visibility("default"))) LONG TestPluginModuleCount() { return g_module.Count(); }
}
