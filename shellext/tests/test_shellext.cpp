// The plug-in GVSHEXTS.so loaded with dlopen and driven through its
// interfaces, on a machine root that is not booted (its volume table has an
// NTFS C: and a FAT D:; its administrators group is the group of root, so
// this process is an administrator): registration, the class factory and
// the module count, the selection, the "Se&t Owner..." item, the command
// strings and the pages. The level walk's path rules are checked on the
// look-up library directly.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <cstring>
#include <string>
#include <vector>

#include "QuotaLookup.h"
#include "ShellExtTestKit.h"
#include "gvtest/Shell.h"
#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "ui/Prompt.h"
#include "win32/ComputerName.h"
#include "win32/LanMan.h"
#include "win32/Registry.h"

namespace {

using shexttest::Extension;
using shexttest::PageCollector;
using shexttest::Plugin;

// The machine root of the test process, made once.
class MachineEnvironment : public ::testing::Environment {
 public:
  // Order matters: the folder must exist before gvmachine fills it, and the root must be set
  // before the group is changed, since that change has to land in this machine and not in another
  // root. A fatal failure here makes googletest skip the tests.
  void SetUp() override {
    root_ = std::make_unique<gvtest::TempDir>("shx");
    std::string out;
    // Without GV_BUILD_BIN the tool is looked for in the current directory, so the binary then has
    // to be started from the folder that holds gvmachine.
    std::string bin = std::getenv("GV_BUILD_BIN") ? std::getenv("GV_BUILD_BIN") : ".";
    ASSERT_EQ(gvtest::Sh(gvtest::Quote(bin + "/gvmachine") + " init --root " + gvtest::Quote(root_->str()) +
                             " --computer SHEXTUNIT --volume C: --volume D:=" + gvtest::Quote(root_->str() + "/fat") +
                             ",FAT",
                         &out),
              0)
        << out;
    GvSetMachineRoot(root_->str());
    ASSERT_EQ(shexttest::MakeRootAnAdministrator(), ERROR_SUCCESS);
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<gvtest::TempDir> root_;
};

// Deletes the test process's QApplication after the last test.
class QtEnvironment : public ::testing::Environment {
 public:
  // When no test has created the application, instance() is null and the delete does nothing.
  void TearDown() override { delete QApplication::instance(); }
};

// Tests that need the plug-in use this fixture. The path tests at the end use plain TEST, so they
// need neither a QApplication nor the loaded module.
class ShellExtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the administrator cases need root (the group of the administrators)";
    shexttest::TestApplication();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use Plugin()
    // without checking again that it loaded.
    ASSERT_TRUE(Plugin().Loaded()) << Plugin().Error();
  }
};

