// The volume table as the engine's server reads it, and the strict
// resolution of NT paths on a volume: no link followed, no other mount
// entered, no "..", only names a volume can hold. Safe across threads.
#pragma once

#include <sys/types.h>

#include <string>

#include "win32/Types.h"

// One volume as the table (HKLM\SYSTEM\Volumes\X:) declares it.
struct GvVolume {
  char letter = 0;          // upper case
  std::string mount;        // host folder: "MountPoint", default <machine root>/volumes/X
  std::string file_system;  // "FileSystem": "NTFS" (the default) or "FAT"
};

// The volume of a drive letter. ERROR_SUCCESS, or ERROR_PATH_NOT_FOUND.
DWORD GvLookupVolume(char letter, GvVolume* volume);

// Whether the volume is mounted: its folder is another file system than the
// folder that holds it. False for a letter the table lacks, and while its
// machine is not running (the folder is then empty and no volume's).
bool GvVolumeMounted(char letter);

// Whether a path component may stand in an NT path of a volume: 1 to 255
// bytes of valid UTF-8 without control characters, "\", "/" or any of
// : " < > |, and not "." or "..". "*" and "?" only with allow_wildcards.
bool GvIsValidNtComponent(const char* name, size_t length, bool allow_wildcards);

// Opens the folder an NT path names ("X:\a\b", "X:/a/b", "X:" or "X:\").
// Every component is checked first (GvIsValidNtComponent; "." is skipped),
// then each is opened below the volume's folder with openat and
// O_NOFOLLOW. On success *fd is an O_DIRECTORY descriptor the caller closes
// and *volume the volume; *device (when not null) gets the volume folder's
// device, which every component shares. Returns ERROR_SUCCESS, ERROR_INVALID_NAME (a
// relative, malformed or invalid path), ERROR_PATH_NOT_FOUND (no volume,
// a missing or non-folder component), ERROR_ACCESS_DENIED (a link or
// another mount on the way) or the mapped errno.
DWORD GvOpenVolumeFolder(const std::string& nt_path, int* fd, GvVolume* volume, dev_t* device = nullptr);

// Opens the folder `name` (one component, already checked) of the open
// folder `dir` as GvOpenVolumeFolder opens each component: openat with
// O_NOFOLLOW (an O_PATH descriptor where the folder may be passed but not
// read), and refused unless it lies on `device`. On success *fd is a
// descriptor the caller closes. ERROR_SUCCESS, ERROR_ACCESS_DENIED (a link,
// or another mount), ERROR_PATH_NOT_FOUND (missing, or not a folder) or the
// mapped errno; `dir` stays open either way.
DWORD GvOpenVolumeChild(int dir, const char* name, dev_t device, int* fd);

// The host path of an NT path on a volume, its folder checked as
// GvOpenVolumeFolder checks it; the last component must exist and not be a
// symbolic link. ERROR_SUCCESS or the codes of GvOpenVolumeFolder, and
// ERROR_FILE_NOT_FOUND for a missing last component.
DWORD GvHostPathOf(const std::string& nt_path, std::string* host_path);
