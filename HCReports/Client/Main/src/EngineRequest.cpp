#include "hc/EngineRequest.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "hc/RecordLayout.h"
#include "hc/Utf8Cut.h"

namespace hc {
namespace {

constexpr size_t kEntrySize = sizeof(KOBJ_DATA::KOBJ_T_ENTRY);  // 255
// Request data beyond this cannot be carried by any route (it is the largest
// reply buffer, well above the TCP frame limit); it also keeps 864 + n from
// overflowing.
constexpr int32_t kMaxRequestData = kReplyBufferSize;

const char kDomainPathFormat[] =
    "Domain paths are not supported.Supports TCP/IP and DECNet protocols.\n%s";

// Records a failure in the global record (which keeps its first error),
// writes it to the trace log and returns the record's message.
const char* Fail(const char* pcFunction, int iLine, int32_t iCode, int32_t iSeverity,
                 const std::string& sMessage) {
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, iLine, pcFunction, "%s", sMessage.c_str());
  ErrorState::SetError(GlobalErrorState(), __FILE__, iLine, pcFunction, iCode, iSeverity, 0, "%s",
                       sMessage.c_str());
  return GlobalErrorState()->GetErrorMessage();
}

// The object's entry as a terminated text, however the field was filled.
void CopyEntry(char (&acTo)[kEntrySize + 1], const KOBJ_BUFFER* pObject) {
  const char* pcEntry = pObject->KOBJ_R_DATA.KOBJ_T_ENTRY;
  size_t n = strnlen(pcEntry, kEntrySize);
  std::memcpy(acTo, pcEntry, n);
  acTo[n] = '\0';
}

// True when pcEntry names the local node: it begins with pcLocal and the
// host name ends there (a "/", a ":" and port, or the end), so that
// "//hostA2/..." is not taken for "//hostA".
bool IsLocalEntry(const char* pcEntry, const char* pcLocal) {
  size_t n = std::strlen(pcLocal);
  if (n == 0 || std::strncmp(pcEntry, pcLocal, n) != 0) return false;
  char c = pcEntry[n];
  return c == '\0' || c == '/' || c == ':';
}

void DeleteBuffer(void* pv) { delete static_cast<ServerConnectionBuffer*>(pv); }

}  // namespace

// ---------------------------------------------------------------------------

ServerConnectionBuffer::ServerConnectionBuffer()
    : _pclObject(new (std::nothrow) KOBJ_BUFFER()),
      _pclConnection(new (std::nothrow) ServerCommunication()) {
  if (_pclObject != nullptr) std::memset(static_cast<void*>(_pclObject), 0, sizeof(KOBJ_BUFFER));
}

ServerConnectionBuffer::~ServerConnectionBuffer() {
  delete _pclConnection;
  delete _pclObject;
}

// ---------------------------------------------------------------------------

Server_Communication_interface::Server_Communication_interface()
    : _pclCache(new (std::nothrow) list_mgr(1)), _uiNewConnection(0), _uiTransportType(0) {
  _acLocalNodeName[0] = '\0';
  uint16_t usModel = 0;
  if (GetCurrentNodeInformation(_acLocalNodeName, &usModel, 1) != nullptr) {
    _acLocalNodeName[0] = '\0';
  }
}

Server_Communication_interface::~Server_Communication_interface() {
  if (_pclCache == nullptr) return;
  char acClose[4];
  const uint32_t uiClose = NetU32(kReplyDone);
  std::memcpy(acClose, &uiClose, 4);
  int32_t iCount = _pclCache->count();
  _pclCache->first();
  for (int32_t i = 0; i < iCount; ++i) {
    void* pv = nullptr;
    _pclCache->current(&pv);
    auto* pBuffer = static_cast<ServerConnectionBuffer*>(pv);
    // Only a server module across TCP expects the closing message; the
    // in-process server would answer it as an unknown request.
    if (pBuffer != nullptr && pBuffer->_pclConnection != nullptr &&
        pBuffer->_pclConnection->GetTransportType() == kTransportTcp &&
        pBuffer->_pclConnection->IsConn()) {
      pBuffer->_pclConnection->netsend(acClose, 4, nullptr);
    }
    DeleteBuffer(pv);
    _pclCache->next();
  }
  delete _pclCache;
}

const char* Server_Communication_interface::get_node(const KOBJ_BUFFER* pObject) {
  static char acNode[kEntrySize + 1];
  acNode[0] = '\0';
  if (pObject == nullptr) return acNode;
  CopyEntry(acNode, pObject);
  if (char* p = std::strstr(acNode, "::"); p != nullptr) {
    p[2] = '\0';
  } else if (char* q = std::strstr(acNode, "//"); q != nullptr) {
    if (char* r = std::strchr(q + 2, '/'); r != nullptr) *r = '\0';
  } else if (char* b = std::strchr(acNode, '\\'); b != nullptr) {
    // The first "\" from the second character after the first one.
    if (b[1] != '\0') {
      if (char* r = std::strchr(b + 2, '\\'); r != nullptr) *r = '\0';
    }
  }
  return acNode;
}

