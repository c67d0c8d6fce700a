// GVMgr's resource ids: commands, controls, dialogs, templates and the
// string table.
#pragma once

#include <cstddef>

#include "ui/StringTable.h"

namespace gvmgr {

// Templates, menus, the frame's resources.
enum : unsigned {
  IDR_MAINFRAME = 128,
  IDR_GVCONFIG = 129,
  IDR_MONITOR = 130,
  IDR_REPORT = 131,
};

// Commands.
enum : unsigned {
  ID_FILE_CONNECT = 57600,      // File Connect of the frame's menu
  ID_FILE_PRINT_SETUP = 57606,
  ID_FILE_PRINT = 57607,
  ID_APP_ABOUT = 57664,
  ID_APP_EXIT = 57665,
  ID_HELP_FINDER = 57667,
  ID_CONTEXT_HELP = 57669,
  ID_HELP = 57670,
  ID_DEFAULT_HELP = 57671,
  ID_VIEW_TOOLBAR = 59392,
  ID_VIEW_STATUS_BAR = 59393,
  ID_NEW = 32771,
  ID_DELETE = 32772,
  ID_VIEW_TREE_ONLY = 32774,    // the Configure window's panes
  ID_VIEW_QUOTAS_ONLY = 32775,
  ID_VIEW_TREE_AND_QUOTAS = 32776,
  ID_SORT_BY_USER = 32777,      // the list's entry order
  ID_SORT_BY_PERM_QUOTA = 32778,
  ID_SORT_BY_OVERDRAFT = 32779,
  ID_SAVE_SETTINGS = 32781,
  ID_MONITOR_START = 32782,
  ID_CONFIRM_DELETE = 32786,
  ID_EXPAND_ALL = 32791,
  ID_MONITOR_FREQUENCY = 32798,
  ID_SAVE_AS = 32799,
  ID_OUTPUT_SUMMARY = 32804,
  ID_OUTPUT_DETAIL = 32805,
  ID_MONITOR_PAUSE = 32813,
  ID_MONITOR_RELEASE = 32814,
  ID_CONNECT = 32815,
  ID_NO_HANDLER = 32816,
  ID_PROPERTIES = 32817,
  ID_DISCONNECT = 32818,
  ID_SCAN = 32820,
  ID_TEMPLATES = 32821,
  ID_CONNECT_LOCALLY = 32831,
  ID_GETTING_STARTED = 32832,
};

// Controls and dialogs.
enum : int {
  IDD_ABOUTBOX = 100,
  IDD_MONITOR_FREQ = 146,
  IDC_FREQUENCY = 1069,
  IDC_PRODUCT_NAME = 1105,
  IDC_VERSION_LABEL = 1106,
  IDC_SUPPORT_LABEL = 1107,
  IDC_LEGAL = 1108,
  IDC_VERSION_TEXT = 1113,
};

// Strings.
enum : unsigned {
  IDS_APP_TITLE = 57344,
  IDS_IDLE = 57345,
  IDS_COMPANY = 61468,
  IDS_YES = 61470,
  IDS_NO = 61472,
  IDS_NO_MEMORY = 62010,
  IDS_PRODUCT_KEY = 62011,
  IDS_CONFIG_TITLE = 62081,
  IDS_VERSION_MISMATCH = 62124,
  IDS_PROPERTIES_FOR = 62126,
  IDS_RETRIEVING = 62127,
  IDS_RETRIEVING_DEFAULT = 62137,
  IDS_SERVER_NOT_RUNNING = 62140,
  IDS_NO_PRIVILEGE = 62162,
  IDS_VERSION_TEXT = 62175,
  IDS_RETRIEVE_FAILED = 62176,
  IDS_RETRIEVING_OWNER = 62177,  // "Retrieving %s on %s from %s"
  IDS_FREQUENCY_RANGE = 62178,   // the monitor frequency's range
  IDS_QUOTAS_PASSED_OVER = 62179,  // quotas of a server that could not be read whole
};

// The monitor frequency in seconds is kept within these bounds: 0 would arm
// a timer that fires without pause, and a huge value one that never fires.
inline constexpr unsigned kMonitorFrequencyMin = 1;
inline constexpr unsigned kMonitorFrequencyMax = 3600;
inline constexpr unsigned kMonitorFrequencyDefault = 5;

// Loads the program's string table.
void LoadStrings();

// A string of the table.
inline std::string Str(unsigned id) { return ui::StringTable::Get(id); }

}  // namespace gvmgr
