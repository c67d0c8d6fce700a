// GVMgr, the management console.
#include <QApplication>

#include <iostream>

#include "CommandLine.h"
#include "GVMgrApp.h"
#include "Resources.h"

int main(int argc, char** argv) {
  // Answered before the application exists: it needs a display.
  if (int code = gvmgr::AnswerCommandLine(argc, argv, std::cout, std::cerr); code >= 0) return code;
  QApplication qt(argc, argv);
  gvmgr::LoadStrings();
  QApplication::setApplicationName(QString::fromStdString(gvmgr::Str(gvmgr::IDS_APP_TITLE)));
  gvmgr::CGVMgrApp app;
  return app.Run();
}
