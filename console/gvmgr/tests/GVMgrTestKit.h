// Helpers of GVMgr's in-process window tests: where screenshots go, a
// private machine for the console (not booted) with the user's profile and
// runtime folders inside the test's folder, and a console with its main
// frame and templates.
#pragma once

#include <sys/stat.h>

#include <QDir>
#include <QMdiSubWindow>
#include <QObject>
#include <QString>
#include <QTest>

#include <cstdlib>
#include <string>
#include <vector>

#include "ConfigDoc.h"
#include "GVMgrApp.h"
#include "MainFrame.h"
#include "Resources.h"
#include "SplashWnd.h"
#include "SplitterFrame.h"
#include "TestConsole.h"
#include "gvtest/TempDir.h"
#include "machine/Init.h"
#include "ui/DocView.h"
#include "nt/Machine.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"
#include "win32/NamedPipe.h"

namespace gvmgrtest {

// Where screenshots for review go: the build folder of the test.
inline QString ShotFolder() {
  QString dir = QString(QT_TESTCASE_BUILDDIR) + "/screenshots";
  QDir().mkpath(dir);
  return dir;
}

// Makes the machine "CONSOLE" in dir/m and uses it; the user's profile
// lives in dir/cfg, the runtime folder is dir/run, and no remote shell
// reaches another computer. False with the reason when the machine cannot
// be made.
inline bool InitConsoleMachine(const std::string& dir, std::string* error) {
  setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1);
  std::string runtime = dir + "/run";
  QDir().mkpath(QString::fromStdString(runtime));
  ::chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("GRAVONEL_RSH", "/bin/false", 1);
  GvInitOptions options;
  options.root = dir + "/m";
  options.computer = "CONSOLE";
  std::string summary;
  if (!GvInitMachine(options, &summary, error)) return false;
  GvSetMachineRoot(options.root);
  ui::Profile::SetRoot("Corvath", "Gravonel");
  return true;
}

// The machine of InitConsoleMachine for a window test that talks to a quota
// server of the test: the console's strings loaded, pipe waits of at most
// 20 s, every message box recorded into *boxes (which must outlive the
// test) and answered OK. False with the reason when the machine cannot be
// made.
inline bool InitServerWindowTest(const std::string& dir, std::vector<ui::MessageBoxCall>* boxes, std::string* error) {
  if (!InitConsoleMachine(dir, error)) return false;
  gvmgr::LoadStrings();
  GvSetPipeWaitLimit(20000);
  ui::SetMessageBoxAnswerer([boxes](const ui::MessageBoxCall& call) {
    boxes->push_back(call);
    return ui::IDOK;
  });
  return true;
}

// Base of a window test against a quota server of the test: its folder
// (named by the test) and the message boxes recorded since the last
// ClearBoxes. The test's initTestCase calls InitServer, its init calls
// ClearBoxes.
class ServerWindowTest : public QObject {
 protected:
  explicit ServerWindowTest(const char* folder) : dir_(folder) {}

  // Makes the machine of InitServerWindowTest in the folder; a failure
  // fails the calling test function with its reason.
  void InitServer() {
    std::string error;
    QVERIFY2(InitServerWindowTest(dir_.str(), &boxes_, &error), error.c_str());
  }
  void ClearBoxes() { boxes_.clear(); }

  gvtest::TempDir dir_;
  std::vector<ui::MessageBoxCall> boxes_;
};

}  // namespace gvmgrtest
