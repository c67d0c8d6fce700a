/*
 * Turns engine-style names (drive letters, backslashes) into host paths and builds the path and
 * file names the reports use. BldHalcrenPathNm finds a base directory through ReadDirectoryValue,
 * checks it with IsUsableDirectory and joins the parts; BuildTempReportFileName builds on it.
 * EngineHostPath is the step before the stat, mkdir and access calls, while callers get engine
 * names back. Failures go into the shared global error record, which keeps its first error, so a
 * function that does not reset it can return the code of an earlier failure.
 */
#include "hc/EnginePaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "EngineFail.h"
#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "hc/ReportFolder.h"
#include "hc/Utf8Cut.h"
#include "nt/Clock.h"
#include "nt/Machine.h"
#include "win32/Environment.h"
#include "win32/Error.h"

namespace hc {
namespace {

// Key below HKEY_LOCAL_MACHINE where GetCurrentTCPIPHostFileName reads DataBasePath.
constexpr char kTcpipKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr char kVolumesKey[] = "SYSTEM\\Volumes\\";

// Hands out three per-thread buffers in turn, so a returned path stays intact through the next two
// calls on the same thread; the fourth call reuses the first buffer.
char* NextStaticPath() {
  thread_local char aacPaths[3][kEnginePathSize];
  thread_local unsigned uiNext = 0;
  char* pc = aacPaths[uiNext];
  uiNext = (uiNext + 1) % 3;
  return pc;
}

// Accepts "C:", "C:\x" and "C:/x" but not "C:x", which is then treated as a plain relative name.
// The tests run left to right and stop at the terminator, so an empty or one-letter string is not
// read past its end.
bool HasDrive(const char* pc) {
  return std::isalpha(static_cast<unsigned char>(pc[0])) && pc[1] == ':' &&
         (pc[2] == '\\' || pc[2] == '/' || pc[2] == '\0');
}

// The host folder a drive letter is mounted at.
std::string DriveMountPoint(char cDrive) {
  // Zero-filled, and one byte is kept back from the query below, so a stored value without a
  // terminator still ends inside the buffer.
  char acValue[kEnginePathSize] = {};
  // The letter is upper-cased, so "c:" and "C:" both look up "SYSTEM\Volumes\C:".
  std::string strKey = std::string(kVolumesKey) + static_cast<char>(std::toupper(cDrive)) + ":";
  HKEY hKey = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS) {
    DWORD dwType = 0;
    DWORD dwSize = sizeof acValue - 1;
    LONG rc = RegQueryValueExA(hKey, "MountPoint", nullptr, &dwType,
                               reinterpret_cast<BYTE*>(acValue), &dwSize);
    RegCloseKey(hKey);
    // Only a non-empty string value counts as a mount point; a missing key, another type or an
    // empty value leads to the default folder, "volumes/C" for drive C.
    if (rc == ERROR_SUCCESS && (dwType == REG_SZ || dwType == REG_EXPAND_SZ)) {
      acValue[sizeof acValue - 1] = '\0';
      if (acValue[0] != '\0') return acValue;
    }
  }
  return GvMachinePath(std::string("volumes/") + static_cast<char>(std::toupper(cDrive))).string();
}

// Examines the directory of a path; records the failure and gives false.
bool IsUsableDirectory(const char* pcName, const char* pcDirectory) {
  // Carries the name of the public function, so messages recorded by this helper read as coming
  // from BldHalcrenPathNm.
  static constexpr char kFn[] = "BldHalcrenPathNm";
  struct stat st {};
  // The host path is what gets examined, while the messages quote the engine form that was
  // configured.
  std::string strHost = EngineHostPath(pcDirectory);
  if (::stat(strHost.c_str(), &st) != 0) {
    // ENOTDIR means that a leading part of the path is a file, so the directory cannot exist and
    // it is reported like ENOENT. Other errors, such as a denied search, get the separate code.
    if (errno == ENOENT || errno == ENOTDIR) {
      RecordEngineError(__FILE__, __LINE__, kFn, kErrNotFound, kSevError, 0,
                        "Environment variable '%s' is defined, but the directory value '%s' does "
                        "not exist",
                        pcName, pcDirectory);
    } else {
      RecordEngineError(__FILE__, __LINE__, kFn, kErrNoDirectory, kSevError, 0,
                        "Environment variable '%s' is defined, but something wrong with directory "
                        "value '%s'",
                        pcName, pcDirectory);
    }
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    RecordEngineError(__FILE__, __LINE__, kFn, kErrNoDirectory, kSevError, 0,
                      "Environment variable '%s' is defined to be directory '%s',\nbut '%s' is not "
                      "a directory",
                      pcName, pcDirectory, pcDirectory);
    return false;
  }
  return true;
}

// Reads the directory value of a name into pcValue (kEnginePathSize bytes):
// expanded from the environment when it holds "%", else from the registry.
void ReadDirectoryValue(const char* pcName, char* pcValue) {
  static constexpr char kFn[] = "BldHalcrenPathNm";
  pcValue[0] = '\0';
  // Only a name holding "%", such as "%NAME%", is expanded from the environment; a bare name goes
  // straight to the registry.
  if (std::strchr(pcName, '%') != nullptr) {
    DWORD dwNeeded = ExpandEnvironmentStringsA(pcName, pcValue, kEnginePathSize);
    if (dwNeeded == 0) {
      // RecordEngineError is called with iWithErrno set to 1, so the Win32 code is moved into
      // errno first.
      errno = static_cast<int>(GetLastError());
      RecordEngineError(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 1,
                        "expanding environment strings in pcHalcrenEnvVar: '%s'", pcName);
      pcValue[0] = '\0';
      return;
    }
    // The returned count includes the terminator, so a count equal to kEnginePathSize still fits
    // and only a larger one means that the text was not stored whole.
    if (dwNeeded > kEnginePathSize) {
      RecordEngineError(__FILE__, __LINE__, kFn, kErrInternal, kSevSevere, 0,
                        "pacHalcrenEnvVarVal: '%s' is not large enough to hold expanded "
                        "environment strings, %lu character%s were expansion",
                        pcName, static_cast<unsigned long>(dwNeeded), Plural(dwNeeded));
      pcValue[0] = '\0';
      return;
    }
    // An undefined variable stays in the text as "%NAME%". That is only traced here; the value
    // goes on and is judged by the directory check in BldHalcrenPathNm.
    if (std::strchr(pcValue, '%') != nullptr) {
      DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                              "'%s' still holds '%%' after expansion", pcValue);
    }
    // An expansion that gives empty text falls through to the registry, which is asked for the
    // same name, percent signs included.
    if (pcValue[0] != '\0') return;
  }
  uint32_t uiSize = kEnginePathSize;
  if (ObtainCorvathRegistryInfo(pcName, pcValue, &uiSize, kEngineProductKey, HKEY_LOCAL_MACHINE) !=
      0) {
    // The registry reader can fail on closing the key after it has filled the buffer, so the value
    // is emptied here as well.
    pcValue[0] = '\0';
    // The reader recorded why; the missing value is what the caller is told.
    ErrorState::Reset(GlobalErrorState());
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                            "Registry Information for '%s' is not defined.", pcName);
    // Must come after the reset above: the record keeps its first error, so without the reset the
    // reader's message would stay and this one would be dropped.
    RecordEngineError(__FILE__, __LINE__, kFn, kErrNotDefined, kSevError, 0,
                      "'%s' is neither defined as an environment variable nor registered in the "
                      "Registry",
                      pcName);
  }
}

