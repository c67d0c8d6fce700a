// NT_File: the file service of the in-process NT server.
#include "hc/NT_File.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "hc/DebugTraceLog.h"
#include "hc/EnginePaths.h"
#include "hc/EngineText.h"
#include "hc/FileExtentionInfo.h"
#include "hc/NT_Services.h"
#include "hc/Server.h"
#include "hc/Utf8Cut.h"
#include "win32/Error.h"
#include "win32/Process.h"
#include "win32/VolumePath.h"

namespace hc {
namespace {

const char* Plural(long n) { return n == 1 ? "" : "s"; }

constexpr const char kDefaultMimeTypes[] = "/etc/mime.types";
std::string g_strMimeTypes = kDefaultMimeTypes;

// The name slots of the directory listing: one area of the library.
char g_acNameSlots[NT_File::kNameSlots][NT_File::kNameSlotSize];

// Joins a folder and a name with one "\".
std::string Join(const std::string& strFolder, const char* pcName) {
  // A folder that already ends in a separator gets no second one: "C:\" and "a.txt" give
  // "C:\a.txt", and so do "C:" and "a.txt".
  if (!strFolder.empty() && (strFolder.back() == '\\' || strFolder.back() == '/')) return strFolder + pcName;
  return strFolder + "\\" + pcName;
}

// Whether a search failed because the path itself may not be read here (a
// link, another mount, "..", a name no volume can hold), as opposed to a
// folder that is simply missing.
bool IsRefusedPath(DWORD dwError) { return dwError == ERROR_INVALID_NAME || dwError == ERROR_ACCESS_DENIED; }

// The host path of a program path: a drive path resolved on its volume
// (no link followed, no "..", no other mount), any other path taken as the
// engine's own (host) path. Empty when it names no regular file.
std::string ProgramHostPath(const std::string& strPath) {
  std::string strHost;
  bool bDrive = strPath.size() >= 2 && strPath[1] == ':' && std::isalpha(static_cast<unsigned char>(strPath[0]));
  if (bDrive) {
    if (GvHostPathOf(strPath, &strHost) != ERROR_SUCCESS) return {};
  } else {
    // A host path must be absolute: a bare name would be looked up in
    // whatever folder the process happens to be in.
    if (strPath.find("..") != std::string::npos) return {};
    strHost = EngineHostPath(strPath.c_str());
    if (strHost.empty() || strHost[0] != '/') return {};
  }
  struct stat st;
  // lstat describes the last component itself, not what it points to, so a link to a program fails
  // S_ISREG, as do a folder and a device. ExecuteFile reports the empty return as a file that does
  // not exist.
  if (::lstat(strHost.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return strHost;
}

}  // namespace

// Keeps plain pointers to the server and the filesystem, so both must outlive the calls that use
// them. A failed allocation is recorded, not thrown. Without its header array the object can still
// sum sizes, list names and start programs, but FileNTFileBuffer refuses each header.
NT_File::NT_File(Server* pclServer, NT_Filesystem* pclFilesystem, int32_t iCapacity,
                 const char* pcExecuteDirectory)
    : _uiFirstHeader(0),
      _uiRunningFileId(0),
      _iCurrentFileHeader(0),
      _iTotal(0),
      _iCapacity(iCapacity),
      _pclHeaders(nullptr),
      _pclServer(pclServer),
      _pclFilesystem(pclFilesystem),
      _pcExecuteDirectory(nullptr),
      _iSecurityCached(0),
      _hCurrentSearch(INVALID_HANDLE_VALUE) {
  static const char kFn[] = "NT_File::NT_File";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  const char* pcDirectory = pcExecuteDirectory != nullptr ? pcExecuteDirectory : "/temp";
  size_t szLength = std::strlen(pcDirectory) + 1;
  _pcExecuteDirectory = new (std::nothrow) char[szLength];
  if (_pcExecuteDirectory == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                         "allocating %d byte%s for _pcExecuteDirectory", static_cast<int>(szLength),
                         Plural(static_cast<long>(szLength)));
  } else {
    std::memcpy(_pcExecuteDirectory, pcDirectory, szLength);
  }
  if (_iCapacity > 0) _pclHeaders = new (std::nothrow) NT_ServerFileHeader[_iCapacity];
  if (_pclHeaders == nullptr) {
    int n = _iCapacity * static_cast<int>(sizeof(NT_ServerFileHeader));
    _pclServer->RecordOwn(__FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0, "allocating %d byte%s for _pclNT_S",
                          n, Plural(n));
    // Keeps the bound check in FileNTFileBuffer in step with an array that does not exist. A
    // capacity of zero or less also ends here, since no array was asked for.
    _iCapacity = 0;
  }
  _acFileSystemName[0] = '\0';
  std::memset(_aucSidCache, 0, sizeof _aucSidCache);
}

NT_File::~NT_File() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_File::~NT_File");
  delete[] _pcExecuteDirectory;
  delete[] _pclHeaders;
}

void NT_File::SetMimeTypesFile(const char* pcPath) { g_strMimeTypes = pcPath != nullptr ? pcPath : kDefaultMimeTypes; }

// A callback that FileNTFileBuffer hands to FillFromFile with this object as context. It ignores
// the name and reads the owner and group of the entry on which _hCurrentSearch stands, so that
// handle must be set first. On 0 the outputs are untouched; on 1 either length can still be 0,
// which means that id is not available.
int NT_File::ReadEntrySecurity(void* pvContext, const char*, uint8_t* pucOwner, uint32_t* puiOwnerLength,
                               uint8_t* pucGroup, uint32_t* puiGroupLength, uint32_t uiBufferSize) {
  auto* pclFile = static_cast<NT_File*>(pvContext);
  SID stOwner, stGroup;
  if (pclFile == nullptr || !GvFindEntrySecurity(pclFile->_hCurrentSearch, &stOwner, &stGroup)) return 0;
  auto copy = [uiBufferSize](const SID& rstSid, uint8_t* pucTo, uint32_t* puiLength) {
    *puiLength = 0;
    if (!RtlValidSid(&rstSid)) return;
    uint32_t uiLength = RtlLengthSid(&rstSid);
    // A SID takes 8 bytes plus 4 for each sub-authority, so S-1-5-32-544 with two of them takes
    // 16. One that does not fit is left out whole, never cut.
    if (uiLength > uiBufferSize) return;
    std::memcpy(pucTo, &rstSid, uiLength);
    *puiLength = uiLength;
  };
  copy(stOwner, pucOwner, puiOwnerLength);
  copy(stGroup, pucGroup, puiGroupLength);
  return 1;
}

// With a null puiSizeSum the walk sends headers in batches. With a pointer it sends none and adds
// each entry's nFileSizeLow to the sum, which the caller must set beforehand because nothing here
// clears it. A refused root or a failed send gives a nonzero result; a top search that cannot be
// opened still gives 0.
int32_t NT_File::WalkFileHierarchy(const char* pcRootPathName, uint32_t* puiSizeSum) {
  static const char kFn[] = "NT_File::WalkFileHierarchy";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  std::string strRoot = pcRootPathName != nullptr ? pcRootPathName : "";
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "pcRootPathName='%s'", strRoot.c_str());
  _acFileSystemName[0] = '\0';
  _iSecurityCached = 0;
  if (strRoot.empty()) {
    // An empty root would walk a whole volume nobody named.
    _pclServer->RecordOwn(__FILE__, __LINE__, kFn, kErrGeneral, kSevWarning, 0, "%s", "Pathname was not specified");
    return -1;
  }
  std::string strPattern;
  // The text after the last separator becomes the search pattern: "C:\docs\*.txt" splits into
  // "C:\docs\" and "*.txt", and "C:\docs" into "C:\" and "docs". A "/" counts only when there is
  // no "\" at all. A bare "C:" becomes "C:\" with "*.*".
  size_t szCut = strRoot.find_last_of('\\');
  if (szCut == std::string::npos) szCut = strRoot.find_last_of('/');
  if (szCut != std::string::npos) {
    _strCurrentDirectory = strRoot.substr(0, szCut + 1);
    strPattern = strRoot.substr(szCut + 1);
  } else {
    _strCurrentDirectory = strRoot + "\\";
    strPattern = "*.*";
  }
  // A return of 0 from GetDeviceInformation is the failure here, the reverse of the walk methods
  // below, where 0 is success.
  if (_pclFilesystem == nullptr ||
      _pclFilesystem->GetDeviceInformation(_strCurrentDirectory.c_str(), _acFileSystemName, 0) == 0) {
    // The volume's own failure, as it was recorded, else a text of ours.
    if (ErrorState::CopyError(_pclServer->GetErrorState(), GlobalErrorState()) != 0) {
      _pclServer->RecordOwn(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0, "%s", "the volume cannot be read");
    }
    return -1;
  }
  // The top folder must be one this server may read: a link, another
  // mount, ".." or a name no volume holds is refused here with its text
  // rather than walked as an empty tree.
  int iFd = -1;
  GvVolume stVolume;
  // Only the error code is wanted, so the descriptor is closed at once. An error that
  // IsRefusedPath does not name passes this point and is left to the walk, which records a failed
  // search as "Scanning".
  DWORD dwError = GvOpenVolumeFolder(_strCurrentDirectory, &iFd, &stVolume);
  if (iFd >= 0) ::close(iFd);
  // When the pattern is at fault, dwError may be ERROR_SUCCESS, so the message then gives
  // ERROR_INVALID_NAME instead.
  if (IsRefusedPath(dwError) ||
      (!strPattern.empty() && strPattern != "*.*" &&
       !GvIsValidNtComponent(strPattern.c_str(), strPattern.size(), true))) {
    _pclServer->RecordOwn(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0,
                          "Pathname '%s' cannot be read on this server, %d", strRoot.c_str(),
                          static_cast<int>(IsRefusedPath(dwError) ? dwError : ERROR_INVALID_NAME));
    return -1;
  }
  // Each walk numbers its entries from 1, because WalkSearch raises the id before using it. That
  // leaves 0 as the parent id of the top entries.
  _uiRunningFileId = 0;
  _iCurrentFileHeader = 0;
  _iTotal = 0;
  _uiFirstHeader = 1;
  int32_t iResult = FileHierarchyWalker(_strCurrentDirectory, strPattern, 0, puiSizeSum);
  if (puiSizeSum == nullptr && iResult == 0) iResult = SendFileHeadersToClient(1);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "%d total file header%s %s sent to the client",
                          _iTotal, Plural(_iTotal), _iTotal == 1 ? "was" : "were");
  _hCurrentSearch = INVALID_HANDLE_VALUE;
  return iResult;
}

