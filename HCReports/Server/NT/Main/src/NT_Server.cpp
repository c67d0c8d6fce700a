// NT_Server: the in-process NT server module and its dispatcher.
#include "hc/NT_Server.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hc/DebugTraceLog.h"
#include "hc/EngineRequest.h"
#include "hc/EnginePaths.h"
#include "hc/KCusServerData.h"
#include "hc/NT_File.h"
#include "hc/NT_Services.h"
#include "hc/NtUtil.h"
#include "hc/ServerRecords.h"
#include "hc/Utf8Cut.h"
#include "win32/SystemInfo.h"
#include "win32/Volume.h"
#if __has_include("hc/FileTransfer.h")
#include "hc/FileTransfer.h"
// When the header is absent, the four file-transfer cases and the creation of _pclFileTransfer are
// left out. The member then stays null and those requests reach the default case of Dispatcher.
#define HC_HAVE_FILE_TRANSFER 1
#endif

namespace hc {
namespace {

const char* Plural(long n) { return n == 1 ? "" : "s"; }

constexpr const char kNoData[] = "pvData is NULL; pointer invalid";
constexpr size_t kEntrySize = sizeof(KOBJ_DATA::KOBJ_T_ENTRY);

// The object's entry as a terminated text, however the field was filled.
std::string EntryOf(const KOBJ_BUFFER& rstObject) {
  const char* pcEntry = rstObject.KOBJ_R_DATA.KOBJ_T_ENTRY;
  // The search for the terminator stops at the end of the field, so an entry that fills it
  // completely is still read within bounds.
  return std::string(pcEntry, strnlen(pcEntry, kEntrySize));
}

// The engine's private folder for transferred files and programs,
// "<install>\tmp\Transfer": made with mode 0700 when missing, and refused
// unless it is a folder of this user closed to others.
std::string PrivateTransferFolder() {
  char acPath[kEnginePathSize] = {};
  const char* pcPath = BldHalcrenPathNm(acPath, "GRAVONEL_DIR", "tmp", "Transfer", 0);
  ErrorState::Reset(GlobalErrorState());  // a missing install folder leaves no folder, not an error
  // A pointer other than acPath, or an empty result, counts as failure here.
  if (pcPath != acPath || acPath[0] == '\0') return {};
  std::string strHost = EngineHostPath(acPath);
  // An entry that already exists is accepted for the moment, because the checks below judge it
  // whoever made it.
  if (::mkdir(strHost.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st;
  // lstat keeps a link from passing for a folder. The mask 077 covers the rights of group and
  // others: mode 0755 leaves 055 and is refused, 0700 leaves 0 and passes.
  if (::lstat(strHost.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return {};
  }
  return acPath;
}

// Builds the server without a return buffer or an object buffer; MainLoop sets the return buffer
// for each request. The result is null when memory runs out.
InProcessServer* MakeNtServer() {
  return new (std::nothrow) NT_Server(nullptr, kTransportInProcessServer, nullptr);
}

// The engine's in-process route reaches this server from the moment the
// library is loaded.
const bool g_bInstalled = (SetInProcessServerFactory(&MakeNtServer), true);

}  // namespace

// Cuts the leading node part off an object name. In "nt//HOST/C:\docs" the search starts after
// "//", finds the next "/" and returns "C:\docs". A "\" ends the node only when no "/" follows, so
// "//HOST\a/b" gives "b". A name without "//" comes back unchanged, and one that ends with the
// node gives an empty text, which WalkFileHierarchy refuses.
std::string ObjectPathOf(const char* pcEntry) {
  std::string strEntry = pcEntry != nullptr ? pcEntry : "";
  size_t szSlashes = strEntry.find("//");
  if (szSlashes == std::string::npos) return strEntry;
  size_t szCut = strEntry.find('/', szSlashes + 2);
  if (szCut == std::string::npos) szCut = strEntry.find('\\', szSlashes + 2);
  if (szCut == std::string::npos) return {};
  return strEntry.substr(szCut + 1);
}

// Passes the same factory as the initialiser of g_bInstalled, so a caller need not rely on that
// initialiser having run.
void NT_Server::Install() { SetInProcessServerFactory(&MakeNtServer); }

// Settles the transfer folder first and then makes the service objects. A service that cannot be
// allocated is recorded and left null while construction goes on; Dispatcher tests the member a
// request needs, so the other requests can still be served.
NT_Server::NT_Server(void* pvReturnBuffer_, int32_t iTransportType_, KOBJ_BUFFER* pstObjectBuffer_)
    : Server(pvReturnBuffer_, iTransportType_, kOperatingSystemWindowsNT, pstObjectBuffer_, kWrappedMessageLength,
             1, 4, false),
      _pclNT_File(nullptr),
      _pclNT_Filesystem(nullptr),
      _pclNT_Group(nullptr),
      _pclNT_Network(nullptr),
      _pclNT_User(nullptr),
      _pclFileTransfer(nullptr) {
  static const char kFn[] = "NT_Server::NT_Server";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  (void)g_bInstalled;
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                          "pvReturnBuffer=%p,iTransportType=%d,OSTNT=%d,pstObjectBuffer=%p,"
                          "MaximumNumberOfFileHeadersLength=%d,MaximumNumberOfFileHeaders=%d",
                          pvReturnBuffer, iTransportType, kOperatingSystemWindowsNT, static_cast<void*>(pstObjectBuffer),
                          kMaximumNumberOfFileHeadersLength, kMaximumNumberOfFileHeaders);
  // No message boxes for critical errors, faults or files that cannot be
  // opened (kept by the platform; nothing here shows any).
  SetErrorMode(0x8007);
  const char* pcTmp = std::getenv("HALCREN_TMP");
  if (pcTmp != nullptr && *pcTmp != '\0') {
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "Environment variable 'HALCREN_TMP' = '%s'",
                            pcTmp);
    _strTransferFolder.assign(pcTmp, strnlen(pcTmp, 1023));
  } else {
    _strTransferFolder = PrivateTransferFolder();
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "Temp Path = '%s'", _strTransferFolder.c_str());
  }
  // ExecuteFile puts its own "\" behind this folder, so a trailing one is dropped: "C:\tmp\"
  // becomes "C:\tmp".
  if (!_strTransferFolder.empty() && _strTransferFolder.back() == '\\') _strTransferFolder.pop_back();
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "Transfer PathName = '%s'",
                          _strTransferFolder.c_str());

