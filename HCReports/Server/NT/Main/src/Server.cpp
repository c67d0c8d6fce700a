// Server: the base of the server modules and its message helpers.
#include "hc/Server.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>
#include <new>

#include "hc/DebugTraceLog.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/Utf8Cut.h"

namespace hc {
namespace {

// Only 1 takes the singular; 0 gives "0 bytes".
const char* Plural(long n) { return n == 1 ? "" : "s"; }

}  // namespace

// Allocates the message buffer, four bytes longer than asked for to make room for the message
// code, and the communication object. Failures are not thrown but left in the error states, so a
// caller has to look there after construction. The two buffers passed in are only pointed to and
// stay the caller's.
Server::Server(void* pvReturnBuffer_, int32_t iTransportType_, int32_t eOperatingSystemType_,
               KOBJ_BUFFER* pstObjectBuffer_, int32_t iWrappedMessageLength, uint16_t uRelLev,
               uint16_t uRelIdLev, bool bInetd)
    : eSetIsInetdServer(bInetd),
      _pclServerCommunication(nullptr),
      pvReturnBuffer(pvReturnBuffer_),
      iTransportType(iTransportType_),
      eOperatingSystemType(eOperatingSystemType_),
      pstObjectBuffer(pstObjectBuffer_),
      _pcWrappedMessage(nullptr),
      _iWrappedMessageLength(iWrappedMessageLength + 4),
      uSetCurrServerRelLev(uRelLev),
      uSetCurrServerRelIdLev(uRelIdLev) {
  static const char kFn[] = "Server::Server";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "   this: 0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  DebugTraceLog::LogDebug(
      GlobalTraceLog(), __FILE__, __LINE__, kFn,
      "pvReturnBuffer: %p, iTransportType: %d, eOperatingSystemType: %d, pstObjectBuffer: %p, "
      "iWrappedMessageLength: %d, uSetCurrServerRelLev: %u, uSetCurrServerRelIdLev: %u, "
      "eSetIsInetdServer: %s",
      pvReturnBuffer, iTransportType, eOperatingSystemType, static_cast<void*>(pstObjectBuffer),
      iWrappedMessageLength, uRelLev, uRelIdLev, bInetd ? "TrueState" : "FalseState");
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "allocating %d byte%s for _pcWrappedMessage",
                          _iWrappedMessageLength, Plural(_iWrappedMessageLength));
  // The nothrow form returns null instead of throwing, which is what the test below relies on.
  _pcWrappedMessage = new (std::nothrow) char[_iWrappedMessageLength];
  if (_pcWrappedMessage == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                         "allocating %d byte%s for _pcWrappedMessage", _iWrappedMessageLength,
                         Plural(_iWrappedMessageLength));
    // Recorded a second time in the object's own state, so the failure stays with this server even
    // if the global state is reset.
    ErrorState::SetError(&_clErrorState, __FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                         "allocating %d bytes%s for _pcWrappedMessage", _iWrappedMessageLength, "");
    // With a length of 0 even an empty message is refused later, since 0 + 4 is more than 0.
    _iWrappedMessageLength = 0;
    // _pclServerCommunication is still null from the initialiser list, so the destructor can run
    // on this half-built object.
    return;
  }
  _pclServerCommunication = new (std::nothrow) ServerCommunication();
  // The object stays usable up to this point: SendMessageToClient tests for the null pointer and
  // returns an error.
  if (_pclServerCommunication == nullptr) {
    int n = static_cast<int>(sizeof(ServerCommunication));
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                         "allocating %d byte%s for _pclServerCommunication", n, Plural(n));
    ErrorState::SetError(&_clErrorState, __FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                         "allocating %d byte%s _pclServerCommunication", n, Plural(n));
  }
}

// Frees only what the constructor allocated. Either pointer may be null after a failed
// construction, which delete accepts.
Server::~Server() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "Server::~Server");
  delete[] _pcWrappedMessage;
  delete _pclServerCommunication;
}

// Writes the same error to the global state and to this server's own, for failures that both the
// process and the request should see.
void Server::RecordBoth(const char* pcFile, int iLine, const char* pcFunction, int32_t iCode, int32_t iSeverity,
                        int iWithErrno, const char* pcFormat, ...) {
  va_list vl;
  va_start(vl, pcFormat);
  va_list vl2;
  // An argument list can be walked only once, so the second message needs its own copy, taken
  // before the first use of vl.
  va_copy(vl2, vl);
  ErrorState::BuildErrorMessage(GlobalErrorState(), pcFile, iLine, pcFunction, iCode, iSeverity, iWithErrno,
                                pcFormat, vl);
  ErrorState::BuildErrorMessage(&_clErrorState, pcFile, iLine, pcFunction, iCode, iSeverity, iWithErrno,
                                pcFormat, vl2);
  va_end(vl2);
  va_end(vl);
}

// The counterpart of RecordBoth for text that is already complete, with no format or arguments to
// expand.
void Server::RecordBothText(const char* pcFile, int iLine, const char* pcFunction, int32_t iCode,
                            int32_t iSeverity, const char* pcText) {
  ErrorState::SetBuiltError(GlobalErrorState(), pcFile, iLine, pcFunction, iCode, iSeverity, pcText);
  ErrorState::SetBuiltError(&_clErrorState, pcFile, iLine, pcFunction, iCode, iSeverity, pcText);
}

// Leaves the global state untouched. The access-list and account services use it for failures that
// concern a single request.
void Server::RecordOwn(const char* pcFile, int iLine, const char* pcFunction, int32_t iCode, int32_t iSeverity,
                       int iWithErrno, const char* pcFormat, ...) {
  va_list vl;
  va_start(vl, pcFormat);
  ErrorState::BuildErrorMessage(&_clErrorState, pcFile, iLine, pcFunction, iCode, iSeverity, iWithErrno,
                                pcFormat, vl);
  va_end(vl);
}

