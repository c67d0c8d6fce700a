// The report engine's request protocol: request messages, the reply entry
// handed to the reply dispatcher, the per-node connection cache and the
// request/reply loop.
//
// Request message (integers in network order): u32 request code, the
// 860-byte KOBJ_BUFFER with its integers converted, then n bytes of request
// data; 864 + n bytes. The closing message is the code 1000 alone (4 bytes).
// Reply message: u32 reply code, then the reply data. A request is answered
// by data replies and one final reply: 1000 (done) or 19 (error text).
//
// Every function returns null for success or an engine error text (owned
// by the global ErrorState or the static error text, see ErrorState.h).
//
// Not safe across threads: the engine runs on its caller's thread; the
// connection cache and the node-key buffer are used without locks.
#pragma once

#include <cstdint>

#include "hc/NodeName.h"
#include "hc/ObjectRecords.h"
#include "hc/ServerCommunication.h"
#include "hc/list_mgr.h"

namespace hc {

// Request codes.
enum : uint32_t {
  KCLI_K_DELETE_FILE = 1,
  KCLI_K_GET_SIZE = 2,
  KCLI_K_READ_FILE_SYSTEM = 4,
  KCLI_K_READ_ALL_FILES = 5,
  KCLI_K_UICTOASC = 9,
  KCLI_K_GIDTOASC = 10,
  KCLI_K_GET_UAF = 11,
  KCLI_K_DEVICE_INFO = 15,
  KCLI_K_THRESH_FRAG = 17,
  KCLI_K_FLUSH_SERVER = 18,
  KCLI_K_OPENFILE = 20,
  KCLI_K_WRITEFILE = 21,
  KCLI_K_READFILE = 22,
  KCLI_K_CLOSEFILE = 23,
  KCLI_K_ACL = 24,
  KCLI_K_EXECUTE_SRV = 25,
  KCLI_K_ASCTOUIC = 28,
  KCLI_K_ASCTOGID = 29,
  KCLI_K_GET_NODES = 31,
  KCLI_K_GET_DEVICES = 32,
  KCLI_K_GET_NODETYPE = 33,
  KCLI_K_GET_FILES_IN_DIRECTORY = 34,
  KCLI_K_SERVER_INFO = 42,
  KCLI_K_SEND_MSG_TO_NT_CONSOLE = 47,
  KCLI_K_GET_GROUPS = 48,
  KCLI_K_GET_NT_REGISTRY_FILENAMEINFO = 49,
};

// Request data of requests 4 and 5, which may be left out: a u32 in network
// order of walk options. With kWalkNoAccessListMarks the server leaves the
// access-list mark out of the file headers' mode words (it reads no access
// list). A server that knows no options walks as without them.
inline constexpr uint32_t kWalkNoAccessListMarks = 0x1;

// Final reply codes; 1000 is also the closing message's code.
inline constexpr uint32_t kReplyDone = 1000;
inline constexpr uint32_t kReplyErrorText = 19;

inline constexpr int32_t kRequestHeaderSize = 4 + static_cast<int32_t>(sizeof(KOBJ_BUFFER));  // 864
inline constexpr int32_t kReplyBufferSize = 65024;
// The cache key of every object of this computer.
inline constexpr const char kLocalNodeKey[] = "<LOCAL>";

// One reply handed to the reply dispatcher: data length (message length - 4),
// the low 16 bits of the reply code and the data inside the received
// message. Handed over as an array closed by an entry with length and code 0.
struct ReplyEntry {
  uint16_t usLength;
  uint16_t usCode;
  const char* pcData;
  uint32_t uiReserved;
};

// One cached connection: a copy of the object record that opened it (its
// KOBJ_T_ENTRY holds the node key) and the connection. Owns both.
class ServerConnectionBuffer {
 public:
  // A cleared record and a new connection; either may be null when memory
  // ran out (IsValid then says 0).
  ServerConnectionBuffer();
  // Destroys the connection, then frees the record.
  ~ServerConnectionBuffer();

  ServerConnectionBuffer(const ServerConnectionBuffer&) = delete;
  ServerConnectionBuffer& operator=(const ServerConnectionBuffer&) = delete;

  bool IsValid() const { return _pclObject != nullptr && _pclConnection != nullptr; }

  KOBJ_BUFFER* _pclObject;
  ServerCommunication* _pclConnection;
};

// The client's connection cache, keyed by node; one per client interface.
class Server_Communication_interface {
 public:
  // Empty cache; reads the local node name ("//" and this host's name).
  Server_Communication_interface();
  // Sends the closing message on every cached TCP connection and frees the
  // cache.
  ~Server_Communication_interface();

  Server_Communication_interface(const Server_Communication_interface&) = delete;
  Server_Communication_interface& operator=(const Server_Communication_interface&) = delete;

  // The connection of pObject's node, cached or new (owned by the cache);
  // null on failure, with the error in the global record.
  ServerCommunication* connection(const KOBJ_BUFFER* pObject);

  // Sends one request on pConnection and hands each reply to
  // SRVCOM::process_reply with pvContainer, until reply 1000 or an error.
  const char* transaction(uint32_t uiCode, const KOBJ_BUFFER* pObject, int32_t iDataLength,
                          const char* pcData, ServerCommunication* pConnection,
                          void* pvContainer);

  // A new request message (the caller frees it with delete[]) and its
  // length in *piLength; null when iDataLength is negative or too large,
  // data is missing, or memory ran out (error recorded).
  char* build_request(uint32_t uiCode, const KOBJ_BUFFER* pObject, int32_t iDataLength,
                      const char* pcData, int32_t* piLength);

  // The node key of pObject's KOBJ_T_ENTRY: up to and with the first "::";
  // else "//host[:port]"; else "\\host"; else the whole entry. Points into a
  // static buffer valid until the next call.
  static const char* get_node(const KOBJ_BUFFER* pObject);

  // The local node name ("//host"); owned by the object.
  const char* GetLocalNodeName() const { return _acLocalNodeName; }
  int32_t GetCacheCount() const { return _pclCache ? _pclCache->count() : 0; }

  list_mgr* _pclCache;
  uint32_t _uiNewConnection;
  uint32_t _uiTransportType;
  char _acLocalNodeName[kNodeNameSize];
};

// The single entry of a request and the reply dispatcher's entry.
class SRVCOM {
 public:
  // Requests run on pInterface's connections; the caller keeps it alive.
  explicit SRVCOM(Server_Communication_interface* pInterface) : _pclInterface(pInterface) {}

  // Runs one request for pObject; replies go into pvContainer (a list_mgr or
  // a kstructure_mgr, chosen by the caller). Returns null or error text.
  const char* Get(const KOBJ_BUFFER* pObject, uint32_t uiCode, void* pvContainer,
                  const char* pcData, int32_t iDataLength);

  // Hands each entry before the closing one to the reply handler installed
  // with SetReplyHandler; stops at the first error. Returns null or error text.
  static const char* process_reply(const ReplyEntry* pEntries, void* pvContainer);

 private:
  Server_Communication_interface* _pclInterface;
};

}  // namespace hc
