// NT_File: the file service of the in-process NT server. Walks a directory
// tree of a volume and streams one file header per entry (reply 8 once,
// then replies 7 of at most 68 headers and progress texts every 250),
// lists one directory level (reply 34), lists the file types the system
// knows (reply 49) and starts programs on request. It also supplies the
// security reader that NT_FileHeader::FillFromFile takes.
//
// Paths are NT paths ("X:\folder\pattern") resolved through the volume
// table without following links or entering other mounts (win32/FindExtra.h);
// the walk never changes the process's current directory. Handlers return
// 0, or a non-zero value with the failure recorded (see NT_Server).
// Not safe across threads: one request at a time.
#pragma once

#include <cstdint>
#include <string>

#include "hc/NT_FileHeader.h"
#include "win32/FindExtra.h"

namespace hc {

class Server;
class NT_Filesystem;

// The execute request of KCLI_K_EXECUTE_SRV, 1,034 bytes.
#pragma pack(push, 1)
struct NT_ExecuteRequest {
  uint8_t ucBackground;      // 1: start and return; else wait for the end
  uint8_t ucUseDefaultPath;  // 1: a program named without "\" is taken from the execute folder
  uint8_t aucReserved[8];
  char acCommand[1024];      // program path, optionally a blank and one parameter
};
#pragma pack(pop)
static_assert(sizeof(NT_ExecuteRequest) == 1034);

class NT_File {
 public:
  static constexpr int32_t kNameSlotSize = 1024;
  static constexpr int32_t kNameSlots = 30;
  static constexpr int32_t kFileTypesPerReply = 24;
  static constexpr int32_t kProgressEvery = 250;

  // pcExecuteDirectory: the folder programs named without a folder are
  // taken from (null: "/temp"; empty: none, so such programs are not
  // found). The batch holds iCapacity headers. An
  // allocation failure is recorded (-104) and the object lives on without
  // what it could not get.
  NT_File(Server* pclServer, NT_Filesystem* pclFilesystem, int32_t iCapacity,
          const char* pcExecuteDirectory);
  ~NT_File();

  NT_File(const NT_File&) = delete;
  NT_File& operator=(const NT_File&) = delete;

  // Requests 4 and 5 (puiSizeSum null): streams the headers of the tree
  // below pcRootPathName ("X:\dir\pattern", "X:\dir\" or "X:"); with a sum,
  // adds up the low 32 bits of every entry's size and sends nothing. An
  // empty root is refused (-1, "Pathname was not specified").
  int32_t WalkFileHierarchy(const char* pcRootPathName, uint32_t* puiSizeSum);
  // One level of the walk: the entries of pcDirectory matching pcPattern,
  // each directory walked at once (depth first).
  int32_t FileHierarchyWalker(const std::string& strDirectory, const std::string& strPattern,
                              uint32_t uiParentId, uint32_t* puiSizeSum);
  // The same over a search already opened on the directory (its first entry
  // in rstEntry); the search is ended here.
  int32_t WalkSearch(HANDLE hSearch, WIN32_FIND_DATAA& rstEntry, const std::string& strDirectory,
                     const std::string& strPattern, uint32_t uiParentId, uint32_t* puiSizeSum);
  // Fills the next header of the batch from one entry and sends what is due.
  // bUnreadFolder marks a folder whose entries could not be read
  // (NT_FileHeader::kUnreadFolder).
  int32_t FileNTFileBuffer(const WIN32_FIND_DATAA& rstEntry, uint32_t uiParentId,
                           const std::string& strDirectory, bool bUnreadFolder);
  // Sends the headers in the batch (reply 7), after the progress text when
  // iFinal is 1. Nothing when the batch is empty.
  int32_t SendFileHeadersToClient(int32_t iFinal);

  // Request 34: the names (files and folders alike) that pcSpec
  // ("X:\dir\pattern") matches, 30 slots of 1,024 bytes per reply.
  int32_t ReadFilesInDirectory(const char* pcSpec);
  // Request 49: the file types of the system's MIME types list
  // (/etc/mime.types): one record per extension (".ext", its media type),
  // sorted by extension, 24 records per reply.
  int32_t ReadFileExtentions();
  // Request 25: starts the program the request names. Returns 0 when it was
  // started (and, in the foreground, has ended), else -1 with the failure
  // recorded. iLength is the request data's length.
  int32_t ExecuteFile(const char* pcData, int32_t iLength);
  // Request 1: deletes nothing. Returns 0.
  int32_t DeleteFiles(const char* pcPath);

  // The file types list that ReadFileExtentions reads (tests may point it
  // elsewhere; null restores the default).
  static void SetMimeTypesFile(const char* pcPath);

  // The security reader handed to NT_FileHeader::FillFromFile: the owner
  // and group of the entry the walk's current search returned.
  static int ReadEntrySecurity(void* pvContext, const char* pcPath, uint8_t* pucOwner,
                               uint32_t* puiOwnerLength, uint8_t* pucGroup,
                               uint32_t* puiGroupLength, uint32_t uiBufferSize);

  int32_t GetTotal() const { return _iTotal; }
  // Whether the headers of the next walks carry the access-list mark (true
  // unless the request said otherwise; reading it costs a look at every
  // entry's access list).
  void SetAccessListMarks(bool bMarks) { _bAccessListMarks = bMarks; }

 private:
  std::string _strCurrentDirectory;
  uint32_t _uiFirstHeader;
  uint32_t _uiRunningFileId;
  int32_t _iCurrentFileHeader;
  int32_t _iTotal;
  int32_t _iCapacity;
  NT_ServerFileHeader* _pclHeaders;
  Server* _pclServer;
  NT_Filesystem* _pclFilesystem;
  char* _pcExecuteDirectory;
  char _acFileSystemName[10];
  int _iSecurityCached;
  uint8_t _aucSidCache[kNtSidCacheSize];
  HANDLE _hCurrentSearch;  // the search whose entry is being filled
  bool _bAccessListMarks = true;
};

}  // namespace hc
