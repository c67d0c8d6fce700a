/*
 * Drives one shell extension from the host side. NewExtension is the common path: it creates an
 * object, gives it the selected paths and asks for the wanted interface, first for MakeSheet's
 * pages and again for QueryCommands' menu items. The menu object stays in menuExtension_, since
 * Invoke needs the same object that handed out the offsets, while the sheet's object is released
 * once its pages are collected. Load has to succeed before either use, and references into the
 * plug-in are dropped before unloading is tried.
 */
#include "shell/ExplorerHost.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>

#include <filesystem>

#include "ui/Dialog.h"
#include "win32/VolumePath.h"

namespace shell {

namespace {

// Casts to unsigned so that a failing, negative result prints as its usual eight digits: E_FAIL
// gives "0x80004005".
std::string HexResult(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The host's own page: what the file manager knows of the selection.
class GeneralPage : public ui::PropertyPage {
 public:
  explicit GeneralPage(std::vector<std::string> paths) : ui::PropertyPage("General"), paths_(std::move(paths)) {}
  void OnCreate() override {
    auto* form = new QFormLayout(this);
    if (paths_.size() == 1) {
      const std::string& shown = paths_[0];
      // The file behind a drive path is looked up on its volume.
      std::string host = shown;
      // When the drive path can't be resolved, the empty host path makes the page say "Not found"
      // instead of testing the drive text as a local file name.
      if (shown.size() >= 2 && shown[1] == ':' && GvHostPathOf(shown, &host) != ERROR_SUCCESS) host.clear();
      size_t cut = shown.find_last_of("\\/");
      // Splits at the last separator of either kind: "C:\docs\a.txt" gives "a.txt" in "C:\docs". A
      // path ending in a separator, such as "C:\", is shown whole as the name.
      std::string name = cut == std::string::npos || cut + 1 == shown.size() ? shown : shown.substr(cut + 1);
      std::string location = cut == std::string::npos || cut + 1 == shown.size() ? std::string() : shown.substr(0, cut);
      // For "/a.txt" the cut is at 0 and leaves an empty location, so the root "/" is put back;
      // likewise "C:\a.txt" leaves "C:", which the next line turns into "C:\".
      if (location.empty() && cut == 0) location = shown.substr(0, 1);
      if (location.size() == 2 && location[1] == ':') location += '\\';
      form->addRow("Name:", new QLabel(QString::fromStdString(name)));
      form->addRow("Location:", new QLabel(QString::fromStdString(location)));
      QFileInfo info(QString::fromStdString(host));
      // exists() follows links, so a link whose target is gone is recognised through isSymLink()
      // and still shown as "Link".
      bool exists = !host.empty() && (info.exists() || info.isSymLink());
      QString type = !exists ? QString("Not found") : info.isSymLink() ? QString("Link") : info.isDir() ? QString("Folder") : QString("File");
      form->addRow("Type:", new QLabel(type));
      if (exists && info.isFile() && !info.isSymLink()) {
        form->addRow("Size:", new QLabel(QLocale::c().toString(static_cast<qlonglong>(info.size())) + " bytes"));
      }
    } else {
      form->addRow("Selected:", new QLabel(QString("%1 objects").arg(paths_.size())));
    }
  }

 private:
  std::vector<std::string> paths_;
};

struct PageCollector {
  std::vector<ui::PropertyPage*> pages;
};

// Runs inside the extension's AddPages. TRUE means the handle has been freed and the widget now
// belongs to the collector, so the extension must not destroy it; FALSE leaves the page with the
// extension.
BOOL CollectPage(HPROPSHEETPAGE page, LPARAM lParam) {
  auto* collector = reinterpret_cast<PageCollector*>(lParam);
  if (collector == nullptr || page == nullptr) return FALSE;
  collector->pages.push_back(TakePropertySheetPage(page));
  return TRUE;
}

}  // namespace

// Tries each drive letter and keeps the longest mount folder that contains the path, so a volume
// mounted inside another one wins. With C mounted at "/mnt/c", "/mnt/c/docs/a.txt" becomes
// "C:\docs\a.txt" and "/mnt/c" itself becomes "C:\".
std::string SelectionPath(const std::string& path) {
  namespace fs = std::filesystem;
  bool drive = path.size() >= 2 && path[1] == ':' &&
               ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (drive || path.empty()) return path;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  absolute = absolute.lexically_normal();
  // The volume whose folder holds the path most closely.
  std::string best;
  size_t bestLength = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    GvVolume volume;
    if (GvLookupVolume(letter, &volume) != ERROR_SUCCESS || volume.mount.empty()) continue;
    fs::path mount = fs::path(volume.mount).lexically_normal();
    // A mount written with a trailing slash ends in an empty component; removing it keeps the
    // comparison and the length the same for both spellings.
    if (!mount.has_filename()) mount = mount.parent_path();
    fs::path rest = absolute.lexically_relative(mount);
    // The comparison goes by whole components: "/mnt/cd" against "/mnt/c" gives "../cd" and is
    // skipped, though the text starts alike.
    if (rest.empty() || *rest.begin() == "..") continue;
    size_t length = mount.string().size();
    // On equal lengths the earlier drive letter stays.
    if (!best.empty() && length <= bestLength) continue;
    std::string nt = std::string(1, letter) + ":\\";
    if (rest != ".") {
      std::string tail = rest.string();
      while (!tail.empty() && tail.back() == '/') tail.pop_back();
      for (char& c : tail) {
        if (c == '/') c = '\\';
      }
      nt += tail;
    }
    best = nt;
    bestLength = length;
  }
  if (!best.empty()) return best;
  std::string plain = absolute.string();
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  return plain;
}

ExplorerHost::ExplorerHost(std::vector<std::string> paths) : paths_(std::move(paths)) {}

ExplorerHost::~ExplorerHost() {
  // The held object counts against unloading and its code lives in the plug-in, so it must be
  // released before Unload.
  menuExtension_.Reset();
  module_.Unload();
}

HRESULT ExplorerHost::Load(const std::string& pluginPath, REFCLSID clsid) {
  HRESULT hr = module_.Load(pluginPath);
  if (FAILED(hr)) {
    error_ = module_.Error();
    return hr;
  }
  clsid_ = clsid;
  ComPtr<IClassFactory> factory;
  hr = module_.GetClassObject(clsid, IID_IClassFactory, factory.PutVoid());
  if (FAILED(hr) || !factory) {
    error_ = pluginPath + " serves no class " + GuidToString(clsid) + " (" + HexResult(hr) + ")";
    // The factory reference has to go before Unload, while the code behind its Release is still
    // mapped.
    factory.Reset();
    module_.Unload();
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }
  return S_OK;
}

bool ExplorerHost::UnloadWhenIdle(int timeoutMs) {
  menuExtension_.Reset();
  QElapsedTimer clock;
  clock.start();
  while (module_.CanUnloadNow() != S_OK && clock.elapsed() < timeoutMs) {
    // Events are served because the work that holds the module may need this thread's event loop
    // to finish; handlers can therefore run during the wait.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return module_.Unload();
}

HRESULT ExplorerHost::NewExtension(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!module_.Loaded()) {
    // Keeps the reason of an earlier failed Load, which tells more than this general text.
    if (error_.empty()) error_ = "no extension loaded";
    return E_UNEXPECTED;
  }
  ComPtr<IShellExtInit> init;
  HRESULT hr = module_.CreateInstance(clsid_, IID_IShellExtInit, init.PutVoid());
  if (FAILED(hr)) {
    error_ = "the extension object could not be created (" + HexResult(hr) + ")";
    return hr;
  }
  hr = init->Initialize(nullptr, &paths_, nullptr);
  if (FAILED(hr)) {
    error_ = "the extension refused the selection (" + HexResult(hr) + ")";
    return hr;
  }
  // The caller gets its own reference here; `init` drops the first one on return, so on failure
  // the object is released with it.
  hr = init->QueryInterface(iid, out);
  if (FAILED(hr)) error_ = "the extension lacks the interface " + GuidToString(iid);
  return hr;
}

std::unique_ptr<ui::PropertySheet> ExplorerHost::MakeSheet(QWidget* parent) {
  std::string name = paths_.size() == 1 ? QFileInfo(QString::fromStdString(paths_[0])).fileName().toStdString()
                                        : std::string("Selection");
  if (name.empty() && !paths_.empty()) name = paths_[0];
  auto sheet = std::make_unique<ui::PropertySheet>(name + " Properties", parent);
  sheet->AddPage(new GeneralPage(paths_));
  extensionPages_ = 0;
  ComPtr<IShellPropSheetExt> ext;
  // A failing extension doesn't stop the sheet: it is returned with the "General" page alone and
  // error_ set.
  if (SUCCEEDED(NewExtension(IID_IShellPropSheetExt, ext.PutVoid()))) {
    PageCollector collector;
    HRESULT hr = ext->AddPages(&CollectPage, reinterpret_cast<LPARAM>(&collector));
    if (FAILED(hr)) error_ = "the extension added no pages (" + HexResult(hr) + ")";
    // Pages collected before AddPages failed are already owned here, so they are added whatever
    // the result was.
    for (ui::PropertyPage* page : collector.pages) {
      sheet->AddPage(page);
      ++extensionPages_;
    }
  }
  return sheet;
}

std::vector<HostCommand> ExplorerHost::QueryCommands() {
  std::vector<HostCommand> commands;
  // Released first, so after a failed query no old object is left and Invoke answers E_UNEXPECTED.
  menuExtension_.Reset();
  ComPtr<IContextMenu> ext;
  if (FAILED(NewExtension(IID_IContextMenu, ext.PutVoid()))) return commands;
  ShellMenu menu;
  HRESULT hr = ext->QueryContextMenu(&menu, 0, kHostFirstCommandId, kHostLastCommandId, CMF_NORMAL);
  if (FAILED(hr)) {
    error_ = "the extension adds no commands (" + HexResult(hr) + ")";
    return commands;
  }
  for (const ShellMenuItem& item : menu.items) {
    HostCommand command;
    command.separator = (item.flags & MF_SEPARATOR) != 0;
    if (!command.separator) {
      // Ids outside the range given are not the extension's to use.
      if (item.id < kHostFirstCommandId || item.id > kHostLastCommandId) continue;
      // Extensions count from 0 while ids start at kHostFirstCommandId: id 1 is offset 0.
      command.offset = item.id - kHostFirstCommandId;
      command.text = item.text;
      char help[MAX_PATH] = {};
      if (ext->GetCommandString(command.offset, GCS_HELPTEXTA, nullptr, help, sizeof help) == S_OK) {
        // Ends the text even if the extension filled the whole buffer without a terminator.
        help[sizeof help - 1] = '\0';
        command.helpText = help;
      }
    }
    commands.push_back(std::move(command));
  }
  menuExtension_ = std::move(ext);
  return commands;
}

HRESULT ExplorerHost::Invoke(UINT offset, QWidget* parent) {
  if (!menuExtension_) return E_UNEXPECTED;
  CMINVOKECOMMANDINFO info;
  info.parent = parent;
  // The offset travels as a small pointer value, not as text; the largest one, 0x7FFE, fits the 16
  // bits kept.
  info.lpVerb = MAKEINTRESOURCEA(offset);
  return menuExtension_->InvokeCommand(&info);
}

void ExplorerHost::FillMenu(QMenu* menu, QWidget* parent) {
  menu->clear();
  for (const HostCommand& command : QueryCommands()) {
    if (command.separator) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(QString::fromStdString(command.text));
    action->setStatusTip(QString::fromStdString(command.helpText));
    action->setToolTip(QString::fromStdString(command.helpText));
    UINT offset = command.offset;
    // The action keeps plain pointers to this host and to `parent`, so both must outlive it. The
    // offset refers to the latest QueryCommands, so refill the menu after calling that elsewhere.
    QObject::connect(action, &QAction::triggered, menu, [this, offset, parent] { Invoke(offset, parent); });
  }
  if (menu->actions().isEmpty()) menu->addAction("(no commands)")->setEnabled(false);
}

}  // namespace shell
