/*
 * Loads mail profiles and keeps the open sessions of the process. LoadProfile reads a profile's
 * registry values, then the password and address book files they name, and gives a result only
 * when all of it passes its checks. OpenSession stores such a profile under a new handle,
 * SessionProfile hands out a copy of it, and CloseSession drops it. The session table and the
 * handle counter are shared by all threads and are touched only under one mutex.
 */
#include "MapiSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "win32/Error.h"
#include "win32/MailProfile.h"
#include "win32/Registry.h"

namespace gvmapi {
namespace {

// 1 << 20 is 1048576 bytes; a file of exactly that size is still accepted.
constexpr size_t kMaxSmallFile = 1 << 20;

std::mutex g_mutex;
std::map<uint32_t, Profile> g_sessions;
// Starts at 1 because 0 means "no session" to callers.
uint32_t g_nextHandle = 1;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Reads a REG_SZ value, blanks around it dropped; an absent value gives an
// empty text. False with *pstrWhy when the value is longer than a profile
// value may be, holds a control character (it would reach the mail
// transfer as written), cannot be read, or is stored as another type than
// text: such a value is damaged, never taken for an absent one (an absent
// CaFile would make the logon trust the system's certificates instead).
bool QueryText(HKEY hKey, const char* pcValue, const std::string& strProfile, std::string* pstrText,
               std::string* pstrWhy) {
  // With a limit of N bytes the buffer has N + 2: the query may fill N + 1, a value of N bytes and
  // its stored terminator, and the last byte is kept for the terminator set below.
  char acBuffer[kGvMaxMailProfileValue + 2];
  DWORD dwType = 0;
  DWORD dwSize = sizeof acBuffer - 1;
  pstrText->clear();
  LONG lRc = RegQueryValueExA(hKey, pcValue, nullptr, &dwType, reinterpret_cast<BYTE*>(acBuffer), &dwSize);
  if (lRc == ERROR_MORE_DATA) {
    *pstrWhy = "profile " + strProfile + ": " + pcValue + " is longer than " +
               std::to_string(kGvMaxMailProfileValue) + " bytes";
    return false;
  }
  // Absent is no error here; LoadProfile decides which values a profile cannot do without.
  if (lRc == ERROR_FILE_NOT_FOUND) return true;
  if (lRc != ERROR_SUCCESS) {
    *pstrWhy = "profile " + strProfile + ": " + pcValue + " cannot be read (" + std::to_string(lRc) + ")";
    return false;
  }
  if (dwType != REG_SZ && dwType != REG_EXPAND_SZ) {
    *pstrWhy = "profile " + strProfile + ": " + pcValue + " is damaged: stored as type " + std::to_string(dwType) +
               ", not as text";
    return false;
  }
  // Registry text may be stored without a terminator, so one is set behind the bytes received.
  acBuffer[dwSize < sizeof acBuffer ? dwSize : sizeof acBuffer - 1] = '\0';
  *pstrText = Trim(acBuffer);
  // Runs after the trim, so a line end at the edge is forgiven but a tab inside is refused. The
  // unsigned type lets UTF-8 bytes above 0x7F pass; as negative values they would count as below
  // 0x20.
  for (unsigned char c : *pstrText) {
    if (c < 0x20 || c == 0x7F) {
      *pstrWhy = "profile " + strProfile + ": " + pcValue + " holds a control character";
      pstrText->clear();
      return false;
    }
  }
  return true;
}

// Reads a small file whole through a descriptor opened without following a
// final symbolic link; the stat of that descriptor is given back.
bool ReadSmallFile(const std::string& strPath, std::string* pstrText, struct stat* pst) {
  int fd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Asks the open descriptor and not the path, so the facts checked belong to the very file that
  // is read, even if the name is replaced meanwhile.
  bool ok = fstat(fd, pst) == 0 && S_ISREG(pst->st_mode) &&
            static_cast<size_t>(pst->st_size) <= kMaxSmallFile;
  pstrText->clear();
  char acChunk[4096];
  while (ok) {
    ssize_t n = read(fd, acChunk, sizeof acChunk);
    if (n < 0) ok = false;
    if (n <= 0) break;
    pstrText->append(acChunk, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// The password file must belong to root and be private to it.
bool ReadPasswordFile(const std::string& strPath, std::string* pstrPassword,
                      std::string* pstrWhy) {
  std::string strText;
  struct stat st {};
  if (!ReadSmallFile(strPath, &strText, &st)) {
    *pstrWhy = "password file cannot be read: " + strPath;
    return false;
  }
  // 077 covers every group and other permission bit: mode 0600 passes, while 0640 leaves 040 and
  // is refused. The text has been read by now but is not handed on until this holds.
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
    *pstrWhy = "password file must be owned by root and readable by it only: " + strPath;
    return false;
  }
  // Without a line end eol is npos and the whole text is taken. Blanks are kept, since they may be
  // part of the password.
  size_t eol = strText.find_first_of("\r\n");
  *pstrPassword = strText.substr(0, eol);
  return true;
}

}  // namespace

bool IsMailAddress(const std::string& strText) { return GvIsMailAddress(strText); }

std::vector<AddressBookEntry> ParseAddressBook(const std::string& strText) {
  std::vector<AddressBookEntry> entries;
  size_t pos = 0;
  while (pos < strText.size()) {
    size_t eol = strText.find('\n', pos);
    std::string line = strText.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    // Steps past the line end before the line is judged, so each "continue" below still moves on.
    // A last line without a line end sets pos to the size and ends the loop.
    pos = eol == std::string::npos ? strText.size() : eol + 1;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    AddressBookEntry e{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))};
    // A line without a name or with a malformed address is passed over, and the rest of the book
    // still counts.
    if (!e.name.empty() && IsMailAddress(e.address)) entries.push_back(std::move(e));
  }
  return entries;
}

bool LoadProfile(const char* pcName, Profile* pclProfile, std::string* pstrWhy) {
  std::string strName = pcName ? Trim(pcName) : "";
  std::string strKey;
  if (!GvMailProfileKey(strName, &strKey)) {
    *pstrWhy = "profile name is empty, too long or holds a backslash";
    return false;
  }
  HKEY hKey = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
    *pstrWhy = "no mail profile " + strName;
    return false;
  }
  // Filled locally and moved out at the end, so a failed load leaves the caller's profile
  // untouched.
  Profile clProfile;
  std::string strPasswordFile, strBook;
  // Stops at the first bad value, which *pstrWhy then names. The outcome is kept in bRead so that
  // the key is closed on both ways out.
  bool bRead = QueryText(hKey, "ServerUrl", strName, &clProfile.server_url, pstrWhy) &&
               QueryText(hKey, "Sender", strName, &clProfile.sender, pstrWhy) &&
               QueryText(hKey, "User", strName, &clProfile.user, pstrWhy) &&
               QueryText(hKey, "PasswordFile", strName, &strPasswordFile, pstrWhy) &&
               QueryText(hKey, "AddressBook", strName, &strBook, pstrWhy) &&
               QueryText(hKey, "CaFile", strName, &clProfile.ca_file, pstrWhy);
  RegCloseKey(hKey);
  if (!bRead) return false;

