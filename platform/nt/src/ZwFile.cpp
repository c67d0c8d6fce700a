/*
 * Carries out the Zw file calls on two kinds of handle: a host descriptor for a file or pipe
 * socket, and a file object opened on a device by a create IRP. ZwCreateFile picks the kind from
 * the root handle or the name's prefix and stores it in an object body. Later calls go through
 * OnFile, which references that object, runs the host or the device branch by its type and fills
 * the status block. Device requests go to the device recorded at open and are waited for. Pipes
 * also count bytes sent and read, to drop messages the server has no room for.
 */
#include "nt/ZwFile.h"

#include "nt/FsRegistration.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nt/Machine.h"
#include "nt/Pipe.h"

namespace {

// ---- Handle bodies -------------------------------------------------------------

enum HostKind : ULONG { kHostFile = 1, kHostPipe = 2 };

// A host file or pipe opened by ZwCreateFile.
struct HOST_FILE {
  int fd;
  // Kept for the handle's whole life even without delete on close, because
  // FileDispositionInformation can turn deletion on later.
  int dir_fd;  // folder holding the file (for delete on close), or -1
  ULONG kind;  // HostKind
  BOOLEAN delete_on_close;
  // Offset used when a read or write names none; both move it to the end of the bytes they
  // transferred.
  LONGLONG position;
  char name[256];  // last component, for delete on close
  // Pipes: the server's inbound room (0: unknown), bytes sent, and bytes the
  // server has said it read.
  ULONG room;
  ULONGLONG sent;
  // A running total like `sent`, so sent - credited is what the server has yet to read.
  // ReadServerNotes keeps it from passing `sent`.
  ULONGLONG credited;
};

// Deletes by folder descriptor and name, so the unlink has to come before dir_fd is closed. A
// failed unlink is ignored. Pipes have dir_fd -1 and skip the deletion. Setting both descriptors
// to -1 turns a repeated call on the same body into a no-op.
void CloseHostFile(PVOID body) {
  auto* file = static_cast<HOST_FILE*>(body);
  if (file->delete_on_close && file->dir_fd >= 0) unlinkat(file->dir_fd, file->name, 0);
  if (file->fd >= 0) close(file->fd);
  if (file->dir_fd >= 0) close(file->dir_fd);
  file->fd = file->dir_fd = -1;
}

// Its address is also the type tag by which OnFile picks the host branch.
OBJECT_TYPE gHostFileType{"HostFile", nullptr, CloseHostFile, nullptr};

// A file opened on a device through IRP_MJ_CREATE.
struct DEVICE_FILE {
  // Holds a reference, as `top` does; CloseDeviceFile gives both back.
  FILE_OBJECT* file;
  DEVICE_OBJECT* top;  // device the requests are sent to
};

// Sends one request that needs no data buffers, such as create, cleanup or close, and waits for
// it. `fill` may be null; otherwise it sets the parameters of the stack location from `context`.
NTSTATUS SendFileIrp(DEVICE_OBJECT* top, FILE_OBJECT* file, UCHAR major, IO_STATUS_BLOCK* iosb,
                     void (*fill)(IO_STACK_LOCATION*, void*), void* context);

// Sends cleanup and then close, the order NT drivers expect, and drops the references only
// afterwards because both requests still use the file and the device. Their results are ignored,
// since a close has no way to be refused. A null file marks a body with nothing left to close.
void CloseDeviceFile(PVOID body) {
  auto* handle = static_cast<DEVICE_FILE*>(body);
  if (!handle->file) return;
  IO_STATUS_BLOCK iosb{};
  SendFileIrp(handle->top, handle->file, IRP_MJ_CLEANUP, &iosb, nullptr, nullptr);
  SendFileIrp(handle->top, handle->file, IRP_MJ_CLOSE, &iosb, nullptr, nullptr);
  ObDereferenceObject(handle->file);
  ObDereferenceObject(handle->top);
  handle->file = nullptr;
}

OBJECT_TYPE gDeviceFileType{"DeviceFile", nullptr, CloseDeviceFile, nullptr};

// ---- IRPs for device files ---------------------------------------------------------

NTSTATUS SendFileIrp(DEVICE_OBJECT* top, FILE_OBJECT* file, UCHAR major, IO_STATUS_BLOCK* iosb,
                     void (*fill)(IO_STACK_LOCATION*, void*), void* context) {
  IRP* irp = IoBuildDeviceIoControlRequest(0, top, nullptr, 0, nullptr, 0, FALSE, iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  // The builder filled these parameters for a control request. They are wiped so that the driver
  // finds no leftover control fields under the new major code, and `fill` has to run after that.
  std::memset(&next->Parameters, 0, sizeof next->Parameters);
  next->MajorFunction = major;
  next->FileObject = file;
  irp->OriginalFileObject = file;
  if (fill) fill(next, context);
  return GvIoCallDriverAndWait(top, irp);
}

// Carries the create values through SendFileIrp's untyped context pointer. The security context
// lives in here because the stack location only points to it; OpenOnDevice keeps the struct on its
// own stack until the request is done.
struct CreateArgs {
  ACCESS_MASK access;
  ULONG options;
  ULONG file_attributes;
  ULONG share;
  IO_SECURITY_CONTEXT security;
};

void FillCreate(IO_STACK_LOCATION* stack, void* context) {
  auto* args = static_cast<CreateArgs*>(context);
  args->security.DesiredAccess = args->access;
  stack->Parameters.Create.SecurityContext = &args->security;
  stack->Parameters.Create.Options = args->options;
  stack->Parameters.Create.FileAttributes = static_cast<USHORT>(args->file_attributes);
  stack->Parameters.Create.ShareAccess = static_cast<USHORT>(args->share);
}

// ---- Names ------------------------------------------------------------------------

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  // A shorter text can't match, and the test keeps the loop inside `text`.
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (RtlUpcaseUnicodeChar(text[i]) != RtlUpcaseUnicodeChar(prefix[i])) return false;
  return true;
}

// Splits "a\b\c" into host components. Empty, ".", ".." and components with
// "/" or NUL are refused.
NTSTATUS SplitComponents(std::u16string_view path, std::vector<std::string>* parts) {
  size_t start = 0;
  // The <= lets an empty path or a trailing "\" produce one last empty part, which is refused:
  // "a\" gives "a", then start is 2, equal to the size, and the part is empty. Success therefore
  // leaves at least one component, which CreateHostFile needs for parts.back().
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(start, end - start);
    if (part.empty() || part == u"." || part == u"..") return STATUS_OBJECT_NAME_INVALID;
    for (char16_t c : part)
      if (c == u'/' || c == 0) return STATUS_OBJECT_NAME_INVALID;
    std::string host = GvUtf16ToUtf8(part);
    // Counted in UTF-8 bytes after the conversion: 100 characters of three bytes each make 300 and
    // are refused. The limit also lets the name fit HOST_FILE::name with its NUL.
    if (host.size() > 255) return STATUS_OBJECT_NAME_INVALID;
    parts->push_back(host);
    start = end + 1;
  }
  return STATUS_SUCCESS;
}