ServerCommunication* Server_Communication_interface::connection(const KOBJ_BUFFER* pObject) {
  static const char kFn[] = "Server_Communication_interface::connection";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  _uiNewConnection = 1;
  if (pObject == nullptr) {
    Fail(kFn, __LINE__, kErrNullPointer, kSevSevere, "KOBJ_BUFFER is NULL; pointer invalid");
    return nullptr;
  }
  if (_pclCache == nullptr) {
    Fail(kFn, __LINE__, kErrNullPointer, kSevSevere, "connection cache is NULL; pointer invalid");
    return nullptr;
  }
  std::string sKey = get_node(pObject);

  int32_t iCount = _pclCache->count();
  _pclCache->first();
  for (int32_t i = 0; i < iCount; ++i) {
    void* pv = nullptr;
    _pclCache->current(&pv);
    auto* pBuffer = static_cast<ServerConnectionBuffer*>(pv);
    if (pBuffer != nullptr && sKey == get_node(pBuffer->_pclObject)) {
      if (pBuffer->_pclConnection->IsConn()) {
        _uiNewConnection = 0;
        return pBuffer->_pclConnection;
      }
      // Found broken: replaced by a new connection below.
      _pclCache->remove();
      DeleteBuffer(pBuffer);
      break;
    }
    _pclCache->next();
  }

  auto* pBuffer = new (std::nothrow) ServerConnectionBuffer();
  if (pBuffer == nullptr || !pBuffer->IsValid()) {
    delete pBuffer;
    Fail(kFn, __LINE__, kErrNullPointer, kSevSevere,
         "ServerConnectionBuffer is NULL; pointer invalid");
    return nullptr;
  }
  std::memcpy(static_cast<void*>(pBuffer->_pclObject), pObject, sizeof(KOBJ_BUFFER));
  // The key is never longer than the entry it was cut from.
  char* pcEntry = pBuffer->_pclObject->KOBJ_R_DATA.KOBJ_T_ENTRY;
  std::memset(pcEntry, 0, kEntrySize);
  std::memcpy(pcEntry, sKey.data(), std::min(sKey.size(), kEntrySize - 1));
  if (_pclCache->append(pBuffer) != nullptr) {
    delete pBuffer;
    return nullptr;
  }
  return pBuffer->_pclConnection;
}

char* Server_Communication_interface::build_request(uint32_t uiCode, const KOBJ_BUFFER* pObject,
                                                    int32_t iDataLength, const char* pcData,
                                                    int32_t* piLength) {
  static const char kFn[] = "Server_Communication_interface::build_request";
  if (piLength != nullptr) *piLength = 0;
  if (pObject == nullptr || piLength == nullptr) {
    Fail(kFn, __LINE__, kErrNullPointer, kSevSevere,
         pObject == nullptr ? "KOBJ_BUFFER is NULL; pointer invalid"
                            : "message length is NULL; pointer invalid");
    return nullptr;
  }
  if (iDataLength < 0 || iDataLength > kMaxRequestData || (iDataLength > 0 && pcData == nullptr)) {
    Fail(kFn, __LINE__, kErrInvalidValue, kSevError,
         "request data of " + std::to_string(iDataLength) + " bytes " +
             (iDataLength > 0 && pcData == nullptr ? "is missing" : "cannot be sent") +
             " (at most " + std::to_string(kMaxRequestData) + " bytes)");
    return nullptr;
  }
  int32_t iLength = kRequestHeaderSize + iDataLength;
  char* pcMessage = new (std::nothrow) char[static_cast<size_t>(iLength)];
  if (pcMessage == nullptr) {
    Fail(kFn, __LINE__, kErrAllocation, kSevSevere,
         "allocating " + std::to_string(iLength) + " bytes for the request message");
    return nullptr;
  }
  const uint32_t uiNetCode = NetU32(uiCode);
  std::memcpy(pcMessage, &uiNetCode, 4);
  KOBJ_BUFFER clCopy;
  std::memcpy(static_cast<void*>(&clCopy), pObject, sizeof(KOBJ_BUFFER));
  clCopy.ConvertHostToNetworkByteOrder();
  std::memcpy(pcMessage + 4, &clCopy, sizeof(KOBJ_BUFFER));
  if (iDataLength > 0) std::memcpy(pcMessage + kRequestHeaderSize, pcData, iDataLength);
  *piLength = iLength;
  return pcMessage;
}

