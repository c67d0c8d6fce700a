// Command and enable/check handlers of one target.
#include "ui/Command.h"

namespace ui {

// Each target keeps its handlers in maps by id, where a later registration replaces the earlier
// one, and in range lists searched in the order they were added. DoCommand and DoUpdate try the
// exact id first and then the ranges, so a single id can override a range that covers it. Both
// return false when nothing matches, and the caller can then ask the next target.
void CmdTarget::OnCommand(unsigned id, std::function<void()> handler) { commands_[id] = std::move(handler); }
void CmdTarget::OnUpdateCommand(unsigned id, std::function<void(CmdUI&)> handler) { updates_[id] = std::move(handler); }
void CmdTarget::OnCommandRange(unsigned first, unsigned last, std::function<void(unsigned)> handler) {
  command_ranges_.push_back({{first, last}, std::move(handler)});
}
void CmdTarget::OnUpdateCommandRange(unsigned first, unsigned last, std::function<void(CmdUI&)> handler) {
  update_ranges_.push_back({{first, last}, std::move(handler)});
}

bool CmdTarget::DoCommand(unsigned id) {
  auto it = commands_.find(id);
  if (it != commands_.end()) {
    // The handler may replace itself; run a copy.
    auto handler = it->second;
    handler();
    return true;
  }
  for (auto& [range, handler] : command_ranges_) {
    if (id >= range.first && id <= range.last) {
      auto copy = handler;
      copy(id);
      return true;
    }
  }
  return false;
}

// A target with only a command handler for the id still answers, leaving the item enabled. An
// update handler starts from enabled, so it needs to act only to disable or check the item.
bool CmdTarget::DoUpdate(CmdUI& ui) {
  auto it = updates_.find(ui.id);
  if (it != updates_.end()) {
    ui.enabled = true;
    it->second(ui);
    return true;
  }
  for (auto& [range, handler] : update_ranges_) {
    if (ui.id >= range.first && ui.id <= range.last) {
      ui.enabled = true;
      handler(ui);
      return true;
    }
  }
  if (Handles(ui.id)) {
    ui.enabled = true;
    return true;
  }
  return false;
}

bool CmdTarget::Handles(unsigned id) const {
  if (commands_.count(id)) return true;
  for (auto& [range, handler] : command_ranges_)
    if (id >= range.first && id <= range.last) return true;
  return false;
}

}  // namespace ui