// Opens the top search only; deeper folders are opened by WalkSearch from their parent's handle.
int32_t NT_File::FileHierarchyWalker(const std::string& strDirectory, const std::string& strPattern,
                                     uint32_t uiParentId, uint32_t* puiSizeSum) {
  static const char kFn[] = "NT_File::FileHierarchyWalker";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "dirName='%s'", strDirectory.c_str());
  std::string strSearch = Join(strDirectory, strPattern.c_str());
  WIN32_FIND_DATAA stEntry;
  HANDLE hSearch = GvFindFirstEntry(strSearch.c_str(), &stEntry);
  if (hSearch == INVALID_HANDLE_VALUE) {
    _pclServer->RecordOwn(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0, "Scanning, %d",
                          static_cast<int>(GetLastError()));
    return 0;
  }
  return WalkSearch(hSearch, stEntry, strDirectory, strPattern, uiParentId, puiSizeSum);
}

// Walks one folder depth first and takes over hSearch: the search is ended here, so the caller
// must not end it. stEntry must already hold the first entry found and is overwritten as the loop
// moves on. A nonzero result from a deeper level stops the levels above it too.
int32_t NT_File::WalkSearch(HANDLE hSearch, WIN32_FIND_DATAA& stEntry, const std::string& strDirectory,
                            const std::string& strPattern, uint32_t uiParentId, uint32_t* puiSizeSum) {
  static const char kFn[] = "NT_File::WalkSearch";
  int32_t iResult = 0;
  do {
    // In a do-while loop, continue jumps to the condition, so the next entry is still fetched.
    // Without this test the recursion would enter the same folder or its parent again.
    if (std::strcmp(stEntry.cFileName, ".") == 0 || std::strcmp(stEntry.cFileName, "..") == 0) continue;
    ++_uiRunningFileId;
    // Kept in a local because the recursion raises the shared counter. If a folder gets 1 and its
    // two files 2 and 3, both files carry parent 1 and the folder's next sibling becomes 4.
    uint32_t uiId = _uiRunningFileId;
    // A folder's own search is opened before its header goes out, so a
    // folder whose entries cannot be read is marked as such: its figures
    // are short, never silently an empty folder. An empty listing (no
    // entry, or none matching the pattern) is no failure.
    const bool bDirectory = (stEntry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::string strChild = bDirectory ? Join(strDirectory, stEntry.cFileName) : std::string();
    WIN32_FIND_DATAA stChild;
    HANDLE hChild = INVALID_HANDLE_VALUE;
    DWORD dwChildError = ERROR_SUCCESS;
    if (bDirectory) {
      // Opened from this folder's own descriptor, never through a link.
      hChild = GvFindFirstChildEntry(hSearch, stEntry.cFileName, strPattern.c_str(), &stChild);
      if (hChild == INVALID_HANDLE_VALUE) {
        dwChildError = GetLastError();
        _pclServer->RecordOwn(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0, "Scanning, %d",
                              static_cast<int>(dwChildError));
      }
    }
    if (puiSizeSum == nullptr) {
      // The mode and security look-ups read the entry through this member. It is set again for
      // each entry, because a walk into a child folder leaves it on the child's search, which has
      // ended by then.
      _hCurrentSearch = hSearch;
      bool bUnread = bDirectory && hChild == INVALID_HANDLE_VALUE && dwChildError != ERROR_FILE_NOT_FOUND;
      if (FileNTFileBuffer(stEntry, uiParentId, strDirectory, bUnread) != 0) {
        // A reply the client refused: nothing more can reach it.
        if (hChild != INVALID_HANDLE_VALUE) GvFindEnd(hChild);
        iResult = -1;
        break;
      }
    } else {
      *puiSizeSum += stEntry.nFileSizeLow;
    }
    if (hChild != INVALID_HANDLE_VALUE) {
      iResult = WalkSearch(hChild, stChild, strChild, strPattern, uiId, puiSizeSum);
      if (iResult != 0) break;
    }
  } while (GvFindNextEntry(hSearch, &stEntry));
  GvFindEnd(hSearch);
  return iResult;
}

// Fills the next free slot of _pclHeaders from one search entry and sends the batch once it is
// full. _hCurrentSearch must stand on that entry and _uiRunningFileId must already be its id. A
// nonzero return ends the walk.
int32_t NT_File::FileNTFileBuffer(const WIN32_FIND_DATAA& rstEntry, uint32_t uiParentId,
                                  const std::string& strDirectory, bool bUnreadFolder) {
  static const char kFn[] = "NT_File::FileNTFileBuffer";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (_iCurrentFileHeader < 0 || _iCurrentFileHeader >= _iCapacity || _pclHeaders == nullptr) {
    _pclServer->RecordOwn(__FILE__, __LINE__, kFn, kErrOutOfRange, kSevSevere, 0,
                          "accessing invalid memory; _iCurrentFileHeader = %d", _iCurrentFileHeader);
    return -1;
  }
  NT_ServerFileHeader& rclHeader = _pclHeaders[_iCurrentFileHeader];
  rclHeader.SetFileName(rstEntry.cFileName);
  NT_FindData stFind;
  stFind.dwFileAttributes = rstEntry.dwFileAttributes | (bUnreadFolder ? NT_FileHeader::kUnreadFolder : 0);
  stFind.ftCreationTime = rstEntry.ftCreationTime;
  stFind.ftLastAccessTime = rstEntry.ftLastAccessTime;
  stFind.ftLastWriteTime = rstEntry.ftLastWriteTime;
  stFind.nFileSizeHigh = rstEntry.nFileSizeHigh;
  stFind.nFileSizeLow = rstEntry.nFileSizeLow;
  std::memcpy(stFind.cFileName, rstEntry.cFileName, sizeof stFind.cFileName);
  std::memcpy(stFind.cAlternateFileName, rstEntry.cAlternateFileName, sizeof stFind.cAlternateFileName);
  rclHeader.FillFromFile(stFind, uiParentId, _uiRunningFileId, _acFileSystemName, &_iSecurityCached, _aucSidCache,
                         strDirectory.c_str(), &NT_File::ReadEntrySecurity, this);
  // The POSIX mode and access-list mark the protection text is made from.
  DWORD dwMode = 0;
  BOOL bExtendedAcl = FALSE;
  // With access-list marks off, the null pointer leaves bExtendedAcl at FALSE. A failed look-up
  // gives mode 0 and the entry is still sent.
  if (!GvFindEntryMode(_hCurrentSearch, &dwMode, _bAccessListMarks ? &bExtendedAcl : nullptr)) dwMode = 0;
  rclHeader.SetMode(dwMode, bExtendedAcl != FALSE);
  // Must be the last step on the header: a field set after it would reach the client in host
  // order.
  rclHeader.ConvertHostToNetworkByteOrder();
  int32_t iResult = 0;
  // Goes out ahead of the first batch, so the client has the starting folder before any header. If
  // this send fails, the entry is not counted.
  if (_uiFirstHeader == 1) {
    iResult = _pclServer->SendTopOfTreeToClient(2, uiParentId, _strCurrentDirectory.c_str());
    _uiFirstHeader = 0;
    if (iResult != 0) return iResult;
  }
  ++_iCurrentFileHeader;
  ++_iTotal;
  if (_iTotal % kProgressEvery == 0) {
    char acText[64];
    std::snprintf(acText, sizeof acText, "%d Files Gathered", _iTotal);
    iResult = _pclServer->SendMessageToClient(kReplyProgress, acText, static_cast<int32_t>(std::strlen(acText) + 1));
    if (iResult != 0) return iResult;
  }
  // With a capacity of 50, the 50th entry triggers the send and the 51st lands in slot 0 again.
  if (_iCurrentFileHeader == _iCapacity) iResult = SendFileHeadersToClient(0);
  return iResult;
}

// A value of 1 in iFinal marks the closing call of a walk, which sends a last progress text before
// the remaining headers. With nothing waiting it returns at once: 100 entries in batches of 50
// have already gone, so neither text nor headers follow.
int32_t NT_File::SendFileHeadersToClient(int32_t iFinal) {
  static const char kFn[] = "NT_File::SendFileHeadersToClient";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (_iCurrentFileHeader == 0) return 0;
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "sending %d header%s to client",
                          _iCurrentFileHeader, Plural(_iCurrentFileHeader));
  if (iFinal == 1) {
    char acText[64];
    // The length sent includes the terminator: "12 Files Gathered" has 17 characters and goes out
    // as 18 bytes.
    std::snprintf(acText, sizeof acText, "%d Files Gathered", _iTotal);
    int32_t iResult =
        _pclServer->SendMessageToClient(kReplyProgress, acText, static_cast<int32_t>(std::strlen(acText) + 1));
    if (iResult != 0) return iResult;
  }
  int32_t iResult = _pclServer->SendMessageToClient(
      kReplyFileHeaders, _pclHeaders, _iCurrentFileHeader * static_cast<int32_t>(sizeof(NT_ServerFileHeader)));
  _iCurrentFileHeader = 0;
  return iResult;
}

