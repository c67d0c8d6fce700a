// CGVMgrApp: the console's application object. It owns start-up and
// shut-down, the options kept in the user profile, the three computer lists,
// the four document templates, the quota-template map and the account cache,
// and handles the application-wide commands. The connections to servers live
// in the Configure document. Touched on the GUI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gv/GravonelDbRec.h"
#include "ui/App.h"
#include "ui/Dialog.h"

class QPrinter;

namespace ui {
class DocTemplate;
}

namespace gvmgr {

class CMainFrame;

// One account of the New Object dialog's account list, as the account cache
// keeps it.
struct AccountEntry {
  std::string name;
  uint32_t type = 0;
};

class CGVMgrApp : public ui::App {
 public:
  CGVMgrApp();
  ~CGVMgrApp() override;

  bool InitInstance() override;
  int ExitInstance() override;

  // True when no other console of this user runs (this one now holds the
  // program's lock); false after asking the running one to come forward.
  bool ActivatePreviousInstance();

  void OpenMonitor(const char* scope);
  void OpenObjectReport(const char* scope);
  void OpenUserReport(const char* scope);
  // Writes the template map's names; nothing when it was never loaded.
  void SaveTemplates();

  // Command handlers.
  void OnFileConnect();
  void OnMonitorFrequency();
  void OnHelpAbout();
  // Print Setup: the toolkit's page and printer set-up dialog on Printer().
  void OnFilePrintSetup();

  // The printer that Print Setup sets up and that every Print starts from:
  // made on first use (the default printer, or a PDF file when the computer
  // has no printer queue), kept until the application ends. Never null.
  QPrinter* Printer();

  // The options, read by the other console windows.
  bool noPrivilege = false;
  unsigned monitorFrequency = 5;
  unsigned outputFormat = 32804;
  bool saveSettings = true;
  bool confirmDelete = true;
  bool connectLocally = true;
  bool expandAll = true;
  std::string computers;       // "ALPHA;BETA;"
  std::string disconnected;
  std::string unreachable;
  // The quota templates: none until the Templates command loads them.
  std::unique_ptr<std::map<std::string, std::unique_ptr<gv::GravonelDbRec>>> templateMap;
  std::map<std::string, std::vector<AccountEntry>> accountCache;
  // Upper-cased computers whose server was said to be gone and has not
  // answered since (ServerReach.h): one box per outage.
  std::set<std::string> outages;

  ui::DocTemplate* configureTemplate = nullptr;
  ui::DocTemplate* monitorTemplate = nullptr;
  ui::DocTemplate* objectReportTemplate = nullptr;
  ui::DocTemplate* userReportTemplate = nullptr;

  CMainFrame* Frame() const;
  // Reads the options of the profile (start-up step); public for tests.
  void ReadOptions();
  void WriteOptions();

  // Keeps a frequency within its floor and cap.
  static unsigned ClampFrequency(long long seconds);
  // Makes the four document templates on the main frame (start-up step;
  // public for tests).
  void CreateTemplates();

 private:
  void RegisterCommands();
  class SingleInstanceHolder;
  std::unique_ptr<ui::SingleInstance> instance_;
  bool class_registered_ = false;
  bool options_read_ = false;
  bool show_splash_ = true;
  std::unique_ptr<QPrinter> printer_;
};

// The application object of this process.
CGVMgrApp* TheApp();

// The Monitor Frequency dialog (dialog 146): edit 1069 with the seconds.
class CMonitorFreqDlg : public ui::Dialog {
  Q_OBJECT
 public:
  explicit CMonitorFreqDlg(unsigned seconds, QWidget* parent = nullptr);
  unsigned Seconds() const { return seconds_; }

 protected:
  bool OnOK() override;

 private:
  unsigned seconds_;
};

}  // namespace gvmgr
