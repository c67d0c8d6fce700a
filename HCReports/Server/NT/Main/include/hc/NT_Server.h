// NT_Server: the engine's in-process server module for the objects of this
// computer. The in-process route of ServerCommunication makes one per
// connection (through the factory this library installs when it loads)
// and hands it every request message; the server dispatches on the request
// code to its services (files, file systems, groups, network, users, file
// transfer) and ends every request with reply 1000 (done) or reply 19 (the
// recorded error text). Replies reach the client's reply dispatcher while
// the server sends them, on the caller's thread.
//
// Not safe across threads: one request at a time (the engine is not
// reentrant).
#pragma once

#include <cstdint>
#include <string>

#include "hc/Server.h"
#include "hc/ServerCommunication.h"

namespace hc {

class NT_File;
class NT_Filesystem;
class NT_Group;
class NT_Network;
class NT_User;
class FileTransfer;

class NT_Server : public Server, public InProcessServer {
 public:
  static constexpr int32_t kWrappedMessageLength = 32764;
  static constexpr int32_t kMaximumNumberOfFileHeaders = 68;
  static constexpr int32_t kMaximumNumberOfFileHeadersLength = 68 * 476;

  // Makes the services. The transfer folder is HALCREN_TMP when set (a
  // final "\" removed), else the install directory's private folder
  // "tmp\Transfer" (made with mode 0700 when missing, and used only while
  // it is this user's and closed to others); never a shared temporary
  // folder.
  NT_Server(void* pvReturnBuffer, int32_t iTransportType, KOBJ_BUFFER* pstObjectBuffer);
  ~NT_Server() override;

  // Serves one request message; replies go to pvResultContainer. Returns
  // null or the error text.
  const char* MainLoop(const char* pcMessage, int32_t iLength, void* pvResultContainer) override;
  // Dispatches one message and sends its final reply. Returns that send's
  // result.
  int32_t ReceiveMessageFromClient(const char* pcMessage, int32_t iLength);
  // Runs the handler of one request code. Returns 0 or an error code.
  int32_t Dispatcher(uint32_t uiMessageType, const KOBJ_BUFFER& rstObject, const char* pcData,
                     int32_t iDataLength);

  int32_t SendServerInfoToClient(const char* pcObjectSpec) override;

  // The transfer folder ("" when none could be had).
  const std::string& GetTransferFolder() const { return _strTransferFolder; }

  // Installs the factory of the in-process route (done when the library
  // loads; tests that replaced it call this again).
  static void Install();

  NT_File* GetFile() { return _pclNT_File; }

 private:
  NT_File* _pclNT_File;
  NT_Filesystem* _pclNT_Filesystem;
  NT_Group* _pclNT_Group;
  NT_Network* _pclNT_Network;
  NT_User* _pclNT_User;
  FileTransfer* _pclFileTransfer;
  std::string _strTransferFolder;
};

// The path part of an object entry: after "//host" the text from the first
// "/" (or else "\") that follows; an entry without "//" is its own path;
// "//host" alone has none (empty).
std::string ObjectPathOf(const char* pcEntry);

}  // namespace hc
