// The console's main window.
#include "MainFrame.h"

#include <QApplication>
#include <QStatusBar>
#include <QToolBar>

#include "GVMgrApp.h"
#include "Resources.h"
#include "SplashWnd.h"
#include "Templates.h"
#include "ViewStrings.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"

namespace gvmgr {
namespace {

// The order here is a contract with ReadPlacement and WritePlacement: entry i names the value at
// index i of their arrays, so wp.rcNormalPosition.left at index 6 goes with p.left. Reordering one
// list alone would exchange coordinates in profiles already saved.
const char* const kPlacementNames[10] = {
    "wp.flags",
    "wp.showCmd",
    "wp.ptMinPosition.x",
    "wp.ptMinPosition.y",
    "wp.ptMaxPosition.x",
    "wp.ptMaxPosition.y",
    "wp.rcNormalPosition.left",
    "wp.rcNormalPosition.top",
    "wp.rcNormalPosition.right",
    "wp.rcNormalPosition.bottom",
};

// One item in a vector: the File menus below take element 0 and place it last in their own brace
// lists, so Exit is worded in one place.
std::vector<ui::MenuItem> FileExit() { return {{"E&xit", ID_APP_EXIT, {}}}; }
ui::MenuItem ViewMenu() { return {"&View", 0, {{"&Toolbar", ID_VIEW_TOOLBAR, {}}, {"&Status Bar", ID_VIEW_STATUS_BAR, {}}}}; }
// The Configure window's View menu: the bars, then which panes show.
ui::MenuItem ConfigureViewMenu() {
  // Starts from the shared View menu and appends, so a bar command added to ViewMenu shows up here
  // as well.
  ui::MenuItem view = ViewMenu();
  view.items.push_back({"", 0, {}});
  view.items.push_back({"T&ree only", ID_VIEW_TREE_ONLY, {}});
  view.items.push_back({"&Quotas only", ID_VIEW_QUOTAS_ONLY, {}});
  view.items.push_back({"Tr&ee and Quotas", ID_VIEW_TREE_AND_QUOTAS, {}});
  return view;
}
ui::MenuItem HelpMenu() {
  return {"&Help",
          0,
          {{"&Help Topics", ID_HELP_FINDER, {}},
           {"&Getting Started", ID_GETTING_STARTED, {}},
           {"", 0, {}},
           {"&About Gravonel...", ID_APP_ABOUT, {}}}};
}
// Used by the Configure menu and by the Monitor and report menus, so an entry added here appears
// in all three.
ui::MenuItem OptionsMenu() {
  return {"&Options",
          0,
          {{"&Save Settings on Exit", ID_SAVE_SETTINGS, {}},
           {"&Confirm Delete", ID_CONFIRM_DELETE, {}},
           {"C&onnect Locally", ID_CONNECT_LOCALLY, {}},
           {"&Expand All", ID_EXPAND_ALL, {}},
           {"", 0, {}},
           {"&Templates...", ID_TEMPLATES, {}}}};
}
// The text after the tab only shows the shortcut. The key itself is bound in the SetAccelerators
// table of OnCreate, so the two must be changed together.
ui::MenuItem MonitorMenu() {
  return {"&Monitor",
          0,
          {{"&Start\tCtrl+S", ID_MONITOR_START, {}},
           {"&Pause", ID_MONITOR_PAUSE, {}},
           {"&Release", ID_MONITOR_RELEASE, {}},
           {"", 0, {}},
           {"&Frequency...\tCtrl+F", ID_MONITOR_FREQUENCY, {}}}};
}

}  // namespace

// Templates is handled by the frame and not by a document window, because the Options menu that
// offers it belongs to several document kinds.
CMainFrame::CMainFrame() {
  setObjectName("MyGVClass");
  // The frame title: the application's name; the active document's title
  // follows it in the caption.
  setWindowTitle(QString::fromStdString(Str(IDS_APP_TITLE)));
  OnCommand(ID_TEMPLATES, [this] { OnTemplates(); });
}

// Builds the frame in an order that matters: the toolbar has to exist before LoadBarState can put
// it back in its place, and the splash window opens last, on a frame that is otherwise complete.
bool CMainFrame::OnCreate() {
  // Menu 128 (no document window open) and the document kinds' menus.
  SetMenu(IDR_MAINFRAME, {{"&File", 0, {{"&Connect\tCtrl+C", ID_FILE_CONNECT, {}}, {"", 0, {}}, FileExit()[0]}},
                          ViewMenu(),
                          HelpMenu()});
  SetMenu(IDR_GVCONFIG,
          {{"&File",
            0,
            {{"&Connect...\tCtrl+C", ID_CONNECT, {}},
             {"D&isconnect", ID_DISCONNECT, {}},
             {"", 0, {}},
             {"&New...\tCtrl+N", ID_NEW, {}},
             {"&Delete\tDel", ID_DELETE, {}},
             {"Pr&operties...\tCtrl+O", ID_PROPERTIES, {}},
             {"Sca&n", ID_SCAN, {}},
             {"", 0, {}},
             {"P&rint Setup...", ID_FILE_PRINT_SETUP, {}},
             FileExit()[0]}},
           ConfigureViewMenu(),
           {"S&ort", 0, {{"Sort by User", ID_SORT_BY_USER, {}},
                         {"Sort by Perm Quota", ID_SORT_BY_PERM_QUOTA, {}},
                         {"Sort by OverDraft", ID_SORT_BY_OVERDRAFT, {}}}},
           OptionsMenu(),
           MonitorMenu(),
           {"&Reports", 0, {{"Usage by &Object", ID_USAGE_BY_OBJECT, {}}, {"Usage by &User", ID_USAGE_BY_USER, {}}}},
           HelpMenu()});
  // Monitor and report windows get identical menus, so one list is registered under both ids.
  for (unsigned kind : {unsigned(IDR_MONITOR), unsigned(IDR_REPORT)})
    SetMenu(kind, {{"&File",
                    0,
                    {{"Save &As...", ID_SAVE_AS, {}},
                     {"&Print...\tCtrl+P", ID_FILE_PRINT, {}},
                     {"P&rint Setup...", ID_FILE_PRINT_SETUP, {}},
                     {"", 0, {}},
                     FileExit()[0]}},
                   ViewMenu(),
                   OptionsMenu(),
                   MonitorMenu(),
                   HelpMenu()});
  // One table for the whole frame, whichever menu is showing. Ctrl+D and Delete both lead to
  // ID_DELETE, although the menu text names only Del.
  SetAccelerators({{"Ctrl+C", ID_CONNECT},
                   {"Ctrl+D", ID_DELETE},
                   {"Ctrl+F", ID_MONITOR_FREQUENCY},
                   {"Ctrl+M", ID_NO_HANDLER},
                   {"Ctrl+N", ID_NEW},
                   {"Ctrl+O", ID_PROPERTIES},
                   {"Ctrl+P", ID_FILE_PRINT},
                   {"Ctrl+S", ID_MONITOR_START},
                   {"Delete", ID_DELETE},
                   {"F1", ID_HELP},
                   {"Shift+F1", ID_CONTEXT_HELP}});
  // 2-5. The toolbar, docked at the top and dockable on every side, and
  // the status bar.
  QToolBar* bar = CreateToolBar(ID_VIEW_TOOLBAR, {{ID_CONNECT, "Connect"},
                                                  {ID_DISCONNECT, "Disconnect"},
                                                  {ID_NEW, "New"},
                                                  {ID_PROPERTIES, "Properties"},
                                                  {ID_DELETE, "Delete"},
                                                  {ID_SCAN, "Scan"},
                                                  {0, ""},
                                                  {ID_SAVE_AS, "Save As"},
                                                  {ID_FILE_PRINT, "Print"},
                                                  {0, ""},
                                                  {ID_MONITOR_START, "Start"},
                                                  {ID_MONITOR_PAUSE, "Pause"},
                                                  {ID_MONITOR_RELEASE, "Release"},
                                                  {0, ""},
                                                  {ID_APP_ABOUT, "About"},
                                                  {ID_CONTEXT_HELP, "Help"}});
  // Without a toolbar there is no bar state to restore, so creation ends here, before the status
  // bar and the splash window.
  if (!bar) return false;
  CreateStatusBar();
  // 6. The toolbar's place and visibility of the last close.
  LoadBarState("BarState");
  // 8.
  CSplashWnd::Open(this);
  return true;
}

// Uses repaint and not update: update would only queue the painting, and a long call on this
// thread would end before the text was ever seen.
void CMainFrame::SetProgress(const std::string& text) {
  SetMessageText(text);
  repaint();
}

// The section names tie this to later reads: "BarState" is the one OnCreate loads. Both writes
// happen here while the window still exists and can report its geometry.
bool CMainFrame::OnClose() {
  SaveBarState("BarState");
  WritePlacement("MainWnd", GetPlacement());
  return true;
}

// Fills the struct through pointers listed in the order of kPlacementNames. A section never
// written gives a placement of ten zeros, an empty rectangle, so a caller has to tell that apart
// from a saved one.
ui::MdiFrame::Placement ReadPlacement(const std::string& section) {
  ui::MdiFrame::Placement p;
  int* values[10] = {&p.flags, &p.showCmd, &p.minX, &p.minY, &p.maxX, &p.maxY, &p.left, &p.top, &p.right, &p.bottom};
  for (int i = 0; i < 10; ++i) *values[i] = ui::Profile::GetInt(section, kPlacementNames[i], 0);
  return p;
}

// The mirror of ReadPlacement: what is written under a section reads back field for field, as long
// as both arrays keep the same order.
void WritePlacement(const std::string& section, const ui::MdiFrame::Placement& p) {
  const int values[10] = {p.flags, p.showCmd, p.minX, p.minY, p.maxX, p.maxY, p.left, p.top, p.right, p.bottom};
  for (int i = 0; i < 10; ++i) ui::Profile::WriteInt(section, kPlacementNames[i], values[i]);
}

// The dialog opens only once the template map is there; when EnsureTemplateMap returns false the
// command ends without it.
void CMainFrame::OnTemplates() {
  CGVMgrApp* app = TheApp();
  if (!EnsureTemplateMap(app)) return;
  CTemplatesDlg dialog(true, this);
  dialog.DoModal();
}

}  // namespace gvmgr
