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
// on). The user-side server tells its writers its inbound room (a
// GvPipeGreeting right after the connect) and what it has read since (a
// GvPipeCredit after each read of an inbound pipe); the writer counts what it
// sent, so the room it reports and keeps to is exactly the server's: a pipe
// of 64 messages' room takes 64 unread messages and drops the 65th. A reader that has gone gives STATUS_PIPE_BROKEN, after which the
// writer closes the handle and opens the pipe again.
//
// Safe across threads; one handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "nt/Status.h"

#pragma pack(push, 1)
// The server's first message to a client: the outcome of its connect.
struct GvPipeGreeting {
  uint32_t magic;   // kGvPipeGreetingMagic
  uint32_t status;  // a Win32 code: 0 connected, 231 busy, 5 access denied
  uint32_t room;    // the server's inbound room in bytes (0: the socket's own)
  uint32_t flags;   // kGvPipeMessageType, kGvPipeInbound
};
// The server's note to the writer of an inbound pipe: what it has read.
struct GvPipeCredit {
  uint32_t magic;  // kGvPipeCreditMagic
  uint32_t spare;
  uint64_t read;   // bytes read by the server since the connect
};
#pragma pack(pop)
static_assert(sizeof(GvPipeGreeting) == 16);
static_assert(offsetof(GvPipeGreeting, status) == 4);
static_assert(offsetof(GvPipeGreeting, room) == 8);
static_assert(offsetof(GvPipeGreeting, flags) == 12);
static_assert(sizeof(GvPipeCredit) == 16);
static_assert(offsetof(GvPipeCredit, read) == 8);
constexpr uint32_t kGvPipeGreetingMagic = 0x31505647;  // "GVP1"
constexpr uint32_t kGvPipeCreditMagic = 0x43505647;    // "GVPC"
constexpr uint32_t kGvPipeMessageType = 1;
constexpr uint32_t kGvPipeInbound = 2;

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
