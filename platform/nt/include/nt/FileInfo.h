// File information classes and their records: what ZwQueryInformationFile,
// ZwSetInformationFile and the set-information request carry. Only the
// classes the system uses are declared. Plain data; safe across threads as
// any value is.
#pragma once

#include "nt/Types.h"

enum FILE_INFORMATION_CLASS : ULONG {
  FileDirectoryInformation = 1,
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileNameInformation = 9,
  FileRenameInformation = 10,
  FileDispositionInformation = 13,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20,
  FilePipeLocalInformation = 24,
  FileNetworkOpenInformation = 34,
  // This platform's own listing class (FILE_OWNER_DIRECTORY_INFORMATION):
  // what a usage count needs of each entry without opening it.
  FileOwnerDirectoryInformation = 0x4756,
  // The same entries without their owners (no OWNER_ENTRY_KNOWN): what a
  // count that charges no owner entry needs, at one host call an entry.
  FileHeldDirectoryInformation = 0x4757,
};

// Volume information classes (the query-volume-information request) and
// their records.
enum FS_INFORMATION_CLASS : ULONG {
  FileFsSizeInformation = 3,
};

// The volume's size in allocation units (clusters), and the unit: a file's
// allocation is always a whole number of SectorsPerAllocationUnit x
// BytesPerSector bytes.
struct FILE_FS_SIZE_INFORMATION {
  LARGE_INTEGER TotalAllocationUnits;
  LARGE_INTEGER AvailableAllocationUnits;
  ULONG SectorsPerAllocationUnit;
  ULONG BytesPerSector;
};

// File attributes (FILE_BASIC_INFORMATION::FileAttributes, ZwCreateFile).
constexpr ULONG FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr ULONG FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr ULONG FILE_ATTRIBUTE_COMPRESSED = 0x00000800;

struct FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
};

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};

struct FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
};

struct FILE_ALLOCATION_INFORMATION {
  LARGE_INTEGER AllocationSize;
};

struct FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
};

struct FILE_NETWORK_OPEN_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG FileAttributes;
};

// Pipe state of a message-mode pipe end. On this platform only the fields a
// writer needs are meaningful: WriteQuotaAvailable is the room the pipe has
// for one more message right now, OutboundQuota the largest message it takes.
constexpr ULONG FILE_PIPE_MESSAGE_TYPE = 1;
constexpr ULONG FILE_PIPE_CONNECTED_STATE = 3;
constexpr ULONG FILE_PIPE_CLIENT_END = 0;

struct FILE_PIPE_LOCAL_INFORMATION {
  ULONG NamedPipeType;
  ULONG NamedPipeConfiguration;
  ULONG MaximumInstances;
  ULONG CurrentInstances;
  ULONG InboundQuota;
  ULONG ReadDataAvailable;
  ULONG OutboundQuota;
  ULONG WriteQuotaAvailable;
  ULONG NamedPipeState;
  ULONG NamedPipeEnd;
};

// The rename request's record; FileName holds FileNameLength bytes.
struct FILE_RENAME_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  char16_t FileName[1];
};

// The name record (FileNameInformation): the file's path within its volume,
// "\dir\file"; FileName holds FileNameLength bytes, not terminated.
struct FILE_NAME_INFORMATION {
  ULONG FileNameLength;
  char16_t FileName[1];
};

// One entry of a directory listing (FileDirectoryInformation). Entries follow
// each other at NextEntryOffset bytes (0 on the last), each 8-byte aligned;
// FileName holds FileNameLength bytes, not terminated.
struct FILE_DIRECTORY_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
  char16_t FileName[1];
};

// One entry of a FileOwnerDirectoryInformation listing: the fields of
// FILE_DIRECTORY_INFORMATION, the entry's owner SID (Owner, when
// OWNER_ENTRY_KNOWN; a volume that keeps no owners sets none) and whether
// an open for reading that shares everything would be refused because the
// entry is held open without sharing (OWNER_ENTRY_HELD). Entries follow each
// other at NextEntryOffset bytes, each 8-byte aligned. A
// FileHeldDirectoryInformation listing gives the same records with the
// held marks alone. Both read the folder as the calls go, in no set order,
// each entry as its file is at the call that hands it over (an entry met
// in the folder and then found neither a file nor a folder comes as
// OWNER_ENTRY_GONE, with no size); a name the folder gains or loses while
// the calls go may be met once or not at all, or, made again, once more.
constexpr ULONG OWNER_ENTRY_KNOWN = 0x1;
constexpr ULONG OWNER_ENTRY_HELD = 0x2;
constexpr ULONG OWNER_ENTRY_GONE = 0x4;
struct FILE_OWNER_DIRECTORY_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG EntryFlags;  // OWNER_ENTRY_*
  UCHAR Owner[68];   // a SID, at most SECURITY_MAX_SID_SIZE bytes
  ULONG FileNameLength;
  char16_t FileName[1];
};