const char* Server_Communication_interface::transaction(uint32_t uiCode,
                                                        const KOBJ_BUFFER* pObject,
                                                        int32_t iDataLength, const char* pcData,
                                                        ServerCommunication* pConnection,
                                                        void* pvContainer) {
  static const char kFn[] = "Server_Communication_interface::transaction";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  if (pConnection == nullptr) {
    return Fail(kFn, __LINE__, kErrNullPointer, kSevSevere,
                "ServerCommunication is NULL; pointer invalid");
  }
  int32_t iLength = 0;
  char* pcMessage = build_request(uiCode, pObject, iDataLength, pcData, &iLength);
  if (pcMessage == nullptr) return GlobalErrorState()->GetErrorMessage();
  char* pcReply = new (std::nothrow) char[kReplyBufferSize];
  if (pcReply == nullptr) {
    delete[] pcMessage;
    return Fail(kFn, __LINE__, kErrAllocation, kSevSevere,
                "allocating " + std::to_string(kReplyBufferSize) + " bytes for the reply buffer");
  }

  const char* pcResult = pConnection->netsend(pcMessage, iLength, pvContainer);
  uint32_t uiTransport = pConnection->GetTransportType();
  uint32_t uiLast = uiCode;
  while (pcResult == nullptr && uiLast != kReplyDone) {
    if (uiTransport == kTransportInProcessClient) break;  // served during the send
    if (uiTransport != kTransportTcp) {
      pcResult = Fail(kFn, __LINE__, kErrNoConnection, kSevError,
                      "No server module answers on this route; requests reach another "
                      "node over TCP/IP only.\n" + std::string(get_node(pObject)));
      break;
    }
    int32_t iReceived = 0;
    pcResult = pConnection->netreceive(pcReply, kReplyBufferSize, &iReceived);
    if (pcResult != nullptr) break;
    if (iReceived < 4 || iReceived - 4 > 0xFFFF) {
      pcResult = Fail(kFn, __LINE__, kErrInvalidValue, kSevError,
                      "reply of " + std::to_string(iReceived) +
                          " bytes has no room for its 4-byte code");
      break;
    }
    ReplyEntry aEntries[2] = {};
    std::memcpy(&uiLast, pcReply, 4);
    uiLast = NetU32(uiLast);
    aEntries[0].usLength = static_cast<uint16_t>(iReceived - 4);
    aEntries[0].usCode = static_cast<uint16_t>(uiLast & 0xFFFF);
    aEntries[0].pcData = pcReply + 4;
    pcResult = SRVCOM::process_reply(aEntries, pvContainer);
  }
  delete[] pcMessage;
  delete[] pcReply;
  return pcResult;
}

// ---------------------------------------------------------------------------

const char* SRVCOM::Get(const KOBJ_BUFFER* pObject, uint32_t uiCode, void* pvContainer,
                        const char* pcData, int32_t iDataLength) {
  static const char kFn[] = "SRVCOM::Get";
  DebugTraceLog trace(__FILE__, __LINE__, kFn);
  ErrorState::Reset(GlobalErrorState());
  if (_pclInterface == nullptr) {
    return Fail(kFn, __LINE__, kErrNullObject, kSevSevere,
                "Server_Communication_interface is NULL; pointer invalid");
  }
  if (pObject == nullptr) {
    return Fail(kFn, __LINE__, kErrNullPointer, kSevSevere, "KOBJ_BUFFER is NULL; pointer invalid");
  }
  KOBJ_BUFFER clLocal;
  std::memcpy(static_cast<void*>(&clLocal), pObject, sizeof(KOBJ_BUFFER));
  char acEntry[kEntrySize + 1];
  CopyEntry(acEntry, pObject);

  uint32_t uiTransport = 0;
  bool bLocal = false;
  if (std::strstr(acEntry, "::") != nullptr) {
    uiTransport = kTransportDecnet;
  } else if (std::strstr(acEntry, "//") != nullptr) {
    if (IsLocalEntry(acEntry, _pclInterface->GetLocalNodeName())) {
      bLocal = true;
    } else {
      uiTransport = kTransportTcp;
    }
  } else if (std::strstr(acEntry, "\\\\") != nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0,
                         kDomainPathFormat, acEntry);
    return SetStaticMessage(GlobalErrorState()->GetErrorMessage());
  } else {
    bLocal = true;
  }
  if (bLocal) {
    uiTransport = kTransportInProcessClient;
    char* pcKey = clLocal.KOBJ_R_DATA.KOBJ_T_ENTRY;
    std::memset(pcKey, 0, kEntrySize);
    std::memcpy(pcKey, kLocalNodeKey, sizeof kLocalNodeKey);
  }
  _pclInterface->_uiTransportType = uiTransport;

  ServerCommunication* pConnection = _pclInterface->connection(&clLocal);
  if (pConnection == nullptr) return GlobalErrorState()->GetErrorMessage();
  if (const char* pc = pConnection->netopen(pObject, uiTransport, kModeClient, -1); pc != nullptr) {
    return pc;
  }
  _pclInterface->_uiNewConnection = 0;
  return _pclInterface->transaction(uiCode, pObject, iDataLength, pcData, pConnection,
                                    pvContainer);
}

const char* SRVCOM::process_reply(const ReplyEntry* pEntries, void* pvContainer) {
  static const char kFn[] = "SRVCOM::process_reply";
  if (pEntries == nullptr) return nullptr;
  ReplyHandler pfnHandler = GetReplyHandler();
  if (pfnHandler == nullptr) {
    return Fail(kFn, __LINE__, kErrInternal, kSevSevere, "no reply handler is installed");
  }
  for (const ReplyEntry* p = pEntries; p->usLength != 0 || p->usCode != 0; ++p) {
    if (const char* pc = pfnHandler(p->usCode, p->pcData, p->usLength, pvContainer);
        pc != nullptr) {
      return pc;
    }
  }
  return nullptr;
}

}  // namespace hc