// Appends "\" and pcPart when it is given and not empty. False when the
// result would not fit.
bool AppendPart(std::string* pstrPath, const char* pcPart) {
  // A missing part adds neither text nor separator, so a caller may leave out the component, the
  // file name or both.
  if (pcPart == nullptr || *pcPart == '\0') return true;
  *pstrPath += '\\';
  *pstrPath += pcPart;
  // Strictly less, because the terminator needs a byte too: the longest accepted path has
  // kEnginePathSize - 1 characters.
  return pstrPath->size() < kEnginePathSize;
}

}  // namespace

// Replaces the drive with its mount point and turns each backslash after it into a slash. With
// drive C mounted at "/mnt/c", "C:\tmp\a.txt" becomes "/mnt/c/tmp/a.txt". A path without a drive
// only has its backslashes changed, and null gives an empty string.
std::string EngineHostPath(const char* pcEnginePath) {
  if (pcEnginePath == nullptr) return "";
  std::string strPath;
  const char* pcRest = pcEnginePath;
  if (HasDrive(pcEnginePath)) {
    strPath = DriveMountPoint(pcEnginePath[0]);
    pcRest = pcEnginePath + 2;
  }
  for (const char* p = pcRest; *p != '\0'; ++p) strPath += (*p == '\\') ? '/' : *p;
  return strPath;
}

