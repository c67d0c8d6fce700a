// The quota entries that govern one file-system object, as the Quota page
// shows them: asked of the quota server of the computer that holds the
// path, walking from the object up to the root of its drive or share. The
// nearest level that has a general entry or an entry of the caller gives the
// rows; for a caller who is not an administrator the enforced ancestor entry
// that leaves the least room is added last when it leaves less than the
// first entry of that level.
//
// Plain functions without state of their own; a lookup uses a client of its
// own, so lookups may run on any thread (the page runs one on a worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gv/GravonelBaseDbRec.h"

namespace shellext {

// Room for a computer name as the page asks it (15 characters and a zero).
inline constexpr size_t kServerNameSize = 16;

// The computer whose quota server holds path into buffer (at most size - 1
// characters, always terminated when size > 0): the server part of a UNC
// path ("\\NAME\share\..."), the server of a redirected network drive, else
// this computer's name. Returns 0, or a Win32 error (the look-up's error for
// a redirected drive whose UNC name cannot be found, ERROR_INVALID_PARAMETER
// for a null argument or a size of 0, ERROR_BAD_NETPATH for a UNC path
// without a server name).
uint32_t GetServerForPath(const char* path, char* buffer, size_t size);

// Whether path lies on a redirected network drive; when it does, its UNC
// name is written to buffer (size bytes) and true returned. This platform
// has no redirected drives, so every drive path gives false.
bool GetUniversalPath(char* buffer, size_t size, const char* path);

// The next level up from level (a drive or UNC path) into *up: cut at its
// last backslash, the backslash kept when the result is the drive root or
// the share root. false when level is already the root of its drive or
// share, or has no level above it.
bool ParentLevel(const std::string& level, std::string* up);

// One row of the page: the level the entry was found at (as walked, shown
// in the Object column) and the entry.
struct QuotaRow {
  std::string level;
  gv::GravonelBaseDbRec record;
};

// What the page shows: the message of its static text, and the rows when
// showGrid is true (on any failure the grid is hidden and message says
// why).
struct QuotaLookupResult {
  std::string message;
  bool showGrid = false;
  std::vector<QuotaRow> rows;
  std::string user;      // the caller's "DOMAIN\user" as the server names it
  bool isAdmin = false;  // the server's answer for the caller
};

// Asks the quota server that holds path for the rows (see the file
// comment). Every failure ends the look-up with its text in the result.
QuotaLookupResult LookUpQuotaRows(const std::string& path);

// The long text shown when the quota server cannot be reached.
std::string ServerNotRunningText(const std::string& path, const std::string& server);

}  // namespace shellext
