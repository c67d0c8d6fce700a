// gvexplorer: a small file-manager stand-in that carries one shell
// extension. It shows the selected paths, a property sheet with the host's
// "General" page and the extension's pages, and a context menu with the
// extension's commands.
//
//   gvexplorer [--extension NAME|FILE] [--clsid {GUID}] [--progid ID]
//              [--page TITLE] [--screenshot FILE [--wait MS] [--print-texts]
//              [--print-geometry]] [--list-commands] PATH...
//
// The extension's class comes from --clsid, else from the registry's
// HKEY_CLASSES_ROOT\<progid>\CLSID, else from the class configured at build
// time. The sheet opens at the page --page names. --screenshot saves the
// sheet's image (the named page, else the first extension page, shown) and
// exits; a page still busy (a wait cursor set)
// is waited for, at most --wait milliseconds (default 10000); with
// --print-texts the shown page's visible texts then go to the standard
// output: "label<TAB>id<TAB>text" for each label, "row<TAB>cell<TAB>..."
// for each row of a table; with --print-geometry the screen's free area,
// the sheet's frame and each table's room and columns' width follow (the
// sheet opens at the size it takes interactively); --list-commands prints
// the extension's commands, one "offset<TAB>text<TAB>help" line each, and
// exits. --help prints the usage.
// A path inside a mounted volume reaches the extension as "X:\dir\name",
// the way the platform's file manager names it.
#include <QAction>
#include <QApplication>
#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QTableView>
#include <QThread>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QStatusBar>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/ExplorerHost.h"
#include "ui/Dialog.h"
#include "win32/Registry.h"

#ifndef GVEXPLORER_PLUGIN
#define GVEXPLORER_PLUGIN ""
#endif
#ifndef GVEXPLORER_PROGID
#define GVEXPLORER_PROGID ""
#endif
#ifndef GVEXPLORER_CLSID
#define GVEXPLORER_CLSID ""
#endif

namespace {

// How long the host waits at exit for the extension's own work to end.
constexpr int kUnloadWaitMs = 5000;

struct Options {
  std::string extension = GVEXPLORER_PLUGIN;
  std::string clsid;
  std::string progid = GVEXPLORER_PROGID;
  std::string page;
  std::string screenshot;
  int waitMs = 10000;
  bool listCommands = false;
  bool printTexts = false;
  bool printGeometry = false;
  bool help = false;
  std::vector<std::string> paths;
};

// The usage: on standard output when it was asked for (0), else on
// standard error after what was wrong (2).
int Usage(bool asked, const std::string& error) {
  if (!asked) std::fprintf(stderr, "gvexplorer: %s\n", error.c_str());
  std::fprintf(asked ? stdout : stderr,
               "Usage: gvexplorer [--extension NAME|FILE] [--clsid {GUID}] [--progid ID] [--page TITLE]\n"
               "                  [--screenshot FILE [--wait MS] [--print-texts] [--print-geometry]]\n"
               "                  [--list-commands] PATH...\n");
  return asked ? 0 : 2;
}

// Reads the command line into o; false with *error (or o->help) when the
// program is not to run.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = a + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (a == "--extension") {
      if (!value(&o->extension)) return false;
    } else if (a == "--clsid") {
      if (!value(&o->clsid)) return false;
    } else if (a == "--progid") {
      if (!value(&o->progid)) return false;
    } else if (a == "--page") {
      if (!value(&o->page)) return false;
    } else if (a == "--screenshot") {
      if (!value(&o->screenshot)) return false;
    } else if (a == "--wait") {
      std::string ms;
      if (!value(&ms)) return false;
      if (ms.empty() || ms.size() > 7 || ms.find_first_not_of("0123456789") != std::string::npos) {
        *error = "--wait takes a number of milliseconds, not \"" + ms + "\"";
        return false;
      }
      o->waitMs = std::stoi(ms);
    } else if (a == "--list-commands") {
      o->listCommands = true;
    } else if (a == "--print-texts") {
      o->printTexts = true;
    } else if (a == "--print-geometry") {
      o->printGeometry = true;
    } else if (a == "--help" || a == "-h") {
      o->help = true;
      return false;
    } else if (a == "--") {
      for (++i; i < argc; ++i) o->paths.emplace_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      *error = "unknown option \"" + a + "\"";
      return false;
    } else {
      o->paths.push_back(a);
    }
  }
  if (o->paths.empty()) *error = "no path given";
  return !o->paths.empty();
}

