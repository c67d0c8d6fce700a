// The volume, access-list, account and network services of the in-process
// NT server.
#include "hc/NT_Services.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hc/CustomRecords.h"
#include "hc/DBMS.h"
#include "hc/DebugTraceLog.h"
#include "hc/DeviceInfo.h"
#include "hc/EnginePaths.h"
#include "hc/EngineText.h"
#include "hc/FilePager.h"
#include "hc/NT_File.h"
#include "hc/NtUtil.h"
#include "hc/SecurityId.h"
#include "hc/Server.h"
#include "hc/Utf8Cut.h"
#include "nt/Sid.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/FileSecurity.h"
#include "win32/LanMan.h"
#include "win32/Security.h"
#include "win32/Volume.h"
#include "win32/VolumePath.h"

namespace hc {
namespace {

// One batch of 31 slots of 1024 bytes makes a body of 31744 bytes. With the four-byte code in
// front, 31748 bytes must fit the server's wrapped-message buffer, or SendMessageToClient refuses
// the batch.
constexpr int32_t kTableSize = 31;
// A slot holds one "//host" text with its terminator, so an entry can be at most 1023 bytes long.
constexpr int32_t kNodeSlotSize = 1024;

// The device table with its count and total, and the node slots: statics
// of the library, refilled by every listing.
DeviceInfo g_astDevices[kTableSize];
// Number of filled entries in g_astDevices and also the index of the next free one.
// GetLocalDevices appends at it, so it must be zeroed before a new listing.
int32_t g_iDeviceCount = 0;
int32_t g_iDeviceTotal = 0;
char g_acDeviceProgress[64];
char g_acNodeSlots[kTableSize][kNodeSlotSize];

// The terminator is counted in the length, so an empty text still travels as a body of one byte.
// pcText must not be null.
int32_t SendText(Server* pclServer, uint32_t uiCode, const char* pcText) {
  return pclServer->SendMessageToClient(uiCode, pcText, static_cast<int32_t>(std::strlen(pcText) + 1));
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t NT_Filesystem::GetDeviceInformation(const char* pcPath, char* pcFileSystemName, int32_t iSendFlag) {
  // Returns 1 when the figures were read and 0 on failure, the reverse sense of the one-argument
  // form below. The reply goes out only when iSendFlag is 1.
  static const char kFn[] = "NT_Filesystem::GetDeviceInformation";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  char acRoot[260] = {};
  Utf8CopyCut(acRoot, sizeof acRoot, pcPath != nullptr ? pcPath : "");
  // The path is cut right after its root: "C:\Data\x" becomes "C:\" and "C:/Data" is turned into
  // the same. A path with neither pattern is passed on as it stands.
  if (char* pcColon = std::strstr(acRoot, ":\\")) {
    pcColon[2] = '\0';
  } else if (char* pcColonSlash = std::strstr(acRoot, ":/")) {
    pcColonSlash[1] = '\\';
    pcColonSlash[2] = '\0';
  }
  char acVolumeName[260] = {};
  char acFileSystem[10] = {};
  if (!GetVolumeInformationA(acRoot, acVolumeName, sizeof acVolumeName, nullptr, nullptr, nullptr, acFileSystem,
                             sizeof acFileSystem)) {
    // The code is fetched before any other call can replace it, and goes into errno as well as
    // into the message text.
    DWORD dwError = GetLastError();
    errno = static_cast<int>(dwError);
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrGeneral, kSevError, 1,
                         "Obtaining Device Information, DeviceName='%s',%d", acRoot, static_cast<int>(dwError));
    return 0;
  }
  // The whole 10-byte array is copied whatever the length of the name, so a caller's buffer needs
  // at least 10 bytes.
  if (pcFileSystemName != nullptr) std::memcpy(pcFileSystemName, acFileSystem, sizeof acFileSystem);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "DeviceName = '%s' VolumeName='%s'", acRoot,
                          acVolumeName);
  // The room in bytes, 64-bit: a count of clusters would stop at 16 TiB.
  ULARGE_INTEGER stFree{}, stTotal{};
  // The free figure is what the calling account may use, which under a quota can be less than the
  // free room of the volume.
  BOOL bRead = GetDiskFreeSpaceExA(acRoot, &stFree, &stTotal, nullptr);
  if (bRead && iSendFlag == 1) {
    KCLI_DVI_INFO_HDR stInfo;
    // The record is sent as raw bytes, so all of it is zeroed, including fields that get no value
    // here.
    std::memset(static_cast<void*>(&stInfo), 0, sizeof stInfo);
    // Kilobytes in 64 bits; a volume past 4 TiB (0xFFFFFFFF Kb) is given in
    // blocks of blk_size Kb (a power of two) so that no figure wraps. Up to
    // 4 TiB a block is one Kb, as every reader has always taken it.
    uint64_t ullTotalKb = stTotal.QuadPart / 1024;
    uint64_t ullFreeKb = stFree.QuadPart / 1024;
    // The unit doubles until the total fits 32 bits. For 6 TiB the total is 6442450944 Kb, which
    // is over 4294967295, so the unit becomes 2 and the volume is given as 3221225472 blocks.
    uint32_t uiUnit = 1;
    while (ullTotalKb / uiUnit > 0xFFFFFFFFull) uiUnit *= 2;
    stInfo.blk_size = uiUnit;
    stInfo.max_blks = static_cast<uint32_t>(ullTotalKb / uiUnit);
    // Free room is divided by the same unit as the total, so the two can be compared. As both
    // round down, free room that does not exceed the total cannot exceed it after the division
    // either.
    stInfo.free_blks = static_cast<uint32_t>(ullFreeKb / uiUnit);
    // Taken from the rounded figures rather than from the byte counts, so that used and free
    // always add up to max_blks.
    stInfo.used_blks = stInfo.max_blks - stInfo.free_blks;
    Utf8CopyCut(stInfo.media_name, sizeof stInfo.media_name, acFileSystem);
    // This has to follow the arithmetic, since afterwards the numbers are in network order and no
    // longer usable here.
    stInfo.ConvertHostToNetworkByteOrder();
    // A refused send gives 0 just as an unreadable volume does; SendMessageToClient has already
    // recorded the reason.
    if (_pclServer->SendMessageToClient(kReplyDeviceFigures, &stInfo, static_cast<int32_t>(sizeof stInfo)) != 0)
      return 0;
  }
  return bRead ? 1 : 0;
}

// Reduces the name to its root and always sends the figures. "C:\Data" gives "C:\", and "C:" has
// no backslash, so one is added. The 1 or 0 of the longer form is turned into 0 for success and -1
// for failure.
int32_t NT_Filesystem::GetDeviceInformation(const char* pcPath) {
  static const char kFn[] = "NT_Filesystem::GetDeviceInformation";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  std::string strPath = pcPath != nullptr ? pcPath : "";
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "Filesystem Name = '%s'", strPath.c_str());
  size_t szSlash = strPath.find('\\');
  std::string strRoot = szSlash == std::string::npos ? strPath + "\\" : strPath.substr(0, szSlash + 1);
  char acName[10];
  return GetDeviceInformation(strRoot.c_str(), acName, 1) != 0 ? 0 : -1;
}

