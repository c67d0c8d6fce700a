// CMainFrame: the console's main window (the MDI frame with toolbar, status
// bar and the document windows); it keeps its placement and toolbar state in
// the profile at close and carries the Templates command. CChildFrame, the
// frame of Monitor and report windows, is the stand-in's child window as it
// stands. GUI thread only.
#pragma once

#include "ui/MdiFrame.h"

namespace gvmgr {

class CMainFrame : public ui::MdiFrame {
  Q_OBJECT
 public:
  CMainFrame();
  // The frame's creation: menus, toolbar, status bar, docking, bar state,
  // splash. False when a part could not be made.
  bool OnCreate();
  bool OnClose() override;
  void OnTemplates();
  // The progress text of the message pane, painted at once.
  void SetProgress(const std::string& text);
};

// A window placement kept in the profile as the ten "wp." integers of a
// section (each 0 when missing).
ui::MdiFrame::Placement ReadPlacement(const std::string& section);
void WritePlacement(const std::string& section, const ui::MdiFrame::Placement& placement);

}  // namespace gvmgr