  auto fail = [this](const char* pcMember, size_t szSize) {
    int n = static_cast<int>(szSize);
    RecordBoth(__FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0, "allocating %d byte%s for %s", n, Plural(n),
               pcMember);
  };
  // Without a private folder there is none: never a shared default.
  const char* pcFolder = _strTransferFolder.c_str();
  _pclNT_Filesystem = new (std::nothrow) NT_Filesystem(this);
  if (_pclNT_Filesystem == nullptr) fail("_pclNT_Filesystem", sizeof(NT_Filesystem));
  // Must follow the creation of _pclNT_Filesystem, because NT_File stores the pointer it is given
  // here. If that is null, WalkFileHierarchy reports that the volume cannot be read.
  _pclNT_File = new (std::nothrow) NT_File(this, _pclNT_Filesystem, kMaximumNumberOfFileHeaders, pcFolder);
  if (_pclNT_File == nullptr) fail("_pclNT_File", sizeof(NT_File));
  _pclNT_Group = new (std::nothrow) NT_Group(this);
  if (_pclNT_Group == nullptr) fail("_pclNT_Group", sizeof(NT_Group));
  _pclNT_Network = new (std::nothrow) NT_Network(this);
  if (_pclNT_Network == nullptr) fail("_pclNT_Network", sizeof(NT_Network));
  _pclNT_User = new (std::nothrow) NT_User(this);
  if (_pclNT_User == nullptr) fail("_pclNT_User", sizeof(NT_User));
#ifdef HC_HAVE_FILE_TRANSFER
  _pclFileTransfer = new (std::nothrow) FileTransfer(this, pcFolder);
  if (_pclFileTransfer == nullptr) fail("_pclFileTransfer", sizeof(FileTransfer));
#endif
}

NT_Server::~NT_Server() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_Server::~NT_Server");
#ifdef HC_HAVE_FILE_TRANSFER
  delete _pclFileTransfer;