// Tries the figures of the whole volume first and is done if they could be read and sent. Only
// when that fails does it walk the directory through pclFile and send the sum, so the walk is the
// slow second choice.
int32_t NT_Filesystem::CalculateDiskUsage(const char* pcDirectory, NT_File* pclFile) {
  static const char kFn[] = "NT_Filesystem::CalculateDiskUsage";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  // A null directory is recorded under the allocation code, and the error state's code is returned
  // before anything is sent.
  if (pcDirectory == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                         "allocating %d byte%s for pcDirectory", 4, "s");
    return GlobalErrorState()->GetErrorCode();
  }
  char acDirectory[261] = {};
  // The copy is limited to 260 bytes with its terminator, one less than the array. That spare byte
  // is what lets the backslash be appended below even to a name of full length.
  Utf8CopyCut(acDirectory, 260, pcDirectory);
  size_t szLength = std::strlen(acDirectory);
  // On Windows "C:" alone means the current directory of that drive, so the backslash is needed to
  // name its root.
  if (szLength > 0 && acDirectory[szLength - 1] == ':') std::strcat(acDirectory, "\\");
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "calculating disk usage for '%s'", acDirectory);
  char acName[10];
  if (GetDeviceInformation(acDirectory, acName, 1) != 0) return 0;
  // The failed volume read left its error in the global state; it is cleared so that the walk
  // starts without it.
  ErrorState::Reset(GlobalErrorState());
  // Without a file object there is no second way to get a figure.
  if (pclFile == nullptr) return -1;
  uint32_t uiSum = 0;
  int32_t iResult = pclFile->WalkFileHierarchy(acDirectory, &uiSum);
  if (iResult != 0) return iResult;
  KCLI_DVI_INFO_HDR stInfo;
  std::memset(static_cast<void*>(&stInfo), 0, sizeof stInfo);
  // Only the block size and the used figure are filled. max_blks and free_blks stay 0, because a
  // walk over one directory says nothing about the room on the volume.
  stInfo.blk_size = 1;
  stInfo.used_blks = uiSum;
  stInfo.ConvertHostToNetworkByteOrder();
  return _pclServer->SendMessageToClient(kReplyDeviceFigures, &stInfo, static_cast<int32_t>(sizeof stInfo));
}