// Only helps to choose a status after an open has failed; the refusal of links itself comes from
// O_NOFOLLOW.
bool IsLink(int dir, const std::string& name) {
  struct stat st;
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the folder holding the last component: the machine root's
// SystemRoot, then each folder below it without following links. Returns
// the folder's descriptor or -1 with the status.
int OpenParentFolder(const std::vector<std::string>& parts, NTSTATUS* status) {
  // Opened without O_NOFOLLOW, so SystemRoot itself may be a link; the rule against links starts
  // with the folders below it.
  int dir = open(GvMachinePath("SystemRoot").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *status = STATUS_OBJECT_PATH_NOT_FOUND;
    return -1;
  }
  // Stops before the last component: "System32", "drivers", "a.sys" opens two folders, and a
  // single name leaves SystemRoot as the parent. Each folder is opened relative to the descriptor
  // of the one before, so the part already walked is not resolved again by path.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before IsLink makes another system call that can change errno.
    int error = errno;
    // With O_DIRECTORY and O_NOFOLLOW a link can fail as ENOTDIR, just as a plain file does.
    // IsLink tells the two apart, so a link gives access denied and a plain file gives path not
    // found.
    if (next < 0) {
      *status = IsLink(dir, parts[i]) ? STATUS_ACCESS_DENIED
                : (error == ENOENT || error == ENOTDIR) ? STATUS_OBJECT_PATH_NOT_FOUND
                                                        : GvNtStatusFromErrno(error);
      close(dir);
      return -1;
    }
    close(dir);
    dir = next;
  }
  return dir;
}

// The generic bits are tested as well, since ZwCreateFile passes the access mask on without
// mapping them to specific rights.
bool WantsWrite(ACCESS_MASK access) {
  return access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL);
}

// Opens the last component in `dir` by the disposition; sets the outcome.
int OpenByDisposition(int dir, const std::string& name, ACCESS_MASK access, ULONG disposition,
                      ULONG options, NTSTATUS* status, ULONG_PTR* outcome) {
  int mode = WantsWrite(access) ? O_RDWR : O_RDONLY;
  int flags = mode | O_NOFOLLOW | O_CLOEXEC;
  if (options & FILE_DIRECTORY_FILE) {
    // Directories are opened read-only whatever access was asked for, because Linux refuses to
    // open a directory for writing.
    flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    bool create = disposition == FILE_CREATE || disposition == FILE_OPEN_IF;
    // The result of mkdirat settles who created the folder: success means it was made here, EEXIST
    // with FILE_OPEN_IF means the existing one is opened, and EEXIST with FILE_CREATE is a
    // collision. errno is tested before another call can change it.
    if (create && mkdirat(dir, name.c_str(), 0755) == 0) {
      *outcome = FILE_CREATED;
    } else if (create && errno != EEXIST) {
      *status = GvNtStatusFromErrno(errno);
      return -1;
    } else if (disposition == FILE_CREATE) {
      *status = STATUS_OBJECT_NAME_COLLISION;
      return -1;
    } else {
      *outcome = FILE_OPENED;
    }
    int fd = openat(dir, name.c_str(), flags);
    // ENOTDIR speaks of the last component itself here, so it gets its own status instead of the
    // path-not-found that GvNtStatusFromErrno would give.
    if (fd < 0) *status = errno == ENOTDIR ? STATUS_NOT_A_DIRECTORY : GvNtStatusFromErrno(errno);
    return fd;
  }
  int fd = -1;
  switch (disposition) {
    case FILE_OPEN:
      fd = openat(dir, name.c_str(), flags);
      *outcome = FILE_OPENED;
      break;
    case FILE_CREATE:
      // O_EXCL makes the existence test and the creation one step, so a file made by another
      // process at the same moment counts as a collision. Mode 0600 gives access to the owner
      // alone.
      fd = openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
      *outcome = FILE_CREATED;
      break;
    case FILE_OVERWRITE:
      fd = openat(dir, name.c_str(), flags | O_TRUNC);
      *outcome = FILE_OVERWRITTEN;
      break;
    case FILE_OPEN_IF:
    case FILE_OVERWRITE_IF:
    case FILE_SUPERSEDE: {
      int truncate = disposition == FILE_OPEN_IF ? 0 : O_TRUNC;
      // Opens first and creates only on ENOENT, because a plain O_CREAT would not tell whether the
      // file was already there.
      fd = openat(dir, name.c_str(), flags | truncate);
      if (fd >= 0) {
        *outcome = disposition == FILE_OPEN_IF ? FILE_OPENED
                   : disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
      } else if (errno == ENOENT) {
        fd = openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
        *outcome = FILE_CREATED;
        // Another process created the file between the two opens, so it is tried once more with
        // the flags for an existing file.
        if (fd < 0 && errno == EEXIST) fd = openat(dir, name.c_str(), flags | truncate);
      }
      break;
    }
    default:
      *status = STATUS_INVALID_PARAMETER;
      return -1;
  }
  if (fd < 0) {
    *status = GvNtStatusFromErrno(errno);
    return -1;
  }
  struct stat st;
  // A read-only open of a directory succeeds on Linux, so it has to be caught afterwards. Using
  // fstat on the descriptor judges the very file that was opened, not whatever the name stands for
  // by now.
  if ((options & FILE_NON_DIRECTORY_FILE) && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    *status = STATUS_FILE_IS_A_DIRECTORY;
    return -1;
  }
  return fd;
}

// Uses up the caller's reference on success and on failure alike.
NTSTATUS MakeHandle(PVOID body, PHANDLE handle) {
  NTSTATUS status = ObOpenObjectByPointer(body, OBJ_KERNEL_HANDLE, nullptr, 0, nullptr, KernelMode, handle);
  ObDereferenceObject(body);  // the handle holds the object now (or nothing does)
  return status;
}

