// Local message pipes, client end, as the kernel side opens them: the name
// "\Device\NamedPipe\<name>" is the Unix-domain SOCK_SEQPACKET socket
// <machine root>/run/pipe/<name>. The kernel writes only to a server it can
// trust, the local system account: it connects only when run/pipe is a real
// folder owned by root and not writable by group or others, the socket is
// owned by root, and the peer's kernel-given credentials (SO_PEERCRED) show
// uid 0. Any other server is refused with STATUS_ACCESS_DENIED.
//
// ZwWriteFile on a pipe handle sends one whole message without waiting: when
// the pipe cannot take it now, nothing is sent and the write returns
// STATUS_SUCCESS with 0 bytes written (the writer drops the message and goes
// on). A reader that has gone gives STATUS_PIPE_BROKEN, after which the
// writer closes the handle and opens the pipe again.
//
// Safe across threads; one handle is used by one thread at a time.
#pragma once

#include <filesystem>
#include <string_view>

#include "nt/Status.h"

// The object-name folder of pipes, "\Device\NamedPipe\".
inline constexpr std::u16string_view kGvNamedPipePrefix = u"\\Device\\NamedPipe\\";

// The socket path of the pipe `name` ("GvDriverToServerConduit").
std::filesystem::path GvPipeSocketPath(std::string_view name);

// Connects to the pipe `name` after the checks above. On success *fd is a
// connected, close-on-exec socket owned by the caller. Errors:
// STATUS_OBJECT_NAME_INVALID (a name with "/", ".", ".." or empty),
// STATUS_OBJECT_PATH_NOT_FOUND (no run/pipe folder),
// STATUS_OBJECT_NAME_NOT_FOUND (no such pipe, or nobody listening),
// STATUS_ACCESS_DENIED (a check failed), STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS GvPipeConnect(std::string_view name, int* fd);