// ---------------------------------------------------------------------------

int32_t NT_Group::GetACLFromFile(const char* pcPath) {
  // Sends one text reply for each access entry of a known kind, in the order of the list, and
  // stops at the first send that fails, returning its code.
  static const char kFn[] = "NT_Group::GetACLFromFile";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  std::string strPath = pcPath != nullptr ? pcPath : "";
  size_t szSlash = strPath.find('\\');
  char acFileSystem[40] = {};
  // The three tests share one answer, the text "Undefined". Their order matters: the root is cut
  // out only once a backslash is known to exist, so "C:\Data" is looked up as "C:\".
  if (szSlash == std::string::npos ||
      !GetVolumeInformationA(strPath.substr(0, szSlash + 1).c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                             acFileSystem, sizeof acFileSystem) ||
      std::strcmp(acFileSystem, "NTFS") != 0) {
    return SendText(_pclServer, kReplyAccessLine, "Undefined");
  }
  // The first call passes no buffer and is meant to fail with ERROR_INSUFFICIENT_BUFFER, leaving
  // the size in dwNeeded. Any other failure sets the size to 0, which the next test takes as
  // unreadable.
  DWORD dwNeeded = 0;
  if (!GetFileSecurityA(strPath.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &dwNeeded) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    dwNeeded = 0;
  }
  if (dwNeeded == 0) {
    // Record why before failing: a bare -1 here would reach the client as a
    // finished request with nothing in the log.
    _pclServer->RecordOwn(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0,
                          "reading the security of '%s', %d", strPath.c_str(), static_cast<int>(GetLastError()));
    return -1;
  }
  // pstAcl and the entries read below point into this buffer, so it has to live until the loop has
  // ended.
  std::vector<uint8_t> vecDescriptor(dwNeeded);
  if (!GetFileSecurityA(strPath.c_str(), DACL_SECURITY_INFORMATION, vecDescriptor.data(), dwNeeded, &dwNeeded))
    return 0;
  BOOL bPresent = FALSE;
  PACL pstAcl = nullptr;
  ACL_SIZE_INFORMATION stSize{};
  // pstAcl starts as null, so a descriptor without an access list is caught here along with a null
  // list. A list that exists but has no entries passes, and the function then returns 0 without
  // sending a line.
  if (!GetSecurityDescriptorDacl(vecDescriptor.data(), &bPresent, &pstAcl, nullptr) || pstAcl == nullptr ||
      !GetAclInformation(pstAcl, &stSize, sizeof stSize, AclSizeInformation)) {
    _pclServer->RecordOwn(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0, "reading the access list of '%s'",
                          strPath.c_str());
    return -1;
  }
  int32_t iResult = 0;
  for (DWORD i = 0; i < stSize.AceCount && iResult == 0; ++i) {
    void* pvAce = nullptr;
    if (!GetAce(pstAcl, i, &pvAce)) break;
    ACCESS_ALLOWED_ACE stAce;
    // Only the header and the mask are copied, 4 + 4 = 8 bytes. The security id after them varies
    // in length and is read in place through pvSid, so SidStart in the copy holds nothing useful.
    std::memcpy(&stAce, pvAce, sizeof(ACE_HEADER) + sizeof(DWORD));
    const void* pvSid = static_cast<const uint8_t*>(pvAce) + offsetof(ACCESS_ALLOWED_ACE, SidStart);
    char acName[80], acDomain[80];
    // The lookup overwrites both sizes with the lengths it found, so they must be set afresh for
    // every entry.
    DWORD dwName = sizeof acName, dwDomain = sizeof acDomain;
    SID_NAME_USE eUse;
    if (!LookupAccountSidA(nullptr, const_cast<void*>(pvSid), acName, &dwName, acDomain, &dwDomain, &eUse)) {
      // An account without a name is listed by its id; the list goes on.
      Utf8CopyCut(acName, sizeof acName, GvSidToText(pvSid).c_str());
      acDomain[0] = '\0';
    }
    // Covers ids that could not be resolved as well as accounts whose domain came back empty.
    if (acDomain[0] == '\0') std::strcpy(acDomain, "Undefined");
    // Types 0, 1 and 2 share the layout of header, mask and id that is read above. Other types get
    // no text and are passed over without ending the list.
    const char* pcKind = stAce.Header.AceType == 0   ? "Access Allowed Ace"
                         : stAce.Header.AceType == 1 ? "Access Denied Ace"
                         : stAce.Header.AceType == 2 ? "System Audit Ace"
                                                     : nullptr;
    if (pcKind == nullptr) continue;
    std::string strMask = AccessMaskToText(stAce.Mask);
    const char* pcLine = BuildMessage("%s, Access Mask is (%s) for \"%s\" from \"%s\"", pcKind, strMask.c_str(),
                                      acName, acDomain);
    if (pcLine == nullptr) break;
    // The text is copied into a string of its own before the log call and the send use it.
    std::string strLine = pcLine;
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "%s", strLine.c_str());
    iResult = SendText(_pclServer, kReplyAccessLine, strLine.c_str());
  }
  return iResult;
}

