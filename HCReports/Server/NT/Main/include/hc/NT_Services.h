// The four small services of the in-process NT server: volumes
// (NT_Filesystem: device figures, disk usage), access lists (NT_Group),
// accounts (NT_User: names of security ids, users and groups) and the
// network (NT_Network: nodes of the hosts file, devices). Each sends its
// data replies through its server and returns 0, or a non-zero value with
// the failure recorded (see NT_Server). Not safe across threads: one
// request at a time; the device table and node slots are shared statics.
#pragma once

#include <cstdint>

#include "hc/ServerHeaderRecords.h"

namespace hc {

class Server;
class NT_File;

class NT_Filesystem {
 public:
  explicit NT_Filesystem(Server* pclServer) : _pclServer(pclServer) {}

  // The volume of pcPath ("X:\..."): its file-system name into
  // pcFileSystemName (10 bytes), and with iSendFlag 1 its figures in
  // kilobytes as reply 15. Returns non-zero when the volume was read, 0 when
  // not (recorded: "Obtaining Device Information, DeviceName='%s',%d").
  int32_t GetDeviceInformation(const char* pcPath, char* pcFileSystemName, int32_t iSendFlag);
  // Request 15. Returns 0 or -1.
  int32_t GetDeviceInformation(const char* pcPath);
  // Request 2: the volume's figures, or when the volume cannot be read the
  // byte sum of a walk of pcDirectory as used_blks.
  int32_t CalculateDiskUsage(const char* pcDirectory, NT_File* pclFile);

 private:
  Server* _pclServer;
};

class NT_Group {
 public:
  explicit NT_Group(Server* pclServer) : _pclServer(pclServer) {}

  // Request 24: one reply 24 per entry of the file's access list, or
  // "Undefined" when the file is not on an NTFS volume. An entry whose
  // account has no name is listed with the id's text form and the domain
  // "Undefined"; the listing goes on.
  int32_t GetACLFromFile(const char* pcPath);

 private:
  Server* _pclServer;
};

class NT_User {
 public:
  static constexpr int32_t kBatch = 240;

  // Reads this computer's name.
  explicit NT_User(Server* pclServer);

  // Sends the batch as reply iCode and empties it.
  int32_t SendUserHeadersToClient(int32_t iCode);
  // Request 9 (pcData: the 84-byte security id, iLength bytes): reply 9
  // with the account's name; no name (result 0, recorded "getting user
  // id") for an id no account has. The id's length is read in the byte
  // order the file headers carry it (little-endian); a length in network
  // order is taken too.
  int32_t ConvertUserIDToUserName(const char* pcData, int32_t iLength);
  // Requests 11 and 48: the groups (replies 11, the last 48), then the users
  // (replies 11). Returns the user enumeration's result.
  int32_t SendUsersAndGroups();
  int32_t GetEnumGroups();
  int32_t GetEnumUsers();

 private:
  int32_t Enumerate(bool bUsers);

  Server* _pclServer;
  KCLI_UAF_HDR _astBatch[kBatch];
  int32_t _iCount;
  char _acComputerName[16];
};

class NT_Network {
 public:
  explicit NT_Network(Server* pclServer) : _pclServer(pclServer) {}

  // Request 31: "//name" of every address line of the hosts file (but
  // localhost), 31 slots of 1,024 bytes per reply, progress texts.
  int32_t GetNodes();
  // Fills the device table with this machine's drives.
  int32_t GetLocalDevices();
  // Request 32: the device table (reply 32), a progress text, reply 45.
  int32_t GetDevices();

 private:
  Server* _pclServer;
};

}  // namespace hc