#endif
  delete _pclNT_User;
  delete _pclNT_Group;
  // Goes before the filesystem object, to which it holds a pointer.
  delete _pclNT_File;
  delete _pclNT_Filesystem;
  delete _pclNT_Network;
}

// Serves one request and returns null once its final reply has been sent, even if that reply was
// an error text. A non-null return means the connection could not be made or opened, or a final
// reply could not be sent. The text comes from the global error state, which the next call resets,
// so use it before then.
const char* NT_Server::MainLoop(const char* pcMessage, int32_t iLength, void* pvResultContainer) {
  static const char kFn[] = "NT_Server::MainLoop";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  pvReturnBuffer = pvResultContainer;
  // ReceiveMessageFromClient looks at both error states to choose its final reply, so a leftover
  // from the request before would be reported as this one's failure.
  ErrorState::Reset(GlobalErrorState());
  _clErrorState.Reset();
  if (_pclServerCommunication == nullptr) {
    RecordBoth(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0, "%s",
               "the in-process server could not be made; no request is served");
    return GlobalErrorState()->GetErrorMessage();
  }
  const char* pcError = _pclServerCommunication->netopen(pstObjectBuffer, iTransportType, 7, -1);
  if (pcError != nullptr) {
    RecordBothText(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, pcError);
    return GlobalErrorState()->GetErrorMessage();
  }
  if (ReceiveMessageFromClient(pcMessage, iLength) != 0) return GlobalErrorState()->GetErrorMessage();
  return nullptr;
}

// Unpacks one message, runs it and closes the exchange with a single final reply, after whatever
// data replies the handler sent. An error text goes out only when the result is nonzero and an
// error is recorded. A zero result ends with kReplyDone even if something was recorded on the way,
// such as a folder that could not be scanned.
int32_t NT_Server::ReceiveMessageFromClient(const char* pcMessage, int32_t iLength) {
  static const char kFn[] = "NT_Server::ReceiveMessageFromClient";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  uint32_t uiCode = 0;
  KOBJ_BUFFER stObject;
  const char* pcData = nullptr;
  int32_t iDataLength = 0;
  ExtractComponentsFromClientMessage(pcMessage, iLength, &uiCode, &stObject, &pcData, &iDataLength);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "received message type %d",
                          static_cast<int>(uiCode));
  int32_t iResult = Dispatcher(uiCode, stObject, pcData, iDataLength);
  if (iResult != 0 && (_clErrorState.HasError() || GlobalErrorState()->HasError())) {
    const char* pcText = _clErrorState.HasError() ? _clErrorState.GetErrorMessage()
                                                  : GlobalErrorState()->GetErrorMessage();
    std::string strText = pcText != nullptr ? pcText : "";
    // The text must fit one reply; the record keeps it whole.
    if (strText.size() > static_cast<size_t>(kWrappedMessageLength - 1)) strText.resize(kWrappedMessageLength - 1);
    return SendMessageToClient(kReplyErrorText, strText.c_str(), static_cast<int32_t>(strText.size() + 1));
  }
  char cDone = 0;
  return SendMessageToClient(kReplyDone, &cDone, 1);
}