// Takes over both descriptors, so CreateHostFile and CreatePipeClient close neither after calling
// it.
NTSTATUS NewHostHandle(int fd, int dir_fd, ULONG kind, const std::string& name, bool delete_on_close,
                       PHANDLE handle) {
  PVOID body = nullptr;
  NTSTATUS status = ObCreateObject(&gHostFileType, sizeof(HOST_FILE), &body);
  if (!NT_SUCCESS(status)) {
    close(fd);
    if (dir_fd >= 0) close(dir_fd);
    return status;
  }
  // The fields position, room, sent and credited are not set below and have to start at zero in
  // the new body: reads without an offset begin at position, and a zero room means the server has
  // named no limit.
  auto* file = static_cast<HOST_FILE*>(body);
  file->fd = fd;
  file->dir_fd = dir_fd;
  file->kind = kind;
  file->delete_on_close = delete_on_close ? TRUE : FALSE;
  std::snprintf(file->name, sizeof file->name, "%s", name.c_str());
  status = MakeHandle(body, handle);
  if (!NT_SUCCESS(status)) CloseHostFile(body);
  return status;
}

// Splits the name, opens the parent folder, then opens the last component in it. `dir` is closed
// here only when that last open fails; otherwise it passes into the handle, where delete on close
// needs it.
NTSTATUS CreateHostFile(std::u16string_view below_root, PHANDLE handle, ACCESS_MASK access,
                        IO_STATUS_BLOCK* iosb, ULONG disposition, ULONG options) {
  std::vector<std::string> parts;
  NTSTATUS status = SplitComponents(below_root, &parts);
  if (!NT_SUCCESS(status)) return status;
  int dir = OpenParentFolder(parts, &status);
  if (dir < 0) return status;
  ULONG_PTR outcome = 0;
  int fd = OpenByDisposition(dir, parts.back(), access, disposition, options, &status, &outcome);
  if (fd < 0) {
    close(dir);
    return status;
  }
  status = NewHostHandle(fd, dir, kHostFile, parts.back(), options & FILE_DELETE_ON_CLOSE, handle);
  if (NT_SUCCESS(status)) iosb->Information = outcome;
  return status;
}

NTSTATUS CreatePipeClient(std::u16string_view name, PHANDLE handle, IO_STATUS_BLOCK* iosb) {
  for (char16_t c : name)
    if (c == u'\\') return STATUS_OBJECT_NAME_INVALID;
  int fd = -1;
  NTSTATUS status = GvPipeConnect(GvUtf16ToUtf8(name), &fd);
  if (!NT_SUCCESS(status)) return status;
  // A pipe has no folder entry to delete, hence the -1 and the empty name.
  status = NewHostHandle(fd, -1, kHostPipe, "", false, handle);
  if (NT_SUCCESS(status)) iosb->Information = FILE_OPENED;
  return status;
}

// Sends the create for `rest` (relative to `related` when given) to the top
// of `device`'s stack and makes a handle for the opened file.
NTSTATUS OpenOnDevice(DEVICE_OBJECT* device, std::u16string_view rest, FILE_OBJECT* related, PHANDLE handle,
                      ACCESS_MASK access, IO_STATUS_BLOCK* iosb, ULONG file_attributes, ULONG share,
                      ULONG disposition, ULONG options) {
  // `rest` is a view into a longer string and need not end in NUL, while GvIoCreateFileObject gets
  // a bare pointer.
  std::u16string name(rest);
  FILE_OBJECT* file = GvIoCreateFileObject(device, name.c_str(), related);
  if (!file) return STATUS_INSUFFICIENT_RESOURCES;
  DEVICE_OBJECT* top = IoGetAttachedDevice(device);
  // IoGetAttachedDevice takes no reference, so one is taken here for the handle to keep. Recording
  // this device makes later requests enter the stack where the create did, even if a filter
  // attaches on top afterwards.
  ObReferenceObject(top);
  // NT packs the disposition into the top byte and the options into the low 24 bits: FILE_OPEN_IF
  // (3) with FILE_NON_DIRECTORY_FILE (0x40) gives 0x03000040.
  CreateArgs args{access, (disposition << 24) | (options & 0x00FFFFFF), file_attributes, share, {}};
  NTSTATUS status = SendFileIrp(top, file, IRP_MJ_CREATE, iosb, FillCreate, &args);
  // A failed create leaves no open file, so no cleanup or close is sent and only the references
  // are dropped.
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(top);
    ObDereferenceObject(file);
    return status;
  }
  PVOID body = nullptr;
  status = ObCreateObject(&gDeviceFileType, sizeof(DEVICE_FILE), &body);
  if (!NT_SUCCESS(status)) {
    // The driver has already opened the file and must hear of its end. A body on the stack lets
    // CloseDeviceFile send both requests and drop both references.
    DEVICE_FILE temporary{file, top};
    CloseDeviceFile(&temporary);
    return status;
  }
  *static_cast<DEVICE_FILE*>(body) = DEVICE_FILE{file, top};
  return MakeHandle(body, handle);
}

NTSTATUS CreateDeviceFile(std::u16string_view name, PHANDLE handle, ACCESS_MASK access,
                          IO_STATUS_BLOCK* iosb, ULONG file_attributes, ULONG share,
                          ULONG disposition, ULONG options) {
  // The longest device name that is a prefix of the name, ending at "\".
  DEVICE_OBJECT* device = nullptr;
  // Tries the whole name first, then cuts at the last "\" each time. With a device "\Device\X",
  // the name "\Device\X\a.txt" is tried at 15 characters and then at 9, which matches and leaves
  // "\a.txt" for the device. A cut at 0 ends the search without a device.
  size_t split = name.size();
  while (split > 0) {
    // UNICODE_STRING lengths are in bytes, two for each UTF-16 unit.
    UNICODE_STRING prefix{static_cast<USHORT>(split * 2), static_cast<USHORT>(split * 2),
                          const_cast<char16_t*>(name.data())};
    device = GvIoLookupDevice(&prefix);
    if (device) break;
    split = name.rfind(u'\\', split - 1);
    if (split == std::u16string_view::npos || split == 0) break;
  }
  if (!device) return STATUS_OBJECT_PATH_NOT_FOUND;
  // A partition's files are its volume's: the first open mounts it.
  NTSTATUS mounted = GvIoMountIfNeeded(device);
  if (!NT_SUCCESS(mounted)) return mounted;
  device = GvIoVolumeDeviceOf(device);
  return OpenOnDevice(device, name.substr(split), nullptr, handle, access, iosb, file_attributes, share,
                      disposition, options);
}

