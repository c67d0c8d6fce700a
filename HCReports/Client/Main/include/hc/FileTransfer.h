// The server side of a file transfer: serves requests 20 to 23 for the
// in-process server that owns it, with a Transfer of its own per file.
//
// Results are 0 or an error code; failures are recorded in the engine's
// global ErrorState and in the owning server's own record.
//
// Not safe across threads: used on the thread of the engine call.
#pragma once

#include <cstdint>
#include <functional>

#include "hc/ErrorState.h"
#include "hc/Transfer.h"

namespace hc {

class FileTransfer {
 public:
  // How replies reach the client (0 or an error code) and the owning
  // server's own error record (may give null).
  struct ReplySink {
    std::function<int32_t(uint32_t uiCode, const void* pvData, int32_t iLength)> send;
    std::function<ErrorState*()> own_errors;
  };

  // Keeps the sink and a copy of the transfer folder. The folder is made
  // private (created mode 0700 when missing); an existing folder that is a
  // link, not a folder, not this user's or open to others is refused, and
  // every open then fails with that reason.
  FileTransfer(ReplySink clSink, const char* pcTransferDirectory);
  // Any server with SendMessageToClient (code, data, length) and
  // GetErrorState () serves as the sink.
  template <typename S>
  FileTransfer(S* pServer, const char* pcTransferDirectory)
      : FileTransfer(
            ReplySink{[pServer](uint32_t c, const void* d, int32_t n) -> int32_t {
                        return pServer->SendMessageToClient(c, d, n);
                      },
                      [pServer]() -> ErrorState* { return pServer->GetErrorState(); }},
            pcTransferDirectory) {}
  // Closes and frees the current transfer, if any.
  ~FileTransfer();

  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // pvData: the 1,056-byte open record in network order; iLength the bytes
  // that came (a shorter record is refused). A new transfer replaces the
  // current one, whose file is closed.
  int32_t OpenFile(const void* pvData, int32_t iLength = sizeof(TransferOpenBuffer));
  // Reads the next block and sends it as reply 21.
  int32_t ReadFile();
  // pvData: a send block in network order; iLength the bytes that came
  // (the block's data length must lie within them).
  int32_t WriteFile(const void* pvData, int32_t iLength = sizeof(TransferSendBuffer));
  // Closes the file and drops the transfer.
  int32_t CloseFile();

  Transfer* Current() { return _pclTransfer; }
  const char* TransferDirectory() const { return _pcTransferDirectory; }

 private:
  int32_t Fail(int iLine, const char* pcFunction, int32_t iCode, int32_t iSeverity,
               const char* pcText);

  ReplySink _clSink;
  char* _pcTransferDirectory = nullptr;
  Transfer* _pclTransfer = nullptr;
  bool _bFolderPrivate = false;
};

}  // namespace hc
