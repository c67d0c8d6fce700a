// The file search of the engine's directory walks: the calls of
// win32/Volume.h (FindFirstFileA) stop short of what a walk of a volume
// needs, so this search gives it whole.
//
// A search "X:\folder\pattern" opens the folder as GvOpenVolumeFolder does
// (win32/VolumePath.h: no link followed, no other mount entered, no "..",
// valid UTF-8 without control characters), reads it whole and returns the
// entries whose names match the pattern (GvNtMatchesPattern), sorted by
// name as NTFS returns them: by UTF-16 code units after upper-casing. "."
// and ".." are not returned. Each entry is looked at once with statx
// (never through a link):
//   attributes   FILE_ATTRIBUTE_DIRECTORY for a folder; a symbolic link is
//                FILE_ATTRIBUTE_REPARSE_POINT alone (never a folder); other
//                entries FILE_ATTRIBUTE_NORMAL, or FILE_ATTRIBUTE_READONLY
//                without any write bit;
//   size         0 for folders and links, else the file's size;
//   times        last write and last access from the file; creation from its
//                birth time where the file system keeps it, else the last
//                write time;
//   short name   empty (the host keeps no 8.3 names);
//   owner        kept with the entry (GvFindEntrySecurity).
// The entries are fetched when the search starts: later changes to the
// folder are not seen. A search handle belongs to the handle table and is
// safe across threads; one thread at a time should step it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nt/FileInfo.h"
#include "nt/Sid.h"
#include "win32/Types.h"
#include "win32/Volume.h"

constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;


// Starts a search and fills *lpFindFileData with the first entry. Returns
// the search handle, or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (no
// entry matches, or the pattern is empty), ERROR_INVALID_NAME (a pattern
// that is not valid UTF-8 or holds control characters, and the errors of
// GvOpenVolumeFolder), ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED.
// A name longer than MAX_PATH - 1 bytes cannot be carried and is left out.
HANDLE GvFindFirstEntry(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);

// Starts a search of the folder `lpFolderName` (one name, no separator)
// that the search hParent lists, opened from the folder hParent holds open
// as GvOpenVolumeFolder opens each component (GvOpenVolumeChild: no link
// followed, no other mount entered), so a walk does not resolve the whole
// path again for every folder. `lpPattern` and *lpFindFileData as for
// GvFindFirstEntry. Returns the search handle, or INVALID_HANDLE_VALUE with
// ERROR_INVALID_HANDLE (hParent is no search), ERROR_INVALID_NAME (a name
// or pattern no volume holds), ERROR_ACCESS_DENIED (a link or another mount,
// also when the folder was replaced by one after hParent read it),
// ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND (nothing matches). A search
// keeps its folder open until GvFindEnd.
HANDLE GvFindFirstChildEntry(HANDLE hParent, LPCSTR lpFolderName, LPCSTR lpPattern,
                             LPWIN32_FIND_DATAA lpFindFileData);

// The next entry. FALSE with ERROR_NO_MORE_FILES after the last one, or
// ERROR_INVALID_HANDLE.
BOOL GvFindNextEntry(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);

// Ends a search. FALSE with ERROR_INVALID_HANDLE.
BOOL GvFindEnd(HANDLE hFindFile);

// The owner and group of the entry the search returned last: on an NTFS
// volume the SIDs of the file's uid and gid (GvUserSid, GvGroupSid); on a
// FAT volume the owner is Everyone and there is no group (*group gets a
// SID with revision 0). FALSE with ERROR_INVALID_HANDLE, or
// ERROR_NO_MORE_FILES when no entry was returned.
BOOL GvFindEntrySecurity(HANDLE hFindFile, SID* owner, SID* group);

// The POSIX type and permission bits (st_mode) of the entry the search
// returned last, and whether it carries an extended access list (more than
// the owner, group and other entries) or, for a folder, a default list: what
// ls -l marks with "+". A FAT volume keeps no access lists (always FALSE).
// Null outputs are skipped. The access list is read only when extended_acl
// is asked for (the first time for each entry; the entry by its name in the
// folder the search holds open), so a walk that needs no marks reads none. FALSE with ERROR_INVALID_HANDLE, or
// ERROR_NO_MORE_FILES when no entry was returned.
BOOL GvFindEntryMode(HANDLE hFindFile, DWORD* mode, BOOL* extended_acl);

// Compares two names as NTFS orders them (upper-cased UTF-16 code units);
// bytes that are not valid UTF-8 count as their own values. <0, 0 or >0.
int GvNtCompareNames(const char* a, size_t a_length, const char* b, size_t b_length);

// Whether a name matches an NT wildcard pattern without regard to case:
// "*" any run of characters, "?" one character; "*" and "*.*" match every
// name; a pattern ending in ".*" also matches the name without the dot
// ("abc.*" matches "abc"); a pattern ending in "." matches only names
// without a dot ("*." matches "README" but not "a.txt").
bool GvNtMatchesPattern(const char* name, size_t name_length, const char* pattern, size_t pattern_length);