// An open relative to a folder opened on a device (the root handle).
NTSTATUS CreateRelativeDeviceFile(HANDLE root, std::u16string_view name, PHANDLE handle, ACCESS_MASK access,
                                  IO_STATUS_BLOCK* iosb, ULONG file_attributes, ULONG share,
                                  ULONG disposition, ULONG options) {
  // A relative name may not start with "\". An empty one passes and is left to the device to
  // judge.
  if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_NAME_INVALID;
  PVOID body = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(root, 0, nullptr, KernelMode, &body, nullptr);
  if (!NT_SUCCESS(status)) return status;
  // The root has to be a file on a device, because its FILE_OBJECT becomes the related file of the
  // create; a host file handle has none.
  if (ObGetObjectType(body) != &gDeviceFileType) {
    ObDereferenceObject(body);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  FILE_OBJECT* folder = static_cast<DEVICE_FILE*>(body)->file;
  status = OpenOnDevice(folder->DeviceObject, name, folder, handle, access, iosb, file_attributes, share,
                        disposition, options);
  // Held until the create is done, so that closing the root handle meanwhile can't free the
  // folder's file object.
  ObDereferenceObject(body);
  return status;
}

// The object of a handle and its type, referenced; the caller dereferences.
NTSTATUS ReferenceHandle(HANDLE handle, PVOID* body, POBJECT_TYPE* type) {
  NTSTATUS status = ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, body, nullptr);
  if (!NT_SUCCESS(status)) return status;
  *type = ObGetObjectType(*body);
  // OnFile casts the body by its type, so a handle to another kind of object, such as a thread,
  // has to be turned away here.
  if (*type != &gHostFileType && *type != &gDeviceFileType) {
    ObDereferenceObject(*body);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  return STATUS_SUCCESS;
}

// Takes in the server's notes: its room and what it has read.
void ReadServerNotes(HOST_FILE* pipe) {
  unsigned char note[sizeof(GvPipeGreeting)];
  ssize_t n;
  // The socket keeps record borders, so each recv takes one note. The loop ends when nothing is
  // waiting, when the server is gone or when a record is shorter than a greeting; it does not
  // block.
  while ((n = recv(pipe->fd, note, sizeof note, MSG_DONTWAIT)) == static_cast<ssize_t>(sizeof note)) {
    uint32_t magic;
    // Copied out with memcpy because the byte buffer is not aligned for these types.
    std::memcpy(&magic, note, sizeof magic);
    if (magic == kGvPipeGreetingMagic) {
      GvPipeGreeting greeting;
      std::memcpy(&greeting, note, sizeof greeting);
      pipe->room = greeting.room;
    } else if (magic == kGvPipeCreditMagic) {
      GvPipeCredit credit;
      std::memcpy(&credit, note, sizeof credit);
      // Credits are running totals, so a newer one replaces the older. One that goes back or
      // claims more than was sent is ignored; otherwise sent - credited in RoomLeft could wrap to
      // a huge number.
      if (credit.read > pipe->credited && credit.read <= pipe->sent) pipe->credited = credit.read;
    }
  }
}

// The room left by the server's own count, or ULONG max when it gave none.
ULONG RoomLeft(HOST_FILE* pipe) {
  ReadServerNotes(pipe);
  if (pipe->room == 0) return ~0u;
  // With room 65536, sent 1000 and credited 400, 600 bytes are unread and 64936 are left. Unread
  // data at or above the room gives 0, since the unsigned subtraction would wrap.
  ULONGLONG unread = pipe->sent - pipe->credited;
  return unread >= pipe->room ? 0 : static_cast<ULONG>(pipe->room - unread);
}

// A full pipe neither blocks nor fails the caller: the message is dropped and the write succeeds
// with a count of 0, so only the count tells. MSG_NOSIGNAL turns a vanished reader into EPIPE,
// reported as a broken pipe, instead of a SIGPIPE that by default ends the process.
NTSTATUS PipeSend(HOST_FILE* pipe, ULONG_PTR* information, const void* buffer, ULONG length) {
  if (RoomLeft(pipe) < length) return STATUS_SUCCESS;  // no room: dropped
  ssize_t sent = send(pipe->fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) {
    // Counted only after a successful send, so dropped messages take up no room.
    pipe->sent += static_cast<ULONGLONG>(sent);
    *information = static_cast<ULONG_PTR>(sent);
    return STATUS_SUCCESS;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return STATUS_SUCCESS;  // dropped
  if (errno == EMSGSIZE) return STATUS_INVALID_PARAMETER;
  return STATUS_PIPE_BROKEN;
}

NTSTATUS PipeLocalInformation(HOST_FILE* pipe, FILE_PIPE_LOCAL_INFORMATION* info) {
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  int queued = 0;
  if (getsockopt(pipe->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0 ||
      ioctl(pipe->fd, SIOCOUTQ, &queued) != 0)
    return STATUS_PIPE_BROKEN;
  // A reader that has gone shows as a hang-up on our end.
  pollfd p{pipe->fd, POLLRDHUP, 0};
  // The timeout of 0 looks at the present state without waiting.
  if (poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) return STATUS_PIPE_BROKEN;
  *info = FILE_PIPE_LOCAL_INFORMATION{};
  info->NamedPipeType = FILE_PIPE_MESSAGE_TYPE;
  info->NamedPipeState = FILE_PIPE_CONNECTED_STATE;
  info->NamedPipeEnd = FILE_PIPE_CLIENT_END;
  info->MaximumInstances = 1;
  info->CurrentInstances = 1;
  info->OutboundQuota = static_cast<ULONG>(sndbuf);
  info->WriteQuotaAvailable = queued < sndbuf ? static_cast<ULONG>(sndbuf - queued) : 0;
  // Called before `room` is tested, because it reads the notes that may set it.
  ULONG left = RoomLeft(pipe);
  // A limit named by the server replaces the socket's quota, and the space available is the
  // smaller of the two. A 212992-byte socket buffer holding 2992 bytes has 210000 free; a room
  // with 64936 left lowers that to 64936.
  if (pipe->room != 0) {
    info->OutboundQuota = pipe->room;
    info->WriteQuotaAvailable = std::min(info->WriteQuotaAvailable, left);
  }
  return STATUS_SUCCESS;
}

// NT counts in ticks of 100 ns. One second and 500 ns after the start of 1970 becomes
// 116444736000000000 + 10000000 + 5; nanoseconds below a full tick are cut off.
LONGLONG NtTimeOf(const struct timespec& ts) {
  constexpr LONGLONG kEpochDelta = 116444736000000000LL;  // 1601 -> 1970 in 100 ns
  return kEpochDelta + static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

// Pipes answer one class and files two others. Each class tests the length before writing, so a
// buffer that is too short is left untouched.
NTSTATUS QueryHostFile(HOST_FILE* file, PVOID information, ULONG length,
                       FILE_INFORMATION_CLASS information_class, ULONG_PTR* written) {
  if (file->kind == kHostPipe) {
    if (information_class != FilePipeLocalInformation) return STATUS_INVALID_INFO_CLASS;
    if (length < sizeof(FILE_PIPE_LOCAL_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    *written = sizeof(FILE_PIPE_LOCAL_INFORMATION);
    return PipeLocalInformation(file, static_cast<FILE_PIPE_LOCAL_INFORMATION*>(information));
  }
  struct stat st;
  if (information_class == FileStandardInformation) {
    if (length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    if (fstat(file->fd, &st) != 0) return GvNtStatusFromErrno(errno);
    FILE_STANDARD_INFORMATION info{};
    // st_blocks counts units of 512 bytes whatever the file system's own block size: 8 blocks are
    // 4096 bytes. A sparse file can show less here than its EndOfFile.
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(st.st_blocks) * 512;
    info.EndOfFile.QuadPart = st.st_size;
    info.NumberOfLinks = static_cast<ULONG>(st.st_nlink);
    // The same flag that FileDispositionInformation sets and CloseHostFile acts on.
    info.DeletePending = file->delete_on_close;
    info.Directory = S_ISDIR(st.st_mode) ? TRUE : FALSE;
    std::memcpy(information, &info, sizeof info);
    *written = sizeof info;
    return STATUS_SUCCESS;
  }
  if (information_class == FileBasicInformation) {
    if (length < sizeof(FILE_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    if (fstat(file->fd, &st) != 0) return GvNtStatusFromErrno(errno);
    FILE_BASIC_INFORMATION info{};
    // stat has no creation time, so the last write time stands in for it.
    info.CreationTime.QuadPart = NtTimeOf(st.st_mtim);
    info.LastAccessTime.QuadPart = NtTimeOf(st.st_atim);
    info.LastWriteTime.QuadPart = NtTimeOf(st.st_mtim);
    info.ChangeTime.QuadPart = NtTimeOf(st.st_ctim);
    info.FileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    std::memcpy(information, &info, sizeof info);
    *written = sizeof info;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS SetHostFile(HOST_FILE* file, PVOID information, ULONG length,
                     FILE_INFORMATION_CLASS information_class) {
  // Pipes are refused before the class is looked at, so one can't be resized or marked for
  // deletion.
  if (file->kind != kHostFile) return STATUS_INVALID_INFO_CLASS;
  if (information_class == FileEndOfFileInformation) {
    if (length < sizeof(FILE_END_OF_FILE_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    FILE_END_OF_FILE_INFORMATION info;
    std::memcpy(&info, information, sizeof info);
    if (info.EndOfFile.QuadPart < 0) return STATUS_INVALID_PARAMETER;
    // This can also grow the file, and the added bytes read as zero. The handle's position stays
    // where it was.
    if (ftruncate(file->fd, info.EndOfFile.QuadPart) != 0) return GvNtStatusFromErrno(errno);
    return STATUS_SUCCESS;
  }
  if (information_class == FileDispositionInformation) {
    if (length < sizeof(FILE_DISPOSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    FILE_DISPOSITION_INFORMATION info;
    std::memcpy(&info, information, sizeof info);
    // Only marks the file; the unlink happens in CloseHostFile. Until then a false DeleteFile
    // takes the mark back, even one set by FILE_DELETE_ON_CLOSE at open.
    file->delete_on_close = info.DeleteFile ? TRUE : FALSE;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_INFO_CLASS;
}

}  // namespace

// Errors not listed become STATUS_UNSUCCESSFUL. Callers that need a finer meaning test errno
// first, as OpenByDisposition does for ENOTDIR on a directory.
NTSTATUS GvNtStatusFromErrno(int error) {
  switch (error) {
    case 0: return STATUS_SUCCESS;
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
    // An open with O_NOFOLLOW reports a link in the last component this way, so links come out as
    // access denied.
    case ELOOP:
    case EROFS: return STATUS_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return STATUS_DISK_FULL;
    case EFBIG: return STATUS_FILE_TOO_LARGE;
    case ENOMEM:
    case EMFILE:
    case ENFILE: return STATUS_INSUFFICIENT_RESOURCES;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOTEMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
    case EBADF: return STATUS_INVALID_HANDLE;
    case EINVAL: return STATUS_INVALID_PARAMETER;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    case EBUSY:
    case ETXTBSY: return STATUS_SHARING_VIOLATION;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return STATUS_PIPE_BROKEN;
    // A socket file that nobody listens on refuses the connection; to the caller that is the same
    // as a pipe that does not exist.
    case ECONNREFUSED: return STATUS_OBJECT_NAME_NOT_FOUND;
    case EOPNOTSUPP: return STATUS_NOT_SUPPORTED;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// The name tests run from special to general: the SystemRoot prefix starts with "\" too, so the
// plain device lookup has to come last. `*handle` is written only on success.
NTSTATUS ZwCreateFile(PHANDLE handle, ACCESS_MASK desired_access, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* iosb, PLARGE_INTEGER, ULONG file_attributes,
                      ULONG share_access, ULONG create_disposition, ULONG create_options,
                      PVOID, ULONG) {
  if (!handle || !attributes || !attributes->ObjectName || !iosb) return STATUS_INVALID_PARAMETER;
  std::u16string_view name = GvView(*attributes->ObjectName);
  // With a root handle the name is relative to that folder, so the prefixes below are not tested.
  if (attributes->RootDirectory) {
    iosb->Information = 0;
    HANDLE opened = nullptr;
    NTSTATUS status = CreateRelativeDeviceFile(attributes->RootDirectory, name, &opened, desired_access, iosb,
                                               file_attributes, share_access, create_disposition, create_options);
    iosb->Status = status;
    if (NT_SUCCESS(status)) *handle = opened;
    return status;
  }
  static constexpr std::u16string_view kSystemRoot = u"\\SystemRoot\\";
  HANDLE opened = nullptr;
  NTSTATUS status;
  iosb->Information = 0;
  std::u16string system_root_target;
  // The link is named without the trailing "\": 11 of the prefix's 12 characters, so 22 bytes.
  UNICODE_STRING system_root_link{static_cast<USHORT>((kSystemRoot.size() - 1) * 2),
                                  static_cast<USHORT>((kSystemRoot.size() - 1) * 2),
                                  const_cast<char16_t*>(kSystemRoot.data())};
  if (StartsWithNoCase(name, kSystemRoot) && GvIoQuerySymbolicLink(&system_root_link, &system_root_target)) {
    // "\SystemRoot" made a link to a folder of a volume: the file lies on
    // that volume, and its requests pass the volume's filters.
    std::u16string on_volume = system_root_target + u"\\" + std::u16string(name.substr(kSystemRoot.size()));
    // With the link pointing to "\Device\V\Windows", the name "\SystemRoot\System32\a" arrives
    // here as "\Device\V\Windows\System32\a".
    status = CreateDeviceFile(on_volume, &opened, desired_access, iosb, file_attributes, share_access,
                              create_disposition, create_options);
  } else if (StartsWithNoCase(name, kSystemRoot)) {
    // Without such a link the rest of the name is looked up in the host folder that stands for
    // SystemRoot.
    status = CreateHostFile(name.substr(kSystemRoot.size()), &opened, desired_access, iosb,
                            create_disposition, create_options);
  } else if (StartsWithNoCase(name, kGvNamedPipePrefix)) {
    if (create_disposition != FILE_OPEN) return STATUS_INVALID_PARAMETER;  // the kernel never creates pipes
    status = CreatePipeClient(name.substr(kGvNamedPipePrefix.size()), &opened, iosb);
  } else if (!name.empty() && name[0] == u'\\') {
    status = CreateDeviceFile(name, &opened, desired_access, iosb, file_attributes, share_access,
                              create_disposition, create_options);
  } else {
    status = STATUS_OBJECT_NAME_INVALID;
  }
  iosb->Status = status;
  if (NT_SUCCESS(status)) *handle = opened;
  return status;
}

namespace {

// Runs `host_op` on a host file handle's object, or `device_op` on a file
// opened on a device, and fills the status block.
template <typename HostOp, typename DeviceOp>
NTSTATUS OnFile(HANDLE handle, IO_STATUS_BLOCK* iosb, HostOp host_op, DeviceOp device_op) {
  PVOID body;
  POBJECT_TYPE type;
  // Only the two file types get through, so the else branch below is sure to have a device file.
  // The reference lasts until the operation is over and keeps the body alive if another thread
  // closes the handle. A bad handle returns before the status block is touched.
  NTSTATUS status = ReferenceHandle(handle, &body, &type);
  if (!NT_SUCCESS(status)) return status;
  // Starts at 0 so that an operation which sets no count reports 0, as a dropped pipe message
  // does.
  ULONG_PTR information = 0;
  if (type == &gHostFileType)
    status = host_op(static_cast<HOST_FILE*>(body), &information);
  else
    status = device_op(static_cast<DEVICE_FILE*>(body), &information);
  iosb->Status = status;
  iosb->Information = information;
  ObDereferenceObject(body);
  return status;
}

template <typename HostOp>
NTSTATUS OnHostFile(HANDLE handle, IO_STATUS_BLOCK* iosb, HostOp host_op) {
  return OnFile(handle, iosb, host_op, [](DEVICE_FILE*, ULONG_PTR*) { return STATUS_NOT_SUPPORTED; });
}

// Sends one request on a device file and waits: `in` is copied into the
// system buffer, what comes back is copied to `out`; *information gets the
// request's count.
template <typename Fill>
NTSTATUS SendOnDeviceFile(DEVICE_FILE* handle, UCHAR major, UCHAR minor, Fill fill, const void* in, ULONG in_length,
                          void* out, ULONG out_length, ULONG_PTR* information) {
  // A local block receives the request's result; OnFile fills the caller's own block from the
  // returned status and count.
  IO_STATUS_BLOCK iosb{};
  IRP* irp = IoBuildDeviceIoControlRequest(0, handle->top, in, in_length, out, out_length, FALSE, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  std::memset(&next->Parameters, 0, sizeof next->Parameters);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  next->FileObject = handle->file;
  irp->OriginalFileObject = handle->file;
  // Runs after the wipe above, which would otherwise erase the values it sets.
  fill(next);
  NTSTATUS status = GvIoCallDriverAndWait(handle->top, irp);
  *information = iosb.Information;
  return status;
}

// The offset by which NT asks for the current position in the file object; it is sent when the
// caller gives none. Host files go by HOST_FILE::position instead.
constexpr LONGLONG kUseFilePointerPosition = -2;

// Reads and writes on a device file: the request carries the caller's own
// buffer (no system buffer), so the data is neither copied nor zeroed on its
// way; the caller waits for the request, so the buffer outlives it.
NTSTATUS TransferOnDeviceFile(DEVICE_FILE* handle, UCHAR major, void* buffer, ULONG length,
                              PLARGE_INTEGER byte_offset, ULONG_PTR* information) {
  IO_STATUS_BLOCK iosb{};
  IRP* irp = IoBuildDeviceIoControlRequest(0, handle->top, nullptr, 0, nullptr, 0, FALSE, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // Set by hand, because the builder was given no buffers.
  irp->UserBuffer = buffer;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  std::memset(&next->Parameters, 0, sizeof next->Parameters);
  next->MajorFunction = major;
  next->FileObject = handle->file;
  irp->OriginalFileObject = handle->file;
  // Read and Write parameters share one layout.
  next->Parameters.Read.Length = length;
  next->Parameters.Read.ByteOffset.QuadPart = byte_offset ? byte_offset->QuadPart : kUseFilePointerPosition;
  NTSTATUS status = GvIoCallDriverAndWait(handle->top, irp);
  *information = iosb.Information;
  return status;
}


NTSTATUS ReadHostFile(HOST_FILE* file, PVOID buffer, ULONG length, PLARGE_INTEGER byte_offset,
                      ULONG_PTR* information) {
  if (file->kind != kHostFile) return STATUS_NOT_SUPPORTED;
  LONGLONG offset = byte_offset ? byte_offset->QuadPart : file->position;
  // This refuses negative special offsets such as -2 as well; on host files a null byte_offset is
  // the way to ask for the current position.
  if (offset < 0) return STATUS_INVALID_PARAMETER;
  ssize_t got = pread(file->fd, buffer, length, offset);
  if (got < 0) return GvNtStatusFromErrno(errno);
  // No bytes for a request that wanted some means the end of the file, reported as a status with
  // the position unmoved. A request for 0 bytes succeeds.
  if (got == 0 && length > 0) return STATUS_END_OF_FILE;
  *information = static_cast<ULONG_PTR>(got);
  file->position = offset + got;
  return STATUS_SUCCESS;
}

// Loops because pwrite may stop short: after 4096 of 10000 bytes the next call starts at p + 4096
// and offset + 4096. On an error the count and the position still cover what was written before
// it.
NTSTATUS WriteHostFile(HOST_FILE* file, const void* buffer, ULONG length, PLARGE_INTEGER byte_offset,
                       ULONG_PTR* information) {
  LONGLONG offset = byte_offset ? byte_offset->QuadPart : file->position;
  if (offset < 0) return STATUS_INVALID_PARAMETER;
  const char* p = static_cast<const char*>(buffer);
  ULONG done = 0;
  NTSTATUS status = STATUS_SUCCESS;
  while (done < length) {
    ssize_t put = pwrite(file->fd, p + done, length - done, offset + done);
    // Interrupted before it wrote a byte, so the same range is tried again.
    if (put < 0 && errno == EINTR) continue;
    // A result of 0 counts as a full disk; going round again could loop without end.
    if (put <= 0) {
      status = put < 0 ? GvNtStatusFromErrno(errno) : STATUS_DISK_FULL;
      break;
    }
    done += static_cast<ULONG>(put);
  }
  *information = done;
  file->position = offset + done;
  return status;
}

}  // namespace

NTSTATUS ZwReadFile(HANDLE handle, PVOID, PVOID, PVOID, IO_STATUS_BLOCK* iosb, PVOID buffer,
                    ULONG length, PLARGE_INTEGER byte_offset, ULONG*) {
  return OnFile(
      handle, iosb,
      [&](HOST_FILE* file, ULONG_PTR* information) {
        return ReadHostFile(file, buffer, length, byte_offset, information);
      },
      [&](DEVICE_FILE* file, ULONG_PTR* information) {
        return TransferOnDeviceFile(file, IRP_MJ_READ, buffer, length, byte_offset, information);
      });
}

NTSTATUS ZwWriteFile(HANDLE handle, PVOID, PVOID, PVOID, IO_STATUS_BLOCK* iosb, const void* buffer,
                     ULONG length, PLARGE_INTEGER byte_offset, ULONG*) {
  return OnFile(
      handle, iosb,
      [&](HOST_FILE* file, ULONG_PTR* information) {
        // A pipe has no position, so byte_offset is ignored.
        if (file->kind == kHostPipe) return PipeSend(file, information, buffer, length);
        return WriteHostFile(file, buffer, length, byte_offset, information);
      },
      [&](DEVICE_FILE* file, ULONG_PTR* information) {
        // The IRP has one buffer field for both directions, hence the cast.
        return TransferOnDeviceFile(file, IRP_MJ_WRITE, const_cast<void*>(buffer), length, byte_offset, information);
      });
}

NTSTATUS ZwQueryInformationFile(HANDLE handle, IO_STATUS_BLOCK* iosb, PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS information_class) {
  return OnFile(
      handle, iosb,
      [&](HOST_FILE* file, ULONG_PTR* written) {
        NTSTATUS status = QueryHostFile(file, information, length, information_class, written);
        // QueryHostFile sets the count before PipeLocalInformation can fail, so it is cleared
        // here.
        if (!NT_SUCCESS(status)) *written = 0;
        return status;
      },
      [&](DEVICE_FILE* file, ULONG_PTR* written) {
        // The length is given twice: in the stack location for the driver, and to the builder for
        // the copy back into the caller's buffer.
        return SendOnDeviceFile(
            file, IRP_MJ_QUERY_INFORMATION, 0,
            [&](IO_STACK_LOCATION* s) {
              s->Parameters.QueryFile.Length = length;
              s->Parameters.QueryFile.FileInformationClass = information_class;
            },
            nullptr, 0, information, length, written);
      });
}

NTSTATUS ZwSetInformationFile(HANDLE handle, IO_STATUS_BLOCK* iosb, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS information_class) {
  return OnFile(
      handle, iosb,
      [&](HOST_FILE* file, ULONG_PTR*) { return SetHostFile(file, information, length, information_class); },
      [&](DEVICE_FILE* file, ULONG_PTR* written) {
        // Only an input buffer is given, since a set request brings no data back.
        return SendOnDeviceFile(
            file, IRP_MJ_SET_INFORMATION, 0,
            [&](IO_STACK_LOCATION* s) {
              s->Parameters.SetFile.Length = length;
              s->Parameters.SetFile.FileInformationClass = information_class;
            },
            information, length, nullptr, 0, written);
      });
}

NTSTATUS ZwFlushBuffersFile(HANDLE handle, IO_STATUS_BLOCK* iosb) {
  return OnFile(
      handle, iosb,
      [&](HOST_FILE* file, ULONG_PTR*) {
        if (file->kind != kHostFile) return STATUS_NOT_SUPPORTED;
        return fsync(file->fd) == 0 ? STATUS_SUCCESS : GvNtStatusFromErrno(errno);
      },
      [&](DEVICE_FILE* file, ULONG_PTR* written) {
        return SendOnDeviceFile(
            file, IRP_MJ_FLUSH_BUFFERS, 0, [](IO_STACK_LOCATION*) {}, nullptr, 0, nullptr, 0, written);
      });
}

NTSTATUS ZwQueryDirectoryFile(HANDLE handle, PVOID, PVOID, PVOID, IO_STATUS_BLOCK* iosb, PVOID information,
                              ULONG length, FILE_INFORMATION_CLASS information_class, BOOLEAN return_single_entry,
                              UNICODE_STRING* file_name, BOOLEAN restart_scan) {
  return OnFile(
      handle, iosb, [](HOST_FILE*, ULONG_PTR*) { return STATUS_NOT_SUPPORTED; },
      [&](DEVICE_FILE* file, ULONG_PTR* written) {
        return SendOnDeviceFile(
            file, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY,
            [&](IO_STACK_LOCATION* s) {
              // The flags byte is assigned whole. Without SL_RESTART_SCAN a file system goes on
              // after the last entry it returned on this file.
              s->Flags = static_cast<UCHAR>((restart_scan ? SL_RESTART_SCAN : 0) |
                                            (return_single_entry ? SL_RETURN_SINGLE_ENTRY : 0));
              s->Parameters.QueryDirectory.Length = length;
              // The driver gets the caller's own string, which stays valid because the call waits
              // for the request.
              s->Parameters.QueryDirectory.FileName = file_name;
              s->Parameters.QueryDirectory.FileInformationClass = information_class;
            },
            nullptr, 0, information, length, written);
      });
}

NTSTATUS ZwDeviceIoControlFile(HANDLE handle, PVOID, PVOID, PVOID, IO_STATUS_BLOCK* iosb, ULONG code,
                               PVOID input, ULONG input_length, PVOID output, ULONG output_length) {
  // A null buffer is accepted only together with a length of 0.
  if (!iosb || (!input && input_length) || (!output && output_length)) return STATUS_INVALID_PARAMETER;
  return OnFile(
      handle, iosb, [](HOST_FILE*, ULONG_PTR*) { return STATUS_NOT_SUPPORTED; },
      [&](DEVICE_FILE* file, ULONG_PTR* returned) {
        return SendOnDeviceFile(
            file, IRP_MJ_DEVICE_CONTROL, 0,
            [&](IO_STACK_LOCATION* s) {
              // The request was built with code 0, so the caller's code has to be put in here for
              // the driver to see it.
              s->Parameters.DeviceIoControl.IoControlCode = code;
              s->Parameters.DeviceIoControl.InputBufferLength = input_length;
              s->Parameters.DeviceIoControl.OutputBufferLength = output_length;
            },
            input, input_length, output, output_length, returned);
      });
}

NTSTATUS ZwQuerySecurityObject(HANDLE handle, ULONG security_information, PVOID descriptor, ULONG length,
                               ULONG* length_needed) {
  // The caller gives no status block, so a zeroed local one catches the count.
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = OnFile(
      handle, &iosb, [](HOST_FILE*, ULONG_PTR*) { return STATUS_NOT_SUPPORTED; },
      [&](DEVICE_FILE* file, ULONG_PTR* written) {
        return SendOnDeviceFile(
            file, IRP_MJ_QUERY_SECURITY, 0,
            [&](IO_STACK_LOCATION* s) {
              s->Parameters.QuerySecurity.SecurityInformation = security_information;
              s->Parameters.QuerySecurity.Length = length;
            },
            nullptr, 0, descriptor, length, written);
      });
  // Handed over on failure too, so a count the driver returns for a buffer that is too short
  // reaches the caller as the size to bring. A bad handle leaves the zeroed block alone and gives
  // 0.
  if (length_needed) *length_needed = static_cast<ULONG>(iosb.Information);
  return status;
}

NTSTATUS ZwSetSecurityObject(HANDLE handle, ULONG security_information, PVOID descriptor) {
  IO_STATUS_BLOCK iosb{};
  return OnFile(
      handle, &iosb, [](HOST_FILE*, ULONG_PTR*) { return STATUS_NOT_SUPPORTED; },
      [&](DEVICE_FILE* file, ULONG_PTR* written) {
        return SendOnDeviceFile(
            file, IRP_MJ_SET_SECURITY, 0,
            [&](IO_STACK_LOCATION* s) {
              s->Parameters.SetSecurity.SecurityInformation = security_information;
              // Passed as the caller's pointer and not through a system buffer, which is why no
              // input is given below.
              s->Parameters.SetSecurity.SecurityDescriptor = descriptor;
            },
            nullptr, 0, nullptr, 0, written);
      });
}

// ---- Pipes --------------------------------------------------------------------

std::filesystem::path GvPipeSocketPath(std::string_view name) {
  // Only joins the path. The name checks are in GvPipeConnect, which goes through folder
  // descriptors and does not use this path.
  return GvMachinePath("run/pipe") / std::string(name);
}

// The folder, the socket file and the process behind it must each belong to root. After the folder
// is open, each step runs only while the status is still a success, so one exit closes `folder`
// and, on failure, `sock`. `*fd` is written only on success.
NTSTATUS GvPipeConnect(std::string_view name, int* fd) {
  // The name becomes a single path component, so whatever could lead out of the folder is refused,
  // as is a NUL, which would cut the C string short.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.size() > 64)
    return STATUS_OBJECT_NAME_INVALID;
  // Opened in two steps because O_NOFOLLOW covers only the last component of a path; this way
  // neither "run" nor "pipe" may be a link.
  int run = open(GvMachinePath("run").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (run < 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  int folder = openat(run, "pipe", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(run);
  if (folder < 0) return errno == ENOENT ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_ACCESS_DENIED;
  std::string file(name);
  struct stat st;
  NTSTATUS status = STATUS_SUCCESS;
  // Mode 0755 passes and 0775 does not: a group with write access to the folder could replace the
  // socket after it was checked.
  if (fstat(folder, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
    status = STATUS_ACCESS_DENIED;  // the folder is not root's alone
  else if (fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    status = STATUS_OBJECT_NAME_NOT_FOUND;
  else if (!S_ISSOCK(st.st_mode) || st.st_uid != 0)
    status = STATUS_ACCESS_DENIED;  // not a socket, or not root's
  int sock = -1;
  if (NT_SUCCESS(status)) {
    // SOCK_SEQPACKET keeps message borders, which ReadServerNotes depends on to read one note at a
    // time.
    sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    // Connect through the folder already checked, not by a path that could
    // be swapped underneath.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The longest name fits the 108 bytes Linux has here: 14 for "/proc/self/fd/", up to 10
    // digits, 1 for "/", 64 for the name and 1 for the NUL make 90. The length is still tested,
    // because a cut path would name another socket.
    int n = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder,
                          file.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof address.sun_path)
      status = STATUS_OBJECT_NAME_INVALID;
    else if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      status = errno == ECONNREFUSED || errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND
                                                        : GvNtStatusFromErrno(errno);
  }
  if (NT_SUCCESS(status)) {
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel supplies these credentials, so the answer does not rest on what the server says
    // of itself.
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != 0)
      status = STATUS_ACCESS_DENIED;  // the server is not the local system account
  }
  // Closed only now, because the /proc path given to connect runs through this descriptor.
  close(folder);
  if (!NT_SUCCESS(status)) {
    if (sock >= 0) close(sock);
    return status;
  }
  *fd = sock;
  return STATUS_SUCCESS;
}