// Selects the handler for a request code. Handlers send their own data replies; the value returned
// here only decides, together with the error states, which final reply follows. An unknown code
// returns -1 and records nothing.
int32_t NT_Server::Dispatcher(uint32_t uiMessageType, const KOBJ_BUFFER& rstObject, const char* pcData,
                              int32_t iDataLength) {
  static const char kFn[] = "NT_Server::Dispatcher";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "uMessageType = '%d'\n",
                          static_cast<int>(uiMessageType));
  auto received = [](const char* pcName) {
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "received %s request", pcName);
  };
  // Requests that carry data: none is refused as the record of the data,
  // too little as a request that cannot be read.
  auto needData = [&](int32_t iNeeded) -> bool {
    // If 4 bytes are needed, 0 bytes are recorded in the global error state and 3 bytes through
    // RecordOwn with both counts. Callers return kErrNullPointer for either case.
    if (pcData == nullptr || iDataLength <= 0) {
      ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0, "%s",
                           kNoData);
      return false;
    }
    if (iDataLength < iNeeded) {
      RecordOwn(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0,
                "request %u carries %d byte%s of data; it needs %d", uiMessageType, iDataLength,
                Plural(iDataLength), iNeeded);
      return false;
    }
    return true;
  };
  auto missing = [&](const void* pvMember, const char* pcName) -> bool {
    // True means the service is absent, the opposite sense to needData, where true means go on.
    if (pvMember != nullptr) return false;
    RecordOwn(__FILE__, __LINE__, kFn, kErrNullObject, kSevSevere, 0, "%s is NULL; pointer invalid", pcName);
    return true;
  };
  const std::string strEntry = EntryOf(rstObject);
  std::string strPath;
  switch (uiMessageType) {
    case KCLI_K_DELETE_FILE: {
      received("KCLI_K_DELETE_FILE");
      // Starting at index 2 steps over the two leading backslashes of a network name: "\\HOST\dir"
      // is cut at index 6 and passes on "\dir". "C:\dir" is cut at index 2 and gives the same.
      size_t szSlash = strEntry.size() > 2 ? strEntry.find('\\', 2) : std::string::npos;
      if (szSlash == std::string::npos) {
        RecordOwn(__FILE__, __LINE__, kFn, kErrGeneral, kSevWarning, 0, "%s", "No directory specified to process");
        return -1;
      }
      if (missing(_pclNT_File, "_pclNT_File")) return -1;
      return _pclNT_File->DeleteFiles(strEntry.c_str() + szSlash);
    }
    case KCLI_K_GET_SIZE:
    case KCLI_K_READ_FILE_SYSTEM:
    case KCLI_K_READ_ALL_FILES:
    case KCLI_K_DEVICE_INFO: {
      strPath = ObjectPathOf(strEntry.c_str());
      if (uiMessageType == KCLI_K_GET_SIZE) {
        received("KCLI_K_GET_SIZE");
        if (missing(_pclNT_Filesystem, "_pclNT_Filesystem")) return -1;
        return _pclNT_Filesystem->CalculateDiskUsage(strPath.c_str(), _pclNT_File);
      }
      DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "reading filesystem or tree '%s'",
                              strPath.c_str());
      if (uiMessageType == KCLI_K_DEVICE_INFO) {
        received("KCLI_K_DEVICE_INFO");
        if (missing(_pclNT_Filesystem, "_pclNT_Filesystem")) return -1;
        return _pclNT_Filesystem->GetDeviceInformation(strPath.c_str());
      }
      received(uiMessageType == KCLI_K_READ_ALL_FILES ? "KCLI_K_READ_ALL_FILES" : "KCLI_K_READ_FILE_SYSTEM");
      if (missing(_pclNT_File, "_pclNT_File")) return -1;
      // The walk options, when the request carries them.
      uint32_t uiOptions = 0;
      // The options are four bytes in network order. With less data uiOptions stays 0, which
      // leaves the access-list marks on.
      if (pcData != nullptr && iDataLength >= 4) {
        std::memcpy(&uiOptions, pcData, sizeof uiOptions);
        uiOptions = ntohl(uiOptions);
      }
      _pclNT_File->SetAccessListMarks((uiOptions & kWalkNoAccessListMarks) == 0);
      int32_t iWalked = _pclNT_File->WalkFileHierarchy(strPath.c_str(), nullptr);
      // The NT_File object lives on after this request, so the setting goes back to its default;
      // otherwise the next walk of any kind would inherit it.
      _pclNT_File->SetAccessListMarks(true);
      return iWalked;
    }
    case KCLI_K_UICTOASC:
      received("KCLI_K_UICTOASC");
      if (!needData(static_cast<int32_t>(sizeof(NT_SecurityId)))) return kErrNullPointer;
      if (missing(_pclNT_User, "_pclNT_User")) return -1;
      return _pclNT_User->ConvertUserIDToUserName(pcData, iDataLength);
    case KCLI_K_GIDTOASC:
      received("KCLI_K_GIDTOASC");
      if (!needData(static_cast<int32_t>(sizeof(NT_SecurityId)))) return kErrNullPointer;
      return 0;
    case KCLI_K_GET_UAF:
    case KCLI_K_GET_GROUPS:
      received(uiMessageType == KCLI_K_GET_UAF ? "KCLI_K_GET_UAF" : "KCLI_K_GET_GROUPS");
      if (missing(_pclNT_User, "_pclNT_User")) return -1;
      return _pclNT_User->SendUsersAndGroups();
    case KCLI_K_THRESH_FRAG:
      received("KCLI_K_THRESH_FRAG");
      return 0;
    case KCLI_K_FLUSH_SERVER:
      received("KCLI_K_FLUSH_SERVER");
      return 0;
