// The report engine's transport: carries one request or reply message of the
// engine protocol between the engine and a server module.
//
// Routes by transport type:
//   1 (DECnet)   accepted, carries nothing; every call succeeds.
//   2 (TCP/IP)   the engine is a TCP client of a server module; each message
//                travels as one engine frame (below), integers in network order.
//   4 (in process, client side) the message goes to an in-process server made
//                on the first send and owned by this object.
//   5 (in process, server side) each message is a reply handed straight to
//                the reply handler with the client's result container.
//
// Engine frame: u32 payload length L, u32 marker 0xFEDCCDEF, L payload bytes,
// u32 marker again; L + 12 bytes in all, at most kFrameBufferSize.
//
// Every function returns null for success or an error text owned by the
// engine's global ErrorState (valid until that record is reset); every
// failure is also recorded there and written in short form to the trace log.
//
// Not safe across threads: one thread uses an object at a time.
#pragma once

#include <cstdint>

#include <netinet/in.h>

#include "hc/ObjectRecords.h"

namespace hc {

// Transport types.
enum : uint32_t {
  kTransportDecnet = 1,
  kTransportTcp = 2,
  kTransportInProcessClient = 4,
  kTransportInProcessServer = 5,
};

// Connection mode of a TCP client.
inline constexpr uint32_t kModeClient = 6;

inline constexpr int32_t kFrameBufferSize = 32768;
inline constexpr int32_t kFrameOverhead = 12;
inline constexpr int32_t kMaxFramePayload = kFrameBufferSize - kFrameOverhead;  // 32,756
inline constexpr uint32_t kFrameMarker = 0xFEDCCDEFu;
inline constexpr uint16_t kDefaultServerPort = 5500;

// The in-process server that a type-4 object hands its requests to. The
// server answers during MainLoop, through its own type-5 ServerCommunication.
class InProcessServer {
 public:
  virtual ~InProcessServer() = default;
  // Serves one request message. Returns null or an engine error text.
  virtual const char* MainLoop(const char* pcMessage, int32_t iLength, void* pvResultContainer) = 0;
};

// Makes the in-process server of a type-4 object; null when it cannot. The
// object owns (deletes) what it returns.
using InProcessServerFactory = InProcessServer* (*)();

// Takes one reply on the in-process server side: the low 16 bits of its code,
// its data and the data length (message length - 4). The data belongs to the
// caller and is valid during the call. Returns null or an engine error text.
using ReplyHandler = const char* (*)(uint16_t usReplyCode, const char* pcData, uint16_t usLength,
                                     void* pvResultContainer);

// Installs the in-process server factory and the reply handler (the engine
// does so when it loads its server and reply dispatcher). Null uninstalls.
void SetInProcessServerFactory(InProcessServerFactory pfnFactory);
void SetReplyHandler(ReplyHandler pfnHandler);
// The installed reply handler; null when none is.
ReplyHandler GetReplyHandler();

class ServerCommunication {
 public:
  // Closed, transport 0, sockets -1; allocates the frame buffer and the two
  // texts. An allocation failure records -104 and leaves the object unusable
  // (netopen then fails).
  ServerCommunication();
  // Closes the sockets, frees the buffers and the in-process server.
  ~ServerCommunication();

  ServerCommunication(const ServerCommunication&) = delete;
  ServerCommunication& operator=(const ServerCommunication&) = delete;

  // Opens the route for pObject. Type 2 creates the socket and connects to the
  // host named by KOBJ_T_ENTRY "//host[:port][/...]"; types 4 and 5 only
  // mark the object open; other types leave it closed. An open object is
  // left unchanged. iReserved is not used (callers pass -1).
  const char* netopen(const KOBJ_BUFFER* pObject, uint32_t uiTransportType, uint32_t uiMode,
                      int32_t iReserved);

  // Sends one message of iLength bytes (type 2: one frame; type 4: to the
  // in-process server; type 5: to the reply handler).
  const char* netsend(const char* pcMessage, int32_t iLength, void* pvResultContainer);

  // Receives one message into pcBuffer (uiBufferSize bytes) and stores its
  // length in *piLength (TCP only; other types set 0 and succeed). A payload
  // longer than the buffer fails with -507 and copies nothing.
  const char* netreceive(char* pcBuffer, uint32_t uiBufferSize, int32_t* piLength);

  // 1 when usable; 0 for a TCP object without a connection.
  int32_t IsConn();

  // Classifies a failure with error number iErrno (a socket code 10004 and
  // up, a resolver code 11001 and up, or an errno value, which is mapped)
  // and closes both sockets when the connection is lost.
  const char* CheckConnection(int32_t iErrno);

  // Shuts down (client mode) and closes *piSocket and sets it to -1.
  const char* CleanupSocket(int32_t* piSocket);

  // The server's address as dotted text and its host name as the object
  // names it; empty until resolved. The object owns the texts.
  const char* GetConnServerIPAddr() const { return _pcConnServerIPAddr ? _pcConnServerIPAddr : ""; }
  const char* GetConnServerHostName() const {
    return _pcConnServerHostName ? _pcConnServerHostName : "";
  }

  // Resolves pcHostName ("host" or "host:port"; trimmed in place) and
  // connects _iConnectSocket. usPort 0 means: the port in the text, else the
  // "hcserver"/"tcp" service, else 5500.
  const char* netestab_client_connection(char* pcHostName, uint16_t usPort);

  // Frame writing and reading on *piSocket.
  const char* NetSendEntireMsg(int32_t* piSocket, const char* pcMessage, int32_t iLength,
                               void* pvResultContainer);
  const char* NetRecvEntireMsg(int32_t* piSocket, char* pcBuffer, uint32_t uiBufferSize,
                               int32_t* piLength);

  // The transport type stored by netopen (0 before).
  uint32_t GetTransportType() const { return _uiTransportType; }

 private:
  const char* RecvField(int32_t* piSocket, char* pcTo, uint32_t uiCount, const char* pcField,
                        bool bLengthField);
  const char* RecordSocketError(const char* pcFunction, int iLine, int32_t iCode,
                                const char* pcLongPrefix, const char* pcShortPrefix,
                                int32_t iWsa, const char* pcOtherFormat, int32_t iArg);
  void LogBufferSize(int32_t iSocket, int iOption);

  uint16_t _usOpen;
  uint32_t _uiTransportType;
  uint32_t _uiMode;
  int32_t _iConnectSocket;
  int32_t _iAcceptSocket;
  uint32_t _uiFlags;
  sockaddr_in _ServerAddress;
  char _acServiceName[256];
  char _acProtocolName[256];
  uint16_t _usDefaultPort;
  char* _pcMsg;
  int32_t _iMsgLen;
  uint32_t _uiFrameMarker;
  char* _pcConnServerIPAddr;
  char* _pcConnServerHostName;
  InProcessServer* _pclServer;
};

// The socket-layer code (10004-10071, as the engine's texts number them) for
// an errno value; 0 stays 0 and a value without a socket code is returned
// unchanged.
int32_t SocketCodeFromErrno(int32_t iErrno);

}  // namespace hc
