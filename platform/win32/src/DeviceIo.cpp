// Device control over the kernel's device socket (records in
// win32/DeviceWire.h): one connection per open device handle; a volume
// file's handle opens a connection for each request.
#include "win32/DeviceIo.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Openers.h"
#include "nt/Machine.h"
#include "nt/Thread.h"
#include "nt/Token.h"
#include "nt/ZwFile.h"
#include "win32/DeviceWire.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/File.h"
#include "win32/Handle.h"

namespace {

// Connects to run/kernel.sock when run/ is root's and closed to others and
// the socket is root's. -1 with *error: ERROR_NOT_READY when nothing
// listens, ERROR_ACCESS_DENIED when the place cannot be trusted.
int ConnectKernel(DWORD* error) {
  int run = ::open(GvMachinePath("run").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (run < 0) {
    *error = ERROR_NOT_READY;
    return -1;
  }
  struct stat st;
  if (::fstat(run, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    ::close(run);
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  if (::fstatat(run, kGvKernelSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ::close(run);
    *error = ERROR_NOT_READY;
    return -1;
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != 0) {
    ::close(run);
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", run, kGvKernelSocketName);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int rc = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int err = errno;
  ::close(run);
  if (rc != 0) {
    if (fd >= 0) ::close(fd);
    *error = err == ECONNREFUSED || err == ENOENT ? ERROR_NOT_READY : GvWin32FromErrno(err);
    return -1;
  }
  return fd;
}

// Fills the request's caller part: the client the calling thread acts for,
// when it impersonates one.
void NameClient(GvDeviceRequest* request) {
  PACCESS_TOKEN token = PsReferenceImpersonationToken(KeGetCurrentThread());
  if (!token || !token->Ids()) return;
  const GvToken::LinuxIds& ids = *token->Ids();
  request->flags |= kGvDeviceActsForClient;
  request->client_uid = ids.uid;
  request->client_gid = ids.gid;
  request->client_group_count = static_cast<uint32_t>(std::min<size_t>(ids.groups.size(), kGvDeviceMaxGroups));
  for (uint32_t i = 0; i < request->client_group_count; ++i) request->client_groups[i] = ids.groups[i];
}

// Sends one request and reads its reply. Returns ERROR_SUCCESS with the
// reply's header in *reply and its data in *data, or a Win32 code for a
// broken exchange.
DWORD Exchange(int fd, const GvDeviceRequest& request, const void* payload, GvDeviceReply* reply,
               std::vector<unsigned char>* data) {
  std::vector<unsigned char> message(sizeof request + request.payload_length);
  std::memcpy(message.data(), &request, sizeof request);
  if (request.payload_length) std::memcpy(message.data() + sizeof request, payload, request.payload_length);
  ssize_t sent;
  do sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  // A kernel that refused the connection (too many of this account's) left
  // its answer in the socket and closed it: that answer stands for the reply.
  // Closed with this request unread, the socket reports the reset once
  // before it hands over what is queued.
  bool refused = sent != static_cast<ssize_t>(message.size());
  // Room for the largest reply, kept by the thread (not cleared per request).
  thread_local std::unique_ptr<unsigned char[]> room(new unsigned char[sizeof(GvDeviceReply) + kGvDeviceMaxPayload]);
  unsigned char* buffer = room.get();
  const size_t buffer_size = sizeof(GvDeviceReply) + kGvDeviceMaxPayload;
  ssize_t got;
  do got = ::recv(fd, buffer, buffer_size, refused ? MSG_DONTWAIT : 0);
  while (got < 0 && errno == EINTR);
  if (got < 0 && errno == ECONNRESET) {
    do got = ::recv(fd, buffer, buffer_size, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
  }
  if (got < static_cast<ssize_t>(sizeof(GvDeviceReply))) return ERROR_NOT_READY;
  std::memcpy(reply, buffer, sizeof *reply);
  if (reply->magic != kGvDeviceReplyMagic || reply->data_length != got - sizeof(GvDeviceReply))
    return ERROR_INVALID_DATA;
  data->assign(buffer + sizeof(GvDeviceReply), buffer + got);
  return ERROR_SUCCESS;
}

GvDeviceRequest NewRequest(GvDeviceOp op) {
  GvDeviceRequest request{};
  request.magic = kGvDeviceRequestMagic;
  request.op = op;
  NameClient(&request);
  return request;
}

ULONG DispositionOf(DWORD creation) {
  switch (creation) {
    case CREATE_NEW: return FILE_CREATE;
    case CREATE_ALWAYS: return FILE_OVERWRITE_IF;
    case OPEN_ALWAYS: return FILE_OPEN_IF;
    case TRUNCATE_EXISTING: return FILE_OVERWRITE;
    default: return FILE_OPEN;
  }
}

// Opens `name` on a new connection. Returns the connection, or -1 with
// *error.
int OpenOnKernel(const std::string& name, DWORD access, DWORD share, ULONG disposition, ULONG options,
                 DWORD* error) {
  if (name.size() > kGvDeviceMaxPayload) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  int fd = ConnectKernel(error);
  if (fd < 0) return -1;
  GvDeviceRequest request = NewRequest(kGvDeviceOpen);
  request.desired_access = access;
  request.share_access = share;
  request.disposition = disposition;
  request.options = options;
  request.payload_length = static_cast<uint32_t>(name.size());
  GvDeviceReply reply{};
  std::vector<unsigned char> data;
  *error = Exchange(fd, request, name.data(), &reply, &data);
  if (*error == ERROR_SUCCESS && reply.status < 0) *error = RtlNtStatusToDosError(reply.status);
  if (*error != ERROR_SUCCESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A kernel device opened over the device socket.
class KernelDevice : public GvHandleObject {
 public:
  explicit KernelDevice(int fd) : GvHandleObject(GvHandleKind::kDevice), fd_(fd) {}
  ~KernelDevice() override { Close(); }

  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Runs one exchange on the connection; requests of one handle go one at a time.
  DWORD Exchange(const GvDeviceRequest& request, const void* payload, GvDeviceReply* reply,
                 std::vector<unsigned char>* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    return ::Exchange(fd_, request, payload, reply, data);
  }

 private:
  std::mutex mutex_;
  int fd_;
};

}  // namespace

HANDLE GvOpenKernelDevice(const std::string& name, DWORD access, DWORD share, DWORD disposition) {
  DWORD error = ERROR_SUCCESS;
  int fd = OpenOnKernel(name, access, share, DispositionOf(disposition), 0, &error);
  if (fd < 0) {
    // A machine that does not run has no devices, as when their driver is not loaded.
    SetLastError(error == ERROR_NOT_READY ? ERROR_FILE_NOT_FOUND : error);
    return INVALID_HANDLE_VALUE;
  }
  auto device = std::shared_ptr<KernelDevice>(new (std::nothrow) KernelDevice(fd));
  if (!device) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = GvInsertHandle(device);
  if (handle != INVALID_HANDLE_VALUE) SetLastError(ERROR_SUCCESS);
  return handle;
}

HANDLE GvOpenForDeviceControl(const char* name, DWORD share) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return GvOpenKernelDevice(name, 0, share, OPEN_EXISTING);
}

namespace {

bool ValidControlBuffers(const void* in, DWORD in_size, const void* out, DWORD out_size, const DWORD* returned) {
  return !(in == nullptr && in_size != 0) && !(out == nullptr && out_size != 0) && in_size <= kGvDeviceMaxPayload &&
         !(returned == nullptr && out_size != 0);
}

// The result of a device control from its exchange's error and reply.
BOOL FinishControl(DWORD error, const GvDeviceRequest& request, const GvDeviceReply& reply,
                   const std::vector<unsigned char>& data, void* out, DWORD* returned) {
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  if (data.size() > request.output_length) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  NTSTATUS status = reply.status;
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  if (returned != nullptr) *returned = static_cast<DWORD>(data.size());
  if (status < 0 || status == STATUS_BUFFER_OVERFLOW) {
    SetLastError(status == STATUS_BUFFER_OVERFLOW ? ERROR_MORE_DATA : RtlNtStatusToDosError(status));
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
  if (lpOverlapped != nullptr ||
      !ValidControlBuffers(lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesReturned)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  GvDeviceRequest request = NewRequest(kGvDeviceControl);
  request.code = dwIoControlCode;
  request.output_length = std::min<DWORD>(nOutBufferSize, kGvDeviceMaxPayload);
  request.payload_length = nInBufferSize;
  GvDeviceReply reply{};
  std::vector<unsigned char> data;
  DWORD error;
  GvObjectRef object = GvLookupHandle(hDevice);
  if (object && object->Kind() == GvHandleKind::kDevice) {
    error = static_cast<KernelDevice*>(object.get())->Exchange(request, lpInBuffer, &reply, &data);
  } else {
    std::string name;
    bool folder = false;
    if (!GvVolumeFileName(hDevice, &name, &folder)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // A volume file: opened in the kernel for this request only, without
    // access to its data (device control needs none).
    int fd = OpenOnKernel(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                          folder ? FILE_DIRECTORY_FILE : 0, &error);
    if (fd < 0) {
      SetLastError(error);
      return FALSE;
    }
    error = Exchange(fd, request, lpInBuffer, &reply, &data);
    ::close(fd);
  }
  return FinishControl(error, request, reply, data, lpOutBuffer, lpBytesReturned);
}

BOOL GvDeviceIoControlNamed(HANDLE connection, const char* name, DWORD share, DWORD dwIoControlCode,
                            LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned) {
  if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
  size_t name_size = name ? std::strlen(name) : 0;
  if (!ValidControlBuffers(lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesReturned) ||
      name_size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (sizeof(uint32_t) + name_size + nInBufferSize > kGvDeviceMaxPayload) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  GvObjectRef object = GvLookupHandle(connection);
  if (!object || object->Kind() != GvHandleKind::kDevice) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  GvDeviceRequest request = NewRequest(kGvDeviceNamedControl);
  request.share_access = share;
  request.disposition = FILE_OPEN;
  request.code = dwIoControlCode;
  request.output_length = std::min<DWORD>(nOutBufferSize, kGvDeviceMaxPayload);
  std::vector<unsigned char> payload(sizeof(uint32_t) + name_size + nInBufferSize);
  uint32_t name_length = static_cast<uint32_t>(name_size);
  std::memcpy(payload.data(), &name_length, sizeof name_length);
  std::memcpy(payload.data() + sizeof name_length, name, name_size);
  if (nInBufferSize) std::memcpy(payload.data() + sizeof name_length + name_size, lpInBuffer, nInBufferSize);
  request.payload_length = static_cast<uint32_t>(payload.size());
  GvDeviceReply reply{};
  std::vector<unsigned char> data;
  DWORD error = static_cast<KernelDevice*>(object.get())->Exchange(request, payload.data(), &reply, &data);
  return FinishControl(error, request, reply, data, lpOutBuffer, lpBytesReturned);
}