// Splits a message into a four-byte code in network order, the object record and the remaining
// data. *ppcData points into pcMessage and is not a copy, so it is valid only as long as the
// message is.
void Server::ExtractComponentsFromClientMessage(const char* pcMessage, int32_t iLength, uint32_t* puiCode,
                                                KOBJ_BUFFER* pstObject, const char** ppcData,
                                                int32_t* piDataLength) {
  static const char kFn[] = "Server::ExtractComponentsFromClientMessage";
  constexpr int32_t kHeader = 4 + static_cast<int32_t>(sizeof(KOBJ_BUFFER));
  *puiCode = 0;
  // The outputs are cleared before any test, so a message that is too short still leaves defined
  // values: code 0, an empty object and no data.
  std::memset(static_cast<void*>(pstObject), 0, sizeof *pstObject);
  *ppcData = nullptr;
  *piDataLength = 0;
  if (pcMessage == nullptr || iLength < 4) return;
  uint32_t uiCode;
  // Copied because the message need not be aligned for a 32-bit read.
  std::memcpy(&uiCode, pcMessage, 4);
  *puiCode = ntohl(uiCode);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "rulMessageType = %lu",
                          static_cast<unsigned long>(*puiCode));
  // A message of four bytes or more without a full object record still delivers its code; the
  // object stays zero.
  if (iLength < kHeader) return;
  std::memcpy(static_cast<void*>(pstObject), pcMessage + 4, sizeof *pstObject);
  pstObject->ConvertNetworkToHostByteOrder();
  // At exactly the header's length there is no data, and the pointer stays null with a length of
  // 0.
  if (iLength > kHeader) {
    *ppcData = pcMessage + kHeader;
    *piDataLength = iLength - kHeader;
  }
}

// Puts the code in front of the body and sends both as one block. Every call overwrites the same
// buffer, so one server can prepare only one message at a time. Returns 0 or the error code, with
// the error recorded in both states.
int32_t Server::SendMessageToClient(uint32_t uiCode, const void* pvData, int32_t iLength) {
  static const char kFn[] = "Server::SendMessageToClient";
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                          "ulMessageType = %lu, sizeof (ulMessageType) = %d, ulMessageLength = %lu, "
                          "iMessageLength+sizeof (ulMessageType) = %d, _iWrappedMessageLength = %d",
                          static_cast<unsigned long>(uiCode), 4, static_cast<unsigned long>(iLength), iLength + 4,
                          _iWrappedMessageLength);
  // The limit includes the four code bytes. A server made for 1000 bytes has a buffer of 1004: a
  // body of 1000 passes and one of 1001 is refused. A negative length must stop here, as the cast
  // for memcpy would turn it into a huge size.
  if (iLength < 0 || iLength + 4 > _iWrappedMessageLength || _pcWrappedMessage == nullptr) {
    RecordBoth(__FILE__, __LINE__, kFn, kErrOutOfRange, kSevSevere, 0,
               "length of message is %d which is longer than the length of _pcWrappedMessage which is %d; "
               "overwriting of memory will result",
               iLength + 4, _iWrappedMessageLength);
    return kErrOutOfRange;
  }
  if (_pclServerCommunication == nullptr) {
    RecordBoth(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0, "%s",
               "_pclServerCommunication is NULL; pointer invalid");
    return kErrGeneral;
  }
  // Only the code is converted here. The body goes out as given, so callers must put their records
  // in network order first.
  uint32_t uiNet = htonl(uiCode);
  std::memcpy(_pcWrappedMessage, &uiNet, 4);
  // The test allows pvData to be null for a message without a body.
  if (iLength > 0) std::memcpy(_pcWrappedMessage + 4, pvData, static_cast<size_t>(iLength));
  // Null means success; anything else is the text of the error.
  const char* pcError = _pclServerCommunication->netsend(_pcWrappedMessage, iLength + 4, pvReturnBuffer);
  if (pcError != nullptr) {
    // On the in-process route this is the client's text for the reply;
    // for reply 19 it is the server's own message, built already.
    RecordBothText(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, pcError);
    return kErrGeneral;
  }
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "successfully sent message type %lu length %lu byte%s",
                          static_cast<unsigned long>(uiCode), static_cast<unsigned long>(iLength), Plural(iLength));
  return 0;
}

// Builds the top-of-tree record from the arguments and the operating system type given to the
// constructor. A null pcSpec is sent as an empty one, and a long one is cut to the field.
int32_t Server::SendTopOfTreeToClient(uint32_t uiFileSystemCode, uint32_t uiId, const char* pcSpec) {
  static const char kFn[] = "Server::SendTopOfTreeToClient";
  KOSK_TOPOFTREE stTop;
  stTop.Clear();
  stTop.id = uiId;
  stTop.os_code = static_cast<uint32_t>(eOperatingSystemType);
  stTop.fs_code = uiFileSystemCode;
  Utf8CopyCut(stTop.file_spec, sizeof stTop.file_spec, pcSpec != nullptr ? pcSpec : "");
  // Logged before the conversion, while the numbers are still in host order and readable.
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                          "Top of Tree: id = '%ld', spec = '%s', os = '%ld', fs = '%ld'", static_cast<long>(uiId),
                          stTop.file_spec, static_cast<long>(stTop.os_code), static_cast<long>(uiFileSystemCode));
  stTop.ConvertHostToNetworkByteOrder();
  return SendMessageToClient(kReplyTopOfTree, &stTop, static_cast<int32_t>(sizeof stTop));
}

}  // namespace hc
