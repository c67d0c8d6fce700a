/*
 * Moves files between client and server block by block. A Transfer holds one open stream:
 * TransferOpen must succeed before TransferRead fills the send block or TransferWrite stores one,
 * and TransferClose ends it. TransferToSrv drives a whole upload, opening the local file, having
 * the server open its own, then reading and sending until the end flag is set. FileTransfer
 * answers such requests from raw records, converts their byte order and keeps one Transfer at a
 * time. Failures go to the global error record; Transfer methods return a message, or nullptr for
 * success.
 */
#include "hc/Transfer.h"

#include "hc/FileTransfer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "hc/DebugTraceLog.h"
#include "hc/EnginePaths.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/ObjectManager.h"
#include "hc/Utf8Cut.h"
#include "win32/Error.h"
#include "win32/VolumePath.h"

namespace hc {
namespace {

const char* const kOpenModeNames[] = {"Invalid Open Mode", "Read Only", "Write Only", "Read Write"};
const char* const kTransferModeNames[] = {"Invalid Transfer Mode", "ASCII", "Binary", "Image"};
const char* const kDirectionNames[] = {"Invalid Transfer Direction", "Client to Server",
                                       "Server to Client"};
const char* const kOsNames[] = {"None", "VMS", "Unix", "MS-DOS FAT", "Windows NT", "Generic"};
const char* const kFsNames[] = {"None", "Database", "FileSystem", "SaveSet", "Catalog",
                                "HSM",  "SLS",      "Tar",        "Spiral FS", "Andrew FS"};

// The table's length is deduced from the argument, so a table can grow without a change here. An
// index outside it, negative ones included, gives pcInvalid instead of reading past the end.
template <size_t N>
const char* NameIn(const char* const (&aTable)[N], int32_t i, const char* pcInvalid) {
  return (i >= 0 && static_cast<size_t>(i) < N) ? aTable[i] : pcInvalid;
}
// Turns a code outside the table into 0, the table's "Invalid" or "None" entry. For the open modes
// 3 stays 3, while 4 and -1 become 0, so the later range checks refuse them.
template <size_t N>
uint8_t InRange(const char* const (&)[N], int32_t i) {
  return (i >= 0 && static_cast<size_t>(i) < N) ? static_cast<uint8_t>(i) : 0;
}

const char* Plural(long long n) { return n == 1 ? "" : "s"; }
const char* State(bool b) { return b ? "TrueState" : "FalseState"; }

void Debug(const char* pcFn, int iLine, const char* pcFormat, ...)
    __attribute__((format(printf, 3, 4)));
// The text is formatted here first, cut at 2047 characters, and handed on as an argument of "%s".
// A percent sign inside a logged path is therefore not read as a format.
void Debug(const char* pcFn, int iLine, const char* pcFormat, ...) {
  char acText[2048];
  va_list vl;
  va_start(vl, pcFormat);
  vsnprintf(acText, sizeof acText, pcFormat, vl);
  va_end(vl);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, iLine, pcFn, "%s", acText);
}

// Records a failure in the global record (kept when one is there already)
// and returns the record's message.
const char* Fail(const char* pcFn, int iLine, int32_t iCode, int32_t iSeverity, int iWithErrno,
                 const char* pcFormat, ...) __attribute__((format(printf, 6, 7)));
// With iWithErrno set to 1 the failure is reported along with errno, so callers put errno back
// before coming here when a close or another call may have changed it.
const char* Fail(const char* pcFn, int iLine, int32_t iCode, int32_t iSeverity, int iWithErrno,
                 const char* pcFormat, ...) {
  va_list vl;
  va_start(vl, pcFormat);
  ErrorState::BuildErrorMessage(GlobalErrorState(), __FILE__, iLine, pcFn, iCode, iSeverity,
                                iWithErrno, pcFormat, vl);
  va_end(vl);
  const char* pc = GlobalErrorState()->GetErrorMessage();
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, iLine, pcFn, "%s", pc ? pc : "");
  return pc;
}

