// GVMgr's string table.
#include "Resources.h"

#include <iterator>

#include "gv/GVCli.h"

namespace gvmgr {

// Registers the console's texts with ui::StringTable, where Str looks them up by id, so it has to
// run before the first Str call that needs one of them. Message ids and command ids share this one
// table, so their values must not collide. Several texts are printf-style formats: their
// placeholders must agree in number, type and order with the arguments at the place of use.
// IDS_RETRIEVING_DEFAULT takes two strings, for example, and IDS_RETRIEVING_OWNER three.
void LoadStrings() {
  // Static storage keeps the entries in place after the function returns, so the table may go on
  // referring to them.
  static const ui::StringEntry kStrings[] = {
      {IDS_APP_TITLE, "Gravonel"},
      {IDS_IDLE, "For Help, press F1"},
      {IDS_COMPANY, "Corvath"},
      {IDS_YES, "yes"},
      {IDS_NO, "no"},
      {IDS_NO_MEMORY, "Insufficient Memory."},
      {IDS_PRODUCT_KEY, "SOFTWARE\\Corvath\\Gravonel\\2.1"},
      {IDS_CONFIG_TITLE, "Gravonel Objects"},
      {IDS_VERSION_MISMATCH,
       "%s failed to retrieve infomation from server.\nYou may not have the correct Gravonel version installed\n"},
      {IDS_PROPERTIES_FOR, "Properties for %s"},
      {IDS_RETRIEVING, "Retrieving data from %s"},
      {IDS_RETRIEVING_DEFAULT, "Retrieving Default on %s from %s"},
      {IDS_RETRIEVING_OWNER, "Retrieving %s on %s from %s"},
      {IDS_SERVER_NOT_RUNNING, gv::kServerNotRunningFormat},
      {IDS_NO_PRIVILEGE, "Not enough privilege to Add, Modify or Delete\nNeed increase_quota rights, %d\n"},
      {IDS_VERSION_TEXT, "Version %s (Build %s)\n%s\n\nLicensed To:\n    %s\n    %s"},
      {IDS_RETRIEVE_FAILED, "%sUnable to retrieve data from server %s."},
      {IDS_FREQUENCY_RANGE, "Enter a number of seconds from 1 to 3600."},
      {IDS_QUOTAS_PASSED_OVER, "These quotas of server %s could not be read whole and are not shown:\n%s"},
      // Command prompts, a line break, then the tooltip.
      {ID_MONITOR_FREQUENCY, "The frequency for the monitor refresh\nFrequency"},
      {ID_SAVE_SETTINGS, "Save current setting to the registry upon exit\nSave Settings"},
      {ID_CONFIRM_DELETE, "Present a confirmation before deleting\nConfirm Delete"},
      {ID_CONNECT_LOCALLY, "Always connect to the local machine during startup\nConnect Locally"},
      {ID_EXPAND_ALL, "Expand the complete tree at startup\nExpand Tree"},
      {ID_OUTPUT_SUMMARY, "Output summary report information\nSummary Report"},
      {ID_GETTING_STARTED, "Displays Getting Started help\nGetting Started Help"},
      {ID_TEMPLATES, "Create and modify templates."},
      {ID_APP_ABOUT, "Display program information, version number and copyright\nAbout"},
      {ID_APP_EXIT, "Quit the application\nExit"},
      {ID_CONTEXT_HELP, "Display help for clicked on buttons, menus and windows\nHelp"},
      {ID_VIEW_TOOLBAR, "Show or hide the toolbar\nToggle ToolBar"},
      {ID_VIEW_STATUS_BAR, "Show or hide the status bar\nToggle StatusBar"},
  };
  // The count comes from the array itself, so an entry added above is registered without any other
  // change here.
  ui::StringTable::Add(kStrings, std::size(kStrings));
}

}  // namespace gvmgr