// Lists one folder without descending and sends the names in fixed-size slots. The slots are one
// global array, so two listings must not run at the same time. If kNameSlots were 100, 250 names
// would go out as replies of 100, 100 and 50 slots.
int32_t NT_File::ReadFilesInDirectory(const char* pcSpec) {
  static const char kFn[] = "NT_File::ReadFilesInDirectory";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "dirName='%s'", pcSpec != nullptr ? pcSpec : "");
  WIN32_FIND_DATAA stEntry;
  HANDLE hSearch = pcSpec != nullptr ? GvFindFirstEntry(pcSpec, &stEntry) : INVALID_HANDLE_VALUE;
  if (hSearch == INVALID_HANDLE_VALUE) {
    DWORD dwError = pcSpec != nullptr ? GetLastError() : ERROR_INVALID_PARAMETER;
    errno = static_cast<int>(dwError);
    _pclServer->RecordOwn(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 1, "Scanning '%s'",
                          pcSpec != nullptr ? pcSpec : "NULL");
    // A path this server may not read is an error; a folder with nothing
    // in it is an empty listing.
    return IsRefusedPath(dwError) ? -1 : 0;
  }
  int32_t iSlots = 0;
  int32_t iResult = 0;
  do {
    if (std::strcmp(stEntry.cFileName, ".") == 0 || std::strcmp(stEntry.cFileName, "..") == 0) continue;
    // Whole slots are sent, so without the clearing a short name would be followed by the tail of
    // a longer one from the batch before.
    std::memset(g_acNameSlots[iSlots], 0, kNameSlotSize);
    Utf8CopyCut(g_acNameSlots[iSlots], kNameSlotSize, stEntry.cFileName);
    if (++iSlots == kNameSlots) {
      iResult = _pclServer->SendMessageToClient(kReplyFileNames, g_acNameSlots, kNameSlots * kNameSlotSize);
      iSlots = 0;
      if (iResult != 0) break;
    }
  } while (GvFindNextEntry(hSearch, &stEntry));
  GvFindEnd(hSearch);
  if (iResult == 0 && iSlots > 0)
    iResult = _pclServer->SendMessageToClient(kReplyFileNames, g_acNameSlots, iSlots * kNameSlotSize);
  return iResult;
}

