#include "ServerReach.h"

#include "ObjTreeView.h"
#include "Resources.h"
#include "ViewStrings.h"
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

}  // namespace gvmgr
