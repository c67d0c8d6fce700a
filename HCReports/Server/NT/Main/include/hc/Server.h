// Server: the base of the engine's server modules. Owns the server side of
// the communication object and the reply buffer, and gives the service
// members their message helpers: every reply goes out through
// SendMessageToClient, which on the in-process route hands it straight to
// the client's reply dispatcher with the request's result container.
//
// A server keeps its own ErrorState beside the engine's global one; its
// failures are recorded in both. Not safe across threads: a server module
// serves one request at a time on the thread of the engine call.
#pragma once

#include <cstdint>

#include "hc/ErrorState.h"
#include "hc/ObjectRecords.h"
#include "hc/ServerCommunication.h"

namespace hc {

// Operating-system codes of a server module.
inline constexpr int32_t kOperatingSystemWindowsNT = 4;

// Reply codes the server modules send.
enum : uint32_t {
  kReplyFileHeaders = 7,
  kReplyTopOfTree = 8,
  kReplyUserName = 9,
  kReplyUsers = 11,
  kReplyDeviceFigures = 15,
  kReplyAccessLine = 24,
  kReplyNodes = 31,
  kReplyDevices = 32,
  kReplyNodeType = 33,
  kReplyFileNames = 34,
  kReplyProgress = 41,
  kReplyServerInfo = 42,
  kReplyDevicesEnd = 45,
  kReplyGroups = 48,
  kReplyFileTypes = 49,
};

class Server {
 public:
  // Stores the arguments (the reply buffer holds iWrappedMessageLength + 4
  // bytes) and makes the communication object. An allocation failure is
  // recorded (-104) in both records; the server then refuses to send.
  Server(void* pvReturnBuffer, int32_t iTransportType, int32_t eOperatingSystemType,
         KOBJ_BUFFER* pstObjectBuffer, int32_t iWrappedMessageLength, uint16_t uSetCurrServerRelLev,
         uint16_t uSetCurrServerRelIdLev, bool eSetIsInetdServer);
  // Frees the reply buffer and destroys the communication object.
  virtual ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sends the server description (reply 42) for the object named by its path.
  // Returns 0 or an error code.
  virtual int32_t SendServerInfoToClient(const char* pcObjectSpec) = 0;

  // Takes a request message apart: the code (network order at 0), the
  // object record (860 bytes at 4, converted to host order; cleared when
  // the message is shorter than 864 bytes) and the request data from 864
  // (null and 0 bytes when there is none). A message shorter than 4 bytes
  // gives code 0.
  static void ExtractComponentsFromClientMessage(const char* pcMessage, int32_t iLength,
                                                 uint32_t* puiCode, KOBJ_BUFFER* pstObject,
                                                 const char** ppcData, int32_t* piDataLength);

  // Sends one reply: the code in network order and iLength data bytes.
  // Returns 0, -107 when it does not fit the reply buffer (nothing sent) or
  // -1 when the communication object refused it; failures are recorded in
  // both records.
  int32_t SendMessageToClient(uint32_t uiCode, const void* pvData, int32_t iLength);

  // Reply 8: a KOSK_TOPOFTREE with the id, this server's operating-system
  // code, the file-system code and the path of the top (cut at 1,023 bytes).
  int32_t SendTopOfTreeToClient(uint32_t uiFileSystemCode, uint32_t uiId, const char* pcSpec);

  // The server's own record.
  ErrorState* GetErrorState() { return &_clErrorState; }

  // Records a failure in the global record and in the server's own one.
  void RecordBoth(const char* pcFile, int iLine, const char* pcFunction, int32_t iCode,
                  int32_t iSeverity, int iWithErrno, const char* pcFormat, ...)
      __attribute__((format(printf, 8, 9)));
  // Records pcText, a text another part handed back (a built message or a
  // plain one), in the global record and the server's own one; a built
  // message is kept as it stands (ErrorState::SetBuiltError).
  void RecordBothText(const char* pcFile, int iLine, const char* pcFunction, int32_t iCode,
                      int32_t iSeverity, const char* pcText);
  // Records a failure in the server's own record only.
  void RecordOwn(const char* pcFile, int iLine, const char* pcFunction, int32_t iCode,
                 int32_t iSeverity, int iWithErrno, const char* pcFormat, ...)
      __attribute__((format(printf, 8, 9)));

 protected:
  ErrorState _clErrorState;
  bool eSetIsInetdServer;
  ServerCommunication* _pclServerCommunication;
  void* pvReturnBuffer;
  int32_t iTransportType;
  int32_t eOperatingSystemType;
  KOBJ_BUFFER* pstObjectBuffer;
  char* _pcWrappedMessage;
  int32_t _iWrappedMessageLength;
  uint16_t uSetCurrServerRelLev;
  uint16_t uSetCurrServerRelIdLev;
};

}  // namespace hc