// Reads the whole types file into a map first, then sends it in replies of at most
// kFileTypesPerReply records. The map sorts by extension, so the records do not follow the order
// of the file.
int32_t NT_File::ReadFileExtentions() {
  static const char kFn[] = "NT_File::ReadFileExtentions";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  std::ifstream in(g_strMimeTypes);
  if (!in) {
    errno = ENOENT;
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrGeneral, kSevError, 1,
                         "opening the Registry for key, %d HKEY_CLASSES_ROOT", static_cast<int>(ERROR_FILE_NOT_FOUND));
    return GlobalErrorState()->GetErrorCode();
  }
  // Extension (lower case) to media type; the first mention of an
  // extension wins, as a system's type look-up takes it.
  std::map<std::string, std::string> mapTypes;
  std::string strLine;
  while (std::getline(in, strLine)) {
    size_t szHash = strLine.find('#');
    if (szHash != std::string::npos) strLine.resize(szHash);
    // A line such as "text/html html HTM # web" stores ".html" and ".htm", both with "text/html".
    // A type without extensions adds nothing.
    std::istringstream words(strLine);
    std::string strType, strExtension;
    if (!(words >> strType)) continue;
    while (words >> strExtension) {
      for (char& c : strExtension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      mapTypes.emplace("." + strExtension, strType);
    }
  }
  FileExtentionInfo astRecords[kFileTypesPerReply + 1];
  int32_t iCount = 0;
  int32_t iResult = 0;
  for (const auto& [strExtension, strType] : mapTypes) {
    FileExtentionInfo& rstRecord = astRecords[iCount];
    rstRecord.Clear();
    Utf8CopyCut(rstRecord.Extention, sizeof rstRecord.Extention, strExtension.c_str());
    Utf8CopyCut(rstRecord.Description, sizeof rstRecord.Description, strType.c_str());
    if (++iCount == kFileTypesPerReply) {
      iResult = _pclServer->SendMessageToClient(kReplyFileTypes, astRecords,
                                                iCount * static_cast<int32_t>(sizeof(FileExtentionInfo)));
      iCount = 0;
      if (iResult != 0) return iResult;
    }
  }
  if (iCount > 0)
    iResult = _pclServer->SendMessageToClient(kReplyFileTypes, astRecords,
                                              iCount * static_cast<int32_t>(sizeof(FileExtentionInfo)));
  return iResult;
}