// Opens the parent folder first and then the file relative to that descriptor, using the last name
// that OpenReportParent returns. The caller owns the returned descriptor; -1 means failure.
int OpenReportFileForWriting(const std::string& strHost) {
  std::string strName;
  int iFolder = OpenReportParent(strHost, &strName);
  if (iFolder < 0) return -1;
  int fd = OpenReportFileAt(iFolder, strName.c_str());
  // Closing the folder may change errno, so the value left by the open is saved and put back for
  // the caller.
  int iErrno = errno;
  ::close(iFolder);
  errno = iErrno;
  return fd;
}

// Reads one value into pcBuffer. On entry *puiSize is the buffer size including room for the
// terminator; on success it becomes the byte count the query reported. The key is always opened
// below HKEY_LOCAL_MACHINE, whatever root is passed, and the value's type is not checked. Returns
// 0 or a Win32 code, not the code held in the error record.
uint32_t ObtainCorvathRegistryInfo(const char* pcValueName, char* pcBuffer, uint32_t* puiSize,
                                   const char* pcKeyPath, HKEY /*hRoot*/) {
  static constexpr char kFn[] = "ObtainCorvathRegistryInfo";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pcBuffer == nullptr || puiSize == nullptr || *puiSize == 0 || pcKeyPath == nullptr) {
    RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                      "pcBuffer is NULL; pointer invalid");
    return ERROR_INVALID_PARAMETER;
  }
  HKEY hKey = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, pcKeyPath, 0, KEY_QUERY_VALUE, &hKey);
  if (rc != ERROR_SUCCESS) {
    // Registry functions return their error instead of setting errno, so it is copied there for
    // the message.
    errno = static_cast<int>(rc);
    RecordEngineError(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 1,
                      "opening the Registry for key %s, %d", pcKeyPath, static_cast<int>(rc));
    return static_cast<uint32_t>(rc);
  }
  // A 256-byte buffer offers the query 255 bytes, leaving the last for the terminator. The
  // zero-size check above keeps this subtraction from wrapping.
  DWORD dwSize = *puiSize - 1;
  DWORD dwType = 0;
  rc = RegQueryValueExA(hKey, pcValueName, nullptr, &dwType, reinterpret_cast<BYTE*>(pcBuffer),
                        &dwSize);
  if (rc != ERROR_SUCCESS) {
    // Clears anything a failed query may have left, so the caller sees empty text.
    pcBuffer[0] = '\0';
    errno = static_cast<int>(rc);
    RecordEngineError(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 1,
                      "quering value %s from registry", pcValueName ? pcValueName : "");
    RegCloseKey(hKey);
    return static_cast<uint32_t>(rc);
  }
  // Room for the terminator was kept back: a value that filled the buffer is
  // still closed inside it.
  pcBuffer[dwSize < *puiSize ? dwSize : *puiSize - 1] = '\0';
  *puiSize = dwSize;
  rc = RegCloseKey(hKey);
  if (rc != ERROR_SUCCESS) {
    errno = static_cast<int>(rc);
    RecordEngineError(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 1, "closing key, %s",
                      pcKeyPath);
    // At this point the buffer and *puiSize already hold the value, although the call reports
    // failure.
    return static_cast<uint32_t>(rc);
  }
  return 0;
}

