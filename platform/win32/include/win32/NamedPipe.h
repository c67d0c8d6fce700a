// Named pipes of this machine and of others, and the impersonation of a
// pipe's client.
//
// A local pipe "\\.\pipe\<name>" (also "\\<this computer>\pipe\<name>") is a
// Unix-domain socket <machine root>/run/pipe/<name>: SOCK_SEQPACKET for a
// message-type pipe, SOCK_STREAM for a byte-type pipe. The server process
// holds one listening socket per name, shared by the instances it created:
// a thread of its own accepts each connection, checks the client's
// kernel-given credentials (SO_PEERCRED, SO_PEERGROUPS) against the pipe's
// access list, and gives it to a free instance (the oldest one that is
// listening). The client is told the outcome in a first message from the
// server (connected, busy, access denied) before CreateFileA returns, so a
// client sees ERROR_PIPE_BUSY when every instance is taken, as the platform
// does. It is told the pipe is busy once no instance went to any client for
// the pipe's default time-out while none listens (250 ms when it is 0: a
// server whose every instance is in use), after 5 s at the latest (or that
// time-out when longer), and at once when no instance can come (every one
// allowed is made and connected). Clients waiting are bounded, two of an
// account at once and 64 in all (past them a client is busy at once), and a
// listening instance goes to the waiting client whose account holds the
// fewest connected instances, among equals the one whose account was served
// longest ago (or never), then the oldest: however many clients one account
// sends, an account holding none is served by the next instance that
// listens. A server may keep listening instances for such newcomers
// (GvReservePipeInstances), so that they find one listening however long
// another account's connects keep the server from offering the next. Only
// one process serves a name at a time (it holds the machine's
// private lock run/lock/pipe.<name>, which no other account can open, and
// publishes its free instances in run/pipe/.<name>.status for
// WaitNamedPipeA); another process asking for the same name gets
// ERROR_ACCESS_DENIED.
//
// Names: at most 64 bytes of letters, digits and "-_.$#{}+@~" (no "/", "\",
// and no leading "."); any other name gives ERROR_INVALID_NAME.
//
// The client trusts a server only when run/pipe is a real folder that is not
// writable by group or others and belongs to root or to the owner of the
// machine root, the socket belongs to one of those two accounts, and the
// peer's credentials show one of them: root on a real machine (the services
// run as root); the account that made the machine root on a test machine.
// Anything else gives ERROR_ACCESS_DENIED. A client's connect and its reads
// and writes wait at most the pipe wait limit (GvSetPipeWaitLimit); a wait
// that runs out gives ERROR_SEM_TIMEOUT. The server's own reads wait without
// limit (a session waits for its client's next request).
//
// A pipe of another computer "\\NAME\pipe\<name>" runs the remote shell
// ($GRAVONEL_RSH, default "ssh -T -o BatchMode=yes", split at blanks) with
// argv {shell words..., address, "gvmachine", "pipe-connect", name}, the
// address being HKLM\SYSTEM\Network\Computers\NAME value "Address". The
// shell gets a clean environment (PATH, and HOME, USER, LOGNAME and
// SSH_AUTH_SOCK when set) and no descriptors but its standard input and
// output (a socket to this process) and standard error. The far side joins
// the local pipe to them, framing each message as a 4-byte little-endian
// length and the bytes. Address and name are checked (letters, digits and
// ".-_:@[]" for the address, not starting with "-"), so neither can turn
// into an option or shell text. A computer without an address gives
// ERROR_BAD_NETPATH; a far side that cannot be reached ERROR_BAD_NETPATH,
// its pipe errors as for a local pipe.
//
// Message mode: WriteFile sends one message; ReadFile returns one message,
// or as much of it as fits with ERROR_MORE_DATA and the rest on the next
// reads. Byte mode: reads return what has arrived.
//
// Handles are safe across threads, but a pipe end is read by one thread at
// a time and written by one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "win32/File.h"
#include "win32/Handle.h"
#include "win32/Types.h"

constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001u;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002u;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003u;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000u;

constexpr DWORD PIPE_TYPE_BYTE = 0x00000000u;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004u;
constexpr DWORD PIPE_READMODE_BYTE = 0x00000000u;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002u;
constexpr DWORD PIPE_WAIT = 0x00000000u;
constexpr DWORD PIPE_NOWAIT = 0x00000001u;

constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000u;
constexpr DWORD NMPWAIT_NOWAIT = 0x00000001u;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;

// The longest pipe name (the part after "\pipe\").
constexpr size_t kGvPipeNameMax = 64;

// Creates one instance of the pipe lpName ("\\.\pipe\<name>"). dwOpenMode:
// PIPE_ACCESS_INBOUND, _OUTBOUND or _DUPLEX (with
// FILE_FLAG_FIRST_PIPE_INSTANCE: ERROR_ACCESS_DENIED when instances exist).
// dwPipeMode: PIPE_TYPE_BYTE or PIPE_TYPE_MESSAGE (PIPE_READMODE_MESSAGE
// needs PIPE_TYPE_MESSAGE) with PIPE_WAIT; PIPE_NOWAIT gives
// ERROR_INVALID_PARAMETER. nMaxInstances: 1 to 254 or
// PIPE_UNLIMITED_INSTANCES; every instance of a name must agree on type and
// count. nInBufferSize: the room of the server's inbound queue. The server
// tells each client the room when it connects and, on an inbound pipe, what
// it has read since; the kernel's pipe writer (the filter's, nt/Pipe.h)
// counts what it sent and keeps to the room exactly, dropping a message that
// does not fit. A client of this library is not held to it (its writes wait
// on the socket's own buffer). 0 leaves the socket's own. nDefaultTimeOut: what WaitNamedPipeA with
// NMPWAIT_USE_DEFAULT_WAIT waits (0: 50 ms), within the wait limit.
// lpSecurityAttributes: the descriptor's access list decides who may
// connect (win32/Security.h); none admits root, the server's own account and
// the administrators group. The new instance listens at once. Returns a
// handle the caller closes, or INVALID_HANDLE_VALUE with ERROR_INVALID_NAME,
// ERROR_INVALID_PARAMETER, ERROR_PIPE_BUSY (every allowed instance exists),
// ERROR_ACCESS_DENIED (another process serves the name, or other settings),
// ERROR_PATH_NOT_FOUND (no run/pipe folder that can be made).
HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes);

// Waits, without limit, until a client is connected to the instance. TRUE
// when one connected during the wait; FALSE with ERROR_PIPE_CONNECTED when
// one was already there (a success for the caller), ERROR_NO_DATA when that
// client has already gone, ERROR_INVALID_HANDLE when the handle is closed
// meanwhile. lpOverlapped must be null.
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPVOID lpOverlapped);

// Ends the instance's connection (the client's next call fails with
// ERROR_PIPE_NOT_CONNECTED or ERROR_BROKEN_PIPE) and throws away what was
// not read. ConnectNamedPipe makes it listen again. FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a server end.
BOOL DisconnectNamedPipe(HANDLE hNamedPipe);

// Keeps count of the name's listening instances for newcomers: a client of
// root, or of an account that holds no connected instance of the name. A
// client of an account that holds one gets a listening instance only while
// more than count listen; otherwise it waits (for a newcomer's place to
// free, or another instance) and is told busy after the longest hold. So a
// server that keeps count + 1 instances listening serves root and a new
// account at their connect, whatever one account's connects cost it before
// it offers the next instance. Applies to the whole name, until set again
// (0, the default: none kept). FALSE with ERROR_INVALID_HANDLE for a handle
// that is not a server end.
BOOL GvReservePipeInstances(HANDLE hNamedPipe, DWORD count);

// Waits until an instance of the local pipe lpNamedPipeName is free, or
// nTimeOut milliseconds (NMPWAIT_USE_DEFAULT_WAIT: the pipe's default
// time-out; NMPWAIT_WAIT_FOREVER: the wait limit). TRUE when one is free
// (a client may still lose it to another); FALSE with ERROR_SEM_TIMEOUT,
// ERROR_FILE_NOT_FOUND (no such pipe) or ERROR_BAD_NETPATH (a pipe of
// another computer: not waited for; the open itself waits there).
BOOL WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut);

