// A GVMgr console of a test, in process: its main frame and document
// templates (no splash, no computer to connect). Used by the QTests
// (GVMgrTestKit.h) and the system tests.
#pragma once

#include <QMdiSubWindow>

#include "ConfigDoc.h"
#include "GVMgrApp.h"
#include "MainFrame.h"
#include "SplashWnd.h"
#include "SplitterFrame.h"
#include "ui/DocView.h"

namespace gvmgrtest {

// A console with its main frame and document templates (no splash, no
// computer to connect); Open makes its Configure window.
struct Console {
  gvmgr::CGVMgrApp app;
  gvmgr::CMainFrame* frame = nullptr;
  Console() {
    app.ReadOptions();
    app.connectLocally = false;
    app.computers.clear();
    gvmgr::CSplashWnd::SetEnabled(false);
    frame = new gvmgr::CMainFrame();
    app.SetMainFrame(frame);
    frame->SetAppTarget(&app);
    frame->OnCreate();
    frame->resize(900, 600);
    frame->show();
    app.CreateTemplates();
  }
  ~Console() {
    app.CloseAllDocuments();
    delete frame;
    app.SetMainFrame(nullptr);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  // The Configure window's frame, or null.
  gvmgr::CSplitterFrame* Open() {
    app.OnFileConnect();
    auto docs = app.configureTemplate->Documents();
    if (docs.size() != 1) return nullptr;
    QMdiSubWindow* window = app.configureTemplate->WindowOf(docs[0]);
    return window ? qobject_cast<gvmgr::CSplitterFrame*>(window->widget()) : nullptr;
  }
  gvmgr::CGVConfigDoc* Doc() {
    auto docs = app.configureTemplate->Documents();
    return docs.size() == 1 ? static_cast<gvmgr::CGVConfigDoc*>(docs[0]) : nullptr;
  }
};

}  // namespace gvmgrtest