// Joins the directory found for pcHalcrenEnvVar with the optional component and file name. A given
// pcBuffer must hold kEnginePathSize bytes and is written only on success; with null, a rotating
// per-thread buffer is used. Failure gives either null or a pointer to the error message, so a
// non-null result alone does not prove success: compare it with pcBuffer or ask the error record.
const char* BldHalcrenPathNm(char* pcBuffer, const char* pcHalcrenEnvVar, const char* pcComponent,
                             const char* pcFileName, int32_t /*iExitOnError*/) {
  static constexpr char kFn[] = "BldHalcrenPathNm";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  // The HasError test below must see only failures of this call, and a record that still held an
  // old error would also refuse the new one.
  ErrorState::Reset(GlobalErrorState());
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                          "pcHalcrenEnvVar: '%s', pcComponent: '%s', pcFileName: '%s'",
                          pcHalcrenEnvVar ? pcHalcrenEnvVar : "NULL",
                          pcComponent ? pcComponent : "NULL", pcFileName ? pcFileName : "NULL");
  char* pcResult = pcBuffer != nullptr ? pcBuffer : NextStaticPath();
  // Not initialized: ReadDirectoryValue fills it, and in the null-name branch the recorded error
  // makes the function return before it is read.
  char acValue[kEnginePathSize];
  if (pcHalcrenEnvVar == nullptr) {
    RecordEngineError(__FILE__, __LINE__, kFn, kErrInternal, kSevSevere, 0,
                      "The following component is NULL:\n   pcHalcrenEnvVar: '%s'.\n", "NULL");
  } else {
    ReadDirectoryValue(pcHalcrenEnvVar, acValue);
  }
  if (GlobalErrorState()->HasError()) {
    std::fprintf(stderr, "Error in BldHalcrenPathNm\n   %s\n", GlobalErrorState()->GetErrorMessage());
    return GlobalErrorState()->GetErrorMessage();
  }
  // Reached without a recorded error when the registry value exists but is empty.
  if (acValue[0] == '\0') {
    RecordEngineError(__FILE__, __LINE__, kFn, kErrEmptyVariable, kSevError, 0,
                      "Environment variable '%s' is defined, but has a NULL value.",
                      pcHalcrenEnvVar);
    return nullptr;
  }
  // Only the base directory has to exist; the component and the file name are appended unchecked.
  if (!IsUsableDirectory(pcHalcrenEnvVar, acValue)) return nullptr;
  std::string strPath = acValue;
  if (!AppendPart(&strPath, pcComponent) || !AppendPart(&strPath, pcFileName)) {
    RecordEngineError(__FILE__, __LINE__, kFn, kErrTextTooLong, kSevError, 0,
                      "the path of '%s' in '%s' is longer than %d characters",
                      pcFileName ? pcFileName : "", acValue, static_cast<int>(kEnginePathSize - 1));
    return nullptr;
  }
  // The copy includes the terminator and fits, because AppendPart bounded the length and a bare
  // acValue already came from a buffer of the same size.
  std::memcpy(pcResult, strPath.c_str(), strPath.size() + 1);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "path: '%s', length %d",
                          pcResult, static_cast<int>(strPath.size()));
  return pcResult;
}

// Builds a new name in memory from new[], which the caller must release with delete[].
// *ppcNewFileName is set only on success. The extension may come with or without its period:
// "report.old" with "txt" or ".txt" gives "report.txt".
int32_t AddReplaceFileNameExtension(char** ppcNewFileName, const char* pcOriginalFileName,
                                    const char* pcNewFileExtension) {
  static constexpr char kFn[] = "AddReplaceFileNameExtension";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (ppcNewFileName == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "ppcNewFileName is NULL; pointer invalid");
  }
  if (pcOriginalFileName == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "pcOriginalFileName is NULL; pointer invalid");
  }
  if (pcNewFileExtension == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "pcNewFileExtension is NULL; pointer invalid");
  }
  std::string strName = pcOriginalFileName;
  // Only a period of the last part names an extension; one in a folder's
  // name does not.
  size_t slash = strName.find_last_of("\\/");
  size_t dot = strName.rfind('.');
  // For "C:\a.b\report" the last period lies before the last separator, so it is dropped as a
  // match and "txt" is appended, giving "C:\a.b\report.txt".
  if (dot != std::string::npos && slash != std::string::npos && dot < slash) dot = std::string::npos;
  if (dot != std::string::npos) {
    // When the new extension brings its own period the old one is erased too; otherwise the old
    // period is kept. Either way exactly one period joins the two.
    strName.erase(pcNewFileExtension[0] == '.' ? dot : dot + 1);
  } else if (pcNewFileExtension[0] != '.') {
    strName += '.';
  }
  strName += pcNewFileExtension;
  char* pcNew = new (std::nothrow) char[strName.size() + 1];
  if (pcNew == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                             "allocating %d byte%s for pcNewFileName",
                             static_cast<int>(strName.size() + 1), Plural(strName.size() + 1));
  }
  std::memcpy(pcNew, strName.c_str(), strName.size() + 1);
  *ppcNewFileName = pcNew;
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                          "added/modified Original File Name '%s' to New File Name '%s'",
                          pcOriginalFileName, pcNew);
  return 0;
}