// Copies up to nBufferSize bytes of the next message (byte mode: of what
// has arrived) without taking it. Any of the counts may be null:
// *lpBytesRead what was copied, *lpTotalBytesAvail the bytes waiting,
// *lpBytesLeftThisMessage what of the message did not fit. Does not wait.
// FALSE with ERROR_BROKEN_PIPE when the other end has gone,
// ERROR_PIPE_LISTENING on a server instance without a client.
BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);

// Writes two messages (or, on a byte-mode pipe, two runs of bytes) one
// after the other, as two WriteFile calls would. On a local message-mode
// client end both are handed to the socket in one call, so the server
// finds the second waiting when the first wakes it. TRUE when both were
// written whole; FALSE with WriteFile's error, or ERROR_WRITE_FAULT for a
// short write.
BOOL GvWritePipeMessages(HANDLE hPipe, const void* first, DWORD first_size, const void* second, DWORD second_size);

// The state of a pipe handle; each output may be null. *lpState:
// PIPE_READMODE_MESSAGE or PIPE_READMODE_BYTE (always waiting);
// *lpCurInstances the instances of the name this process holds (1 for a
// client); collection values 0; lpUserName must be null. FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a pipe, ERROR_BROKEN_PIPE
// for a client whose server has gone.
BOOL GetNamedPipeHandleStateA(HANDLE hNamedPipe, LPDWORD lpState, LPDWORD lpCurInstances,
                              LPDWORD lpMaxCollectionCount, LPDWORD lpCollectDataTimeout, LPSTR lpUserName,
                              DWORD nMaxUserNameSize);

// Makes the calling thread act for the instance's client until RevertToSelf:
// the thread's token (a token of the client's uid, gid and groups with the
// privileges the platform grants them) and its file-system identity
// (fsuid, fsgid and supplementary groups of this thread only). FALSE with
// ERROR_INVALID_HANDLE (not a server end), ERROR_CANNOT_IMPERSONATE (no
// client connected), ERROR_ACCESS_DENIED (this process may not take the
// client's identity: it is not root and the client is another account).
BOOL ImpersonateNamedPipeClient(HANDLE hNamedPipe);

// Ends the calling thread's impersonation: its own token and file-system
// identity again. TRUE (also when it impersonated nobody).
BOOL RevertToSelf();

// For its life, lets the calling thread reach files as the process itself
// (its own file-system identity) while it impersonates a client, then
// gives it the client's identity again; the thread's token is left as it
// is. For what a service writes as itself while it serves a client (its
// event log, its own log files). Does nothing on a thread that
// impersonates nobody.
class GvActAsProcess {
 public:
  GvActAsProcess();
  ~GvActAsProcess();
  GvActAsProcess(const GvActAsProcess&) = delete;
  GvActAsProcess& operator=(const GvActAsProcess&) = delete;

 private:
  bool switched_ = false;
  uid_t fsuid_ = 0;
  gid_t fsgid_ = 0;
  std::vector<gid_t> groups_;
};

// The limit of every client-side wait (connect, WaitNamedPipeA, reads and
// writes of a client end, the remote shell's start), in milliseconds;
// 300,000 until set. Process-wide.
void GvSetPipeWaitLimit(DWORD milliseconds);
DWORD GvPipeWaitLimit();

// Whether name is a valid pipe name (see the file comment).
bool GvPipeNameValid(const std::string& name);

// Test hook: waits at most milliseconds until exactly count clients of this
// process's pipe name wait for an instance; false when they did not (or the
// process serves no such name).
bool GvWaitForWaitingPipeClients(const std::string& name, size_t count, DWORD milliseconds);

// A client's connection to a local pipe.
struct GvPipeConnection {
  int fd = -1;         // connected, close-on-exec, blocking; owned by the caller
  bool message = false;  // a message-type pipe (SOCK_SEQPACKET)
  bool inbound = false;  // the server only reads: what arrives are its notes of what it read
  DWORD room = 0;        // the server's inbound room in bytes (0: the socket's own)
};

// Connects to the local pipe name as a client, with every check above and the
// server's answer read. Returns ERROR_SUCCESS with *connection filled, or the
// Win32 code CreateFileA would give.
DWORD GvConnectLocalPipe(const std::string& name, GvPipeConnection* connection);

// Frames of a remote pipe: one message as a 4-byte little-endian length and
// its bytes. The longest message a frame may carry.
constexpr DWORD kGvPipeFrameMax = 16u << 20;
