// Paths of the report engine: the install-directory path builder of the
// engine (the "2.0" product key), the registry reader, file-name extensions
// and time stamps, temporary report files, and the mapping of the engine's
// paths to host paths.
//
// Engine paths are NT paths: backslashes separate their parts. They become
// host paths only at the file calls (EngineHostPath). Failures are recorded
// in the engine's global error record; functions that return i32 give 0 or
// the recorded code. Static result buffers are per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win32/Registry.h"

namespace hc {

// Size of the path buffers of the engine, terminator included.
inline constexpr size_t kEnginePathSize = 1024;

// The product key the engine reads its install directory from.
inline constexpr char kEngineProductKey[] = "Software\\Corvath\\Gravonel\\2.0";

// The host path of an engine path: backslashes become slashes, and a path
// that begins with a drive letter ("C:\...") is put below that volume's
// mount point (registry HKLM\SYSTEM\Volumes\<X>: value "MountPoint", else
// the machine's volumes/<X> folder).
std::string EngineHostPath(const char* pcEnginePath);

// Opens host file strHost for writing from its start, made with mode 0644
// when missing. Report folders may be owned by ordinary users while the
// engine runs as root, so the folder is reached as OpenReportFolder
// (hc/ReportFolder.h) reaches it, and the name is never followed as a
// symbolic link and never opened unless it is a regular file (a FIFO would
// block the engine or take the report): the descriptor (close-on-exec,
// blocking), else -1 with errno set (ELOOP for a link on the way that root
// does not own or at the name, EINVAL for another kind of file).
int OpenReportFileForWriting(const std::string& strHost);

// Reads value pcValueName of key pcKeyPath below HKEY_LOCAL_MACHINE (hRoot
// is not consulted) into pcBuffer; *puiSize in: its room, out: the bytes
// stored. The text is always terminated within the buffer. Returns the
// Win32 status of the failing step (also recorded as code -1), or 0.
uint32_t ObtainCorvathRegistryInfo(const char* pcValueName, char* pcBuffer, uint32_t* puiSize,
                                   const char* pcKeyPath, HKEY hRoot);

// The path of pcFileName in folder pcComponent of the directory named by
// pcHalcrenEnvVar: a name holding "%" is expanded from the environment,
// any other is read from the registry under kEngineProductKey. Parts are
// joined with "\"; empty or null parts are left out. The result goes into
// pcBuffer (kEnginePathSize bytes) or, when that is null, into the next of
// three per-thread static buffers.
// Returns the path; the error message (owned by the error record) when the
// name is null, cannot be expanded or is not registered; null when the
// directory is empty, missing or no directory, or the path would not fit
// (-106). iExitOnError is accepted and ignored: failures are always
// returned, never end the process. The error record is reset at entry.
const char* BldHalcrenPathNm(char* pcBuffer, const char* pcHalcrenEnvVar, const char* pcComponent,
                             const char* pcFileName, int32_t iExitOnError);

// A new name: pcOriginalFileName with its extension (from the last period
// of its last part; a period in a folder's name does not count) replaced by
// pcNewFileExtension, or the extension appended. *ppcNewFileName
// is allocated with new[]; the caller frees it with delete[]. Returns 0, or
// the recorded code (-100 null argument, -104 allocation).
int32_t AddReplaceFileNameExtension(char** ppcNewFileName, const char* pcOriginalFileName,
                                    const char* pcNewFileExtension);

// A new name: pcName, "." and the local time as "%Y%b%d%H%M%S"
// (1997Nov05211058). Allocated with new[]; the caller frees it with
// delete[]. Returns 0, or the recorded code.
int32_t AppendTimeStampToFileName(char** ppcTimeStampedFileName, const char* pcName);

// Creates a new empty report file "HC_RPT_<unique><extension>" in the
// install directory's "tmp" folder and gives its engine path in pcBuffer
// (szBuffer bytes). The folder is made private (mode 0700) when missing and
// must belong to this user and be closed to others; the file is created
// exclusively with mode 0600, so an existing file is never reused or
// truncated. There is no fallback to a shared folder. Returns 0, or the
// recorded code.
int32_t BuildTempReportFileName(char* pcBuffer, const char* pcExtension,
                                size_t szBuffer = kEnginePathSize);

// The hosts file of the TCP/IP configuration: "<dir>\hosts", else
// "<dir>\lmhosts", where dir is the registry value "DataBasePath" of
// SYSTEM\CurrentControlSet\Services\Tcpip\Parameters. pcPath gets
// kEnginePathSize bytes at most. Returns 0, or the recorded code (-305 when
// neither file exists).
int32_t GetCurrentTCPIPHostFileName(char* pcPath);

}  // namespace hc