  // rfind from position 0 matches only at the start, and by case. An absent ServerUrl is empty and
  // fails here too.
  if (clProfile.server_url.rfind("smtp://", 0) != 0 &&
      clProfile.server_url.rfind("smtps://", 0) != 0) {
    *pstrWhy = "profile " + strName + " has no smtp:// or smtps:// ServerUrl";
    return false;
  }
  if (!IsMailAddress(clProfile.sender)) {
    *pstrWhy = "profile " + strName + " has no valid Sender address";
    return false;
  }
  if (!strPasswordFile.empty() && !ReadPasswordFile(strPasswordFile, &clProfile.password, pstrWhy)) {
    return false;
  }
  if (!strBook.empty()) {
    std::string strText;
    struct stat st {};
    // A book that is named but cannot be read fails the logon; only an absent value means "no
    // book".
    if (!ReadSmallFile(strBook, &strText, &st)) {
      *pstrWhy = "address book cannot be read: " + strBook;
      return false;
    }
    clProfile.address_book = ParseAddressBook(strText);
  }
  *pclProfile = std::move(clProfile);
  return true;
}

uint32_t OpenSession(Profile clProfile) {
  // Held over both the choice of the handle and the insert, so two threads cannot get the same
  // one. After 0xFFFFFFFF the counter wraps to 0, and the loop skips 0 and handles still open.
  std::lock_guard<std::mutex> lock(g_mutex);
  while (g_nextHandle == 0 || g_sessions.count(g_nextHandle) != 0) ++g_nextHandle;
  uint32_t uiHandle = g_nextHandle++;
  g_sessions.emplace(uiHandle, std::move(clProfile));
  return uiHandle;
}

bool CloseSession(uint32_t uiHandle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // erase gives the number removed, so closing the same handle twice returns false the second
  // time.
  return g_sessions.erase(uiHandle) != 0;
}

std::optional<Profile> SessionProfile(uint32_t uiHandle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_sessions.find(uiHandle);
  if (it == g_sessions.end()) return std::nullopt;
  // Copied while the lock is held; a reference into the map would dangle once another thread
  // closes the session.
  return it->second;
}

}  // namespace gvmapi