// ---------------------------------------------------------------------------

NT_User::NT_User(Server* pclServer) : _pclServer(pclServer), _iCount(0) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_User::NT_User");
  for (KCLI_UAF_HDR& r : _astBatch) std::memset(static_cast<void*>(&r), 0, sizeof r);
  // The name is kept for ConvertUserIDToUserName, which leaves out the domain of local accounts.
  // If it cannot be read it is empty, and then no domain that has a name matches it.
  DWORD dwSize = sizeof _acComputerName;
  if (!GetComputerNameA(_acComputerName, &dwSize)) _acComputerName[0] = '\0';
  _acComputerName[sizeof _acComputerName - 1] = '\0';
}

// Sends the first _iCount records, then empties the batch whether or not the send worked, so
// records of a failed send are not tried again. Callers make sure that there is at least one
// record.
int32_t NT_User::SendUserHeadersToClient(int32_t iCode) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_User::SendUserHeadersToClient");
  int32_t iResult = _pclServer->SendMessageToClient(static_cast<uint32_t>(iCode), _astBatch,
                                                    _iCount * static_cast<int32_t>(sizeof(KCLI_UAF_HDR)));
  for (KCLI_UAF_HDR& r : _astBatch) std::memset(static_cast<void*>(&r), 0, sizeof r);
  _iCount = 0;
  return iResult;
}

