/*
 * Keeps a last-error code for each thread and turns Win32 codes into names and messages from one
 * constant table. A function that fails stores its code with SetLastError before returning, and
 * the caller reads it with GetLastError on the same thread. The name lookup, the text lookup and
 * FormatMessageA all end in the same table search, so one row serves all three. FormatMessageA
 * adds CR LF to the row's text, then fills the caller's buffer or allocates one that the caller
 * later hands to LocalFree.
 */
#include "win32/Error.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Each thread has its own slot, so a failure on one thread cannot replace the code another thread
// is about to read. A new thread starts at ERROR_SUCCESS, and the slot keeps its value until the
// next SetLastError on that thread.
thread_local DWORD tLastError = ERROR_SUCCESS;

// Both strings point at literals, so a pointer taken from a row stays valid for the whole run and
// must not be freed by whoever receives it.
struct ErrorEntry {
  DWORD code;
  // Must match the constant's spelling, because GvWin32ErrorName returns it unchanged and nothing
  // checks it against the code.
  const char* name;
  // Held without a line ending: SystemMessage appends CR LF for FormatMessageA, while
  // GvWin32ErrorText hands out the bare sentence. A line ending stored here would show up twice in
  // formatted messages.
  const char* text;
};

// The system message table: our own short wording for each code.
constexpr ErrorEntry kTable[] = {
    {ERROR_SUCCESS, "ERROR_SUCCESS", "The operation completed."},
    {ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION", "The function is not valid here."},
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", "The file was not found."},
    {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND", "The path was not found."},
    {ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES", "Too many files are open."},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "Access is denied."},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "There is not enough memory for this operation."},
    {ERROR_INVALID_DATA, "ERROR_INVALID_DATA", "The data is not valid."},
    {ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY", "Out of memory."},
    {ERROR_INVALID_DRIVE, "ERROR_INVALID_DRIVE", "The drive does not exist."},
    {ERROR_NOT_SAME_DEVICE, "ERROR_NOT_SAME_DEVICE", "The file cannot be moved to another drive."},
    {ERROR_NO_MORE_FILES, "ERROR_NO_MORE_FILES", "There are no more files."},
    {ERROR_WRITE_PROTECT, "ERROR_WRITE_PROTECT", "The medium is write-protected."},
    {ERROR_NOT_READY, "ERROR_NOT_READY", "The device is not ready."},
    {ERROR_WRITE_FAULT, "ERROR_WRITE_FAULT", "The device could not be written."},
    {ERROR_READ_FAULT, "ERROR_READ_FAULT", "The device could not be read."},
    {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE", "A device is not working."},
    {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION", "The file is in use by another process."},
    {ERROR_LOCK_VIOLATION, "ERROR_LOCK_VIOLATION", "Part of the file is locked by another process."},
    {ERROR_HANDLE_EOF, "ERROR_HANDLE_EOF", "The end of the file was reached."},
    {ERROR_HANDLE_DISK_FULL, "ERROR_HANDLE_DISK_FULL", "The disk is full."},
    {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED", "The request is not supported."},
    {ERROR_DUP_NAME, "ERROR_DUP_NAME", "The name is already in use."},
    {ERROR_BAD_NETPATH, "ERROR_BAD_NETPATH", "The network path was not found."},
    {ERROR_DEV_NOT_EXIST, "ERROR_DEV_NOT_EXIST", "The device does not exist."},
    {ERROR_NETNAME_DELETED, "ERROR_NETNAME_DELETED", "The network name is no longer available."},
    {ERROR_BAD_NET_NAME, "ERROR_BAD_NET_NAME", "The network name was not found."},
    {ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS", "The file exists."},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "A parameter is not valid."},
    {ERROR_BROKEN_PIPE, "ERROR_BROKEN_PIPE", "The pipe has been ended."},
    {ERROR_OPEN_FAILED, "ERROR_OPEN_FAILED", "The file or device could not be opened."},
    {ERROR_BUFFER_OVERFLOW, "ERROR_BUFFER_OVERFLOW", "The name is too long for the buffer."},
    {ERROR_DISK_FULL, "ERROR_DISK_FULL", "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "ERROR_CALL_NOT_IMPLEMENTED", "The function is not implemented."},
    {ERROR_SEM_TIMEOUT, "ERROR_SEM_TIMEOUT", "The wait timed out."},
    {ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER", "The buffer is too small."},
    {ERROR_INVALID_NAME, "ERROR_INVALID_NAME", "The name is not valid."},
    {ERROR_INVALID_LEVEL, "ERROR_INVALID_LEVEL", "The information level is not valid."},
    {ERROR_NEGATIVE_SEEK, "ERROR_NEGATIVE_SEEK", "The file position would be before the start of the file."},
    {ERROR_DIR_NOT_EMPTY, "ERROR_DIR_NOT_EMPTY", "The folder is not empty."},
    {ERROR_BAD_ARGUMENTS, "ERROR_BAD_ARGUMENTS", "One or more arguments are not correct."},
    {ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME", "The path is not valid."},
    {ERROR_BUSY, "ERROR_BUSY", "The resource is busy."},
    {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS", "The object already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE", "The file name is too long."},
    {ERROR_FILE_TOO_LARGE, "ERROR_FILE_TOO_LARGE", "The file is too large."},
    {ERROR_PIPE_BUSY, "ERROR_PIPE_BUSY", "All pipe instances are busy."},
    {ERROR_NO_DATA, "ERROR_NO_DATA", "The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, "ERROR_PIPE_NOT_CONNECTED", "No process is at the other end of the pipe."},
    {ERROR_MORE_DATA, "ERROR_MORE_DATA", "More data is available."},
    {WAIT_TIMEOUT, "WAIT_TIMEOUT", "The wait timed out."},
    {ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS", "There are no more items."},
    {ERROR_DIRECTORY, "ERROR_DIRECTORY", "The name is not a folder."},
    {ERROR_NOT_OWNER, "ERROR_NOT_OWNER", "The caller does not own the mutex."},
    {ERROR_MR_MID_NOT_FOUND, "ERROR_MR_MID_NOT_FOUND", "There is no text for this message number."},
    {ERROR_PIPE_CONNECTED, "ERROR_PIPE_CONNECTED", "A process is already at the other end of the pipe."},
    {ERROR_PIPE_LISTENING, "ERROR_PIPE_LISTENING", "The pipe is waiting for a process to connect."},
    {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED", "The operation was aborted."},
    {ERROR_IO_INCOMPLETE, "ERROR_IO_INCOMPLETE", "The input or output has not completed."},
    {ERROR_IO_PENDING, "ERROR_IO_PENDING", "The input or output is in progress."},
    {ERROR_NOACCESS, "ERROR_NOACCESS", "The memory cannot be accessed."},
    {ERROR_NO_TOKEN, "ERROR_NO_TOKEN", "There is no token for this thread."},
    {ERROR_BADDB, "ERROR_BADDB", "The registry file is damaged."},
    {ERROR_BADKEY, "ERROR_BADKEY", "The registry key is not valid."},
    {ERROR_CANTOPEN, "ERROR_CANTOPEN", "The registry key could not be opened."},
    {ERROR_CANTREAD, "ERROR_CANTREAD", "The registry key could not be read."},
    {ERROR_CANTWRITE, "ERROR_CANTWRITE", "The registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT, "ERROR_REGISTRY_CORRUPT", "The registry is damaged."},
    {ERROR_REGISTRY_IO_FAILED, "ERROR_REGISTRY_IO_FAILED", "A registry file could not be read or written."},
    {ERROR_KEY_DELETED, "ERROR_KEY_DELETED", "The registry key has been deleted."},
    {ERROR_DEPENDENT_SERVICES_RUNNING, "ERROR_DEPENDENT_SERVICES_RUNNING", "Other running services depend on this service."},
    {ERROR_INVALID_SERVICE_CONTROL, "ERROR_INVALID_SERVICE_CONTROL", "The service control is not valid."},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "ERROR_SERVICE_REQUEST_TIMEOUT", "The service did not answer in time."},
    {ERROR_SERVICE_NO_THREAD, "ERROR_SERVICE_NO_THREAD", "No thread could be made for the service."},
    {ERROR_SERVICE_DATABASE_LOCKED, "ERROR_SERVICE_DATABASE_LOCKED", "The service database is locked."},
    {ERROR_SERVICE_ALREADY_RUNNING, "ERROR_SERVICE_ALREADY_RUNNING", "The service is already running."},
    {ERROR_INVALID_SERVICE_ACCOUNT, "ERROR_INVALID_SERVICE_ACCOUNT", "The service account is not valid."},
    {ERROR_SERVICE_DISABLED, "ERROR_SERVICE_DISABLED", "The service is disabled."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "ERROR_SERVICE_DOES_NOT_EXIST", "The service is not installed."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "ERROR_SERVICE_CANNOT_ACCEPT_CTRL", "The service cannot take this control now."},
    {ERROR_SERVICE_NOT_ACTIVE, "ERROR_SERVICE_NOT_ACTIVE", "The service is not running."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT", "The service controller could not be reached."},
    {ERROR_SERVICE_DEPENDENCY_FAIL, "ERROR_SERVICE_DEPENDENCY_FAIL", "The machine is not running; start it with \"gvmachine start\"."},
    {ERROR_EXCEPTION_IN_SERVICE, "ERROR_EXCEPTION_IN_SERVICE", "The service failed unexpectedly."},
    {ERROR_SERVICE_SPECIFIC_ERROR, "ERROR_SERVICE_SPECIFIC_ERROR", "The service returned an error of its own."},
    {ERROR_PROCESS_ABORTED, "ERROR_PROCESS_ABORTED", "The process ended unexpectedly."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "ERROR_SERVICE_MARKED_FOR_DELETE", "The service is marked for removal."},
    {ERROR_SERVICE_EXISTS, "ERROR_SERVICE_EXISTS", "The service is already installed."},
    {ERROR_SHUTDOWN_IN_PROGRESS, "ERROR_SHUTDOWN_IN_PROGRESS", "The system is shutting down."},
    {ERROR_NOT_FOUND, "ERROR_NOT_FOUND", "The element was not found."},
    {ERROR_CANCELLED, "ERROR_CANCELLED", "The operation was cancelled."},
    {ERROR_CONNECTION_REFUSED, "ERROR_CONNECTION_REFUSED", "The remote side refused the connection."},
    {ERROR_NOT_ALL_ASSIGNED, "ERROR_NOT_ALL_ASSIGNED", "Not all the privileges asked for are held."},
    {ERROR_UNKNOWN_REVISION, "ERROR_UNKNOWN_REVISION", "The revision level is unknown."},
    {ERROR_INVALID_OWNER, "ERROR_INVALID_OWNER", "This account cannot be the owner."},
    {ERROR_NO_SUCH_PRIVILEGE, "ERROR_NO_SUCH_PRIVILEGE", "The privilege does not exist."},
    {ERROR_PRIVILEGE_NOT_HELD, "ERROR_PRIVILEGE_NOT_HELD", "The caller does not hold a required privilege."},
    {ERROR_NO_SUCH_USER, "ERROR_NO_SUCH_USER", "The user does not exist."},
    {ERROR_NO_SUCH_GROUP, "ERROR_NO_SUCH_GROUP", "The group does not exist."},
    {ERROR_LOGON_FAILURE, "ERROR_LOGON_FAILURE", "The user name or password is wrong."},
    {ERROR_NONE_MAPPED, "ERROR_NONE_MAPPED", "No account name matches the security identifier."},
    {ERROR_INVALID_SID, "ERROR_INVALID_SID", "The security identifier is not valid."},
    {ERROR_ALLOTTED_SPACE_EXCEEDED, "ERROR_ALLOTTED_SPACE_EXCEEDED", "The access list has no room for the entry."},
    {ERROR_BAD_IMPERSONATION_LEVEL, "ERROR_BAD_IMPERSONATION_LEVEL", "The impersonation level is not valid."},
    {ERROR_NO_SUCH_DOMAIN, "ERROR_NO_SUCH_DOMAIN", "The domain does not exist."},
    {ERROR_CANNOT_IMPERSONATE, "ERROR_CANNOT_IMPERSONATE", "The client of the pipe cannot be impersonated: nobody is connected."},
    {ERROR_NO_SUCH_ALIAS, "ERROR_NO_SUCH_ALIAS", "The local group does not exist."},
    {ERROR_NO_SYSTEM_RESOURCES, "ERROR_NO_SYSTEM_RESOURCES", "The system lacks the resources for this request."},
    {ERROR_TIMEOUT, "ERROR_TIMEOUT", "The operation timed out."},
    {RPC_S_SERVER_UNAVAILABLE, "RPC_S_SERVER_UNAVAILABLE", "The server cannot be reached."},
    {ERROR_NOT_ENOUGH_QUOTA, "ERROR_NOT_ENOUGH_QUOTA", "The quota does not allow this operation."},
};

// Walks the rows from the top and returns the first match, so the table needs no particular order,
// but a second row with the same code would never be reached. Null means the code has no row, and
// callers test for that before reading a field.
const ErrorEntry* Find(DWORD code) {
  for (const ErrorEntry& e : kTable) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

// The message as FormatMessageA hands it out: the text and CR LF.
std::string SystemMessage(const char* text) { return std::string(text) + "\r\n"; }

}  // namespace

// Reading does not clear the slot, so a second call gives the same code. The value is worth
// reading only after a call has reported failure, because a successful call may leave an older
// code in place, as FormatMessageA does.
DWORD GetLastError() { return tLastError; }

// Overwrites whatever was there, ERROR_SUCCESS included. On a failure path, set the code after any
// cleanup that may itself call this, or the first cause is lost.
void SetLastError(DWORD code) { tLastError = code; }

// Returns null for a code without a row and leaves the last error alone, so it can be called while
// reporting a failure without disturbing the code being reported.
const char* GvWin32ErrorText(DWORD code) {
  const ErrorEntry* e = Find(code);
  return e ? e->text : nullptr;
}

// Follows the same rule as the text lookup: null for an unlisted code, which a caller must handle
// before printing the result.
const char* GvWin32ErrorName(DWORD code) {
  const ErrorEntry* e = Find(code);
  return e ? e->name : nullptr;
}

// Returns the message length without its terminator, or 0 with the last error set. A message is at
// least the two characters CR LF, so 0 cannot be mistaken for a successful result. On success the
// last error stays as it was.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments) {
  // Only system messages are served, so asking for a string or module source is refused even when
  // the system flag is also set. The null test covers both modes, since buffer is either the
  // destination itself or the place that receives the allocated pointer.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = GvWin32ErrorText(messageId);
  // An unlisted code is an error here rather than an empty message, so callers need their own
  // fallback, such as printing the number.
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  std::string message = SystemMessage(text);
  // Includes CR LF but not the terminator, hence the "+ 1" in each size test and copy below.
  // "Access is denied." has 17 characters, so length is 19 and 20 bytes are needed.
  DWORD length = static_cast<DWORD>(message.size());
  // In this mode buffer is really the address of a char pointer, cast to LPSTR by the caller, and
  // no text is written into it.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // Here size is a minimum allocation, not a limit: for a length of 19, size 0 allocates 20
    // bytes and size 64 allocates 64. The zero fill from calloc leaves the spare bytes cleared.
    size_t bytes = std::max<size_t>(length + 1, size);
    char* out = static_cast<char*>(std::calloc(bytes, 1));
    // Returning at this point leaves the caller's pointer unwritten, so it must not be used or
    // freed after a result of 0.
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    // Copies the terminator as well. From here the block belongs to the caller, who releases it
    // with LocalFree.
    std::memcpy(out, message.c_str(), length + 1);
    *reinterpret_cast<char**>(buffer) = out;
    return length;
  }
  // A short buffer is refused whole, with nothing written to it, unlike ExpandEnvironmentStringsA,
  // which cuts the text to fit. With a length of 19, size 19 fails and size 20 succeeds.
  if (size < length + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, message.c_str(), length + 1);
  return length;
}

// Pairs with the calloc in FormatMessageA, so the two must keep using the same allocator. Null is
// accepted because free ignores it, and the null result is the Win32 sign of success.
HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}