// Reads a key's default value below HKEY_CLASSES_ROOT. A key that cannot be opened gives
// "<missing>" and a failed read of its value gives "<no value>", so a test can tell a removed key
// from one that is merely empty.
std::string DefaultValue(const std::string& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return "<missing>";
  char value[1024] = "";
  // size goes in as the room in bytes and comes back as the length of the data, so it has to be
  // set before the call.
  DWORD size = sizeof value, type = 0;
  LONG rc = RegQueryValueExA(handle, "", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(handle);
  return rc == ERROR_SUCCESS ? value : "<no value>";
}

TEST_F(ShellExtTest, RegistrationWritesTheClassAndItsProgIdAndUnregistrationRemovesThem) {
  const std::string clsid = "{5E2B7C41-9A3D-4F60-B8E1-27C94D0A6F13}";
  ASSERT_EQ(Plugin().RegisterServer(), S_OK);
  EXPECT_EQ(DefaultValue("GVSHEXTS.SHELLEXT\\CLSID"), clsid);
  EXPECT_EQ(DefaultValue("CLSID\\" + clsid + "\\ProgID"), "GVSHEXTS.SHELLEXT");
  std::string server = DefaultValue("CLSID\\" + clsid + "\\InprocServer32");
  // Compares the files rather than the text, so a registered path that is spelled differently but
  // leads to the same plug-in still passes.
  EXPECT_TRUE(std::filesystem::equivalent(server, shexttest::PluginPath())) << server;
  // No shell handler keys: those belong to the file manager's set-up.
  EXPECT_EQ(DefaultValue("*\\shellex\\ContextMenuHandlers\\GVSHEXTS.SHELLEXT"), "<missing>");

  // RTLD_NOLOAD gives a handle only if the plug-in is already in the process. The function
  // therefore comes from the very module that registered itself above, not from a second load.
  auto unregister = reinterpret_cast<HRESULT (*)()>(dlsym(dlopen(shexttest::PluginPath().c_str(),
                                                                  RTLD_NOW | RTLD_NOLOAD), "DllUnregisterServer"));
  ASSERT_NE(unregister, nullptr);
  EXPECT_EQ(unregister(), S_OK);
  EXPECT_EQ(DefaultValue("GVSHEXTS.SHELLEXT"), "<missing>");
  EXPECT_EQ(DefaultValue("CLSID\\" + clsid), "<missing>");
  EXPECT_EQ(unregister(), S_OK);  // nothing left to remove is no error
}

TEST_F(ShellExtTest, FactoryObjectsAndLocksKeepTheModuleLoaded) {
  // The count belongs to the module, which all tests of this process share. This check fails if an
  // earlier test left an object, page or lock behind, and the later checks would mean nothing
  // without it.
  ASSERT_EQ(Plugin().CanUnloadNow(), S_OK);
  shell::ComPtr<IClassFactory> factory;
  EXPECT_EQ(Plugin().GetClassObject(shell::Guid("{00000000-0000-0000-0000-000000000001}"), IID_IClassFactory,
                                    factory.PutVoid()),
            CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(Plugin().GetClassObject(shexttest::kShellExtClass, IID_IClassFactory, factory.PutVoid()), S_OK);
  EXPECT_EQ(Plugin().CanUnloadNow(), S_FALSE);  // a factory reference

  shell::ComPtr<IUnknown> object;
  // The factory only serves as some non-null outer object here; its being non-null is what has to
  // be refused.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory.Get()), IID_IUnknown, object.PutVoid()),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, object.PutVoid()), E_NOINTERFACE);
  EXPECT_FALSE(object);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.PutVoid()), S_OK);
  // Every interface of the object answers for the same object.
  shell::ComPtr<IContextMenu> menu;
  shell::ComPtr<IShellPropSheetExt> sheet;
  shell::ComPtr<IUnknown> again;
  ASSERT_EQ(object.As(IID_IContextMenu, &menu), S_OK);
  ASSERT_EQ(menu.As(IID_IShellPropSheetExt, &sheet), S_OK);
  ASSERT_EQ(sheet.As(IID_IUnknown, &again), S_OK);
  // COM identity: the chain runs from IUnknown over the menu and the property sheet interface back
  // to IUnknown, and has to end at the pointer it started from.
  EXPECT_EQ(again.Get(), object.Get());
  EXPECT_EQ(sheet->ReplacePage(0, nullptr, 0), E_NOTIMPL);

  // The lock is taken before the references are dropped, so that afterwards it is the only thing
  // left that can hold the module.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory.Reset();
  object.Reset();
  menu.Reset();
  sheet.Reset();
  again.Reset();
  EXPECT_EQ(Plugin().CanUnloadNow(), S_FALSE);  // the server lock
  // The lock is undone through a new factory, as the one that set it is gone. This works only if
  // locks are counted for the module and not for each factory.
  ASSERT_EQ(Plugin().GetClassObject(shexttest::kShellExtClass, IID_IClassFactory, factory.PutVoid()), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(Plugin().CanUnloadNow(), S_OK);
}

TEST_F(ShellExtTest, InitializeRefusesNoSelectionAndSeveralObjectsLedByADriveRoot) {
  struct Case {
    std::vector<std::string> paths;
    HRESULT expected;
  } cases[] = {
      {{"C:\\", "D:\\"}, E_FAIL},
      {{"C:\\", "C:\\data"}, E_FAIL},
      {{"C:\\"}, S_OK},
      {{"C:\\data", "C:\\"}, S_OK},
      {{}, S_OK},
  };
  for (const Case& c : cases) {
    Extension ext;
    EXPECT_EQ(ext.Initialize(c.paths), c.expected) << (c.paths.empty() ? "" : c.paths[0]);
  }
  Extension ext;
  EXPECT_EQ(ext.init->Initialize(nullptr, nullptr, nullptr), E_FAIL);
}

TEST_F(ShellExtTest, ASecondInitializeReplacesTheSelection) {
  Extension ext;
  ASSERT_EQ(ext.Initialize({"C:\\first"}), S_OK);
  ASSERT_EQ(ext.Initialize({"C:\\second"}), S_OK);
  // One object selected: the page is offered (a list that kept the first
  // selection would hold two paths and offer none).
  PageCollector pages;
  ASSERT_EQ(pages.AddPages(ext), S_OK);
  ASSERT_EQ(pages.pages.size(), 1u);
  EXPECT_EQ(pages.titles[0], "Quota");
  // No property sheet takes over the accepted pages, so the test has to destroy them itself.
  for (HPROPSHEETPAGE page : pages.pages) DestroyPropertySheetPage(page);

  // Two files: no page, but the command is offered.
  ASSERT_EQ(ext.Initialize({"C:\\a.txt", "C:\\b.txt"}), S_OK);
  PageCollector none;
  EXPECT_EQ(none.AddPages(ext), E_NOTIMPL);
  EXPECT_TRUE(none.pages.empty());
  ShellMenu menu;
  EXPECT_EQ(HRESULT_CODE(ext.Menu(&menu)), 2u);
}

// The inner block ends the extension's life before the count is checked, so only a leaked page
// could still hold the module. The refusal itself is not reported: AddPages still returns S_OK.
TEST_F(ShellExtTest, ARefusedPageIsDestroyedAndLetsTheModuleGo) {
  {
    Extension ext;
    ASSERT_EQ(ext.Initialize({"C:\\data"}), S_OK);
    PageCollector refusing;
    refusing.refuse = true;
    EXPECT_EQ(refusing.AddPages(ext), S_OK);
    EXPECT_EQ(ext.sheet->AddPages(nullptr, 0), E_INVALIDARG);
  }
  EXPECT_EQ(Plugin().CanUnloadNow(), S_OK);
}

TEST_F(ShellExtTest, SetOwnerIsOfferedOnlyWhenEveryObjectIsOnAnNtfsVolume) {
  struct Case {
    std::vector<std::string> paths;
    bool offered;
  } cases[] = {
      {{"C:\\data\\file.txt"}, true},
      {{"C:\\"}, true},
      {{"C:"}, true},
      {{"C:\\a", "C:\\b"}, true},
      {{"D:\\file.txt"}, false},           // FAT
      {{"C:\\a", "D:\\b"}, false},          // one object on FAT is enough
      {{"Q:\\nothing"}, false},             // no such volume
      {{"\\\\SERVER\\share\\x"}, false},   // shares are not served here
      {{}, false},
  };
  for (const Case& c : cases) {
    Extension ext;
    ext.Initialize(c.paths);
    ShellMenu menu;
    // An item of the host's own shows that the command goes in at index 0 and pushes the others
    // down, and that a refused selection leaves the menu as it was.
    menu.items.push_back({7, MF_STRING, "&Open"});
    // The host offers the ids 100 to 200. The command has offset 1, so its id is 100 + 1 = 101,
    // and the result code is the highest offset used plus one, 2.
    HRESULT hr = ext.menu->QueryContextMenu(&menu, 0, 100, 200, CMF_NORMAL);
    std::string what = c.paths.empty() ? "(none)" : c.paths.back();
    if (c.offered) {
      EXPECT_TRUE(SUCCEEDED(hr)) << what;
      EXPECT_EQ(HRESULT_CODE(hr), 2u) << what;
      ASSERT_EQ(menu.items.size(), 2u) << what;
      EXPECT_EQ(menu.items[0].text, "Se&t Owner...");
      EXPECT_EQ(menu.items[0].id, 101u);
      EXPECT_EQ(menu.items[1].text, "&Open");
    } else {
      EXPECT_EQ(hr, E_FAIL) << what;
      EXPECT_EQ(menu.items.size(), 1u) << what;
    }
  }
  // A host that leaves no room for the item's id gets nothing inserted.
  Extension ext;
  ext.Initialize({"C:\\data"});
  ShellMenu menu;
  // First and last id are both 100, so id 101 would lie outside the range. That is a success with
  // code 0, not an error.
  HRESULT hr = ext.menu->QueryContextMenu(&menu, 0, 100, 100, CMF_NORMAL);
  EXPECT_TRUE(SUCCEEDED(hr));
  EXPECT_EQ(HRESULT_CODE(hr), 0u);
  EXPECT_TRUE(menu.items.empty());
}

TEST_F(ShellExtTest, CommandStringsAndVerbs) {
  Extension ext;
  ext.Initialize({"C:\\data"});
  const std::string help = "Set the ownership of the selected items";
  char ansi[100];
  // The buffer is filled with x before the calls so that bytes left untouched can be told from
  // bytes written.
  std::memset(ansi, 'x', sizeof ansi);
  EXPECT_EQ(ext.menu->GetCommandString(1, GCS_HELPTEXTA, nullptr, ansi, sizeof ansi), S_OK);
  EXPECT_EQ(std::string(ansi), help);
  std::memset(ansi, 'x', sizeof ansi);
  // A room of 4 holds "Set" and the terminator in ansi[0] to ansi[3]; ansi[4] must keep its x.
  EXPECT_EQ(ext.menu->GetCommandString(1, GCS_VERBA, nullptr, ansi, 4), S_OK);
  EXPECT_EQ(std::string(ansi), "Set");  // cut to the room, terminator included
  EXPECT_EQ(ansi[4], 'x');

  char16_t wide[100];
  // For the wide forms the room is counted in characters, not bytes: 100 stands for the whole
  // array.
  EXPECT_EQ(ext.menu->GetCommandString(1, GCS_HELPTEXTW, nullptr, reinterpret_cast<LPSTR>(wide), 100), S_OK);
  EXPECT_EQ(std::u16string(wide), std::u16string(help.begin(), help.end()));
  std::fill(std::begin(wide), std::end(wide), u'x');
  // A room of 8 takes the seven characters of "Set the" and the terminator, so wide[8] is the
  // first one that must stay untouched.
  EXPECT_EQ(ext.menu->GetCommandString(1, GCS_VERBW, nullptr, reinterpret_cast<LPSTR>(wide), 8), S_OK);
  EXPECT_EQ(std::u16string(wide), u"Set the");
  EXPECT_EQ(wide[8], u'x');

  std::memset(ansi, 'x', sizeof ansi);
  EXPECT_EQ(ext.menu->GetCommandString(1, GCS_VALIDATEA, nullptr, ansi, sizeof ansi), S_OK);
  EXPECT_EQ(ext.menu->GetCommandString(0, GCS_HELPTEXTA, nullptr, ansi, sizeof ansi), S_OK);
  EXPECT_EQ(ansi[0], 'x');  // nothing written for either
  EXPECT_EQ(ext.menu->GetCommandString(2, GCS_HELPTEXTA, nullptr, ansi, sizeof ansi), E_INVALIDARG);

  CMINVOKECOMMANDINFO info;
  // lpVerb holds either a string or, through MAKEINTRESOURCEA, a small number in place of a
  // pointer. Only the number form is accepted; a verb given by name is refused.
  info.lpVerb = "setowner";
  EXPECT_EQ(ext.menu->InvokeCommand(&info), E_INVALIDARG);
  info.lpVerb = MAKEINTRESOURCEA(0);
  EXPECT_EQ(ext.menu->InvokeCommand(&info), S_OK);  // nothing done
  EXPECT_EQ(ext.menu->InvokeCommand(nullptr), E_INVALIDARG);
}

TEST_F(ShellExtTest, SetOwnerRunsItsDialogOnTheSelectionAndHoldsTheModuleMeanwhile) {
  std::vector<std::string> captions;
  // The answerer has to be in place before the command is invoked. It captures a local by
  // reference, so it is removed again before the test returns.
  ui::SetModalAnswerer([&captions](QDialog& dialog) {
    captions.push_back(dialog.windowTitle().toStdString());
    return ui::IDCANCEL;
  });
  {
    Extension ext;
    ASSERT_EQ(ext.Initialize({"C:\\data", "C:\\more"}), S_OK);
    CMINVOKECOMMANDINFO info;
    info.lpVerb = MAKEINTRESOURCEA(1);
    EXPECT_EQ(ext.menu->InvokeCommand(&info), S_OK);
  }
  // The run is queued to the GUI thread: the object is gone, the module is
  // still held until the dialog has ended.
  EXPECT_EQ(Plugin().CanUnloadNow(), S_FALSE);
  // The rounds are limited so that a dialog that never opens fails the test instead of hanging it.
  for (int i = 0; i < 100 && captions.empty(); ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
  ui::SetModalAnswerer(nullptr);
  EXPECT_EQ(captions, std::vector<std::string>{"Set Owner"});
  // The caption is recorded while the dialog is still being answered, so the release of the module
  // may come later and needs its own wait.
  for (int i = 0; i < 100 && Plugin().CanUnloadNow() != S_OK; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(Plugin().CanUnloadNow(), S_OK);
}

TEST(QuotaLookupPaths, LevelsClimbToTheDriveOrShareRoot) {
  // Collects the starting level and each parent until ParentLevel returns false. The loop ends
  // only because a root has no parent.
  auto climb = [](std::string level) {
    std::vector<std::string> out{level};
    std::string up;
    while (shellext::ParentLevel(level, &up)) out.push_back(level = up);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(climb("C:\\a\\b"), (V{"C:\\a\\b", "C:\\a", "C:\\"}));
  EXPECT_EQ(climb("C:\\"), (V{"C:\\"}));
  EXPECT_EQ(climb("C:"), (V{"C:"}));
  // A share root reached by climbing ends in a backslash, but one given without it is already the
  // top and is not rewritten.
  EXPECT_EQ(climb("\\\\SRV\\share\\a\\b"), (V{"\\\\SRV\\share\\a\\b", "\\\\SRV\\share\\a", "\\\\SRV\\share\\"}));
  EXPECT_EQ(climb("\\\\SRV\\share"), (V{"\\\\SRV\\share"}));
  EXPECT_EQ(climb("\\\\SRV\\share\\"), (V{"\\\\SRV\\share\\"}));
  EXPECT_EQ(climb("relative"), (V{"relative"}));
}

TEST(QuotaLookupPaths, TheServerOfAPath) {
  char server[shellext::kServerNameSize];
  ASSERT_EQ(shellext::GetServerForPath("\\\\FILESRV\\share\\dir", server, sizeof server), 0u);
  EXPECT_STREQ(server, "FILESRV");
  ASSERT_EQ(shellext::GetServerForPath("\\\\FILESRV", server, sizeof server), 0u);
  EXPECT_STREQ(server, "FILESRV");
  // Two backslashes followed directly by a third leave the server name empty, which is an error
  // and not the local computer.
  EXPECT_EQ(shellext::GetServerForPath("\\\\\\share", server, sizeof server), static_cast<uint32_t>(ERROR_BAD_NETPATH));
  // A name that is too long is no error: 15 of its 21 characters are kept, followed by the
  // terminator.
  ASSERT_EQ(shellext::GetServerForPath("\\\\AVERYLONGSERVERNAME01\\s", server, sizeof server), 0u);
  EXPECT_STREQ(server, "AVERYLONGSERVER");  // cut to the room
  ASSERT_EQ(shellext::GetServerForPath("C:\\data", server, sizeof server), 0u);
  // The expected name is the one MachineEnvironment passes to gvmachine with --computer; the two
  // have to change together.
  EXPECT_STREQ(server, "SHEXTUNIT");  // a local drive is this computer's
  EXPECT_EQ(shellext::GetServerForPath(nullptr, server, sizeof server), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

}  // namespace

// Environments are set up in the order they are added and torn down in reverse, so the
// QApplication is deleted while the machine root still exists.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new MachineEnvironment);
  ::testing::AddGlobalTestEnvironment(new QtEnvironment);
  return RUN_ALL_TESTS();
}
