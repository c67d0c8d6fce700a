// The Set Owner command's run.
#include "SetOwnerThread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "SetOwnerDlg.h"
#include "ui/Prompt.h"

// Runs the dialog from an event queued to the GUI thread. The counted_ flag records whether this
// object holds its one unit of the module count, so Start, InitInstance, ExitInstance and the
// destructor together raise and lower it once.
CSOThread::CSOThread(std::atomic<long>* object_count) : object_count_(object_count) {}

CSOThread::~CSOThread() {
  if (counted_) ExitInstance();
}

void CSOThread::SetPaths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths)
    if (!path.empty()) paths_.push_back(path);
}

bool CSOThread::Start() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  // The module stays loaded from now until the dialog has ended.
  if (object_count_) object_count_->fetch_add(1);
  counted_ = true;
  // If queuing fails, counted_ stays true and the destructor gives the unit back.
  return QMetaObject::invokeMethod(
      app,
      [this] {
        InitInstance();
        // Clears counted_, so the destructor that follows does not lower the count twice.
        ExitInstance();
        delete this;
      },
      Qt::QueuedConnection);
}

BOOL CSOThread::InitInstance() {
  if (!counted_) {
    if (object_count_) object_count_->fetch_add(1);
    counted_ = true;
  }
  CSODlg dialog(&paths_, nullptr);
  dialog.OnInitDialog();
  if (!dialog.Ended()) ui::RunModal(dialog);
  return FALSE;
}

int CSOThread::ExitInstance() {
  if (counted_) {
    counted_ = false;
    if (object_count_) object_count_->fetch_sub(1);
  }
  return 0;
}
