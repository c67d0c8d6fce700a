// GVMgr, the management console.
#include <QApplication>

#include "GVMgrApp.h"
#include "Resources.h"

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  gvmgr::LoadStrings();
  QApplication::setApplicationName(QString::fromStdString(gvmgr::Str(gvmgr::IDS_APP_TITLE)));
  gvmgr::CGVMgrApp app;
  return app.Run();
}