// Answers a binary id with the account's name. It returns -1 for a null or short record, 0 once a
// failed lookup has been recorded, and otherwise the result of the send.
int32_t NT_User::ConvertUserIDToUserName(const char* pcData, int32_t iLength) {
  static const char kFn[] = "NT_User::ConvertUserIDToUserName";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  NT_SecurityId clId;
  if (pcData == nullptr || iLength < static_cast<int32_t>(sizeof clId)) return -1;
  // Copied rather than cast, because pcData need not be aligned for the record.
  std::memcpy(static_cast<void*>(&clId), pcData, sizeof clId);
  // The id comes from a file header, which carries its length
  // little-endian; a sender that converted it to network order is read too.
  uint32_t uiLength = clId._uiLength;
  // A length in the wrong byte order shows itself by its size: 28 is 0x1C, and read the other way
  // round it is 0x1C000000, or 469762048. Only then is the record converted.
  if (uiLength > KSID::kMaxLength) {
    clId.ConvertNetworkToHostByteOrder();
    uiLength = clId._uiLength;
  }
  std::string strName;
  // A length that is 0 or still too large after the conversion is answered with a placeholder
  // name, not treated as an error.
  if (uiLength < 1 || uiLength > KSID::kMaxLength) {
    strName = "<Unknown>";
  } else {
    char acName[260], acDomain[80];
    DWORD dwName = sizeof acName, dwDomain = sizeof acDomain;
    SID_NAME_USE eUse = SidTypeUnknown;
    // The id's structure is checked first, then its own length against the length sent with it,
    // and only then is it looked up. An id that claims more bytes than the sender declared is
    // refused.
    if (!RtlValidSid(clId._aucSid) || RtlLengthSid(clId._aucSid) > uiLength ||
        !LookupAccountSidA(nullptr, clId._aucSid, acName, &dwName, acDomain, &dwDomain, &eUse)) {
      DWORD dwError = GetLastError();
      // The two Rtl checks set no last error, so a 0 is replaced by ERROR_NONE_MAPPED to keep
      // errno from reading as success.
      errno = static_cast<int>(dwError != 0 ? dwError : ERROR_NONE_MAPPED);
      _pclServer->RecordOwn(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 1, "%s", "getting user id");
      return 0;
    }
    // Deleted, built-in and local accounts, and those without a domain, are given by bare name.
    // Any other is qualified, so "anna" of the domain SALES becomes "SALES\anna". The domain
    // comparisons ignore case.
    if (eUse == SidTypeDeletedAccount || acDomain[0] == '\0' || strcasecmp(acDomain, "BUILTIN") == 0 ||
        strcasecmp(acDomain, _acComputerName) == 0) {
      strName = acName;
    } else {
      strName = std::string(acDomain) + "\\" + acName;
    }
  }
  return SendText(_pclServer, kReplyUserName, strName.c_str());
}

// Both passes fill the same batch. The groups go first and send what is left in the batch at their
// end, so the users start with an empty one. The value returned is that of the users' pass alone.
int32_t NT_User::SendUsersAndGroups() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_User::SendUsersAndGroups");
  _iCount = 0;
  for (KCLI_UAF_HDR& r : _astBatch) std::memset(static_cast<void*>(&r), 0, sizeof r);
  GetEnumGroups();
  return GetEnumUsers();
}

int32_t NT_User::GetEnumGroups() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_User::GetEnumGroups");
  return Enumerate(false);
}

int32_t NT_User::GetEnumUsers() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_User::GetEnumUsers");
  return Enumerate(true);
}

