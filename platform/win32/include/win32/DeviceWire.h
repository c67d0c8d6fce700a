// The records of the device socket (<machine root>/run/kernel.sock), which
// carries the user side's opens of kernel devices and volume files and their
// device-control requests into the kernel process. One SOCK_SEQPACKET
// connection stands for one open handle: its first request opens, later
// requests act on what it opened, and closing the connection closes the
// handle. A named control opens, asks and closes in one request, on any
// connection, without touching what the connection opened. Each request is
// one message (header, then payload) and gets one reply (header, then data). Integers are little-endian (host order; both
// ends run on this machine). Plain data; safe across threads as any value is.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kGvKernelSocketName[] = "kernel.sock";  // below <root>/run
inline constexpr uint32_t kGvDeviceRequestMagic = 0x56444756u;  // "GVDV"
inline constexpr uint32_t kGvDeviceReplyMagic = 0x52444756u;    // "GVDR"
inline constexpr uint32_t kGvDeviceMaxPayload = 64 * 1024;      // request input or reply output
inline constexpr uint32_t kGvDeviceMaxGroups = 64;

enum GvDeviceOp : uint32_t {
  kGvDeviceOpen = 1,     // payload: the Win32 name, UTF-8, not terminated
  kGvDeviceControl = 2,  // payload: the input buffer
  // Opens a name (access 0, the request's share and options, FILE_OPEN),
  // sends one device control to it and closes it. Payload: the name's byte
  // count as a u32, the Win32 name (UTF-8, not terminated), the input buffer.
  kGvDeviceNamedControl = 3,
};

// The request names the client the caller impersonates; honoured only when
// the peer holds the impersonate right.
inline constexpr uint32_t kGvDeviceActsForClient = 1;

#pragma pack(push, 1)
struct GvDeviceRequest {
  uint32_t magic;
  uint32_t op;
  uint32_t flags;
  uint32_t client_uid;  // with kGvDeviceActsForClient
  uint32_t client_gid;
  uint32_t client_group_count;
  uint32_t client_groups[kGvDeviceMaxGroups];
  // Open.
  uint32_t desired_access;
  uint32_t share_access;
  uint32_t disposition;  // FILE_OPEN, FILE_CREATE, ...
  uint32_t options;      // FILE_DIRECTORY_FILE, ...
  // Device control.
  uint32_t code;
  uint32_t output_length;
  uint32_t payload_length;
};
static_assert(sizeof(GvDeviceRequest) == 6 * 4 + kGvDeviceMaxGroups * 4 + 7 * 4);

struct GvDeviceReply {
  uint32_t magic;
  int32_t status;        // NTSTATUS
  uint64_t information;  // bytes returned, or the create outcome
  uint32_t data_length;  // bytes of output that follow
};
static_assert(sizeof(GvDeviceReply) == 20);
#pragma pack(pop)
