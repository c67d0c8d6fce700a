// The Set Owner command's own run: it holds a copy of the selected paths
// and, once started, shows the modal "Set Owner" dialog (CSODlg) on them.
// Widgets live on the GUI thread only, so the run is queued to the
// application's GUI thread and the dialog runs there through the modal
// seam (ui::RunModal) with its own event loop: the host stays responsive,
// several Set Owner dialogs may be open at once, and the directory walks
// serve their progress dialog's events once per directory.
//
// Use: new CSOThread(&module_count); SetPaths(list); Start(). After a
// successful Start the object deletes itself when its dialog ends; when
// Start fails the caller still owns it. Not safe across threads except
// for the module count, which is changed atomically.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "win32/Types.h"

class CSOThread {
 public:
  // object_count: the module's count of live objects, raised while the
  // dialog is open so that the module stays loaded; may be null.
  explicit CSOThread(std::atomic<long>* object_count = nullptr);
  ~CSOThread();
  CSOThread(const CSOThread&) = delete;
  CSOThread& operator=(const CSOThread&) = delete;

  // Appends a copy of every non-empty path of the list.
  void SetPaths(const std::vector<std::string>& paths);
  const std::vector<std::string>& Paths() const { return paths_; }

  // Raises the module count and queues the run (InitInstance, then
  // ExitInstance, then delete this) to the GUI thread; returns at once.
  // false when there is no Qt application to run it: nothing was queued
  // and the caller keeps (and deletes) the object, whose destructor lowers
  // the count again.
  bool Start();

  // Raises the module count unless Start did, runs the dialog modally on
  // the path list and returns FALSE (the run ends with its dialog).
  BOOL InitInstance();
  // Lowers the module count again; returns the exit code 0.
  int ExitInstance();

 private:
  std::atomic<long>* object_count_;
  std::vector<std::string> paths_;
  bool counted_ = false;
};
