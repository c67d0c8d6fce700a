// The console's application object: start-up, shut-down, options and the
// application-wide commands.
#include "GVMgrApp.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPageSetupDialog>
#include <QPrinter>
#include <QThread>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "ConfigDoc.h"
#include "MainFrame.h"
#include "MonitorDoc.h"
#include "MonitorView.h"
#include "RepObjList.h"
#include "RepUserList.h"
#include "Resources.h"
#include "SplashWnd.h"
#include "SplitterFrame.h"
#include "Templates.h"
#include "console/ConsoleHelpers.h"
#include "ui/DocView.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"
#include "win32/Error.h"

namespace gvmgr {
namespace {

// The one application object behind TheApp(): null before the constructor has run and again after
// the destructor.
CGVMgrApp* the_app = nullptr;

// Anything but "yes" in whatever case counts as no, an empty or damaged value included.
bool IsYes(const std::string& text) { return strcasecmp(text.c_str(), "yes") == 0; }
std::string YesNo(bool on) { return Str(on ? IDS_YES : IDS_NO); }

// A list of names, each followed by ";".
void CloseList(std::string* list) {
  // "A;B" becomes "A;B;", a list already closed gets no second ";", and an empty list stays empty.
  if (!list->empty() && list->back() != ';') *list += ';';
}

// A report window's kind: its document and its list view.
template <class Doc, class View>
ui::TemplateKind ReportKind() {
  // The two report kinds share the resource id and the template string; they differ only in the
  // classes their factories create.
  ui::TemplateKind kind;
  kind.resource_id = IDR_REPORT;
  kind.template_string = "\nReport\nRep";
  kind.make_document = [] { return std::make_unique<Doc>(); };
  kind.make_view = [](ui::Document* doc, QWidget* parent) -> QWidget* { return new View(doc, parent); };
  return kind;
}

}  // namespace

CGVMgrApp* TheApp() { return the_app; }

CGVMgrApp::CGVMgrApp() {
  the_app = this;
  RegisterCommands();
}

CGVMgrApp::~CGVMgrApp() {
  // A later application object would have taken over the pointer, so only the current holder
  // clears it.
  if (the_app == this) the_app = nullptr;
}

// The cast is unchecked. It holds because InitInstance stores nothing but a CMainFrame in
// main_frame_; a null pointer stays null.
CMainFrame* CGVMgrApp::Frame() const { return static_cast<CMainFrame*>(main_frame_); }

// Takes a signed 64-bit value so that the bounds are tested before the narrowing: -5 from the
// profile gives the minimum, not a huge unsigned number.
unsigned CGVMgrApp::ClampFrequency(long long seconds) {
  if (seconds < kMonitorFrequencyMin) return kMonitorFrequencyMin;
  if (seconds > kMonitorFrequencyMax) return kMonitorFrequencyMax;
  return static_cast<unsigned>(seconds);
}

// The toggles only flip a member, and the update handlers derive the check marks from the same
// members, so the two cannot disagree. Nothing is written to the profile here; that waits for
// WriteOptions.
void CGVMgrApp::RegisterCommands() {
  OnCommand(ID_FILE_CONNECT, [this] { OnFileConnect(); });
  OnCommand(ID_MONITOR_FREQUENCY, [this] { OnMonitorFrequency(); });
  OnCommand(ID_APP_ABOUT, [this] { OnHelpAbout(); });
  OnCommand(ID_SAVE_SETTINGS, [this] { saveSettings = !saveSettings; });
  OnUpdateCommand(ID_SAVE_SETTINGS, [this](ui::CmdUI& ui) { ui.SetCheck(saveSettings); });
  OnCommand(ID_CONFIRM_DELETE, [this] { confirmDelete = !confirmDelete; });
  OnUpdateCommand(ID_CONFIRM_DELETE, [this](ui::CmdUI& ui) { ui.SetCheck(confirmDelete); });
  OnCommand(ID_CONNECT_LOCALLY, [this] { connectLocally = !connectLocally; });
  OnUpdateCommand(ID_CONNECT_LOCALLY, [this](ui::CmdUI& ui) { ui.SetCheck(connectLocally); });
  OnCommand(ID_EXPAND_ALL, [this] { expandAll = !expandAll; });
  OnUpdateCommand(ID_EXPAND_ALL, [this](ui::CmdUI& ui) { ui.SetCheck(expandAll); });
  // The command id itself is stored as the format, so the update handler finds the checked item by
  // comparing ids. ReadOptions and WriteOptions translate between the id and the word in the
  // profile.
  OnCommandRange(ID_OUTPUT_SUMMARY, ID_OUTPUT_DETAIL, [this](unsigned id) { outputFormat = id; });
  OnUpdateCommandRange(ID_OUTPUT_SUMMARY, ID_OUTPUT_DETAIL, [this](ui::CmdUI& ui) { ui.SetCheck(ui.id == outputFormat); });
  OnCommand(ID_FILE_PRINT_SETUP, [this] { OnFilePrintSetup(); });
  // The help file is not part of the system: Getting Started, like Help
  // Topics and F1, has no handler and so stays disabled.
}

// True means that this process acquired the instance and may go on starting; false means that it
// must end. The instance object has to live as long as the console runs, which is why it is a
// member.
bool CGVMgrApp::ActivatePreviousInstance() {
  instance_ = std::make_unique<ui::SingleInstance>("MyGVClass");
  if (instance_->Acquire()) {
    instance_->SetOnActivate([this] {
      // An activation can arrive before the frame exists, for instance while the privilege message
      // of InitInstance is open; it is then ignored.
      if (!main_frame_) return;
      QWidget* w = static_cast<QWidget*>(main_frame_);
      if (w->isMinimized()) w->showNormal();
      // An open modal dialog blocks the frame, so the dialog is brought forward instead; raising
      // the frame could cover the only window that takes input.
      QWidget* popup = QApplication::activeModalWidget();
      (popup ? popup : w)->raise();
      (popup ? popup : w)->activateWindow();
    });
    return true;
  }
  instance_.reset();
  return false;
}

// The third argument of each call is the value for a missing entry, so a first start has the
// confirmations and toggles on and the summary format. The profile root must be set before this
// runs.
void CGVMgrApp::ReadOptions() {
  using ui::Profile;
  computers = Profile::GetString("Management", "Computer", "");
  disconnected = Profile::GetString("Management", "CompDisconnected", "");
  unreachable = Profile::GetString("Management", "CompUnreach", "");
  confirmDelete = IsYes(Profile::GetString("Management", "Confirm_Delete", "yes"));
  connectLocally = IsYes(Profile::GetString("Management", "Connect_Locally", "yes"));
  expandAll = IsYes(Profile::GetString("Management", "Expand_All", "yes"));
  // Any stored word other than "Summary" selects the detail format.
  outputFormat = strcasecmp(Profile::GetString("Report", "Output_Format", "Summary").c_str(), "Summary") == 0
                     ? ID_OUTPUT_SUMMARY
                     : ID_OUTPUT_DETAIL;
  // A damaged or out-of-range frequency is kept within its bounds.
  int frequency = Profile::GetInt("Monitor", "Frequency", kMonitorFrequencyDefault);
  monitorFrequency = ClampFrequency(frequency);
  saveSettings = IsYes(Profile::GetString("Management", "Save_Setting", "yes"));
  // From here on each list is either empty or ends in ";", whatever the profile held.
  CloseList(&computers);
  CloseList(&disconnected);
  CloseList(&unreachable);
  // Set last, because ExitInstance writes the options only when this is true; otherwise a start
  // that ended early would overwrite the stored ones with unread members.
  options_read_ = true;
}

// The three computer lists and the Save_Setting flag are written in every case, the rest only
// while saving is on.
void CGVMgrApp::WriteOptions() {
  using ui::Profile;
  Profile::WriteString("Management", "Computer", computers);
  Profile::WriteString("Management", "CompDisconnected", disconnected);
  Profile::WriteString("Management", "CompUnreach", unreachable);
  Profile::WriteString("Management", "Save_Setting", YesNo(saveSettings));
  // The flag went out just before this test, so switching saving off is itself remembered, while
  // the other entries keep the values last stored.
  if (!saveSettings) return;
  Profile::WriteString("Management", "Confirm_Delete", YesNo(confirmDelete));
  Profile::WriteString("Management", "Connect_Locally", YesNo(connectLocally));
  Profile::WriteString("Management", "Expand_All", YesNo(expandAll));
  Profile::WriteString("Report", "Output_Format", outputFormat == ID_OUTPUT_SUMMARY ? "Summary" : "Detail");
  Profile::WriteInt("Monitor", "Frequency", static_cast<int>(monitorFrequency));
}

void CGVMgrApp::CreateTemplates() {
  ui::TemplateKind configure;
  configure.resource_id = IDR_GVCONFIG;
  configure.template_string = "\nConfigure\nGVC\n\n\nGVConfig.Document\nConfigure Document";
  configure.make_document = [] { return std::make_unique<CGVConfigDoc>(); };
  configure.make_view = [](ui::Document* doc, QWidget* parent) -> QWidget* {
    auto* frame = new CSplitterFrame(doc, parent);
    // A constructor cannot return failure, so the frame reports it through Created(). A frame that
    // was not created is deleted here and the caller gets null.
    if (frame->Created()) return frame;
    delete frame;
    return nullptr;
  };
  configureTemplate = new ui::DocTemplate(main_frame_, configure);
  ui::TemplateKind monitor;
  monitor.resource_id = IDR_MONITOR;
  monitor.template_string = "\nMonitor\nMon";
  monitor.make_document = [] { return std::make_unique<CMonGridDoc>(); };
  monitor.make_view = [](ui::Document* doc, QWidget* parent) -> QWidget* { return new CMonGridView(doc, parent); };
  monitorTemplate = new ui::DocTemplate(main_frame_, std::move(monitor));
  objectReportTemplate = new ui::DocTemplate(main_frame_, ReportKind<CRepObjDoc, CRepObjList>());
  userReportTemplate = new ui::DocTemplate(main_frame_, ReportKind<CRepUserDoc, CRepUserList>());
  AddDocTemplate(configureTemplate);
  AddDocTemplate(monitorTemplate);
  AddDocTemplate(objectReportTemplate);
  AddDocTemplate(userReportTemplate);
}

// Runs the start in a fixed order and returns false to end it. The flags set on the way,
// class_registered_ and options_read_, tell ExitInstance how far it came and so what there is to
// release or write.
bool CGVMgrApp::InitInstance() {
  // 1-2. One console per user: the running one comes forward, this start
  // ends before it writes anything.
  if (!ActivatePreviousInstance()) return false;
  class_registered_ = true;
  // 3. The command line: an embedding start shows no splash.
  show_splash_ = true;
  for (const QString& arg : QApplication::arguments().mid(1)) {
    // Lower-cased first, so "-Embedding" and "/AUTOMATION" match as well.
    QString a = arg.toLower();
    if (a == "-embedding" || a == "/embedding" || a == "-automation" || a == "/automation") show_splash_ = false;
  }
  CSplashWnd::SetEnabled(show_splash_);
  // 5-6. The profile and the options.
  templateMap.reset();
  ui::Profile::SetRoot(Str(IDS_COMPANY), Str(IDS_APP_TITLE));
  ReadOptions();
  // 7. The increase-quota privilege.
  if (EnableQuotaPrivilege(1)) {
    noPrivilege = false;
  } else {
    // A missing privilege does not end the start: the user is told and the console goes on with
    // the flag set.
    noPrivilege = true;
    ui::MessageBox(ui::Format(Str(IDS_NO_PRIVILEGE).c_str(), static_cast<int>(GetLastError())));
  }
  // 9 (the frame first, so the templates know it), then 8.
  auto* frame = new CMainFrame();
  // Stored before OnCreate, so Frame() already answers while the frame builds itself; the failure
  // path has to take it back to null.
  main_frame_ = frame;
  frame->SetAppTarget(this);
  if (!frame->OnCreate()) {
    delete frame;
    main_frame_ = nullptr;
    return false;
  }
  CreateTemplates();
  // 10. The splash stays up a moment; nothing is processed meanwhile.
  QApplication::processEvents();
  QThread::msleep(3000);
  // 11. The placement of the last close.
  CMainFrame::Placement placement = ReadPlacement("MainWnd");
  // The values follow the Win32 show commands: a console closed minimized (2) opens normal (1) at
  // its stored place. Anything other than normal or maximized (3) falls through to the default
  // size.
  if (placement.showCmd == 2) placement.showCmd = 1;
  if (placement.showCmd == 1 || placement.showCmd == 3)
    frame->SetPlacement(placement);
  else {
    frame->resize(900, 600);
    frame->show();
  }
  // 12.
  frame->repaint();
  CSplashWnd::Close();
  // Opens the first configuration window, which needs both the templates and the frame from the
  // steps above.
  OnFileConnect();
  frame->repaint();
  frame->UpdateCommands();
  return true;
}

int CGVMgrApp::ExitInstance() {
  if (class_registered_) {
    // Gives up the single-instance hold taken in ActivatePreviousInstance.
    instance_.reset();
    class_registered_ = false;
  }
  accountCache.clear();
  // The map is null when this run never loaded the templates; the store is then left as it is.
  // Saving has to come before the reset, since SaveTemplates does nothing without a map.
  if (templateMap) {
    SaveTemplates();
    templateMap.reset();
  }
  // A start that ended before the options were read writes nothing.
  if (options_read_) WriteOptions();
  return 0;
}

void CGVMgrApp::SaveTemplates() {
  if (!templateMap) return;
  SaveTemplateStore(*templateMap);
}

void CGVMgrApp::OnFileConnect() {
  if (configureTemplate) configureTemplate->OpenDocumentFile(nullptr);
}

void CGVMgrApp::OpenMonitor(const char* scope) {
  // The scope travels in the argument that normally carries a file name; the two report commands
  // below do the same.
  if (monitorTemplate) monitorTemplate->OpenDocumentFile(scope);
}
void CGVMgrApp::OpenObjectReport(const char* scope) {
  if (objectReportTemplate) objectReportTemplate->OpenDocumentFile(scope);
}
void CGVMgrApp::OpenUserReport(const char* scope) {
  if (userReportTemplate) userReportTemplate->OpenDocumentFile(scope);
}

void CGVMgrApp::OnMonitorFrequency() {
  // The dialog works on its own copy, so Cancel leaves the frequency alone and OK delivers a value
  // already checked against the bounds.
  CMonitorFreqDlg dialog(monitorFrequency, static_cast<QWidget*>(main_frame_));
  if (dialog.DoModal() == ui::IDOK) monitorFrequency = dialog.Seconds();
}

QPrinter* CGVMgrApp::Printer() {
  // Created at first use and then kept, so the page setup chosen once holds for the rest of the
  // run. The application keeps ownership of the returned pointer.
  if (!printer_) printer_ = std::make_unique<QPrinter>();
  return printer_.get();
}

void CGVMgrApp::OnFilePrintSetup() {
  // The dialog writes the chosen page and printer into Printer() on OK;
  // Cancel leaves it as it was.
  QPageSetupDialog dialog(Printer(), static_cast<QWidget*>(main_frame_));
  ui::RunModal(dialog);
}

void CGVMgrApp::OnHelpAbout() {
  CAboutDlg about(static_cast<QWidget*>(main_frame_));
  about.DoModal();
}

// Seconds() gives the value passed in until OnOK accepts another one.
CMonitorFreqDlg::CMonitorFreqDlg(unsigned seconds, QWidget* parent) : ui::Dialog(parent), seconds_(seconds) {
  setObjectName(QString::number(IDD_MONITOR_FREQ));
  setWindowTitle("Monitor Frequency");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Enter monitor frequency below:", this));
  layout->addWidget(new QLabel("Seconds:", this));
  // Bound under its id because OnOK finds the box again through Control().
  auto* edit = Bind(IDC_FREQUENCY, new QLineEdit(QString::number(seconds), this));
  layout->addWidget(edit);
  layout->addWidget(AddOkCancel());
}

bool CMonitorFreqDlg::OnOK() {
  auto* edit = qobject_cast<QLineEdit*>(Control(IDC_FREQUENCY));
  std::string text = edit ? edit->text().trimmed().toStdString() : std::string();
  char* end = nullptr;
  errno = 0;
  // strtoll stops at the first character it cannot use, so "60s" leaves end on "s" and is refused,
  // as is a number too large for long long, which sets errno. An empty box skips the call and
  // leaves end null.
  long long value = text.empty() ? -1 : std::strtoll(text.c_str(), &end, 10);
  bool number = !text.empty() && end && *end == 0 && errno == 0;
  if (!number || value < kMonitorFrequencyMin || value > kMonitorFrequencyMax) {
    // Out of range: say so and keep the dialog open (0 would make the
    // monitor poll without pause).
    ui::MessageBox(Str(IDS_FREQUENCY_RANGE), ui::MB_OK | ui::MB_ICONEXCLAMATION);
    if (edit) edit->setFocus();
    return false;
  }
  // The range test above has already bounded the value, so the cast loses nothing.
  seconds_ = static_cast<unsigned>(value);
  return true;
}

}  // namespace gvmgr