#ifdef HC_HAVE_FILE_TRANSFER
    case KCLI_K_OPENFILE:
      received("KCLI_K_OPENFILE");
      if (!needData(1)) return kErrNullPointer;
      if (missing(_pclFileTransfer, "_pclFileTransfer")) return -1;
      return _pclFileTransfer->OpenFile(pcData, iDataLength);
    case KCLI_K_WRITEFILE:
      received("KCLI_K_WRITEFILE");
      if (!needData(1)) return kErrNullPointer;
      if (missing(_pclFileTransfer, "_pclFileTransfer")) return -1;
      return _pclFileTransfer->WriteFile(pcData, iDataLength);
    case KCLI_K_READFILE:
      received("KCLI_K_READFILE");
      if (missing(_pclFileTransfer, "_pclFileTransfer")) return -1;
      return _pclFileTransfer->ReadFile();
    case KCLI_K_CLOSEFILE:
      received("KCLI_K_CLOSEFILE");
      if (missing(_pclFileTransfer, "_pclFileTransfer")) return -1;
      return _pclFileTransfer->CloseFile();
#endif
    case KCLI_K_ACL: {
      received("KCLI_K_ACL");
      if (!needData(1)) return kErrNullPointer;
      // The name may arrive without a terminator, so its length is bounded by the data. needData
      // has already ruled out a length of zero or less, which the cast would otherwise turn into a
      // huge one.
      std::string strFile(pcData, strnlen(pcData, static_cast<size_t>(iDataLength)));
      if (missing(_pclNT_Group, "_pclNT_Group")) return -1;
      return _pclNT_Group->GetACLFromFile(strFile.c_str());
    }
    case KCLI_K_EXECUTE_SRV:
      received("KCLI_K_EXECUTE_SRV");
      // A request that is too short is turned away here with its byte count, before ExecuteFile
      // makes its own size check.
      if (!needData(static_cast<int32_t>(sizeof(NT_ExecuteRequest)))) return kErrNullPointer;
      if (missing(_pclNT_File, "_pclNT_File")) return -1;
      return _pclNT_File->ExecuteFile(pcData, iDataLength);
    case KCLI_K_ASCTOUIC:
      received("KCLI_K_ASCTOUIC");
      return 0;
    case KCLI_K_ASCTOGID:
      received("KCLI_K_ASCTOGID");
      return 0;
    case KCLI_K_GET_NODES:
      received("KCLI_K_GET_NODES");
      if (missing(_pclNT_Network, "_pclNT_Network")) return -1;
      return _pclNT_Network->GetNodes();
    case KCLI_K_GET_DEVICES:
      received("KCLI_K_GET_DEVICES");
      if (missing(_pclNT_Network, "_pclNT_Network")) return -1;
      return _pclNT_Network->GetDevices();
    case KCLI_K_GET_NODETYPE: {
      received("KCLI_K_GET_NODETYPE");
      uint32_t uiType = htonl(static_cast<uint32_t>(kOperatingSystemWindowsNT));
      return SendMessageToClient(kReplyNodeType, &uiType, 4);
    }
    case KCLI_K_GET_FILES_IN_DIRECTORY:
      received("KCLI_K_GET_FILES_IN_DIRECTORY");
      if (missing(_pclNT_File, "_pclNT_File")) return -1;
      // Takes the entry as it came, not cut by ObjectPathOf, and uses it directly as the search
      // specification.
      return _pclNT_File->ReadFilesInDirectory(strEntry.c_str());
    case KCLI_K_SERVER_INFO:
      received("KCLI_K_SERVER_INFO");
      return SendServerInfoToClient(strEntry.c_str());
    case KCLI_K_SEND_MSG_TO_NT_CONSOLE: {
      received("KCLI_K_SEND_MSG_TO_NT_CONSOLE");
      if (!needData(static_cast<int32_t>(sizeof(KCUS_SERVER_DATA)))) return kErrNullPointer;
      KCUS_SERVER_DATA stMessage;
      // Copied into a local because pcData need not be aligned and must not be changed. Ending
      // both texts in the copy bounds them even when the client filled the fields completely.
      std::memcpy(static_cast<void*>(&stMessage), pcData, sizeof stMessage);
      stMessage.KCUS_T_MESSAGE[sizeof stMessage.KCUS_T_MESSAGE - 1] = '\0';
      stMessage.KCUS_T_SERVER[sizeof stMessage.KCUS_T_SERVER - 1] = '\0';
      return SendMessageToNTConsole(&stMessage, "Halcren");
    }
    case KCLI_K_GET_NT_REGISTRY_FILENAMEINFO:
      received("KCLI_K_GET_NT_REGISTRY_FILENAMEINFO");
      if (missing(_pclNT_File, "_pclNT_File")) return -1;
      return _pclNT_File->ReadFileExtentions();
    default:
      return -1;
  }
}

