/*
 * Turns an error number into readable text. GetErrnoString first looks in a fixed table of socket
 * and resolver codes through SocketErrorText, and asks strerror_r only when the table has no
 * entry. Text from the table stays valid for good, while text from strerror_r may lie in a buffer
 * that a later lookup on the same thread overwrites, so it must be used or copied before that.
 */
#include "hc/ErrnoText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hc {
namespace {

struct ErrnoEntry {
  int32_t code;
  const char* text;
};

// Socket and resolver codes, as the engine's messages word them.
constexpr ErrnoEntry kSocketTexts[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress; a blocking function is already in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type of socket"},
    {10042, "Protocol no available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on transport endpoint"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address; "},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection because of reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Transport endpoint is already connected"},
    {10057, "Transport endpoint is not connected"},
    {10058, "Cannot send after transport endpoint shutdown"},
    {10059, "Too many references; cannot splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many symbolic links encountered"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host; host unreachable"},
    {10066, "Directory not empty"},
    {10067, "WSAEPROCLIM"},
    {10068, "Too many users"},
    {10069, "Quota exceeded"},
    {10070, "Stale NFS handle"},
    {10071, "Object is remote"},
    {10091, "Network subsystem is unusable"},
    {10092, "SocketsDLL cannot support this app"},
    {10093, "A successful WSAStartup has not yet been performed"},
    {10101, "WSAEDISCON"},
    {11001, "Authoritative Answer: Host not found"},
    {11002,
     "Non-Authoritative: Host not found, or SERVERFAIL; This is usually a temporary error and "
     "means that the local server did not receive aresponse from an authoritative server.  A "
     "retry at some time later may succeed"},
    {11003,
     "Non recoverable errors, FORMERR, REFUSED, NOTIMP; Some unexpected server failure was "
     "encountered.  This is a non-recoverable error"},
    {11004,
     "Valid name, no data record of requested type (or no address, look for MX record); The "
     "requested name is valid but does not have an IP address; this is not a temporary error.  "
     "This means that the name is known to the name server but there is no address associated "
     "with this name.  Another type of request to the name server using this domain name will "
     "result in an answer; for example, a mail-forwarder may be registered for this domain"},
};

// strerror_r comes in two shapes; both end here with the text to use.
[[maybe_unused]] const char* PickText(int /*rc*/, const char* buf) { return buf; }
// The return type of strerror_r picks the overload at compile time. The int form writes its text
// into buf; the char pointer form may return a fixed string and leave buf alone, so here the
// returned pointer counts. A build calls just one of the two, hence maybe_unused.
[[maybe_unused]] const char* PickText(const char* text, const char* /*buf*/) { return text; }

}  // namespace

// A plain scan that stops at the first match: 10061 gives "Connection refused", while a gap such
// as 10005 gives null, which sends GetErrnoString on to strerror_r.
const char* SocketErrorText(int32_t iCode) {
  for (const ErrnoEntry& e : kSocketTexts) {
    if (e.code == iCode) return e.text;
  }
  return nullptr;
}

const char* GetErrnoString(int32_t iErrno) {
  // -1 stands for the current errno, read before a call below could change it.
  if (iErrno == -1) iErrno = errno;
  if (const char* text = SocketErrorText(iErrno)) return text;
  // Static storage, since the returned pointer may lead into this buffer after the call has ended.
  thread_local char buf[256];
  // The buffer may still hold the thread's last text. If strerror_r writes nothing, the empty
  // string is caught below and no old text is returned.
  buf[0] = '\0';
  const char* text = PickText(strerror_r(iErrno, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') {
    // The number itself is the last resort, so the result is never null or empty.
    std::snprintf(buf, sizeof buf, "Unknown error %d", static_cast<int>(iErrno));
    text = buf;
  }
  return text;
}

}  // namespace hc
