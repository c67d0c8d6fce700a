// File transfer over the engine's request protocol: the client copies a file
// to a server in blocks (requests 20 open, 21 write, 23 close); the server
// side (FileTransfer in hc/FileTransfer.h, a member of the in-process server)
// serves them. Both halves use Transfer and its three wire records.
//
// Sizes: the bytes still to read are kept in 64 bits, so files of 4 GiB and
// more are sent whole (the wire records carry only block lengths).
//
// Results: Transfer's operations return null for success or the message of
// the engine's global ErrorState; FileTransfer's return 0 or an error code.
//
// Not safe across threads: one copy at a time, on the engine's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "hc/RecordLayout.h"

namespace hc {

class ErrorState;
class object_mgr;
class Server_Communication_interface;
struct object_entry;

inline constexpr int32_t kTransferBlockSize = 31744;
inline constexpr int32_t kTransferPathSize = 1024;

// Codes of the open record.
enum : int32_t {
  kOpenReadOnly = 1,
  kOpenWriteOnly = 2,
  kOpenReadWrite = 3,
  kTransferAscii = 1,
  kTransferBinary = 2,
  kTransferImage = 3,
  kClientToServer = 1,
  kServerToClient = 2,
  kOsNone = 0,
  kOsVms = 1,
  kOsUnix = 2,
  kOsMsdosFat = 3,
  kOsWindowsNt = 4,
  kOsGeneric = 5,
};

#pragma pack(push, 1)

// Record information of an OpenVMS file; never filled on this system.
struct OpenVMSRecordInformation {
  OpenVMSRecordInformation() = default;
  // The three byte values become 0; the u32 stays.
  void Clear();
  void ConvertHostToNetworkByteOrder() { uiValue = NetU32(uiValue); }
  void ConvertNetworkToHostByteOrder() { uiValue = NetU32(uiValue); }

  uint8_t ucValue1 = 0;
  uint8_t ucValue2 = 0;
  uint8_t ucValue3 = 0;
  uint8_t ucReserved = 0;
  uint32_t uiValue = 0;
};

// The request data of request 20 (1,056 bytes).
struct TransferOpenBuffer {
  TransferOpenBuffer() { Clear(); }
  // Every field 0, the path empty.
  void Clear();

  // Each setter stores a value outside the codes it names as 0.
  void SetOpenMode(int32_t i);
  void SetTransferMode(int32_t i);
  void SetTransferDirection(int32_t i);
  void SetOperatingSystemType(int32_t i);
  void SetFileSystemType(int32_t i);
  void SetOpenVMSRecordInformationValid(int32_t i) { ucRecordInformationValid = static_cast<uint8_t>(i); }
  // Copies at most 1,023 bytes (cut at a UTF-8 character boundary) and
  // terminates the field; null makes it empty.
  void SetPathName(const char* pcPath);

  int32_t GetOpenMode() const { return ucOpenMode; }
  int32_t GetTransferMode() const { return ucTransferMode; }
  int32_t GetTransferDirection() const { return ucTransferDirection; }
  int32_t GetOperatingSystemType() const { return ucOperatingSystemType; }
  int32_t GetFileSystemType() const { return ucFileSystemType; }
  int32_t GetOpenVMSRecordInformationValid() const { return ucRecordInformationValid; }
  // The path, terminated within the field whatever the wire held.
  const char* GetPathName();

  // Record information, then values A-C for Unix; VMS and Windows NT nothing
  // more; any other type records -50 "Invalid Operating System Type ...".
  void ConvertHostToNetworkByteOrder();
  void ConvertNetworkToHostByteOrder() { ConvertHostToNetworkByteOrder(); }

  uint8_t ucOpenMode;
  uint8_t ucTransferMode;
  uint8_t ucTransferDirection;
  uint8_t ucOperatingSystemType;
  uint8_t ucFileSystemType;
  uint8_t ucRecordInformationValid;
  uint8_t aucReserved1[2];
  uint32_t uiValueA;
  uint32_t uiValueB;
  uint32_t uiValueC;
  uint8_t aucReserved2[4];
  OpenVMSRecordInformation clRecordInformation;
  char _pcPathName[kTransferPathSize];
};

// The request data of request 21 and the data of reply 21 (31,768 bytes).
struct TransferSendBuffer {
  TransferSendBuffer() { Clear(); }
  void Clear();
  // The data length; the wire value is not trusted by TransferWrite.
  uint32_t GetTransferBufferLength() const { return uiDataLength; }
  void ConvertHostToNetworkByteOrder();
  void ConvertNetworkToHostByteOrder() { ConvertHostToNetworkByteOrder(); }