int32_t NT_Server::SendServerInfoToClient(const char* pcObjectSpec) {
  static const char kFn[] = "NT_Server::SendServerInfoToClient";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "   this: 0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "pcObjEntryNm: '%s'",
                          pcObjectSpec != nullptr ? pcObjectSpec : "");
  KSRV_INFO stInfo;
  // The structure is sent whole, so clearing it keeps stray stack bytes out of the reply. It also
  // leaves a text empty when nothing below fills it, as with an unlisted processor architecture or
  // a failed version query.
  std::memset(static_cast<void*>(&stInfo), 0, sizeof stInfo);
  stInfo.record_length = KSRV_INFO::kRecordLength;
  stInfo.release_level = uSetCurrServerRelLev;
  stInfo.release_id_level = uSetCurrServerRelIdLev;
  if (pcObjectSpec != nullptr) {
    size_t n = strnlen(pcObjectSpec, 256);
    std::memcpy(stInfo.object_spec, pcObjectSpec, n);
  }
  SYSTEM_INFO stSystem;
  GetSystemInfo(&stSystem);
  // For architecture 0 the level picks the suffix: 5 gives "Intel-Pentium", and 6 falls through to
  // "Intel-Unknown".
  switch (stSystem.wProcessorArchitecture) {
    case 0: {
      const char* pcLevel = stSystem.wProcessorLevel == 3   ? "-386"
                            : stSystem.wProcessorLevel == 4 ? "-486"
                            : stSystem.wProcessorLevel == 5 ? "-Pentium"
                                                            : "-Unknown";
      std::snprintf(stInfo.cpu_text, sizeof stInfo.cpu_text, "Intel%s", pcLevel);
      break;
    }
    case 1:
      std::snprintf(stInfo.cpu_text, sizeof stInfo.cpu_text, "Mips-%d R%d", stSystem.wProcessorLevel * 65536,
                    stSystem.wProcessorLevel * 256);
      break;
    case 2:
      std::snprintf(stInfo.cpu_text, sizeof stInfo.cpu_text, "Alpha-%d", stSystem.wProcessorLevel);
      break;
    case 3:
      std::snprintf(stInfo.cpu_text, sizeof stInfo.cpu_text, "PowerPC-%d", stSystem.wProcessorLevel);
      break;
    default:
      break;
  }
  OSVERSIONINFOA stVersion{};
  // GetVersionExA requires the size to be set before the call and fails without it.
  stVersion.dwOSVersionInfoSize = sizeof stVersion;
  if (GetVersionExA(&stVersion)) {
    const char* pcPlatform = stVersion.dwPlatformId == 0   ? "Windows 3.1"
                             : stVersion.dwPlatformId == 1 ? "Windows 95"
                                                           : "Windows NT";
    // Platform 2 with version 4.0 and build 1381 gives "Windows NT 4.0, Build 1381".
    std::snprintf(stInfo.os_text, sizeof stInfo.os_text, "%s %u.%u, Build %u", pcPlatform,
                  stVersion.dwMajorVersion, stVersion.dwMinorVersion, stVersion.dwBuildNumber);
  }
  // Comes after the last field is set, because a number written later would go out in host order.
  stInfo.ConvertHostToNetworkByteOrder();
  return SendMessageToClient(kReplyServerInfo, &stInfo, static_cast<int32_t>(sizeof stInfo));
}

}  // namespace hc
