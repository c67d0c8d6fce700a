// Commands by numeric id and their handlers. A CmdTarget holds command
// handlers and enable/check handlers; the frame routes a command to the
// active view, then its document, the frame and the application, and the
// first target with a handler runs it. A command that no target handles is
// disabled. Use on the GUI thread only.
#pragma once

#include <functional>
#include <map>
#include <utility>
#include <vector>
#include <string>

namespace ui {

// The state an enable/check handler sets for one command's menu item or
// toolbar button.
struct CmdUI {
  unsigned id = 0;
  bool enabled = true;
  bool checked = false;
  bool checkable = false;
  void Enable(bool on = true) { enabled = on; }
  void SetCheck(bool on = true) {
    checkable = true;
    checked = on;
  }
};

class CmdTarget {
 public:
  virtual ~CmdTarget() = default;

  // Registers a command handler and, optionally, its enable/check handler.
  void OnCommand(unsigned id, std::function<void()> handler);
  void OnUpdateCommand(unsigned id, std::function<void(CmdUI&)> handler);
  // A range of ids (inclusive) that share handlers; the id is passed on.
  void OnCommandRange(unsigned first, unsigned last, std::function<void(unsigned)> handler);
  void OnUpdateCommandRange(unsigned first, unsigned last, std::function<void(CmdUI&)> handler);

  // Runs the handler of the id; false when this target has none.
  bool DoCommand(unsigned id);
  // Runs the enable/check handler of the id, or, when this target has only
  // a command handler, enables the command. False when it has neither.
  bool DoUpdate(CmdUI& ui);
  bool Handles(unsigned id) const;

 private:
  struct Range {
    unsigned first, last;
  };
  std::map<unsigned, std::function<void()>> commands_;
  std::map<unsigned, std::function<void(CmdUI&)>> updates_;
  std::vector<std::pair<Range, std::function<void(unsigned)>>> command_ranges_;
  std::vector<std::pair<Range, std::function<void(CmdUI&)>>> update_ranges_;
};

}  // namespace ui
