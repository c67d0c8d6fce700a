/*
 * Turns the code of a failed request into the text to show, and decides whether the session itself
 * is gone, with one reachability check shared between them. The outage functions keep a set of
 * computer names in the application object: a name enters with its first box and leaves when the
 * outage ends. Names are stored in upper case, so FS1 and fs1 are one outage.
 */
#include "ServerReach.h"

#include "GVMgrApp.h"
#include "ObjTreeView.h"
#include "Resources.h"
#include "ViewStrings.h"
#include "ui/Prompt.h"
#include "ui/StringTable.h"
#include "win32/Error.h"

namespace gvmgr {

bool ServerUnreachable(gv::GVCli* client, uint32_t result) {
  return client && client->ServerUnreachable(result);
}

std::string ObjectFailureText(gv::GVCli* client, uint32_t result, const std::string& computer) {
  if (result != ERROR_FILE_NOT_FOUND) return ErrorTextOf(result);
  if (ServerUnreachable(client, result)) return ui::Format(Str(IDS_SERVER_NOT_RUNNING).c_str(), computer.c_str());
  EnsureViewStrings();
  return Str(IDS_OBJECT_GONE);
}

std::string RequestFailureText(gv::GVCli* client, uint32_t result, const std::string& computer) {
  if (ServerUnreachable(client, result)) return ui::Format(Str(IDS_SERVER_NOT_RUNNING).c_str(), computer.c_str());
  return ErrorTextOf(result);
}

bool SessionLost(gv::GVCli* client, uint32_t result) {
  switch (result) {
    case ERROR_BROKEN_PIPE:
    case ERROR_SEM_TIMEOUT:
    case ERROR_PIPE_BUSY:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return true;
    default:
      return ServerUnreachable(client, result);
  }
}

bool SayOutageOnce(const std::string& computer, const std::string& text) {
  CGVMgrApp* app = TheApp();
  // insert reports false for a name already held, so a second failure returns before the box.
  // Without an application object nothing can be noted and the box is shown every time.
  if (app && !app->outages.insert(UpperText(computer)).second) return false;
  ui::MessageBox(text);
  return true;
}

void OutageOver(const std::string& computer) {
  if (CGVMgrApp* app = TheApp()) app->outages.erase(UpperText(computer));
}

bool InOutage(const std::string& computer) {
  CGVMgrApp* app = TheApp();
  return app && app->outages.count(UpperText(computer)) != 0;
}

}  // namespace gvmgr