// The class named by the ProgID's CLSID value under HKEY_CLASSES_ROOT.
std::string ClassOfProgId(const std::string& progid) {
  if (progid.empty()) return {};
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, (progid + "\\CLSID").c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char text[64] = {};
  DWORD size = sizeof text - 1;
  DWORD type = 0;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  return text;
}

// A plug-in given by path is used as it is; a bare name is looked for.
std::string PluginFile(const std::string& plugin) {
  if (plugin.find('/') != std::string::npos) return plugin;
  return plugin.empty() ? std::string() : shell::FindPlugin(plugin);
}

// Loads the extension; false with the reason on stderr.
bool LoadExtension(shell::ExplorerHost& host, const Options& o) {
  std::string file = PluginFile(o.extension);
  if (file.empty()) {
    std::fprintf(stderr, "gvexplorer: the extension \"%s\" was not found\n", o.extension.c_str());
    return false;
  }
  std::string text = o.clsid;
  if (text.empty()) text = ClassOfProgId(o.progid);
  if (text.empty()) text = GVEXPLORER_CLSID;
  CLSID clsid{};
  if (CLSIDFromString(text.c_str(), &clsid) != S_OK) {
    std::fprintf(stderr, "gvexplorer: \"%s\" is not a class identifier\n", text.c_str());
    return false;
  }
  if (FAILED(host.Load(file, clsid))) {
    std::fprintf(stderr, "gvexplorer: %s\n", host.Error().c_str());
    return false;
  }
  return true;
}

// The visible texts of a page, in the order of its widget tree.
void PrintTexts(QWidget* page) {
  if (page == nullptr) return;
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(page)) continue;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      QString text = label->text();
      text.replace('\n', "\\n");
      std::printf("label\t%s\t%s\n", qPrintable(label->objectName()), qPrintable(text));
    } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
      // A table's header is an item view over the table's own model: its
      // rows are the table's, printed once with the table.
      if (qobject_cast<QHeaderView*>(w)) continue;
      QAbstractItemModel* model = view->model();
      if (model == nullptr) continue;
      for (int r = 0; r < model->rowCount(); ++r) {
        std::string line = "row";
        for (int c = 0; c < model->columnCount(); ++c) {
          if (auto* table = qobject_cast<QTableView*>(view); table != nullptr && table->isColumnHidden(c)) continue;
          line += "\t" + model->index(r, c).data(Qt::DisplayRole).toString().toStdString();
        }
        std::printf("%s\n", line.c_str());
      }
    }
  }
  std::fflush(stdout);
}

// Where the sheet lies and whether its shown page's tables fit: "screen",
// the free area of the sheet's screen, and "sheet", the sheet's frame, as
// "x<TAB>y<TAB>width<TAB>height"; then "view<TAB>name<TAB>viewport
// width<TAB>width of its columns" for each table of the page.
void PrintGeometry(ui::PropertySheet& sheet) {
  auto rect = [](const char* what, const QRect& r) {
    std::printf("%s\t%d\t%d\t%d\t%d\n", what, r.x(), r.y(), r.width(), r.height());
  };
  if (QScreen* screen = sheet.screen()) rect("screen", screen->availableGeometry());
  rect("sheet", sheet.frameGeometry());
  if (QWidget* page = sheet.Page(sheet.ActiveIndex()))
    for (QTableView* table : page->findChildren<QTableView*>())
      if (table->isVisibleTo(page))
        std::printf("view\t%s\t%d\t%d\n", qPrintable(table->objectName()), table->viewport()->width(),
                    table->horizontalHeader()->length());
  std::fflush(stdout);
}

// The page the sheet opens at: the one --page names, else the first
// extension page, else the host's own.
int WantedPage(ui::PropertySheet& sheet, int extensionPages, const Options& o) {
  int wanted = extensionPages > 0 ? 1 : 0;
  for (int i = 0; i < sheet.PageCount(); ++i) {
    if (!o.page.empty() && sheet.Page(i)->Caption() == o.page) wanted = i;
  }
  return wanted;
}

