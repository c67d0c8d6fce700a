// The Quota page's look-up: the server of a path, the walk up its levels and
// the rows it yields.
#include "QuotaLookup.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "console/ErrorText.h"
#include "gv/GVCli.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/Volume.h"

namespace shellext {
namespace {

constexpr size_t kPathCopySize = 300;
constexpr size_t kErrorTextSize = 260;
constexpr uint32_t kNoEntry = ERROR_FILE_NOT_FOUND;  // a level without the entry asked for

bool IsUnc(const std::string& path) { return path.size() >= 2 && path[0] == '\\' && path[1] == '\\'; }

// The size must be at least 1, since size - 1 would wrap at 0; GetServerForPath turns a zero size
// away first. A text longer than size - 1 is cut and still terminated: with size 4, "server"
// becomes "ser".
void CopyCut(char* buffer, size_t size, const std::string& text) {
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string ObjectError(const std::string& path, uint32_t code) {
  char text[kErrorTextSize] = "";
  GetErrorText(code, text, sizeof text);
  return "Object: " + path + "\n" + text;
}

// The end of the share name of a UNC path (the index of the backslash after
// it, or the length), npos when the path names no share.
size_t ShareEnd(const std::string& unc) {
  // The search starts past the two leading backslashes. In "\\srv\vol\a" the server ends at index
  // 5 and the share at 9; "\\srv" alone gives npos.
  size_t server_end = unc.find('\\', 2);
  if (server_end == std::string::npos) return std::string::npos;
  size_t share_end = unc.find('\\', server_end + 1);
  return share_end == std::string::npos ? unc.size() : share_end;
}

// The top of a walk, with or without its last backslash: "C:", "C:\", "\\srv\vol" and
// "\\srv\vol\". A UNC path without a share counts too, so the walk never climbs to a bare server
// name.
bool IsLevelRoot(const std::string& level) {
  if (IsUnc(level)) {
    size_t end = ShareEnd(level);
    return end == std::string::npos || end + 1 >= level.size();
  }
  return level.size() <= 3 && level.size() >= 2 && level[1] == ':';
}

// A level as the walk starts it: without trailing backslashes, except the
// one of a drive or share root.
std::string TrimLevel(std::string level) {
  while (level.size() > 1 && level.back() == '\\' && !IsLevelRoot(level)) level.pop_back();
  return level;
}

// The difference is signed, so an entry over its quota has negative room and ranks as tighter than
// one with space left: 100 allowed and 130 used gives -30.
long long Room(const gv::GravonelBaseDbRec& record) {
  return static_cast<long long>(record.GetPermQuota() - record.GetUsedQuota());
}

}  // namespace

uint32_t GetServerForPath(const char* path, char* buffer, size_t size) {
  if (!path || !buffer || size == 0) return ERROR_INVALID_PARAMETER;
  std::string copy(path, strnlen(path, kPathCopySize - 1));
  if (IsUnc(copy)) {
    size_t end = copy.find('\\', 2);
    // For "\\srv\vol" end is 5, so three characters from index 2 give "srv"; without a further
    // backslash the rest of the path is the server.
    std::string server = copy.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    if (server.empty()) return ERROR_BAD_NETPATH;
    CopyCut(buffer, size, server);
    return 0;
  }
  if (copy.size() >= 2 && copy[1] == ':') {
    std::string root = copy.substr(0, 2) + "\\";
    if (GetDriveTypeA(root.c_str()) == DRIVE_REMOTE) {
      char unc[kPathCopySize] = "";
      // The fallback keeps a failure from being returned as 0, which callers read as success.
      if (!GetUniversalPath(unc, sizeof unc, root.c_str())) return GetLastError() ? GetLastError() : ERROR_BAD_NETPATH;
      return GetServerForPath(unc, buffer, size);
    }
  }
  // Any other drive is this computer's; a name longer than the room is cut.
  char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
  DWORD length = sizeof name;
  if (!GetComputerNameA(name, &length)) return GetLastError();
  CopyCut(buffer, size, name);
  return 0;
}

bool GetUniversalPath(char* buffer, size_t size, const char* path) {
  (void)buffer;
  (void)size;
  (void)path;
  // No drive of this platform is redirected to a share (GetDriveTypeA never
  // gives DRIVE_REMOTE), so no path has a UNC name of its drive.
  SetLastError(ERROR_BAD_NETPATH);
  return false;
}

// Leaves up untouched when it returns false, which is how the walk in LookUpQuotaRows learns that
// it has reached the top.
bool ParentLevel(const std::string& level, std::string* up) {
  if (IsLevelRoot(level)) return false;
  size_t cut = level.rfind('\\');
  if (cut == std::string::npos) return false;
  if (IsUnc(level)) {
    // The root keeps its backslash: "\\srv\vol\a" is cut at 9, moved to 10, and gives
    // "\\srv\vol\".
    if (cut == ShareEnd(level)) ++cut;  // "\\server\share\"
  } else if (cut == 2 && level[1] == ':') {
    ++cut;  // "C:\"
  }
  if (cut == 0) return false;
  *up = level.substr(0, cut);
  return true;
}

std::string ServerNotRunningText(const std::string& path, const std::string& server) {
  return "Object: " + path + "\nUnable to retrieve data from server " + server +
         ".  Either GVServeris not running or the GVDriveris not installed.  Consult the System Administrator.";
}

// Climbs from the path to its root. The rows are the entries of the nearest level that has any,
// followed for a non-admin by at most one entry from higher up that leaves less room.
QuotaLookupResult LookUpQuotaRows(const std::string& path) {
  QuotaLookupResult result;
  char server[kServerNameSize] = "";
  if (uint32_t rc = GetServerForPath(path.c_str(), server, sizeof server); rc != 0) {
    result.message = ObjectError(path, rc);
    return result;
  }
  std::unique_ptr<gv::GVCli> cli(new (std::nothrow) gv::GVCli);
  if (!cli) {
    result.message = "Error: Insufficent Memory";
    return result;
  }
  if (uint32_t rc = cli->Connect(server); rc != 0) {
    result.message = ObjectError(path, rc);
    return result;
  }
  char user[gv::GVCli::kUserNameSize] = "";
  int admin = 0;
  uint32_t rc = cli->UserInfo(user, admin);
  // From UserInfo this code is reported as a server that cannot be reached; from Get, further
  // down, the same value only means that a level has no such entry.
  if (rc == ERROR_FILE_NOT_FOUND) {
    result.message = ServerNotRunningText(path, server);
    return result;
  }
  if (rc != 0) {
    result.message = ObjectError(path, rc);
    return result;
  }
  result.user = user;
  result.isAdmin = admin != 0;

  std::string level = TrimLevel(path);
  // level is the name shown in the rows and query the one sent to the server; both climb one step
  // per turn.
  std::string query = level;
  char unc[kPathCopySize] = "";
  if (GetUniversalPath(unc, sizeof unc, level.c_str())) query = unc;

  bool own_found = false;
  bool replaced = false;
  gv::GravonelBaseDbRec best;
  best.Clear();
  std::string best_level;
  for (;;) {
    // The entries of this level.
    cli->EndContext();
    char local[gv::GVCli::kPathOutSize] = "", device[gv::GVCli::kPathOutSize] = "",
         object[gv::GVCli::kPathOutSize] = "";
    uint64_t free_bytes = 0;
    int not_ntfs = 0;
    rc = cli->ParseObjectName(query.c_str(), 260, local, &free_bytes, &not_ntfs);
    if (rc == 0) rc = cli->ParseDeviceFile(device, object, local);
    if (rc != 0) {
      result.message = ObjectError(path, rc);
      // Rows gathered at lower levels are dropped, so an error never comes with a partial list.
      result.rows.clear();
      return result;
    }
    bool own_here = false;
    auto consider_ancestor = [&](const gv::GravonelBaseDbRec& record) {
      if (result.isAdmin || record.IsAttributeSet(gv::GravonelBaseDbRec::eDoNotEnforceQuota)) return;
      // Strictly less, so on a tie the nearer entry stays. With 60 left in the own entry, a parent
      // with 20 left replaces it and a grandparent also with 20 does not.
      if (Room(record) < Room(best)) {
        best = record;
        best_level = level;
        replaced = true;
      }
    };
    // The empty owner asks for the general entry, which therefore comes before the user's own in
    // the rows.
    const char* owners[2] = {"", user};
    for (int i = 0; i < 2; ++i) {
      if (i == 1 && not_ntfs) break;  // owner entries exist on NTFS only
      gv::GravonelBaseDbRec record;
      record.Clear();
      rc = cli->Get(&record, device, object, owners[i]);
      if (rc == kNoEntry) continue;
      if (rc != 0) {
        result.message = ObjectError(path, rc);
        result.rows.clear();
        return result;
      }
      // The first entry found fixes the own level. own_here is reset on each level, so it lets
      // only the second owner of that same level add a row; later finds go to consider_ancestor.
      if (!own_found) {
        own_found = own_here = true;
        result.rows.push_back({level, record});
        if (!result.isAdmin) best = record;
      } else if (own_here) {
        result.rows.push_back({level, record});
      } else {
        consider_ancestor(record);
      }
    }
    std::string up_level, up_query;
    // Tested after the level's entries were read, so the root's entries count as well.
    if (!ParentLevel(level, &up_level) || !ParentLevel(query, &up_query)) break;
    level = up_level;
    query = up_query;
  }
  // Only a replacement is added, as the entry best started from already has its row.
  if (replaced) result.rows.push_back({best_level, best});
  result.message = "Object: " + path;
  // Set even when no level had an entry; the grid is then shown empty.
  result.showGrid = true;
  return result;
}

}  // namespace shellext
