// The plug-in interfaces, the loader and the host side, against a tiny real
// plug-in loaded with dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gvtest/TempDir.h"
#include "shell/Com.h"
#include "shell/ExplorerHost.h"
#include "shell/Module.h"
#include "shell/ShellExt.h"
#include "ui/Dialog.h"

namespace {

// Checks GUID text, result codes, the menu, the loader, path translation, page handles and the
// explorer host, for the most part against a real plug-in whose class id is repeated here.
// PluginProbe reads the plug-in's own count of locks, which shows who is still keeping the module
// loaded. That count is shared by objects, factory references, server locks and pages, so a test
// must release them all before it expects Unload to succeed. Tests that create widgets call App
// first, because Qt needs its application object before any widget.
constexpr CLSID kTestClass = shell::Guid("{D68EC4D4-0970-4A10-BD89-0BBA264940DA}");
// The test plug-in knows this value neither as a class nor as an interface, so the tests use it
// for both kinds of refusal.
constexpr CLSID kOtherClass = shell::Guid("{00000000-1111-2222-3333-444444444444}");

// The test plug-in's own counters, reached through a second reference to
// the same loaded file (dlopen hands back the one already mapped).
struct PluginProbe {
  // RTLD_NOLOAD yields a handle only if the file is already mapped, so a probe has to be created
  // after the module's Load. Its reference also keeps the plug-in mapped after the module's own
  // dlclose, until the probe is destroyed.
  void* handle = dlopen(GV_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ~PluginProbe() {
    if (handle) dlclose(handle);
  }
  // Gives -1 when the symbol is not found, a value that no expected count in these tests equals.
  LONG ModuleCount() const {
    auto fn = reinterpret_cast<LONG (*)()>(dlsym(handle, "TestPluginModuleCount"));
    return fn ? fn() : -1;
  }
  int Invoked() const {
    auto fn = reinterpret_cast<int (*)()>(dlsym(handle, "TestPluginInvoked"));
    return fn ? fn() : -1;
  }
};

// One application for the widget tests, made on first use and deleted when
// the tests end.
QApplication* g_app = nullptr;
QApplication* App() {
  // QApplication keeps using argc and argv after its constructor returns, so they are static
  // rather than locals of the first call.
  static int argc = 1;
  static char name[] = "shell_tests";
  static char* argv[] = {name, nullptr};
  if (g_app == nullptr) g_app = new QApplication(argc, argv);
  return g_app;
}
class QtEnvironment : public ::testing::Environment {
 public:
  // Runs after the last test but before static destruction, so Qt is taken down while the process
  // is still whole. Deleting null is harmless when no test called App.
  void TearDown() override {
    delete g_app;
    g_app = nullptr;
  }
};
::testing::Environment* const g_qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// The input is lower case and the output upper case, so this covers both reading either case and
// writing one form.
TEST(Guid, ParsesAndFormatsTheBracedForm) {
  GUID g{};
  ASSERT_TRUE(shell::ParseGuid("{5e2b7c41-9a3d-4f60-b8e1-27c94d0a6f13}", &g));
  EXPECT_EQ(g.Data1, 0x5E2B7C41u);
  EXPECT_EQ(g.Data2, 0x9A3Du);
  EXPECT_EQ(g.Data3, 0x4F60u);
  EXPECT_EQ(g.Data4[0], 0xB8);
  EXPECT_EQ(g.Data4[7], 0x13);
  EXPECT_EQ(shell::GuidToString(g), "{5E2B7C41-9A3D-4F60-B8E1-27C94D0A6F13}");

  // The braced form has 32 digits, 4 dashes and 2 braces, 38 characters, and the terminator makes
  // 39. The returned length counts the terminator, and 0 means the buffer was too small.
  char buffer[39];
  EXPECT_EQ(StringFromGUID2(g, buffer, sizeof buffer), 39);
  EXPECT_STREQ(buffer, "{5E2B7C41-9A3D-4F60-B8E1-27C94D0A6F13}");
  EXPECT_EQ(StringFromGUID2(g, buffer, 38), 0) << "a buffer without room for the terminator";
  CLSID back{};
  EXPECT_EQ(CLSIDFromString(buffer, &back), S_OK);
  EXPECT_EQ(back, g);
}

TEST(Guid, RefusesMalformedTextAndLeavesTheTargetAlone) {
  const char* bad[] = {
      "",
      "5E2B7C41-9A3D-4F60-B8E1-27C94D0A6F13",      // no braces
      "{5E2B7C41-9A3D-4F60-B8E1-27C94D0A6F1}",     // one digit short
      "{5E2B7C41-9A3D-4F60-B8E1-27C94D0A6F133}",   // one digit long
      "{5E2B7C41-9A3D-4F60-B8E1-27C94D0A6F1G}",    // not hex
      "{5E2B7C41+9A3D-4F60-B8E1-27C94D0A6F13}",    // separator
      "{5E2B7C419-A3D-4F60-B8E1-27C94D0A6F13}",    // dash moved
      "(5E2B7C41-9A3D-4F60-B8E1-27C94D0A6F13)",    // wrong brackets
  };
  for (const char* text : bad) {
    // Starts from a known value rather than zeros, so a parser that wrote some fields before
    // failing would be noticed.
    CLSID c = kTestClass;
    EXPECT_EQ(CLSIDFromString(text, &c), CO_E_CLASSSTRING) << text;
    EXPECT_EQ(c, kTestClass) << text;
  }
  CLSID c{};
  EXPECT_EQ(CLSIDFromString(nullptr, &c), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromString("{5E2B7C41-9A3D-4F60-B8E1-27C94D0A6F13}", nullptr), E_INVALIDARG);
}

// Zero stays S_OK instead of becoming a failure. Other codes go into the low 16 bits under
// facility 7: 14 is 0x0E and gives 0x8007000E, and 87 is 0x57 and gives 0x80070057.
TEST(Results, Win32CodesMapIntoTheWin32Facility) {
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(HRESULT_FROM_WIN32(14), E_OUTOFMEMORY);
  EXPECT_EQ(HRESULT_FROM_WIN32(87), E_INVALIDARG);
  EXPECT_TRUE(FAILED(HRESULT_FROM_WIN32(5)));
  // A success result can carry a number in its code part; the test plug-in's QueryContextMenu
  // returns this same value for the two command ids it uses.
  HRESULT two = MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 2);
  EXPECT_TRUE(SUCCEEDED(two));
  EXPECT_EQ(HRESULT_CODE(two), 2u);
}

// The list grows as 10; 10, 30; 10, separator, 30; and last 10, separator, 20, 30. The final
// insert finds id 30 at index 2 and takes that place, pushing it to index 3.
TEST(Menu, InsertsByPositionAndByCommand) {
  ShellMenu menu;
  ASSERT_TRUE(InsertMenuA(&menu, 0, MF_BYPOSITION | MF_STRING, 10, "&Open"));
  ASSERT_TRUE(InsertMenuA(&menu, 99, MF_BYPOSITION | MF_STRING, 30, "&Delete"));   // past the end: appended
  ASSERT_TRUE(InsertMenuA(&menu, 1, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr));
  ASSERT_TRUE(InsertMenuA(&menu, 30, MF_BYCOMMAND | MF_STRING, 20, "&Rename"));    // before id 30
  ASSERT_EQ(GetMenuItemCount(&menu), 4);
  EXPECT_EQ(menu.items[0].text, "&Open");
  EXPECT_TRUE(menu.items[1].flags & MF_SEPARATOR);
  EXPECT_EQ(menu.items[2].id, 20u);
  EXPECT_EQ(menu.items[3].id, 30u);

  EXPECT_FALSE(InsertMenuA(&menu, 77, MF_BYCOMMAND | MF_STRING, 40, "x")) << "no item with id 77";
  EXPECT_FALSE(InsertMenuA(&menu, 0, MF_BYPOSITION | MF_STRING, 40, nullptr)) << "a string item without text";
  EXPECT_FALSE(InsertMenuA(nullptr, 0, MF_BYPOSITION, 40, "x"));
  // The three refused calls above must leave the list unchanged, so the count is still 4.
  EXPECT_EQ(GetMenuItemCount(&menu), 4);
  EXPECT_EQ(GetMenuItemCount(nullptr), -1);
}

TEST(Verb, OffsetsAndTextsAreTold) {
  EXPECT_TRUE(IS_INTRESOURCE(MAKEINTRESOURCEA(1)));
  // Null counts as the integer 0, which is how the first command, at offset 0, arrives in
  // InvokeCommand; a real string's address lies above the 16-bit range.
  EXPECT_TRUE(IS_INTRESOURCE(nullptr));
  EXPECT_FALSE(IS_INTRESOURCE("properties"));
}

TEST(Loader, RefusesMissingFilesAndMissingExports) {
  shell::PluginModule module;
  EXPECT_EQ(module.Load("/nonexistent/libnothing.so"), CO_E_DLLNOTFOUND);
  EXPECT_FALSE(module.Loaded());
  EXPECT_FALSE(module.Error().empty());

  // The same object can try again after a failed Load, because a failure stores no handle.
  EXPECT_EQ(module.Load(GV_BROKEN_PLUGIN), CO_E_ERRORINDLL);
  EXPECT_FALSE(module.Loaded());
  EXPECT_NE(module.Error().find("DllGetClassObject"), std::string::npos) << module.Error();

  // A non-null start value proves that the out pointer is cleared even when the call fails for
  // want of a loaded module.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(module.GetClassObject(kTestClass, IID_IClassFactory, &out), E_UNEXPECTED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
  EXPECT_TRUE(module.Unload());
}

TEST(Loader, ServesOnlyItsClassAndItsInterfaces) {
  shell::PluginModule module;
  ASSERT_EQ(module.Load(GV_TEST_PLUGIN), S_OK) << module.Error();
  // The refusal comes from the handle check before dlopen, so the first load stays in force for
  // the calls below.
  EXPECT_EQ(module.Load(GV_TEST_PLUGIN), E_UNEXPECTED) << "a second load on one module";
  EXPECT_EQ(module.RegisterServer(), E_NOTIMPL) << "the test plug-in exports no registration";

  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(module.GetClassObject(kOtherClass, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  shell::ComPtr<IUnknown> object;
  // The plug-in does create its object here; the failed QueryInterface adds no reference, so the
  // Release that follows deletes it and gives back its lock.
  EXPECT_EQ(module.CreateInstance(kTestClass, kOtherClass, object.PutVoid()), E_NOINTERFACE);
  EXPECT_FALSE(object);
  EXPECT_EQ(module.CanUnloadNow(), S_OK) << "a failed creation leaves nothing alive";
  EXPECT_TRUE(module.Unload());
}

// Follows the plug-in's lock count through an object's life and then through a server lock. The
// module must refuse to unload while the count is above zero and agree once it returns to zero.
TEST(Loader, ObjectsAndLocksKeepTheModuleLoaded) {
  shell::PluginModule module;
  ASSERT_EQ(module.Load(GV_TEST_PLUGIN), S_OK) << module.Error();
  PluginProbe probe;
  ASSERT_NE(probe.handle, nullptr);
  ASSERT_EQ(probe.ModuleCount(), 0);

  shell::ComPtr<IShellExtInit> init;
  ASSERT_EQ(module.CreateInstance(kTestClass, IID_IShellExtInit, init.PutVoid()), S_OK);
  EXPECT_EQ(probe.ModuleCount(), 1) << "the factory was released, the object holds the module";

  // Every interface of one object answers for the same object.
  shell::ComPtr<IContextMenu> menu;
  shell::ComPtr<IShellPropSheetExt> sheet;
  shell::ComPtr<IUnknown> unknown1, unknown2;
  ASSERT_EQ(init.As(IID_IContextMenu, &menu), S_OK);
  ASSERT_EQ(init.As(IID_IShellPropSheetExt, &sheet), S_OK);
  ASSERT_EQ(menu.As(IID_IUnknown, &unknown1), S_OK);
  ASSERT_EQ(sheet.As(IID_IUnknown, &unknown2), S_OK);
  // The object inherits several interfaces, each with its own address, so comparing IUnknown
  // pointers is the COM way to tell that two interfaces belong to one object.
  EXPECT_EQ(unknown1.Get(), unknown2.Get());
  // Five pointers hold the object by now: init, menu, sheet and the two unknowns. The extra AddRef
  // therefore returns 6, and the Release after it 5.
  EXPECT_EQ(init->AddRef(), 6u);
  EXPECT_EQ(init->Release(), 5u);
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(init->QueryInterface(kOtherClass, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
  EXPECT_FALSE(module.Unload()) << "an object is alive";
  EXPECT_TRUE(module.Loaded());
  unknown1.Reset();
  unknown2.Reset();
  menu.Reset();
  sheet.Reset();
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "one reference left";
  init.Reset();
  EXPECT_EQ(module.CanUnloadNow(), S_OK);

  // A server lock holds the module without any object.
  shell::ComPtr<IClassFactory> factory;
  ASSERT_EQ(module.GetClassObject(kTestClass, IID_IClassFactory, factory.PutVoid()), S_OK);
  // The factory has no count of its own: its references are module locks. The pointer makes 1 and
  // LockServer 2; the Reset below leaves 1, fetching the factory again gives 2, and unlocking and
  // releasing bring it to 0.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->CreateInstance(factory.Get(), IID_IUnknown, &none), CLASS_E_NOAGGREGATION);
  factory.Reset();
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
  ASSERT_EQ(module.GetClassObject(kTestClass, IID_IClassFactory, factory.PutVoid()), S_OK);
  factory->LockServer(FALSE);
  factory.Reset();
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
  EXPECT_TRUE(module.Unload());
  EXPECT_FALSE(module.Loaded());
}

TEST(Loader, FindsAPluginByNameInTheBuildFolder) {
  gvtest::TempDir dir("shellfind");
  // FindPlugin only asks whether a regular file exists and never opens it, so one byte of text is
  // enough for a plug-in here.
  std::ofstream(dir / "libsample.so") << "x";
  std::ofstream(dir / "Other.so") << "x";
  setenv("GV_BUILD_BIN", dir.str().c_str(), 1);
  // Points the machine root at a folder that was not created, so an installed plug-in there cannot
  // answer for a name.
  setenv("GRAVONEL_MACHINE", (dir / "machine").c_str(), 1);
  // The name with the "lib" prefix and the bare name are both accepted: "sample" matches on the
  // first try, "Other" on the second.
  EXPECT_EQ(shell::FindPlugin("sample"), (dir / "libsample.so").string());
  EXPECT_EQ(shell::FindPlugin("Other"), (dir / "Other.so").string());
  EXPECT_EQ(shell::FindPlugin("absent"), "");
  unsetenv("GRAVONEL_MACHINE");
}

// The hive declares E: and, inside it, F:, whose mount point is written with a trailing slash. A
// path under both must get F:, and slashes at the end or ".." steps must not change which volume
// is found.
TEST(Host, PathsOnAVolumeReachTheExtensionWithTheirDriveLetter) {
  gvtest::TempDir machine("shellsel");
  std::filesystem::create_directories(machine / "registry");
  std::filesystem::create_directories(machine / "volE" / "dir");
  std::filesystem::create_directories(machine / "volE" / "dir" / "inner");
  {
    std::ofstream hive(machine / "registry" / "HKLM.reg");
    hive << "Windows Registry Editor Version 5.00\n\n"
         << "[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\E:]\n"
         << "\"MountPoint\"=\"" << (machine / "volE").string() << "\"\n\n"
         << "[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\F:]\n"
         << "\"MountPoint\"=\"" << (machine / "volE" / "dir" / "inner").string() << "/\"\n\n";
  }
  setenv("GRAVONEL_MACHINE", machine.str().c_str(), 1);
  const std::string v = (machine / "volE").string();
  struct Case {
    std::string in, out;
  } cases[] = {
      {v + "/dir/file.txt", "E:\\dir\\file.txt"},
      {v, "E:\\"},
      {v + "/", "E:\\"},
      {v + "/dir/", "E:\\dir"},
      {v + "/dir/../dir/x", "E:\\dir\\x"},
      {v + "/dir/inner/y", "F:\\y"},           // the closest volume wins
      {v + "x/a", v + "x/a"},                   // a sibling folder is no part of the volume
      {"e:\\kept\\as\\given", "e:\\kept\\as\\given"},
      {"/elsewhere//a/", "/elsewhere/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::SelectionPath(c.in), c.out) << c.in;
  // A relative path is completed from the working directory, and as that lies on neither volume it
  // keeps its slashes.
  EXPECT_EQ(shell::SelectionPath("rel"), (std::filesystem::current_path() / "rel").string());
  unsetenv("GRAVONEL_MACHINE");
}

TEST(Pages, APageHoldsTheModuleUntilItsWidgetIsGone) {
  App();
  shell::PluginModule module;
  ASSERT_EQ(module.Load(GV_TEST_PLUGIN), S_OK) << module.Error();
  PluginProbe probe;

  struct Taken {
    std::vector<ui::PropertyPage*> pages;
    bool accept = true;
  } taken;
  // AddPages takes a plain function pointer, so the lambda captures nothing and reaches its state
  // through lParam. Taking the page frees the handle but leaves the widget to this test.
  auto take = [](HPROPSHEETPAGE page, LPARAM lParam) -> BOOL {
    auto* t = reinterpret_cast<Taken*>(lParam);
    if (!t->accept) return FALSE;
    EXPECT_EQ(shell::PropertySheetPageTitle(page), "Test");
    t->pages.push_back(shell::TakePropertySheetPage(page));
    return TRUE;
  };

  {
    shell::ComPtr<IShellExtInit> init;
    ASSERT_EQ(module.CreateInstance(kTestClass, IID_IShellExtInit, init.PutVoid()), S_OK);
    SHELLPATHLIST one{"/tmp/a"};
    ASSERT_EQ(init->Initialize(nullptr, &one, nullptr), S_OK);
    shell::ComPtr<IShellPropSheetExt> ext;
    ASSERT_EQ(init.As(IID_IShellPropSheetExt, &ext), S_OK);
    ASSERT_EQ(ext->AddPages(take, reinterpret_cast<LPARAM>(&taken)), S_OK);
    // From here the callback returns FALSE, so the plug-in keeps ownership of the second page and
    // destroys it, which lowers the count that page had raised.
    taken.accept = false;
    ASSERT_EQ(ext->AddPages(take, reinterpret_cast<LPARAM>(&taken)), S_OK);
    EXPECT_EQ(ext->ReplacePage(0, take, 0), E_NOTIMPL);
  }
  ASSERT_EQ(taken.pages.size(), 1u) << "the refused page was destroyed by the plug-in";
  EXPECT_EQ(taken.pages[0]->Caption(), "Test") << "the title given replaces the page's own caption";
  // The extension object is gone with the block above, so the 1 left over is the reference counter
  // raised when the page handle was created.
  EXPECT_EQ(probe.ModuleCount(), 1) << "only the taken page holds the module";
  EXPECT_FALSE(module.Unload());

  // A sheet that owns the page lowers the count when it goes.
  {
    ui::PropertySheet sheet("x");
    sheet.AddPage(taken.pages[0]);
    sheet.show();
    QApplication::processEvents();
    // Child widgets appear only once the page's OnCreate has run, so finding the label bound as
    // 1000 shows that it did.
    EXPECT_NE(sheet.Page(0)->findChild<QWidget*>("1000"), nullptr) << "the page was built when shown";
  }
  EXPECT_EQ(probe.ModuleCount(), 0);
  EXPECT_TRUE(module.Unload());
}

TEST(Pages, HandlesRefuseBadDescriptions) {
  App();
  EXPECT_EQ(CreatePropertySheetPageA(nullptr), nullptr);
  PROPSHEETPAGEA none;
  EXPECT_EQ(CreatePropertySheetPageA(&none), nullptr) << "no page widget";
  // A refused description does not take over its widget, so the same one is used again below;
  // DestroyPropertySheetPage deletes it in the end.
  auto* widget = new ui::PropertyPage("Own");
  PROPSHEETPAGEA wrongSize;
  wrongSize.dwSize = 4;
  wrongSize.page = widget;
  EXPECT_EQ(CreatePropertySheetPageA(&wrongSize), nullptr);
  EXPECT_FALSE(DestroyPropertySheetPage(nullptr));
  EXPECT_EQ(shell::TakePropertySheetPage(nullptr), nullptr);

  // Without PSP_USETITLE the page keeps its caption; destroying lowers the counter.
  std::atomic<LONG> counter{0};
  PROPSHEETPAGEA psp;
  psp.dwFlags = PSP_USEREFPARENT;
  psp.page = widget;
  // The title has no effect because dwFlags lacks PSP_USETITLE; the handle falls back to the
  // widget's caption, "Own".
  psp.pszTitle = "Ignored";
  psp.pcRefParent = &counter;
  HPROPSHEETPAGE page = CreatePropertySheetPageA(&psp);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(shell::PropertySheetPageTitle(page), "Own");
  EXPECT_EQ(counter.load(), 1);
  EXPECT_TRUE(DestroyPropertySheetPage(page));
  EXPECT_EQ(counter.load(), 0);
}

TEST(Host, CommandsComeFromTheExtensionAndRunThere) {
  App();
  shell::ExplorerHost host({"/tmp/a"});
  ASSERT_EQ(host.Load(GV_TEST_PLUGIN, kTestClass), S_OK) << host.Error();
  PluginProbe probe;
  auto commands = host.QueryCommands();
  // The separator is an item too, so three entries come back although the plug-in uses only the
  // offsets 0 and 1.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].text, "&Hello");
  EXPECT_EQ(commands[0].offset, 0u);
  EXPECT_EQ(commands[0].helpText, "Says hello");
  EXPECT_TRUE(commands[1].separator);
  EXPECT_EQ(commands[2].offset, 1u);
  // Counts are compared with this start value, so earlier runs of the command in the same process
  // do not matter.
  int before = probe.Invoked();
  EXPECT_EQ(host.Invoke(1, nullptr), S_OK);
  EXPECT_EQ(probe.Invoked(), before + 1);
  // The plug-in accepts offsets 0 and 1 only, and the host passes its refusal on.
  EXPECT_EQ(host.Invoke(7, nullptr), E_INVALIDARG);

  // The same commands as Qt actions: triggering one runs it in the extension.
  QMenu menu;
  host.FillMenu(&menu, nullptr);
  QList<QAction*> actions = menu.actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text().toStdString(), "Count &Invocations");
  EXPECT_EQ(actions[2]->statusTip().toStdString(), "Counts how often it ran");
  actions[2]->trigger();
  EXPECT_EQ(probe.Invoked(), before + 2);

  auto sheet = host.MakeSheet(nullptr);
  ASSERT_EQ(sheet->PageCount(), 2);
  EXPECT_EQ(sheet->Page(0)->Caption(), "General");
  EXPECT_EQ(sheet->Page(1)->Caption(), "Test");
  EXPECT_EQ(host.ExtensionPageCount(), 1);

  // The page holds the plug-in; the host waits for it to go, serving events.
  EXPECT_FALSE(host.UnloadWhenIdle(50));
  EXPECT_TRUE(host.Loaded());
  // The sheet is deleted from a timer while the next call waits, which works only because that
  // wait serves events; otherwise the page would never go and the call would time out.
  QTimer::singleShot(100, [&sheet] { sheet.reset(); });
  EXPECT_TRUE(host.UnloadWhenIdle(5000));
  EXPECT_FALSE(host.Loaded());
}

TEST(Host, ARefusingExtensionLeavesOnlyTheHostsOwn) {
  App();
  // Two paths: the extension adds no page; a "nocommands" path: no items.
  shell::ExplorerHost two({"/tmp/a", "/tmp/b_nocommands"});
  ASSERT_EQ(two.Load(GV_TEST_PLUGIN, kTestClass), S_OK) << two.Error();
  auto sheet = two.MakeSheet(nullptr);
  EXPECT_EQ(sheet->PageCount(), 1);
  EXPECT_EQ(two.ExtensionPageCount(), 0);
  EXPECT_TRUE(two.QueryCommands().empty());
  QMenu menu;
  two.FillMenu(&menu, nullptr);
  ASSERT_EQ(menu.actions().size(), 1);
  EXPECT_FALSE(menu.actions()[0]->isEnabled()) << "an empty menu says so and offers nothing";
  EXPECT_FALSE(two.Error().empty());
  EXPECT_EQ(two.Invoke(0, nullptr), E_UNEXPECTED) << "no menu was made";

  // The library itself loads, but its factory lookup refuses the class, and the host must then not
  // count as loaded. It still offers a sheet with its own page.
  shell::ExplorerHost wrong({"/tmp/a"});
  EXPECT_EQ(wrong.Load(GV_TEST_PLUGIN, kOtherClass), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_FALSE(wrong.Loaded());
  EXPECT_NE(wrong.Error().find("serves no class"), std::string::npos) << wrong.Error();
  EXPECT_EQ(wrong.MakeSheet(nullptr)->PageCount(), 1);

  shell::ExplorerHost empty({});
  // Load succeeds even with nothing selected; the refusal shows only as an empty command list.
  ASSERT_EQ(empty.Load(GV_TEST_PLUGIN, kTestClass), S_OK);
  EXPECT_TRUE(empty.QueryCommands().empty()) << "an empty selection is refused by Initialize";
}

}  // namespace