// Returns "name.stamp" in memory from new[] that the caller must release with delete[]; the output
// pointer is set only on success.
int32_t AppendTimeStampToFileName(char** ppcTimeStampedFileName, const char* pcName) {
  static constexpr char kFn[] = "AppendTimeStampToFileName";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (ppcTimeStampedFileName == nullptr || pcName == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "pcName is NULL; pointer invalid");
  }
  // The extra 17 bytes are one period, 15 stamp characters (4 year, 3 month, 2 each for day, hour,
  // minute and second) and the terminator. A change to the stamp format needs this number changed
  // too, or snprintf cuts the result.
  size_t szSize = std::strlen(pcName) + 17;
  char* pcNew = new (std::nothrow) char[szSize];
  if (pcNew == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                             "allocating %d byte%s for pcTimeStampedFileName",
                             static_cast<int>(szSize), Plural(szSize));
  }
  time_t t = static_cast<time_t>(GvNowSeconds());
  struct tm tmLocal {};
  char acStamp[32];
  if (localtime_r(&t, &tmLocal) == nullptr ||
      std::strftime(acStamp, sizeof acStamp, "%Y%b%d%H%M%S", &tmLocal) == 0) {
    // The output pointer has not been set yet, so the buffer has to be released here.
    delete[] pcNew;
    int32_t rc = RecordEngineError(__FILE__, __LINE__, kFn, kErrInternal, kSevSevere, 1,
                                   "converting Broken-Down time to ASCII time");
    GlobalErrorState()->PrintError(stderr);
    return rc;
  }
  std::snprintf(pcNew, szSize, "%s.%s", pcName, acStamp);
  *ppcTimeStampedFileName = pcNew;
  return 0;
}