int32_t NT_User::Enumerate(bool bUsers) {
  static const char kFn[] = "NT_User::Enumerate";
  // The accounts of NSS in name order: users (level 1) and groups (level
  // 3), in pages of about 960 bytes.
  DWORD dwIndex = 0;
  int32_t iResult = 0;
  // bFirst tells a listing that never began, which is an error, from one that broke off later,
  // which ends quietly with the accounts read so far.
  for (bool bFirst = true;; bFirst = false) {
    void* pvPage = nullptr;
    DWORD dwRead = 0;
    // Asks this machine for at most 100 entries, starting after dwIndex. The call allocates the
    // page, so each way out of this round has to free it.
    NET_API_STATUS dwStatus = NetQueryDisplayInformation(nullptr, bUsers ? 1 : 3, dwIndex, 100, 960, &dwRead, &pvPage);
    if (dwStatus != NERR_Success && dwStatus != ERROR_MORE_DATA) {
      if (pvPage != nullptr) NetApiBufferFree(pvPage);
      if (bFirst) {
        ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrGeneral, kSevSevere, 0, "%s",
                             bUsers ? "Obtaining user info" : "Obtaining group info");
        return GlobalErrorState()->GetErrorCode();
      }
      break;
    }
    for (DWORD i = 0; i < dwRead; ++i) {
      const char* pcName = bUsers ? static_cast<NET_DISPLAY_USER*>(pvPage)[i].usri1_name
                                  : static_cast<NET_DISPLAY_GROUP*>(pvPage)[i].grpi3_name;
      // Ends up as the index given by the last entry of the page, which is where the next page
      // starts.
      dwIndex = bUsers ? static_cast<NET_DISPLAY_USER*>(pvPage)[i].usri1_next_index
                       : static_cast<NET_DISPLAY_GROUP*>(pvPage)[i].grpi3_next_index;
      // _iCount is below kBatch here, because a full batch is sent and emptied as soon as its last
      // record is filled.
      KCLI_UAF_HDR& rstRecord = _astBatch[_iCount];
      std::memset(static_cast<void*>(&rstRecord), 0, sizeof rstRecord);
      // The limit of 65 includes the terminator, so at most 64 bytes of the name are kept.
      Utf8CopyCut(rstRecord.user, 65, pcName != nullptr ? pcName : "");
      rstRecord.ConvertHostToNetworkByteOrder();
      if (++_iCount == kBatch) iResult = SendUserHeadersToClient(kReplyUsers);
    }
    if (pvPage != nullptr) NetApiBufferFree(pvPage);
    // A page without entries must end the loop even when more data is announced: dwIndex would not
    // have moved, and the same page would be asked for again without end.
    if (dwStatus == NERR_Success || dwRead == 0) break;
  }
  // Sends what the last pages left over. If the number of accounts is a multiple of kBatch nothing
  // is left, and no empty message goes out.
  if (_iCount > 0) iResult = SendUserHeadersToClient(bUsers ? kReplyUsers : kReplyGroups);
  return iResult;
}

// ---------------------------------------------------------------------------

int32_t NT_Network::GetNodes() {
  // Takes the first host name of each usable line of the host table and sends the names in batches
  // of up to 31, each batch followed by a progress text.
  static const char kFn[] = "NT_Network::GetNodes";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  char acHosts[kEnginePathSize] = {};
  KCUS_MSG_BUFFER stConfiguration;
  // A null return means the configuration was read. If it was not, or if it names no host file,
  // the system's own host file is used.
  if (ObtainConfigurationDefaults(&stConfiguration, 3) == nullptr &&
      stConfiguration.KCUS_DATA.hosts_path[0] != '\0') {
    Utf8CopyCut(acHosts, sizeof acHosts, stConfiguration.KCUS_DATA.hosts_path);
  } else {
    // Cleared first, so that the HasError test below can only see a failure of the file name
    // lookup.
    ErrorState::Reset(GlobalErrorState());
    GetCurrentTCPIPHostFileName(acHosts);
    if (GlobalErrorState()->HasError()) return GlobalErrorState()->GetErrorCode();
  }
  FilePager clPager;
  // A host table that cannot be opened counts as an empty one: the error is dropped and the caller
  // gets 0.
  if (clPager.OpenFile(acHosts) != 0) {
    ErrorState::Reset(GlobalErrorState());
    return 0;
  }
  char acText[kEnginePathSize + 32];
  std::snprintf(acText, sizeof acText, "Reading %s Host Table", acHosts);
  SendText(_pclServer, kReplyProgress, acText);
  int32_t iCount = 0, iTotal = 0;
  // With 40 hosts this runs twice, for 31 and then 9 slots, and reports "31 Nodes Gathered" and
  // "40 Nodes Gathered". The results of the sends are not looked at, so reading goes on after a
  // failed one.
  auto flush = [&](int32_t n) {
    _pclServer->SendMessageToClient(kReplyNodes, g_acNodeSlots, n * kNodeSlotSize);
    iTotal += n;
    char acDone[64];
    std::snprintf(acDone, sizeof acDone, "%d Nodes Gathered", iTotal);
    SendText(_pclServer, kReplyProgress, acDone);
  };
  char acLine[1025];
  // An empty line ends the loop only at the end of the file; elsewhere the digit test below skips
  // it.
  while (clPager.GetLine(acLine, 1024, 1) == 0 && !(acLine[0] == '\0' && clPager.IsEndOfFile())) {
    // Only lines whose first character is a digit count as entries. This passes over comments,
    // blank and indented lines, and addresses that begin with a letter or a colon.
    if (!std::isdigit(static_cast<unsigned char>(acLine[0]))) continue;
    // Steps over the address, then the blanks, then marks the name. An address followed by a tab
    // and "mars venus" gives "//mars"; the second name is not read.
    const char* p = acLine;
    while (*p && *p != ' ' && *p != '\t' && *p != '\v') ++p;
    if (*p == '\0') continue;
    while (*p == ' ' || *p == '\t' || *p == '\v') ++p;
    const char* pcStart = p;
    while (*p && *p != ' ' && *p != '\n' && *p != '#' && std::isgraph(static_cast<unsigned char>(*p))) ++p;
    // Nothing was marked, for instance because a "#" follows the address directly after the
    // blanks.
    if (p == pcStart) continue;
    std::string strEntry = "//" + std::string(pcStart, static_cast<size_t>(p - pcStart));
    if (strEntry.size() >= kNodeSlotSize) strEntry.resize(kNodeSlotSize - 1);
    // The slot may still hold a longer name from an earlier batch or listing, and the whole slot
    // is sent.
    std::memset(g_acNodeSlots[iCount], 0, kNodeSlotSize);
    std::memcpy(g_acNodeSlots[iCount], strEntry.c_str(), strEntry.size());
    // The entry is already in its slot, but iCount is not raised, so the next host overwrites it.
    if (strcasecmp(strEntry.c_str(), "//LOCALHOST") == 0) continue;
    if (++iCount == kTableSize) {
      flush(iCount);
      iCount = 0;
    }
  }
  ErrorState::Reset(GlobalErrorState());  // the end of the file
  clPager.CloseFile();
  if (iCount > 0) flush(iCount);
  return 0;
}

