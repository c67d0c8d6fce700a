// Volumes, file attributes and file searches of the user side, answered from
// the volume table (HKLM\SYSTEM\Volumes\<letter>: values "FileSystem",
// "ClusterSize", "Backing", "MountPoint", "Removable") and from the files
// below a volume's mount point, opened as CreateFileA opens them (below the
// mount point, never following a link). Every file access runs with the
// calling thread's file-system identity, so a thread that impersonates a
// pipe client sees what the client may see. Roots are "X:\" (also "X:" and
// "X:/"). Safe across threads; errors through GetLastError.
#pragma once

#include "nt/FileInfo.h"
#include "win32/Types.h"

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;

constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020u;

constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;

// The kind of drive of a root: DRIVE_FIXED for a volume of the table,
// DRIVE_REMOVABLE when its "Removable" value is 1, DRIVE_NO_ROOT_DIR for a
// letter without a volume or a text that is no root. There are no network
// drives on this platform.
UINT GetDriveTypeA(LPCSTR lpRootPathName);

// Facts of a volume: its label (empty), a serial number made from the letter,
// the longest name component (255), flags (case preserved, Unicode names,
// persistent ACLs on NTFS) and the file system's name ("NTFS" or "FAT").
// Null outputs are skipped. FALSE with ERROR_PATH_NOT_FOUND (no such
// volume), ERROR_INVALID_NAME (not a root), ERROR_BUFFER_OVERFLOW (a name
// does not fit its buffer).
BOOL GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                           LPDWORD lpFileSystemFlags, LPSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize);

// Size and free room of a volume in clusters of its "ClusterSize" (512-byte
// sectors), from the file system that holds its mount point (the backing
// folder's when the volume is not mounted). Counts above 0xFFFFFFFF are
// given as 0xFFFFFFFF. FALSE with ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME,
// ERROR_NOT_READY (neither folder can be asked).
BOOL GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                       LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters);

// An unsigned 64-bit value that can also be read as two 32-bit halves.
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  uint64_t QuadPart;
};
using PULARGE_INTEGER = ULARGE_INTEGER*;
static_assert(sizeof(ULARGE_INTEGER) == 8);

// Size and free room of a volume in bytes, 64-bit (no cluster count to
// overflow): the room free to the caller, the size, and the free room,
// from the same file system GetDiskFreeSpaceA asks. Any pointer may be
// null. FALSE with the codes of GetDiskFreeSpaceA.
BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes);

// The roots of the volume table ("C:\", each with its terminator, then one
// more) into lpBuffer. Returns the length without the last terminator; when
// nBufferLength is too small, nothing is written and the size needed
// (with the terminator) is returned. 0 with the last error when the table
// cannot be read (an empty table also gives 0, last error 0).
DWORD GetLogicalDriveStringsA(DWORD nBufferLength, LPSTR lpBuffer);

// The attributes of a file or folder "X:\path": FILE_ATTRIBUTE_DIRECTORY for
// a folder, FILE_ATTRIBUTE_ARCHIVE for a file, with FILE_ATTRIBUTE_READONLY
// when no write permission bit is set. INVALID_FILE_ATTRIBUTES with the last
// error (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
// ERROR_INVALID_NAME, ERROR_BAD_NETPATH for a UNC name).
DWORD GetFileAttributesA(LPCSTR lpFileName);

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[MAX_PATH];
  char cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

// Starts a search of "X:\folder\pattern": the pattern is the last component
// and may hold "*" and "?" (compared without regard to case; "*.*" matches
// every name); the entries "." and ".." come first, as the platform gives
// them. Returns a search handle (closed with FindClose) with the first
// entry, or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (nothing
// matches), ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_NAME.
// Names longer than the find data's field are skipped.
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);

// The next entry; FALSE with ERROR_NO_MORE_FILES at the end,
// ERROR_INVALID_HANDLE for a handle that is no search.
BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);

// Ends a search. FALSE with ERROR_INVALID_HANDLE.
BOOL FindClose(HANDLE hFindFile);

// The calling thread's error mode (kept, otherwise without effect: nothing
// here shows message boxes). Returns the previous mode.
UINT SetErrorMode(UINT uMode);