// True when a part of the path (between "\\" or "/") is "..".
bool HasParentPart(const char* pcPath) {
  // Compares whole parts only: "X:\a\..\b" is caught, while a name such as "a..b" passes. The loop
  // also runs for at == size, where the last part is simply empty, as after a trailing separator.
  std::string_view sv(pcPath);
  size_t at = 0;
  while (at <= sv.size()) {
    size_t end = sv.find_first_of("\\/", at);
    if (end == std::string_view::npos) end = sv.size();
    if (sv.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

// Opens the file an engine path names without following a symbolic link
// anywhere on the way. A drive path ("X:\a\b") is resolved on its volume
// as the server resolves every path (GvOpenVolumeFolder: no link, no other
// mount, only names a volume can hold), the last part then opened below
// that folder; any other path is the host's, opened with openat2 and
// RESOLVE_NO_SYMLINKS. O_NOFOLLOW and O_CLOEXEC are always added. Returns
// the descriptor, or -1 with errno: ELOOP for a link (*pbThroughLink true
// when it stands in a folder of the path, not as the file itself), ENOENT
// for a missing folder or file, EINVAL for a name no volume can hold.
int OpenWithoutLinks(const char* pcPath, int iFlags, mode_t mode, bool* pbThroughLink) {
  *pbThroughLink = false;
  // O_NOFOLLOW makes the open fail when the file itself is a link, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  iFlags |= O_NOFOLLOW | O_CLOEXEC;
  const std::string sPath(pcPath);
  const bool bDrive = sPath.size() >= 2 && sPath[1] == ':' &&
                      std::isalpha(static_cast<unsigned char>(sPath[0]));
  if (!bDrive) {
    const std::string sHost = EngineHostPath(pcPath);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(iFlags);
    // openat2 is stricter than open: it answers EINVAL when a mode is given without O_CREAT, so
    // the mode is passed only when a file may be created.
    how.mode = (iFlags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long lFd = ::syscall(SYS_openat2, AT_FDCWD, sHost.c_str(), &how, sizeof how);
    // ELOOP does not say where the link stands, so lstat looks at the path itself: if that is a
    // link, the flag stays false, otherwise the link must be in a folder on the way. errno is kept
    // aside because lstat can overwrite it.
    if (lFd < 0 && errno == ELOOP) {
      int iErr = errno;
      struct stat st {};
      *pbThroughLink = !(::lstat(sHost.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
      errno = iErr;
    }
    return static_cast<int>(lFd);
  }
  const size_t szCut = sPath.find_last_of("\\/");
  // A drive path needs a separator after the colon. "X:name" has none and is refused with EINVAL.
  if (szCut == std::string::npos || szCut < 2) {
    errno = EINVAL;
    return -1;
  }
  // For "X:\a\b" the cut is at 4, giving the folder "X:\a" and the name "b". Only the folder goes
  // through the volume lookup; the name must pass its own check first.
  const std::string sName = sPath.substr(szCut + 1);
  if (!GvIsValidNtComponent(sName.c_str(), sName.size(), false)) {
    errno = EINVAL;
    return -1;
  }
  int iDir = -1;
  GvVolume clVolume;
  // Translates the volume layer's Windows error codes into errno, since callers choose their
  // message by errno for both kinds of path. A code not listed becomes EACCES.
  switch (GvOpenVolumeFolder(sPath.substr(0, szCut), &iDir, &clVolume)) {
    case ERROR_SUCCESS: break;
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; return -1;
    case ERROR_INVALID_NAME: errno = EINVAL; return -1;
    case ERROR_ACCESS_DENIED:  // a link or another mount on the way
      *pbThroughLink = true;
      errno = ELOOP;
      return -1;
    default: errno = EACCES; return -1;
  }
  // Opening relative to the folder's descriptor leaves just one name to resolve, so a folder
  // exchanged after the lookup cannot redirect the open. errno is saved across the close of the
  // folder, which could change it.
  int iFd = ::openat(iDir, sName.c_str(), iFlags, mode);
  int iErr = errno;
  ::close(iDir);
  errno = iErr;
  return iFd;
}

// Returns nullptr when memory runs out instead of throwing. The copy belongs to the caller and is
// released with delete[].
char* CopyOf(const char* pc) {
  size_t n = std::strlen(pc);
  char* p = new (std::nothrow) char[n + 1];
  if (p != nullptr) std::memcpy(p, pc, n + 1);
  return p;
}

// A heap copy of the transfer folder (empty for none); -104 recorded when
// memory ran out.
char* CopyDirectory(const char* pcFn, const char* pcDirectory) {
  // A null folder becomes an empty string, so a null result from this function can only mean that
  // memory ran out.
  const char* pc = pcDirectory ? pcDirectory : "";
  char* p = CopyOf(pc);
  if (p == nullptr) {
    size_t n = std::strlen(pc) + 1;
    Fail(pcFn, __LINE__, kErrAllocation, kSevSevere, 0,
         "allocating %zu byte%s for _pcTransferDirectory", n, Plural(static_cast<long long>(n)));
  }
  return p;
}

}  // namespace

const char* OpenModeName(int32_t i) { return NameIn(kOpenModeNames, i, kOpenModeNames[0]); }
const char* TransferModeName(int32_t i) {
  return NameIn(kTransferModeNames, i, kTransferModeNames[0]);
}
const char* TransferDirectionName(int32_t i) {
  return NameIn(kDirectionNames, i, kDirectionNames[0]);
}
// Code 0 is a valid entry here and prints "None"; "Unknown" is kept for codes outside the table.
const char* OperatingSystemName(int32_t i) { return NameIn(kOsNames, i, "Unknown"); }
const char* FileSystemName(int32_t i) { return NameIn(kFsNames, i, "Unknown"); }

// ---------------------------------------------------------------------------

void OpenVMSRecordInformation::Clear() { ucValue1 = ucValue2 = ucValue3 = 0; }

// Zeroes every byte, padding included, because the record is sent as raw memory. It must therefore
// stay a plain structure: a member with its own constructor or virtual functions would be
// destroyed by this.
void TransferOpenBuffer::Clear() {
  std::memset(static_cast<void*>(this), 0, sizeof *this);
}
void TransferOpenBuffer::SetOpenMode(int32_t i) { ucOpenMode = InRange(kOpenModeNames, i); }
void TransferOpenBuffer::SetTransferMode(int32_t i) {
  ucTransferMode = InRange(kTransferModeNames, i);
}
void TransferOpenBuffer::SetTransferDirection(int32_t i) {
  ucTransferDirection = InRange(kDirectionNames, i);
}
void TransferOpenBuffer::SetOperatingSystemType(int32_t i) {
  ucOperatingSystemType = InRange(kOsNames, i);
}
void TransferOpenBuffer::SetFileSystemType(int32_t i) { ucFileSystemType = InRange(kFsNames, i); }
void TransferOpenBuffer::SetPathName(const char* pcPath) {
  // The whole field is cleared first, so a shorter path leaves no tail of an earlier one.
  // TransferToSrv relies on this when it uses one buffer for the client path and then for the
  // server path. A null path leaves the field empty.
  std::memset(_pcPathName, 0, sizeof _pcPathName);
  if (pcPath != nullptr) Utf8CopyCut(_pcPathName, sizeof _pcPathName, pcPath);
}
const char* TransferOpenBuffer::GetPathName() {
  // The buffer may have been filled by a raw copy of received bytes, so the last byte is forced to
  // zero before the field is used as a string.
  _pcPathName[sizeof _pcPathName - 1] = '\0';
  return _pcPathName;
}
void TransferOpenBuffer::ConvertHostToNetworkByteOrder() {
  clRecordInformation.ConvertHostToNetworkByteOrder();
  // Only the Unix form has its three values swapped; VMS and Windows NT records leave them alone.
  // For other types an error is recorded, but the caller gets no result to test and the record
  // information has already been converted.
  switch (ucOperatingSystemType) {
    case kOsUnix:
      uiValueA = NetU32(uiValueA);
      uiValueB = NetU32(uiValueB);
      uiValueC = NetU32(uiValueC);
      break;
    case kOsVms:
    case kOsWindowsNt:
      break;
    default:
      ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__,
                           "Transfer::TransferOpenBuffer::ConvertHostToNetworkByteOrder",
                           kErrInternal, kSevError, 0,
                           "Invalid Operating System Type '%d' encountered.",
                           static_cast<int>(ucOperatingSystemType));
      break;
  }
}

void TransferSendBuffer::Clear() {
  std::memset(static_cast<void*>(this), 0, sizeof *this);
}
// After this uiDataLength is in network order and must not be used as a length until it is
// converted back. The one-byte fields, such as the end flag, read the same either way.
void TransferSendBuffer::ConvertHostToNetworkByteOrder() {
  clRecordInformation.ConvertHostToNetworkByteOrder();
  uiDataLength = NetU32(uiDataLength);
}

// ---------------------------------------------------------------------------

Transfer::Transfer(const char* pcTransferDirectory) {
  static const char kFn[] = "Transfer::Transfer";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  _pcTransferDirectory = CopyDirectory(kFn, pcTransferDirectory);
}

Transfer::~Transfer() {
  DebugTraceLog trace(__FILE__, __LINE__, "Transfer::~Transfer");
  // An open file is closed: nothing a transfer opened outlives it.
  if (_pfStream != nullptr) std::fclose(_pfStream);
  delete[] _pcPathName;
  delete[] _pcTransferDirectory;
}

// The answer comes from _eOpen and not from the stream. TransferOpen sets it as its very last
// step, so a half-finished open does not count as open.
uint32_t Transfer::IsOpen() const {
  Debug("Transfer::IsOpen", __LINE__, "_eOpen: '%s'", State(_eOpen != 0));
  return _eOpen;
}

void Transfer::ClearSettings() {
  _uiOpenMode = _uiTransferMode = _uiTransferDirection = 0;
  _uiClientOperatingSystemType = _uiClientFileSystemType = 0;
  _uiServerOperatingSystemType = _uiServerFileSystemType = 0;
}

// Checks the state, takes over path and codes from the buffer, opens and checks the file through
// one descriptor, and finally wraps that descriptor in a stream. The buffer must be in host byte
// order. Each failure returns a message and leaves IsOpen false, except when a file was already
// open: that one stays open and untouched.
const char* Transfer::TransferOpen(TransferOpenBuffer& B) {
  static const char kFn[] = "Transfer::TransferOpen";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  const char* pcNewPath = B.GetPathName();
  if (IsOpen()) {
    if (_pcPathName != nullptr) {
      return Fail(kFn, __LINE__, kErrInternal, kSevError, 0,
                  "previous transferred file '%s' not closed first before opening next file '%s'",
                  _pcPathName, pcNewPath);
    }
    return Fail(kFn, __LINE__, kErrInternal, kSevError, 0,
                "previous transferred file not closed first before opening next file '%s'",
                pcNewPath);
  }
  // A stream left from a refused open is closed before the next one.
  if (_pfStream != nullptr) {
    std::fclose(_pfStream);
    _pfStream = nullptr;
  }
  delete[] _pcPathName;
  _pcPathName = nullptr;
  Debug(kFn, __LINE__, "rclTransferOpenBuffer._pcPathName = '%s'", pcNewPath);
  _pcPathName = CopyOf(pcNewPath);
  if (_pcPathName == nullptr) {
    size_t n = std::strlen(pcNewPath) + 1;
    return Fail(kFn, __LINE__, kErrAllocation, kSevSevere, 0, "allocating %zu byte%s for _pcPathName",
                n, Plural(static_cast<long long>(n)));
  }
  Debug(kFn, __LINE__, "_pcPathName: '%s'", _pcPathName);

  _uiOpenMode = B.ucOpenMode;
  _uiTransferMode = B.ucTransferMode;
  _uiTransferDirection = B.ucTransferDirection;
  // The client side is fixed to Windows NT with file system 0; the buffer's system and file system
  // types are taken as those of the server.
  _uiClientOperatingSystemType = kOsWindowsNt;
  _uiClientFileSystemType = 0;
  _uiServerOperatingSystemType = B.ucOperatingSystemType;
  _uiServerFileSystemType = B.ucFileSystemType;
  // Values from the wire name their codes only through the bounded tables.
  Debug(kFn, __LINE__, "Open Mode: '%s' (%d)", OpenModeName(_uiOpenMode), _uiOpenMode);
  Debug(kFn, __LINE__, "Transfer Mode: '%s' (%d)", TransferModeName(_uiTransferMode),
        _uiTransferMode);
  Debug(kFn, __LINE__, "Transfer Direction: '%s' (%d)", TransferDirectionName(_uiTransferDirection),
        _uiTransferDirection);
  Debug(kFn, __LINE__, "Client Operating System Type: '%s' (%d)",
        OperatingSystemName(_uiClientOperatingSystemType), _uiClientOperatingSystemType);
  Debug(kFn, __LINE__, "Client File System Type: '%s' (%d)",
        FileSystemName(_uiClientFileSystemType), _uiClientFileSystemType);
  Debug(kFn, __LINE__, "Server Operating System Type: '%s' (%d)",
        OperatingSystemName(_uiServerOperatingSystemType), _uiServerOperatingSystemType);
  Debug(kFn, __LINE__, "Server File System Type: '%s' (%d)",
        FileSystemName(_uiServerFileSystemType), _uiServerFileSystemType);

  // Must stay ahead of the access table, which is indexed with the mode minus 1: a mode of 0 would
  // read before the row.
  if (_uiTransferMode < 1 || _uiTransferMode > 3) {
    return Fail(kFn, __LINE__, kErrGeneral, kSevError, 0, "invalid Transfer Mode '%d'",
                static_cast<int>(_uiTransferMode));
  }
  // Rows are the open modes 1 to 3 and columns the transfer modes 1 to 3, so write only with ASCII
  // gives "w" and read only with Binary gives "rb". The last row serves only the trace, because
  // read-write is refused below. An invalid open mode gets "" and is refused before fdopen sees
  // it.
  static const char* const kAccess[3][3] = {
      {"r", "rb", "rb"}, {"w", "wb", "wb"}, {"w+", "w+b", "w+b"}};
  const char* pcAccess = (_uiOpenMode >= 1 && _uiOpenMode <= 3)
                             ? kAccess[_uiOpenMode - 1][_uiTransferMode - 1]
                             : "";
  Debug(kFn, __LINE__, "Access Mode: '%s'", pcAccess);

  if (_pcPathName[0] == '\0') {
    return Fail(kFn, __LINE__, kErrGeneral, kSevError, 0, "_pcPathName is EMPTY");
  }
  // The path is an engine (NT) path; "X:\..." lies below that volume's
  // folder. A ".." part could leave the volume: refused.
  if (HasParentPart(_pcPathName)) {
    return Fail(kFn, __LINE__, kErrGeneral, kSevError, 0,
                "the path '%s' names a parent folder (\"..\"); refused", _pcPathName);
  }
  int iFd = -1;
  bool bThroughLink = false;
  struct stat st {};
  switch (_uiOpenMode) {
    case kOpenReadOnly: {
      Debug(kFn, __LINE__, "Open Mode is Read Only");
      // The file is opened once, no link followed on the whole path, and
      // checked through that descriptor: it is read, never changed.
      iFd = OpenWithoutLinks(_pcPathName, O_RDONLY | O_NONBLOCK, 0, &bThroughLink);
      if (iFd == -1) {
        if (bThroughLink) {
          return Fail(kFn, __LINE__, kErrGeneral, kSevError, 1,
                      "the path '%s' leads through a symbolic link or another mount; refused",
                      _pcPathName);
        }
        if (errno == ENOENT) {
          return Fail(kFn, __LINE__, kErrGeneral, kSevError, 1, "the file '%s' does not exist",
                      _pcPathName);
        }
        return Fail(kFn, __LINE__, kErrGeneral, kSevError, 1,
                    "you do not have permission to access the file '%s'", _pcPathName);
      }
      if (::fstat(iFd, &st) == -1) {
        ::close(iFd);
        return Fail(kFn, __LINE__, kErrEmptyPathOrPermission, kSevError, 1, "statting file '%s'",
                    _pcPathName);
      }
      // The open used O_NONBLOCK so that a pipe without a writer could not hold it up; such a file
      // is turned away here. For a regular file the flag is then taken off again.
      if (!S_ISREG(st.st_mode)) {
        ::close(iFd);
        return Fail(kFn, __LINE__, kErrGeneral, kSevError, 0, "file '%s' is not a regular file",
                    _pcPathName);
      }
      ::fcntl(iFd, F_SETFL, ::fcntl(iFd, F_GETFL) & ~O_NONBLOCK);
      B.SetOpenVMSRecordInformationValid(0);
      // The size at opening time decides how much TransferRead delivers. Bytes appended to the
      // file later are not sent.
      _ullSizeInBytes = static_cast<uint64_t>(st.st_size);
      Debug(kFn, __LINE__, "_ulSizeInBytes: '%llu'", static_cast<unsigned long long>(_ullSizeInBytes));
      break;
    }
    case kOpenWriteOnly: {
      Debug(kFn, __LINE__, "Open Mode is Write Only");
      // An existing file is opened, no link followed on the whole path, and
      // checked through that descriptor before it is emptied; a missing one
      // is made new, private to its owner until the execute bit is added.
      iFd = OpenWithoutLinks(_pcPathName, O_WRONLY | O_NONBLOCK, 0, &bThroughLink);
      // O_EXCL makes the second open succeed only if the file is still missing. If something
      // appears under the name between the two calls, the open fails instead of taking it over.
      if (iFd == -1 && errno == ENOENT && !bThroughLink) {
        iFd = OpenWithoutLinks(_pcPathName, O_WRONLY | O_CREAT | O_EXCL, 0600, &bThroughLink);
      }
      if (iFd == -1) {
        if (bThroughLink) {
          return Fail(kFn, __LINE__, kErrGeneral, kSevError, 1,
                      "the path '%s' leads through a symbolic link or another mount; refused",
                      _pcPathName);
        }
        if (errno == EACCES || errno == EPERM || errno == EROFS) {
          return Fail(kFn, __LINE__, kErrGeneral, kSevError, 1,
                      "you do not have permission to write to the file '%s'", _pcPathName);
        }
        // These are the ways a write-only, non-blocking open fails on something other than a plain
        // file: ELOOP for a link as the last part, EISDIR for a folder, ENXIO for a pipe without a
        // reader.
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
          return Fail(kFn, __LINE__, kErrGeneral, kSevError, 1, "file '%s' is not a regular file",
                      _pcPathName);
        }
        return Fail(kFn, __LINE__, kErrCannotOpen, kSevError, 1,
                    "opening file '%s' with access mode '%s'", _pcPathName, pcAccess);
      }
      if (::fstat(iFd, &st) == -1) {
        ::close(iFd);
        return Fail(kFn, __LINE__, kErrEmptyPathOrPermission, kSevError, 1, "statting file '%s'",
                    _pcPathName);
      }
      if (!S_ISREG(st.st_mode)) {
        ::close(iFd);
        // The successful fstat left no meaningful errno, and the failure is reported with errno,
        // so a fitting value is set first.
        errno = EINVAL;
        return Fail(kFn, __LINE__, kErrGeneral, kSevError, 1, "file '%s' is not a regular file",
                    _pcPathName);
      }
      ::fcntl(iFd, F_SETFL, ::fcntl(iFd, F_GETFL) & ~O_NONBLOCK);
      // The file is emptied by hand, and only after it proved to be a regular one. The open did
      // not use O_TRUNC, and fdopen with a "w" mode does not truncate.
      if (st.st_size != 0 && ::ftruncate(iFd, 0) == -1) {
        int iErr = errno;
        ::close(iFd);
        errno = iErr;
        return Fail(kFn, __LINE__, kErrCannotOpen, kSevError, 1,
                    "opening file '%s' with access mode '%s'", _pcPathName, pcAccess);
      }
      break;
    }
    case kOpenReadWrite:
      return Fail(kFn, __LINE__, kErrGeneral, kSevError, 1, "OpenModeReadWrite IS NOT SUPPORTED");
    default:
      return Fail(kFn, __LINE__, kErrGeneral, kSevError, 0, "invalid Open Mode '%d'",
                  static_cast<int>(_uiOpenMode));
  }

  Debug(kFn, __LINE__, "PathName: '%s'", _pcPathName);
  // On success the stream owns the descriptor and fclose closes both. On failure the descriptor is
  // still ours and has to be closed here.
  FILE* pf = ::fdopen(iFd, pcAccess);
  if (pf == nullptr) {
    int iErr = errno;
    ::close(iFd);
    errno = iErr;
    return Fail(kFn, __LINE__, kErrCannotOpen, kSevError, 1,
                "opening file '%s' with access mode '%s'", _pcPathName, pcAccess);
  }
  _pfStream = pf;
  Debug(kFn, __LINE__, "opened file '%s' with access mode '%s'", _pcPathName, pcAccess);

  // The copied script must be runnable by its owner; the file being read is
  // left as it is.
  if (_uiOpenMode == kOpenWriteOnly && ::fstat(iFd, &st) == 0 && (st.st_mode & S_IXUSR) == 0) {
    Debug(kFn, __LINE__, "You do not have permission to execute the Script File '%s'",
          _pcPathName);
    // The mask strips the file type bits from st_mode and keeps the permissions, so a file newly
    // made with 0600 ends up with 0700. If the change fails, the stream is closed and cleared so
    // that nothing stays half open.
    if (::fchmod(iFd, (st.st_mode & 07777) | S_IXUSR) == -1) {
      int iErr = errno;
      std::fclose(_pfStream);
      _pfStream = nullptr;
      errno = iErr;
      return Fail(kFn, __LINE__, kErrEmptyPathOrPermission, kSevError, 1,
                  "Adding user execute permission to Script File '%s'.\nYou do not have "
                  "permission to execute this Script File.",
                  _pcPathName);
    }
  }
  // Set only now, after the last step that can fail, because this flag alone makes the reading and
  // writing methods accept the file.
  _eOpen = 1;
  return nullptr;
}

const char* Transfer::TransferRead() {
  static const char kFn[] = "Transfer::TransferRead";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  if (!IsOpen() || _pfStream == nullptr) {
    return Fail(kFn, __LINE__, kErrGeneral, kSevError, 0, "file not open");
  }
  // Asks for a full block, or for what is left of the recorded size. An empty file asks for 0
  // bytes and still produces one block, of length 0 with the end flag set.
  int32_t iToRead = _ullSizeInBytes < static_cast<uint64_t>(kTransferBlockSize)
                        ? static_cast<int32_t>(_ullSizeInBytes)
                        : kTransferBlockSize;
  Debug(kFn, __LINE__, "iNumberOfBytesToRead: '%d', _ulSizeInBytes: '%llu'", iToRead,
        static_cast<unsigned long long>(_ullSizeInBytes));
  if (_uiTransferMode < 1 || _uiTransferMode > 3) {
    return Fail(kFn, __LINE__, kErrGeneral, kSevError, 0, "invalid Transfer Mode '%d'",
                static_cast<int>(_clSendBlock.ucTransferMode));
  }
  _iEndOfFile = 0;
  // Clears the header and data of the previous block before reading, so the unused part of a short
  // last block goes out as zeros and an old end flag cannot survive.
  _clSendBlock.Clear();
  size_t szRead = std::fread(_clSendBlock.acData, 1, static_cast<size_t>(iToRead), _pfStream);
  // Fewer bytes than asked for means that the file shrank or the read failed. A shrunken file is
  // taken as ended and its bytes are still delivered; anything else is an error.
  if (szRead < static_cast<size_t>(iToRead)) {
    if (std::feof(_pfStream)) {
      Debug(kFn, __LINE__, "end-of-file reached; read %zu byte%s from the file", szRead,
            Plural(static_cast<long long>(szRead)));
      _iEndOfFile = 1;
      _clSendBlock.ucEndOfFile = 1;
    } else {
      return Fail(kFn, __LINE__, kErrShortRead, kSevError, 0,
                  "attempted to read %d byte%s but, only %zu byte%s were read", iToRead,
                  Plural(iToRead), szRead, Plural(static_cast<long long>(szRead)));
    }
  } else {
    Debug(kFn, __LINE__, "read %zu byte%s from the file", szRead,
          Plural(static_cast<long long>(szRead)));
  }
  _clSendBlock.uiDataLength = static_cast<uint32_t>(szRead);
  _clSendBlock.ucOpenMode = static_cast<uint8_t>(_uiOpenMode);
  _clSendBlock.ucTransferMode = static_cast<uint8_t>(_uiTransferMode);
  _clSendBlock.ucTransferDirection = static_cast<uint8_t>(_uiTransferDirection);
  _clSendBlock.ucClientOperatingSystemType = static_cast<uint8_t>(_uiClientOperatingSystemType);
  _clSendBlock.ucClientFileSystemType = static_cast<uint8_t>(_uiClientFileSystemType);
  _clSendBlock.ucServerOperatingSystemType = static_cast<uint8_t>(_uiServerOperatingSystemType);
  _clSendBlock.ucServerFileSystemType = static_cast<uint8_t>(_uiServerFileSystemType);
  // The subtraction is capped so that the unsigned remainder cannot wrap below 0 and keep the
  // transfer running.
  _ullSizeInBytes -= szRead <= _ullSizeInBytes ? szRead : _ullSizeInBytes;
  // The end flag travels with the last data, so no extra empty block follows. A file of two and a
  // half blocks goes out as three, the third one flagged.
  if (_ullSizeInBytes == 0) {
    _iEndOfFile = 1;
    _clSendBlock.ucEndOfFile = 1;
  }
  Debug(kFn, __LINE__, "iNumberOfBytesToRead: '%d', _ulSizeInBytes: '%llu', End-Of-File: '%s'",
        iToRead, static_cast<unsigned long long>(_ullSizeInBytes), State(_iEndOfFile != 0));
  return nullptr;
}

const char* Transfer::TransferWrite(const TransferSendBuffer& W) {
  static const char kFn[] = "Transfer::TransferWrite";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  if (!IsOpen() || _pfStream == nullptr) {
    return Fail(kFn, __LINE__, kErrGeneral, kSevError, 0, "file not open");
  }
  uint32_t uiLength = W.GetTransferBufferLength();
  // The length comes from the sender, and acData holds just one block. Without this check fwrite
  // would read beyond the buffer.
  if (uiLength > static_cast<uint32_t>(kTransferBlockSize)) {
    return Fail(kFn, __LINE__, kErrGeneral, kSevError, 0,
                "requested to write %u byte%s which exceeds maximum transfer buffer length of "
                "%d byte%s",
                uiLength, Plural(uiLength), kTransferBlockSize, Plural(kTransferBlockSize));
  }
  Debug(kFn, __LINE__, "requested to write %u byte%s", uiLength, Plural(uiLength));
  if (W.ucTransferMode < 1 || W.ucTransferMode > 3) {
    return Fail(kFn, __LINE__, kErrGeneral, kSevError, 0, "invalid Transfer Mode '%d'",
                static_cast<int>(W.ucTransferMode));
  }
  // fwrite goes through the stream's buffer, so a full disk may show up only when TransferClose
  // flushes it. A successful write here does not yet prove that the data is stored. A length of 0
  // writes nothing and succeeds.
  size_t szWritten = std::fwrite(W.acData, 1, uiLength, _pfStream);
  if (szWritten != uiLength) {
    return Fail(kFn, __LINE__, kErrShortWrite, kSevError, std::ferror(_pfStream) ? 0 : 1,
                "attempted to write %u byte%s but only %zu byte%s were written", uiLength,
                Plural(uiLength), szWritten, Plural(static_cast<long long>(szWritten)));
  }
  Debug(kFn, __LINE__, "wrote %zu byte %s to file, Records Written %zu", szWritten,
        Plural(static_cast<long long>(szWritten)), szWritten);
  return nullptr;
}

const char* Transfer::TransferClose() {
  static const char kFn[] = "Transfer::TransferClose";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  const char* pcResult = nullptr;
  if (_pfStream == nullptr) {
    pcResult = Fail(kFn, __LINE__, kErrClose, kSevError, 0, "file not open");
  } else if (std::fclose(_pfStream) != 0) {
    pcResult = Fail(kFn, __LINE__, kErrClose, kSevError, 1, "closing file");
  }
  // Cleared even when fclose failed, because a stream may not be used again after fclose whatever
  // it returned. State and mode codes are reset on every path, so the object can open another
  // file.
  _pfStream = nullptr;
  _eOpen = 0;
  ClearSettings();
  return pcResult;
}

// ---------------------------------------------------------------------------

namespace {
// Runs one transfer request through the object manager; the uncached
// request's result list is the caller's and is freed here.
const char* Request(object_mgr* pManager, Server_Communication_interface* pCache,
                    object_entry* pEntry, uint32_t uiCode, const char* pcData, int32_t iLength) {
  if (pManager == nullptr || pEntry == nullptr) {
    return Fail("Transfer::Request", __LINE__, kErrNullPointer, kSevSevere, 0,
                "object manager or object entry is NULL; pointer invalid");
  }
  // Starts as null so that the delete below does no harm when the request fails without producing
  // a list.
  void* pvResult = nullptr;
  const char* pc = pManager->get(pCache, pEntry, uiCode, &pvResult, pcData, iLength);
  delete static_cast<list_mgr*>(pvResult);
  return pc;
}
}  // namespace

const char* Transfer::TransferOpenServer(TransferOpenBuffer& B) {
  DebugTraceLog trace(__FILE__, __LINE__, "Transfer::TransferOpenServer");
  // Converts the caller's buffer in place. Afterwards it is in network order and must not be
  // passed to TransferOpen or sent again as it is.
  B.ConvertHostToNetworkByteOrder();
  return Request(_pclManager, _pclCache, _pclEntry, KCLI_K_OPENFILE,
                 reinterpret_cast<const char*>(&B), sizeof B);
}

const char* Transfer::TransferWriteServer() {
  DebugTraceLog trace(__FILE__, __LINE__, "Transfer::TransferWriteServer");
  // The block stays in network order after sending. That does no harm in the upload loop, which
  // reads only the one-byte end flag before TransferRead clears and refills the block.
  _clSendBlock.ConvertHostToNetworkByteOrder();
  return Request(_pclManager, _pclCache, _pclEntry, KCLI_K_WRITEFILE,
                 reinterpret_cast<const char*>(&_clSendBlock), sizeof _clSendBlock);
}

const char* Transfer::TransferCloseServer() {
  DebugTraceLog trace(__FILE__, __LINE__, "Transfer::TransferCloseServer");
  return Request(_pclManager, _pclCache, _pclEntry, KCLI_K_CLOSEFILE, nullptr, 0);
}

// Runs the complete upload. Both paths are checked first, then the local file is opened before the
// server is asked for anything, so a missing local file never creates one on the server. Once the
// local open has succeeded, every way out passes through the closing of both ends.
const char* Transfer::TransferToSrv(const char* pcClientPathName, const char* pcServerPathName,
                                    int32_t iTransferMode, object_entry* pEntry,
                                    object_mgr* pManager, Server_Communication_interface* pCache) {
  static const char kFn[] = "Transfer::TransferToSrv";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  // The three pointers are borrowed: the destructor does not free them, so they must stay valid
  // until the transfer has ended.
  _pclEntry = pEntry;
  _pclManager = pManager;
  _pclCache = pCache;
  // An end flag left over from an earlier upload would stop the loop before its first block.
  _iEndOfFile = 0;
  const struct {
    const char* pcPath;
    const char* pcName;
  } aPaths[] = {{pcClientPathName, "pcClientPathName"}, {pcServerPathName, "pcServerPathName"}};
  for (const auto& p : aPaths) {
    if (p.pcPath == nullptr) {
      return Fail(kFn, __LINE__, kErrNullPointer, kSevSevere, 0, "%s is NULL; pointer invalid",
                  p.pcName);
    }
    if (p.pcPath[0] == '\0') {
      return Fail(kFn, __LINE__, kErrEmptyPathOrPermission, kSevError, 0, "%s is empty",
                  p.pcName);
    }
  }
  Debug(kFn, __LINE__, "pcClientPathName: '%s', pcServerPathName: '%s'", pcClientPathName,
        pcServerPathName);
  TransferOpenBuffer B;
  B.SetPathName(pcClientPathName);
  B.SetOpenMode(kOpenReadOnly);
  B.SetTransferMode(iTransferMode);
  B.SetTransferDirection(kClientToServer);
  B.SetOpenVMSRecordInformationValid(0);
  B.SetOperatingSystemType(kOsWindowsNt);
  B.SetFileSystemType(0);
  // Returns without the closing calls. Nothing new was opened, and if the object was still busy
  // with another file, that file stays open.
  if (const char* pc = TransferOpen(B); pc != nullptr) return pc;

  // The same buffer now describes the server's side: only the path and the open mode change, while
  // transfer mode, direction and system type are kept. This has to follow TransferOpen, which read
  // the buffer for the local file.
  B.SetPathName(pcServerPathName);
  B.SetOpenMode(kOpenWriteOnly);
  const char* pcResult = TransferOpenServer(B);
  if (pcResult == nullptr) {
    while (_iEndOfFile == 0) {
      pcResult = TransferRead();
      // The flag is taken before the block is sent, so the final block still goes out and the loop
      // ends afterwards.
      _iEndOfFile = _clSendBlock.ucEndOfFile;
      if (pcResult != nullptr) break;
      pcResult = TransferWriteServer();
      if (pcResult != nullptr) break;
    }
  }
  // Both ends are closed whatever happened. The closing requests reuse the
  // error texts, so the result is kept aside until they are done.
  std::string sResult = pcResult != nullptr ? pcResult : "";
  TransferCloseServer();
  TransferClose();
  // sResult dies with this function, so its text is moved to storage that outlives the call before
  // a pointer to it is returned.
  return pcResult != nullptr ? SetStaticMessage(sResult.c_str()) : nullptr;
}

// ---------------------------------------------------------------------------

namespace {
// True when pcDir, an engine path, is (or has just been made) a folder of
// this user closed to everyone else; pcWhy receives the reason when not.
bool MakePrivateFolder(const char* pcDir, std::string* psWhy) {
  if (pcDir == nullptr || pcDir[0] == '\0') {
    *psWhy = "no transfer folder is given";
    return false;
  }
  const std::string sHost = EngineHostPath(pcDir);
  // An existing folder is accepted at this point and judged by the checks below. Only the last
  // folder of the path is made; a missing parent is a failure.
  if (::mkdir(sHost.c_str(), 0700) == -1 && errno != EEXIST) {
    *psWhy = std::string("the transfer folder '") + pcDir + "' cannot be made: " + strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat does not follow a link, so a link that points to a suitable folder still fails the
  // folder test below.
  if (::lstat(sHost.c_str(), &st) == -1) {
    *psWhy = std::string("the transfer folder '") + pcDir + "' cannot be read: " + strerror(errno);
    return false;
  }
  // The folder must belong to the effective user, and no permission bit may be set for group or
  // others. Mode 0700 passes since 0700 & 077 is 0, while 0750 leaves 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    *psWhy = std::string("the transfer folder '") + pcDir +
             "' is not a folder private to this user (mode 0700); it is not used";
    return false;
  }
  return true;
}
}  // namespace

// The constructor cannot return a failure, so an unusable folder is only traced and remembered in
// _bFolderPrivate. OpenFile tries again and reports the reason to the caller.
FileTransfer::FileTransfer(ReplySink clSink, const char* pcTransferDirectory)
    : _clSink(std::move(clSink)) {
  static const char kFn[] = "FileTransfer::FileTransfer";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  _pcTransferDirectory = CopyDirectory(kFn, pcTransferDirectory);
  if (_pcTransferDirectory == nullptr) return;
  std::string sWhy;
  _bFolderPrivate = MakePrivateFolder(_pcTransferDirectory, &sWhy);
  if (!_bFolderPrivate) Debug(kFn, __LINE__, "%s", sWhy.c_str());
}

FileTransfer::~FileTransfer() {
  DebugTraceLog trace(__FILE__, __LINE__, "FileTransfer::~FileTransfer");
  // Deleting the transfer also closes a file it still holds open.
  delete _pclTransfer;
  delete[] _pcTransferDirectory;
}

// Records the failure in the global record and, when the sink offers a record of its own, there as
// well. The returned code is read back from the global record. The text is passed through "%s", so
// percent signs in it are harmless.
int32_t FileTransfer::Fail(int iLine, const char* pcFunction, int32_t iCode, int32_t iSeverity,
                           const char* pcText) {
  ErrorState::SetError(GlobalErrorState(), __FILE__, iLine, pcFunction, iCode, iSeverity, 0, "%s",
                       pcText);
  ErrorState* pclOwn = _clSink.own_errors ? _clSink.own_errors() : nullptr;
  if (pclOwn != nullptr) {
    ErrorState::SetError(pclOwn, __FILE__, iLine, pcFunction, iCode, iSeverity, 0, "%s", pcText);
  }
  return ErrorState::GetErrorCode(GlobalErrorState());
}

int32_t FileTransfer::OpenFile(const void* pvData, int32_t iLength) {
  static const char kFn[] = "FileTransfer::OpenFile";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  if (pvData == nullptr) return Fail(__LINE__, kFn, kErrNullPointer, kSevSevere, "pvData is NULL; pointer invalid");
  // A shorter record would make the copy below read past the caller's data. A longer one is
  // accepted and its surplus ignored.
  if (iLength < static_cast<int32_t>(sizeof(TransferOpenBuffer))) {
    return Fail(__LINE__, kFn, kErrGeneral, kSevError,
                ("open record of " + std::to_string(iLength) + " bytes is shorter than its " +
                 std::to_string(sizeof(TransferOpenBuffer)) + " bytes")
                    .c_str());
  }
  // The folder is checked again only until it has passed once; after that the result is kept for
  // the life of the object.
  if (!_bFolderPrivate) {
    std::string sWhy;
    _bFolderPrivate = MakePrivateFolder(_pcTransferDirectory, &sWhy);
    if (!_bFolderPrivate) return Fail(__LINE__, kFn, kErrGeneral, kSevError, sWhy.c_str());
  }
  // The record is copied because its byte order is changed in place and the caller's data is
  // const. The copy also frees it from whatever alignment the received bytes have.
  TransferOpenBuffer B;
  std::memcpy(static_cast<void*>(&B), pvData, sizeof B);
  // The previous transfer (and any file it still holds) goes first.
  delete _pclTransfer;
  _pclTransfer = new (std::nothrow) Transfer(_pcTransferDirectory);
  if (_pclTransfer == nullptr) {
    return Fail(__LINE__, kFn, kErrAllocation, kSevSevere,
                ("allocating " + std::to_string(sizeof(Transfer)) + " bytes for _pclTransfer").c_str());
  }
  // Has to happen before TransferOpen, which reads the codes and the path as host values.
  B.ConvertNetworkToHostByteOrder();
  // After a refused open _pclTransfer still exists but holds no open file, so a following read or
  // write fails in Transfer itself with "file not open". The reason for the refusal is in the
  // global error record.
  if (_pclTransfer->TransferOpen(B) != nullptr) return -1;
  return 0;
}

int32_t FileTransfer::ReadFile() {
  static const char kFn[] = "FileTransfer::ReadFile";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  if (_pclTransfer == nullptr) return Fail(__LINE__, kFn, kErrGeneral, kSevError, "file not open");
  if (_pclTransfer->TransferRead() != nullptr) return ErrorState::GetErrorCode(GlobalErrorState());
  // A reference to the transfer's own block, not a copy. It is swapped for sending and swapped
  // back afterwards, so the block is in host order again whatever the sink returned.
  TransferSendBuffer& S = _pclTransfer->SendBlock();
  S.ConvertHostToNetworkByteOrder();
  // The whole structure is sent even when the block carries little data; the receiver goes by
  // uiDataLength. Without a send function the result is -1.
  int32_t iResult = _clSink.send ? _clSink.send(21, &S, sizeof S) : -1;
  S.ConvertNetworkToHostByteOrder();
  return iResult;
}

int32_t FileTransfer::WriteFile(const void* pvData, int32_t iLength) {
  static const char kFn[] = "FileTransfer::WriteFile";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  if (pvData == nullptr) return Fail(__LINE__, kFn, kErrNullPointer, kSevSevere, "pvData is NULL; pointer invalid");
  if (_pclTransfer == nullptr) return Fail(__LINE__, kFn, kErrGeneral, kSevError, "file not open");
  // The block header must be there; the data only as far as its length says.
  constexpr int32_t kHeader = static_cast<int32_t>(offsetof(TransferSendBuffer, acData));
  if (iLength < kHeader) {
    return Fail(__LINE__, kFn, kErrGeneral, kSevError,
                ("write block of " + std::to_string(iLength) + " bytes has no room for its " +
                 std::to_string(kHeader) + "-byte header")
                    .c_str());
  }
  auto* pW = new (std::nothrow) TransferSendBuffer();
  if (pW == nullptr) return Fail(__LINE__, kFn, kErrAllocation, kSevSevere, "allocating the write block");
  // Copies at most one structure, so a longer message cannot overrun the block, and at most
  // iLength bytes, so a shorter one is not read past its end.
  std::memcpy(static_cast<void*>(pW), pvData,
              std::min<size_t>(static_cast<size_t>(iLength), sizeof(TransferSendBuffer)));
  pW->ConvertNetworkToHostByteOrder();
  int32_t iResult = 0;
  // Refuses a block that claims more data than arrived: with 100 bytes after the header, a length
  // of 150 fails and one of 100 is written. A length above the block size deliberately skips this
  // branch, because TransferWrite refuses it with its own message.
  if (pW->uiDataLength <= static_cast<uint32_t>(kTransferBlockSize) &&
      static_cast<int64_t>(pW->uiDataLength) > iLength - kHeader) {
    iResult = Fail(__LINE__, kFn, kErrGeneral, kSevError,
                   ("write block says " + std::to_string(pW->uiDataLength) + " bytes but carries " +
                    std::to_string(iLength - kHeader))
                       .c_str());
  } else if (_pclTransfer->TransferWrite(*pW) != nullptr) {
    iResult = ErrorState::GetErrorCode(GlobalErrorState());
    // A failed write must not look like success, so a recorded code of 0 is turned into -1.
    if (iResult == 0) iResult = -1;
  }
  delete pW;
  return iResult;
}

int32_t FileTransfer::CloseFile() {
  static const char kFn[] = "FileTransfer::CloseFile";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  if (_pclTransfer == nullptr) return Fail(__LINE__, kFn, kErrClose, kSevError, "file not open");
  int32_t iResult = 0;
  if (_pclTransfer->TransferClose() != nullptr) iResult = ErrorState::GetErrorCode(GlobalErrorState());
  // The transfer is dropped even when closing failed. Later reads, writes or a second close then
  // report "file not open" until OpenFile makes a new one.
  delete _pclTransfer;
  _pclTransfer = nullptr;
  return iResult;
}

}  // namespace hc