// Starts the program named in a client request: the command text is split into a program and at
// most one parameter, ProgramHostPath resolves the program, and GvStartProgram receives both. A
// failure is recorded and returns -1.
int32_t NT_File::ExecuteFile(const char* pcData, int32_t iLength) {
  static const char kFn[] = "NT_File::ExecuteFile";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pcData == nullptr || iLength < static_cast<int32_t>(sizeof(NT_ExecuteRequest))) {
    _pclServer->RecordBoth(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0, "%s",
                           "pvData is NULL; pointer invalid");
    return -1;
  }
  NT_ExecuteRequest stRequest;
  // Copied out because pcData need not be aligned for the structure. The extra byte in acCommand
  // gives a terminator even when the client filled the field to its end.
  std::memcpy(&stRequest, pcData, sizeof stRequest);
  char acCommand[sizeof stRequest.acCommand + 1];
  std::memcpy(acCommand, stRequest.acCommand, sizeof stRequest.acCommand);
  acCommand[sizeof stRequest.acCommand] = '\0';
  TrimWhiteSpace(acCommand);
  if (acCommand[0] == '\0') {
    _pclServer->RecordBoth(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0, "%s", "FileToExecute is empty");
    return -1;
  }
  std::string strParameter;
  bool bHasParameter = false;
  // Only the first blank splits: "run.exe in.txt /v" gives the program "run.exe" and the single
  // parameter "in.txt /v".
  if (char* pcBlank = std::strchr(acCommand, ' ')) {
    *pcBlank = '\0';
    strParameter = TrimWhiteSpace(pcBlank + 1);
    bHasParameter = true;
  }
  std::string strCommand = acCommand;
  // A program named without a folder is taken from the execute folder
  // (a host path here may part its folders with "/").
  bool bNamedAlone = strCommand.find_first_of("\\/") == std::string::npos;
  std::string strPrefix;
  // With the folder "C:\tools", the request "run.exe in.txt" becomes "C:\tools\run.exe" and
  // "C:\tools\in.txt", since the parameter gets the same prefix. Without the flag, or with a
  // folder in the program name, the prefix stays empty and both are used as given.
  if (stRequest.ucUseDefaultPath == 1 && bNamedAlone && _pcExecuteDirectory != nullptr &&
      _pcExecuteDirectory[0] != '\0')
    strPrefix = std::string(_pcExecuteDirectory) + "\\";
  std::string strProgram = strPrefix + strCommand;
  bool bBackground = stRequest.ucBackground == 1;
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                          "Program to Execute: '%s', Background Execution: %s, Use Default Path: %s",
                          strProgram.c_str(), bBackground ? "TRUE" : "FALSE",
                          stRequest.ucUseDefaultPath == 1 ? "TRUE" : "FALSE");
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "pcPathName: '%s'", strProgram.c_str());
  std::string strHost = ProgramHostPath(strProgram);
  if (strHost.empty()) {
    _pclServer->RecordBoth(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0, "File To Execute, %s, does not exist",
                           strProgram.c_str());
    return -1;
  }
  // The first argument is the program's own path, as is customary for argv[0]. The parameter is
  // one element of its own, blanks included; strCommandLine serves only the trace.
  std::vector<std::string> vecArgs = {strHost};
  std::string strCommandLine = strProgram;
  if (bHasParameter) {
    std::string strParameterPath = strPrefix + strParameter;
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "pcPathParameter: '%s'",
                            strParameterPath.c_str());
    vecArgs.push_back(strParameterPath);
    strCommandLine += " " + strParameterPath;
  }
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "Command Line '%s' (%d)", strCommandLine.c_str(),
                          static_cast<int>(strCommandLine.size()));
  DWORD dwError = GvStartProgram(strHost, vecArgs, !bBackground, nullptr);
  if (dwError != ERROR_SUCCESS) {
    // A program that could not be started is a failure, not a success.
    _pclServer->RecordBoth(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0,
                           "File To Execute, %s, could not be started, %d", strProgram.c_str(),
                           static_cast<int>(dwError));
    return -1;
  }
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "Executed Command Line '%s' in %s",
                          strCommandLine.c_str(), bBackground ? "Background" : "Foreground");
  return 0;
}

int32_t NT_File::DeleteFiles(const char* pcPath) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_File::DeleteFiles");
  (void)pcPath;
  return 0;
}

}  // namespace hc