// Creates an empty, uniquely named file in the "tmp" folder of the install directory and returns
// its engine name. The file is left in place, which keeps the name taken until the caller uses it;
// removing it is up to the caller. On failure after the argument check, pcBuffer holds empty text.
int32_t BuildTempReportFileName(char* pcBuffer, const char* pcExtension, size_t szBuffer) {
  static constexpr char kFn[] = "BuildTempReportFileName";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  ErrorState::Reset(GlobalErrorState());
  if (pcBuffer == nullptr || szBuffer == 0) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "pcBuffer is NULL; pointer invalid");
  }
  pcBuffer[0] = '\0';
  char acFolder[kEnginePathSize];
  // The result is compared with acFolder instead of null because a failure may return the error
  // text.
  if (BldHalcrenPathNm(acFolder, "GRAVONEL_DIR", "tmp", nullptr, 0) != acFolder) {
    return GlobalErrorState()->GetErrorCode();
  }
  // The install directory exists; its "tmp" folder is made private to this
  // user when it is missing.
  if (mkdir(EngineHostPath(acFolder).c_str(), 0700) != 0 && errno != EEXIST) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNoDirectory, kSevError, 1,
                             "creating the temporary folder '%s'", acFolder);
  }
  std::string strHostFolder = EngineHostPath(acFolder);
  struct stat st {};
  // EEXIST from mkdir says only that something has this name. lstat does not follow a link, so a
  // symbolic link fails the directory test. The mask 022 rejects write permission for group or
  // others: mode 0755 passes, 0775 does not.
  if (lstat(strHostFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNoDirectory, kSevError, 0,
                             "temporary folder '%s' (mode %o, owner %d) is not a directory of "
                             "this user closed to others",
                             acFolder, static_cast<unsigned>(st.st_mode),
                             static_cast<int>(st.st_uid));
  }
  std::string strExtension = pcExtension != nullptr ? pcExtension : "";
  // "txt" and ".txt" give the same name; a null or empty extension adds nothing.
  if (!strExtension.empty() && strExtension[0] != '.') strExtension.insert(0, ".");
  // A separator would move the file out of the checked folder.
  if (strExtension.find_first_of("/\\") != std::string::npos) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrInvalidValue, kSevError, 0,
                             "extension '%s' holds a path separator", pcExtension);
  }
  std::string strTemplate = strHostFolder + "/HC_RPT_XXXXXX" + strExtension;
  // The host and engine names are built side by side with the same ending, so the unique part can
  // later be carried over by counting from the end.
  std::string strEngineName = std::string(acFolder) + "\\HC_RPT_XXXXXX" + strExtension;
  // Checked before the file is created, so a buffer that is too small leaves no stray file behind.
  if (strEngineName.size() >= szBuffer) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrTextTooLong, kSevError, 0,
                             "temporary name in '%s' is longer than %d characters", acFolder,
                             static_cast<int>(szBuffer - 1));
  }
  // mkostemps needs the suffix length to find the six X characters in front of it, and it writes
  // the chosen characters back into strTemplate.
  int fd = mkostemps(strTemplate.data(), static_cast<int>(strExtension.size()), O_CLOEXEC);
  if (fd < 0) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 1, "tempnam failed");
  }
  close(fd);
  // Same length: put the unique part into the engine name.
  size_t szUnique = strTemplate.size() - strExtension.size() - 6;
  // With ".txt" the six characters start 4 + 6 = 10 from the end of both strings. The folder parts
  // in front may differ in length, which is why the position is worked out separately for each
  // string.
  strEngineName.replace(strEngineName.size() - strExtension.size() - 6, 6, strTemplate, szUnique, 6);
  std::memcpy(pcBuffer, strEngineName.c_str(), strEngineName.size() + 1);
  return 0;
}

// Finds the hosts file in the directory registered for TCP/IP, trying "hosts" before "lmhosts".
// pcPath must hold kEnginePathSize bytes and is written only on success.
int32_t GetCurrentTCPIPHostFileName(char* pcPath) {
  static constexpr char kFn[] = "GetCurrentTCPIPHostFileName";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pcPath == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "pcPath is NULL; pointer invalid");
  }
  char acValue[256];
  uint32_t uiSize = sizeof acValue;
  if (ObtainCorvathRegistryInfo("DataBasePath", acValue, &uiSize, kTcpipKey, HKEY_LOCAL_MACHINE) != 0) {
    return GlobalErrorState()->GetErrorCode();
  }
  std::string strDirectory = acValue;
  const char* pcPercent = std::strrchr(acValue, '%');
  if (pcPercent != nullptr) {
    // "%SystemRoot%\system32\drivers\etc": the rest after the variable and
    // its separator, below the Windows directory.
    std::string strRest = pcPercent[1] != '\0' ? pcPercent + 2 : "";
    // The Windows directory stands in for whatever variable was named; its name is not looked at.
    // The test above keeps the step of two characters from passing the terminator when the percent
    // sign is the last character.
    strDirectory = GvMachinePath("SystemRoot").string() + "\\" + strRest;
  }
  std::string strName;
  for (const char* pcFile : {"hosts", "lmhosts"}) {
    strName = strDirectory + "\\" + pcFile;
    if (access(EngineHostPath(strName.c_str()).c_str(), F_OK) == 0) {
      if (strName.size() >= kEnginePathSize) break;
      std::memcpy(pcPath, strName.c_str(), strName.size() + 1);
      return 0;
    }
  }
  // strName holds the last name tried, so when neither file exists the message shows the "lmhosts"
  // path.
  return RecordEngineError(__FILE__, __LINE__, kFn, kErrOpenNameConvert, kSevSevere, 0,
                           "can't obtain the default hosts file name, %s", strName.c_str());
}

}  // namespace hc