// Shows the wanted page of the sheet, builds it and saves the sheet's image.
bool SaveScreenshot(ui::PropertySheet& sheet, int extensionPages, const Options& o) {
  int wanted = WantedPage(sheet, extensionPages, o);
  // The sheet takes the size it opens at interactively (fitting its pages).
  sheet.show();
  QApplication::processEvents();
  sheet.SetActivePage(wanted);
  // A page that fills itself in the background shows a wait cursor until
  // it is done; the image is taken once it is gone and events have settled.
  constexpr qint64 kSettleMs = 100;
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    bool busy = QApplication::overrideCursor() != nullptr;
    if (!busy && clock.elapsed() >= kSettleMs) break;
    if (busy && clock.elapsed() >= o.waitMs) {
      std::fprintf(stderr, "gvexplorer: the page was still busy after %d ms\n", o.waitMs);
      break;
    }
    QThread::msleep(5);
  }
  if (o.printTexts) PrintTexts(sheet.Page(sheet.ActiveIndex()));
  if (o.printGeometry) PrintGeometry(sheet);
  QPixmap image = sheet.grab();
  if (!image.save(QString::fromStdString(o.screenshot), "PNG")) {
    std::fprintf(stderr, "gvexplorer: the image could not be written to %s\n", o.screenshot.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!ParseOptions(argc, argv, &o, &error)) return Usage(o.help, error);
  // Qt sees no arguments of ours: it would take "--plugin" and the like for
  // its own options.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  for (std::string& p : o.paths) p = shell::SelectionPath(p);

  shell::ExplorerHost host(o.paths);
  bool loaded = LoadExtension(host, o);

  if (o.listCommands) {
    if (!loaded) return 1;
    auto commands = host.QueryCommands();
    if (commands.empty() && !host.Error().empty()) std::fprintf(stderr, "gvexplorer: %s\n", host.Error().c_str());
    for (const shell::HostCommand& c : commands) {
      if (c.separator) {
        std::printf("-\n");
      } else {
        std::printf("%u\t%s\t%s\n", c.offset, c.text.c_str(), c.helpText.c_str());
      }
    }
    std::fflush(stdout);
    return 0;
  }

  if (!o.screenshot.empty()) {
    int rc = 0;
    {
      auto sheet = host.MakeSheet(nullptr);
      if (!loaded) rc = 1;
      if (!SaveScreenshot(*sheet, host.ExtensionPageCount(), o)) rc = 1;
      sheet->hide();
    }
    QApplication::processEvents();
    host.UnloadWhenIdle(kUnloadWaitMs);
    return rc;
  }

  QMainWindow window;
  window.setWindowTitle("Gravonel Explorer");
  auto* list = new QListWidget(&window);
  for (const std::string& p : o.paths) list->addItem(QString::fromStdString(p));
  list->setContextMenuPolicy(Qt::CustomContextMenu);
  window.setCentralWidget(list);
  window.statusBar();

  std::unique_ptr<ui::PropertySheet> sheet;
  auto openSheet = [&] {
    sheet = host.MakeSheet(&window);
    sheet->setModal(false);
    sheet->show();
    if (!o.page.empty()) sheet->SetActivePage(WantedPage(*sheet, host.ExtensionPageCount(), o));
  };
  QMenu* file = window.menuBar()->addMenu("&File");
  QAction* properties = file->addAction("P&roperties");
  properties->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
  QObject::connect(properties, &QAction::triggered, &window, openSheet);
  QMenu* commands = file->addMenu("&Commands");
  QObject::connect(commands, &QMenu::aboutToShow, &window, [&] { host.FillMenu(commands, &window); });
  file->addSeparator();
  QObject::connect(file->addAction("E&xit"), &QAction::triggered, &window, &QMainWindow::close);

  QMenu popup(&window);
  QObject::connect(list, &QWidget::customContextMenuRequested, &window, [&](const QPoint& at) {
    host.FillMenu(&popup, &window);
    popup.addSeparator();
    popup.addAction(properties);
    popup.popup(list->viewport()->mapToGlobal(at));
  });

  if (!loaded) window.statusBar()->showMessage(QString::fromStdString("No extension: " + host.Error()));
  window.resize(640, 400);
  window.show();
  openSheet();
  int rc = app.exec();
  sheet.reset();
  popup.clear();
  host.UnloadWhenIdle(kUnloadWaitMs);
  return rc;
}