  uint8_t ucOpenMode;
  uint8_t ucTransferMode;
  uint8_t ucTransferDirection;
  uint8_t ucClientOperatingSystemType;
  uint8_t ucClientFileSystemType;
  uint8_t ucServerOperatingSystemType;
  uint8_t ucServerFileSystemType;
  uint8_t ucReserved1;
  uint8_t ucEndOfFile;
  uint8_t aucReserved2[3];
  OpenVMSRecordInformation clRecordInformation;
  uint32_t uiDataLength;
  char acData[kTransferBlockSize];
};

#pragma pack(pop)

static_assert(sizeof(OpenVMSRecordInformation) == 8);
static_assert(sizeof(TransferOpenBuffer) == 1056);
static_assert(offsetof(TransferOpenBuffer, clRecordInformation) == 24);
static_assert(offsetof(TransferOpenBuffer, _pcPathName) == 32);
static_assert(sizeof(TransferSendBuffer) == 31768);
static_assert(offsetof(TransferSendBuffer, ucEndOfFile) == 8);
static_assert(offsetof(TransferSendBuffer, clRecordInformation) == 12);
static_assert(offsetof(TransferSendBuffer, uiDataLength) == 20);
static_assert(offsetof(TransferSendBuffer, acData) == 24);

// The debug-line names of the codes; a value outside a table (from the
// wire) gives the table's invalid name (or "Unknown") instead of indexing
// past it.
const char* OpenModeName(int32_t i);
const char* TransferModeName(int32_t i);
const char* TransferDirectionName(int32_t i);
const char* OperatingSystemName(int32_t i);
const char* FileSystemName(int32_t i);

class Transfer {
 public:
  using OpenVMSRecordInformation = hc::OpenVMSRecordInformation;
  using TransferOpenBuffer = hc::TransferOpenBuffer;
  using TransferSendBuffer = hc::TransferSendBuffer;

  // Keeps a copy of pcTransferDirectory (-104 recorded when it cannot).
  explicit Transfer(const char* pcTransferDirectory);
  // Closes the file when one is open; frees the texts.
  ~Transfer();

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  uint32_t IsOpen() const;
  // Opens B's path locally by B's open and transfer modes. A file opened for
  // reading is never changed; a file opened for writing gets the user-execute
  // bit (the copied script must run). Symbolic links are not followed.
  const char* TransferOpen(TransferOpenBuffer& B);
  // Reads the next block (at most 31,744 bytes) into the send block.
  const char* TransferRead();
  // Writes W's data (W in host order).
  const char* TransferWrite(const TransferSendBuffer& W);
  // Closes the file; whatever the result, nothing stays open.
  const char* TransferClose();

  // Client requests through the object manager (requests 20, 21, 23).
  const char* TransferOpenServer(TransferOpenBuffer& B);
  const char* TransferWriteServer();
  const char* TransferCloseServer();

  // Copies pcClientPathName to pcServerPathName on the server of pEntry.
  const char* TransferToSrv(const char* pcClientPathName, const char* pcServerPathName,
                            int32_t iTransferMode, object_entry* pEntry, object_mgr* pManager,
                            Server_Communication_interface* pCache);

  TransferSendBuffer& SendBlock() { return _clSendBlock; }
  uint64_t SizeInBytes() const { return _ullSizeInBytes; }
  int32_t EndOfFile() const { return _iEndOfFile; }
  const char* PathName() const { return _pcPathName; }

 private:
  void ClearSettings();

  uint32_t _uiOpenMode = 0;
  uint32_t _uiTransferMode = 0;
  uint32_t _uiTransferDirection = 0;
  uint32_t _uiClientOperatingSystemType = 0;
  uint32_t _uiClientFileSystemType = 0;
  uint32_t _uiServerOperatingSystemType = 0;
  uint32_t _uiServerFileSystemType = 0;
  TransferSendBuffer _clSendBlock;
  uint64_t _ullSizeInBytes = 0;
  char* _pcTransferDirectory = nullptr;
  char* _pcPathName = nullptr;
  uint32_t _eOpen = 0;
  FILE* _pfStream = nullptr;
  object_entry* _pclEntry = nullptr;
  object_mgr* _pclManager = nullptr;
  Server_Communication_interface* _pclCache = nullptr;
  int32_t _iEndOfFile = 0;
};

}  // namespace hc