// Appends the drives to the device table from g_iDeviceCount on. Going through a bit mask puts
// them in letter order and lists each letter once.
int32_t NT_Network::GetLocalDevices() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_Network::GetLocalDevices");
  // The drive bits of the system, from its drive roots ("C:\", ...).
  char acRoots[27 * 4 + 1] = {};
  // A result as large as the buffer or larger means that the roots did not fit; the loop below
  // then takes none. 26 roots need 26 * 4 + 1 = 105 bytes, and 109 are given.
  DWORD dwLength = GetLogicalDriveStringsA(sizeof acRoots, acRoots);
  uint32_t uiDrives = 0;
  // Each root takes four bytes, three characters and a terminator. With drives A and C the letters
  // are at 0 and 4, which sets bits 0 and 2 and gives a mask of 5.
  for (DWORD i = 0; dwLength < sizeof acRoots && i < dwLength && acRoots[i] != '\0'; i += 4) {
    char c = acRoots[i];
    if (c >= 'A' && c <= 'Z') uiDrives |= 1u << (c - 'A');
  }
  for (int i = 0; i < 26 && g_iDeviceCount < kTableSize; ++i) {
    if (!(uiDrives & (1u << i))) continue;
    DeviceInfo& rstDevice = g_astDevices[g_iDeviceCount++];
    rstDevice.Clear();
    rstDevice.DeviceName[0] = static_cast<char>('A' + i);
    rstDevice.DeviceName[1] = ':';
  }
  return 0;
}

// Sends the device table, then a progress text, then the end message. Without drives only the end
// message goes out; if the table could not be sent, the end message is withheld and the error
// returned.
int32_t NT_Network::GetDevices() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_Network::GetDevices");
  g_iDeviceCount = 0;
  g_iDeviceTotal = 0;
  GetLocalDevices();
  int32_t iResult = 0;
  if (g_iDeviceCount > 0) {
    iResult = _pclServer->SendMessageToClient(kReplyDevices, g_astDevices,
                                              g_iDeviceCount * static_cast<int32_t>(sizeof(DeviceInfo)));
    g_iDeviceTotal += g_iDeviceCount;
    std::snprintf(g_acDeviceProgress, sizeof g_acDeviceProgress, "%d Devices Gathered", g_iDeviceTotal);
    SendText(_pclServer, kReplyProgress, g_acDeviceProgress);
  }
  if (iResult != 0) return iResult;
  // The end message carries a single zero byte as its body.
  char cEnd = 0;
  return _pclServer->SendMessageToClient(kReplyDevicesEnd, &cEnd, 1);
}

}  // namespace hc
