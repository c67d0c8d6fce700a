// Helpers of GVMgr's in-process window tests: where screenshots go, and a
// private machine for the console (not booted) with the user's profile and
// runtime folders inside the test's folder.
#pragma once

#include <sys/stat.h>

#include <QDir>
#include <QString>

#include <cstdlib>
#include <string>

#include "machine/Init.h"
#include "nt/Machine.h"
#include "ui/Profile.h"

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

}  // namespace gvmgrtest
