/*
 * Carries whole messages between a client and a server module, either over a TCP socket or by
 * direct calls within one process. netopen fixes the transport and, for TCP, connects; netsend and
 * netreceive then follow that transport, with each TCP message wrapped in a length word and two
 * marker words. Methods report failure by returning a message text and success by returning
 * nullptr. A socket member of -1 means there is no connection, and the failure paths reach that
 * state through CheckConnection and CleanupSocket. Both directions share one frame buffer, so a
 * send and a receive on one object must not overlap.
 */
#include "hc/ServerCommunication.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "hc/DebugTraceLog.h"
#include "hc/EngineText.h"
#include "hc/ErrnoText.h"
#include "hc/ErrorState.h"
#include "hc/FormatText.h"
#include "hc/Utf8Cut.h"

namespace hc {
namespace {

// Socket and resolver codes the texts are numbered by.
enum : int32_t {
  kWsaEintr = 10004,
  kWsaEbadf = 10009,
  kWsaEacces = 10013,
  kWsaEfault = 10014,
  kWsaEinval = 10022,
  kWsaEmfile = 10024,
  kWsaEwouldblock = 10035,
  // Upper end of the block CheckConnection tests as a range starting at kWsaEwouldblock. It equals
  // the highest code in the table of SocketCodeFromErrno (EREMOTE, 10071), so a higher entry added
  // there needs this raised too.
  kWsaLastErrno = 10071,
  kWsaEaddrnotavail = 10049,
  kWsaEconnrefused = 10061,
  kWsaSysNotReady = 10091,
  kWsaVerNotSupported = 10092,
  kWsaNotInitialised = 10093,
  kWsaEdiscon = 10101,
  kWsaHostNotFound = 11001,
  kWsaTryAgain = 11002,
  kWsaNoRecovery = 11003,
  kWsaNoData = 11004,
};

// These two flags belong to the process, not to an object: the first send and the first receive on
// whichever connection log the socket buffer size, and later ones skip the query.
std::atomic<bool> g_bFirstSend{true};
std::atomic<bool> g_bFirstReceive{true};
// Both hooks are atomic and start as null, so they can be installed by one thread while another
// sends. Users load the pointer once into a local and test that copy, so the value tested is the
// value called.
std::atomic<InProcessServerFactory> g_pfnServerFactory{nullptr};
std::atomic<ReplyHandler> g_pfnReplyHandler{nullptr};

// The advice that ends the connection-failed and forcibly-closed texts.
constexpr char kLostConnectionAdvice[] =
    "has not been shutdown or\n   2.  That the Halcren Server Module process was not "
    "inadvertently terminated or\n   3.  Ensure that this system is physically connected to the "
    "network and\n       that all networking hardware is functioning properly, or\n   4.  Ensure "
    "that the currently installed TCP/IP stack implementation is installed, configured, and "
    "executing properly on this system or\n       that there is a TCP/IP stack package installed "
    "on this system, or\n   5.  The Server host's machine has symptoms 3 and/or 4.\n\nCheck with "
    "your system and/or network administrator(s) or vendor on resolving the\nproblem.";

// Zero takes the plural as well, giving "0 bytes"; only exactly 1 gives no suffix.
const char* Plural(long long llCount) { return llCount == 1 ? "" : "s"; }

// Every message of this file is made with the one printf helper.
constexpr auto Format = FormatText;

// Declared ahead of its body because Record calls it first.
void Trace(const char* pcFunction, int iLine, const std::string& sText);

// Records the failure in the global record (which keeps its first error),
// writes its first line to the trace log and returns the record's message.
const char* Record(const char* pcFunction, int iLine, int32_t iCode, int32_t iSeverity,
                   const std::string& sMessage) {
  // Without a line break, find returns npos and substr keeps the whole text.
  Trace(pcFunction, iLine, sMessage.substr(0, sMessage.find('\n')));
  // The finished message goes in as an argument of "%s", not as the format, so a percent sign in a
  // host name or resolver text is not taken for a conversion.
  ErrorState::SetError(GlobalErrorState(), __FILE__, iLine, pcFunction, iCode, iSeverity, 0,
                       "%s", sMessage.c_str());
  return GlobalErrorState()->GetErrorMessage();
}

void Trace(const char* pcFunction, int iLine, const std::string& sText) {
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, iLine, pcFunction, "%s", sText.c_str());
}

// Copies at most iMax bytes of pcFrom (cut at a character boundary) into
// pcTo, terminated.
void CopyText(char* pcTo, const char* pcFrom, size_t uiMax) {
  // Scanning one byte past the limit is enough to tell "fits" from "too long" without reading
  // further. With uiMax 64, a 70-byte name gives n = 65 and is cut to at most 64; the terminator
  // then lands at index 64 at the latest, so pcTo must hold uiMax + 1 bytes.
  size_t n = strnlen(pcFrom, uiMax + 1);
  if (n > uiMax) n = Utf8CutLength(pcFrom, uiMax);
  std::memcpy(pcTo, pcFrom, n);
  pcTo[n] = '\0';
}

// Writes the value in network byte order, so 5 becomes the bytes 00 00 00 05. memcpy is used
// because the target may be unaligned: the closing marker of a frame sits right after a payload of
// arbitrary length.
void PutU32(char* pcTo, uint32_t uiValue) {
  uint32_t be = htonl(uiValue);
  std::memcpy(pcTo, &be, 4);
}

// Counterpart of PutU32; it too accepts an unaligned address.
uint32_t GetU32(const char* pcFrom) {
  uint32_t be;
  std::memcpy(&be, pcFrom, 4);
  return ntohl(be);
}

// Turns a getaddrinfo result into the numbering the error texts use. For EAI_SYSTEM the real cause
// is in errno, so this must run before another call can change it. Results without a case,
// including 0 with an empty result list, count as host not found.
int32_t ResolverCode(int iGaiError) {
  switch (iGaiError) {
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA: return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return kWsaNoData;
#endif
    case EAI_SYSTEM: return SocketCodeFromErrno(errno);
    default: return kWsaHostNotFound;
  }
}

}  // namespace

// The object whose netsend calls the factory keeps the result and deletes it in its destructor, so
// the factory must hand over a new object that nobody else owns.
void SetInProcessServerFactory(InProcessServerFactory pfnFactory) { g_pfnServerFactory = pfnFactory; }
void SetReplyHandler(ReplyHandler pfnHandler) { g_pfnReplyHandler = pfnHandler; }
ReplyHandler GetReplyHandler() { return g_pfnReplyHandler.load(); }

// Maps errno values to the Winsock numbering. Values of 10000 and above, as well as zero and
// negative ones, pass through unchanged, so converting twice does no harm: ECONNREFUSED gives
// 10061, and 10061 gives 10061 again. CheckConnection relies on this, since its callers pass codes
// that are already converted. An errno missing from the table is returned as it is.
int32_t SocketCodeFromErrno(int32_t iErrno) {
  struct Pair {
    int err;
    int32_t code;
  };
  // The first match wins. EPIPE shares 10054 with ECONNRESET, so writing to a connection the peer
  // has dropped reads as a reset.
  static const Pair kMap[] = {
      {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},
      {EFAULT, 10014},       {EINVAL, 10022},          {EMFILE, 10024},
      {EWOULDBLOCK, 10035},  {EINPROGRESS, 10036},     {EALREADY, 10037},
      {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},
      {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043},
      {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
      {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},     {ENETUNREACH, 10051},     {ENETRESET, 10052},
      {ECONNABORTED, 10053}, {ECONNRESET, 10054},      {EPIPE, 10054},
      {ENOBUFS, 10055},      {EISCONN, 10056},         {ENOTCONN, 10057},
      {ESHUTDOWN, 10058},    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061}, {ELOOP, 10062},           {ENAMETOOLONG, 10063},
      {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
      {EUSERS, 10068},       {EDQUOT, 10069},          {ESTALE, 10070},
      {EREMOTE, 10071},
  };
  if (iErrno <= 0 || iErrno >= 10000) return iErrno;
  for (const Pair& p : kMap) {
    if (p.err == iErrno) return p.code;
  }
  return iErrno;
}

// Puts the object into its unconnected state and allocates the buffers. A constructor cannot
// return the error text, so a failed allocation is only recorded here and leaves its pointer null;
// netopen checks all three pointers and refuses to go on.
ServerCommunication::ServerCommunication()
    : _usOpen(0),
      _uiTransportType(0),
      _uiMode(0),
      _iConnectSocket(-1),
      _iAcceptSocket(-1),
      _uiFlags(0),
      _ServerAddress(),
      _acServiceName(),
      _acProtocolName(),
      _usDefaultPort(kDefaultServerPort),
      _pcMsg(nullptr),
      _iMsgLen(kFrameBufferSize),
      _uiFrameMarker(kFrameMarker),
      _pcConnServerIPAddr(nullptr),
      _pcConnServerHostName(nullptr),
      _pclServer(nullptr) {
  static const char kFn[] = "ServerCommunication::ServerCommunication";
  std::strcpy(_acServiceName, "hcserver");
  std::strcpy(_acProtocolName, "tcp");
  struct Alloc {
    char** target;
    int32_t size;
    const char* name;
  };
  // The sizes pair with the limits given to CopyText: 16 holds a 15-character dotted address and
  // its terminator, 65 holds a 64-byte host name and its terminator.
  const Alloc allocs[] = {{&_pcMsg, _iMsgLen, "_pcMsg"},
                          {&_pcConnServerIPAddr, 16, "_pcConnServerIPAddr"},
                          {&_pcConnServerHostName, 65, "_pcConnServerHostName"}};
  for (const Alloc& a : allocs) {
    *a.target = new (std::nothrow) char[static_cast<size_t>(a.size)]();
    if (*a.target == nullptr) {
      Record(kFn, __LINE__, kErrAllocation, kSevSevere,
             Format("allocating %d byte%s for %s", a.size, Plural(a.size), a.name));
      // Stopping here leaves this pointer and the later ones null, which delete[] in the
      // destructor accepts.
      return;
    }
  }
}

ServerCommunication::~ServerCommunication() {
  // Closes directly instead of through CleanupSocket, so destruction neither shuts the connection
  // down first nor records errors.
  if (_iAcceptSocket != -1) ::close(_iAcceptSocket);
  if (_iConnectSocket != -1) ::close(_iConnectSocket);
  delete[] _pcConnServerIPAddr;
  delete[] _pcConnServerHostName;
  delete[] _pcMsg;
  delete _pclServer;
}

// Builds two texts for one failure: a long one for the error record and a short one for the trace
// log. pcLongPrefix is a format that receives host name and address; a prefix without conversions
// simply ignores them. pcOtherFormat is used only when SocketErrorText has no text for the code,
// which is why some callers can pass an empty string.
const char* ServerCommunication::RecordSocketError(const char* pcFunction, int iLine,
                                                   int32_t iCode, const char* pcLongPrefix,
                                                   const char* pcShortPrefix, int32_t iWsa,
                                                   const char* pcOtherFormat, int32_t iArg) {
  std::string sLong = Format(pcLongPrefix, GetConnServerHostName(), GetConnServerIPAddr());
  std::string sShort = pcShortPrefix;
  if (const char* pcText = SocketErrorText(iWsa)) {
    sLong += pcText;
    sShort += pcText;
  } else {
    // pcOtherFormat receives the number and its plural suffix, so "Attempting to send %d byte%s of
    // message" with 1 reads "1 byte" and with 17 reads "17 bytes". Formats that need only the
    // number ignore the suffix.
    std::string sOther = Format(pcOtherFormat, iArg, Plural(iArg));
    sLong += Format("%s; error %d: %s", sOther.c_str(), iWsa, GetErrnoString(iWsa));
    sShort += Format("error %d", iWsa);
  }
  Trace(pcFunction, iLine, sShort);
  return Record(pcFunction, iLine, iCode, kSevError, sLong);
}

// Opens the object once. The in-process transports need no connection and are merely marked open,
// while a transport that is neither in-process nor TCP is stored and reported as success without
// further work. For TCP it creates the socket, takes the host out of the object's entry and
// connects.
const char* ServerCommunication::netopen(const KOBJ_BUFFER* pObject, uint32_t uiTransportType,
                                         uint32_t uiMode, int32_t /*iReserved*/) {
  static const char kFn[] = "ServerCommunication::netopen";
  // An object already marked open is left alone, with its transport and connection unchanged. The
  // mark is also set when a TCP connect fails, so a nullptr from a repeated call does not prove a
  // connection; IsConn tells that.
  if (_usOpen == 1) return nullptr;
  if (_pcMsg == nullptr || _pcConnServerIPAddr == nullptr || _pcConnServerHostName == nullptr) {
    return Record(kFn, __LINE__, kErrAllocation, kSevSevere,
                  "connection buffers were not allocated");
  }
  _uiTransportType = uiTransportType;
  if (uiTransportType == kTransportInProcessClient || uiTransportType == kTransportInProcessServer) {
    _usOpen = 1;
    return nullptr;
  }
  if (uiTransportType != kTransportTcp) return nullptr;
  if (pObject == nullptr) {
    return Record(kFn, __LINE__, kErrNullPointer, kSevError, "pObject is NULL; pointer invalid");
  }
  _usOpen = 1;
  _iAcceptSocket = -1;
  // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process executes,
  // which would otherwise hold the connection open after it is closed here.
  _iConnectSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_iConnectSocket == -1) {
    // errno is converted at once, before logging and formatting can overwrite it.
    int32_t iWsa = SocketCodeFromErrno(errno);
    const char* pcError = RecordSocketError(
        kFn, __LINE__, kErrSocketCreate, "Unable to open a TCP/IP network connection on this system;\n",
        "Unable to create connection socket; ", iWsa, "Unable to create connection socket", 0);
    CheckConnection(iWsa);
    return pcError;
  }
  Trace(kFn, __LINE__, Format("connect socket descriptor is %d", _iConnectSocket));
  // CleanupSocket reads the mode to decide whether to shut the connection down, so it has to be
  // set before the connect attempt, which may already clean up.
  _uiMode = uiMode;
  // The host is what follows "//" in the entry, up to the next "/". The entry
  // field may lack its terminator: read at most its size.
  const char* pcEntry = pObject->KOBJ_R_DATA.KOBJ_T_ENTRY;
  size_t uiEntryLen = strnlen(pcEntry, sizeof pObject->KOBJ_R_DATA.KOBJ_T_ENTRY);
  // One byte larger than the entry field, so even an entry that fills the field leaves room for
  // the terminator.
  char acHost[sizeof pObject->KOBJ_R_DATA.KOBJ_T_ENTRY + 1] = {};
  if (uiEntryLen > 2) {
    size_t n = 0;
    // Copying starts at index 2 without testing that the first two characters are slashes.
    // "//alpha:4000/data" yields "alpha:4000"; the port is split off later by
    // netestab_client_connection.
    for (size_t i = 2; i < uiEntryLen && pcEntry[i] != '/'; ++i) acHost[n++] = pcEntry[i];
    acHost[n] = '\0';
  }
  // A connect that failed leaves no socket behind, so IsConn reports the
  // object as unusable and the next request for the node starts afresh.
  const char* pcError = netestab_client_connection(acHost, 0);
  // Some failures, such as a malformed port, return without passing through CheckConnection and
  // leave the descriptor open. Where CheckConnection has already closed it, the member is -1 and
  // this step is skipped.
  if (pcError != nullptr && _iConnectSocket != -1) CleanupSocket(&_iConnectSocket);
  return pcError;
}

// Resolves the host, chooses the port and connects the socket netopen created. pcHostName must be
// writable, because it is trimmed and cut at the colon in place. The port comes from the first
// source that gives one: the ":port" suffix, the usPort argument, the services database, then
// _usDefaultPort.
const char* ServerCommunication::netestab_client_connection(char* pcHostName, uint16_t usPort) {
  static const char kFn[] = "ServerCommunication::netestab_client_connection";
  static const char kLongPrefix[] =
      "Unable to establish a TCP/IP network connection with the Server Module on host '%s' "
      "(%s).\n\n";
  static const char kShortPrefix[] = "Unable to establish a TCP/IP connection with the Server; ";
  if (pcHostName == nullptr) {
    return Record(kFn, __LINE__, kErrNullPointer, kSevError, "pcHostName is NULL; pointer invalid");
  }
  Trace(kFn, __LINE__, Format("pcHostName = '%s', usPort = %u", pcHostName, usPort));
  TrimWhiteSpace(pcHostName);
  if (char* pcColon = std::strchr(pcHostName, ':')) {
    // "alpha:" is refused rather than given the default port, since the colon announces a number.
    if (pcColon[1] == '\0') {
      return Record(kFn, __LINE__, kErrGeneral, kSevError,
                    "No port number was specified.\nThe format to specify a TCP/IP host is:\n\n"
                    "   //<host name>[:port number]");
    }
    uint16_t usParsed = 0;
    if (ConvertStringToNumber(&usParsed, pcColon + 1, 10) != 0) {
      return GlobalErrorState()->GetErrorMessage();
    }
    // A suffix of ":0" leaves usPort at 0, which is treated below like no port at all.
    usPort = usParsed;
    *pcColon = '\0';
    TrimWhiteSpace(pcHostName);  // "host :port" names "host"
  }
  _ServerAddress = sockaddr_in{};
  _ServerAddress.sin_family = AF_INET;
  in_addr_t uiDotted = inet_addr(pcHostName);
  if (uiDotted != INADDR_NONE || std::strcmp(pcHostName, "255.255.255.255") == 0) {
    _ServerAddress.sin_addr.s_addr = uiDotted;
    CopyText(_pcConnServerIPAddr, pcHostName, 15);
  } else {
    Trace(kFn, __LINE__,
          Format("looked up and did not retrieve hostname dot notation '%s'", pcHostName));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    // An empty name is reported as unknown without asking the resolver.
    int iGai = pcHostName[0] == '\0' ? EAI_NONAME
                                      : getaddrinfo(pcHostName, nullptr, &hints, &pResult);
    if (iGai != 0 || pResult == nullptr) {
      int32_t iWsa = ResolverCode(iGai);
      const char* pcError;
      // Codes that have a text of their own get the common socket message; the others get a
      // message that names the host that was not found.
      if (SocketErrorText(iWsa) != nullptr) {
        pcError = RecordSocketError(kFn, __LINE__, kErrSocketClose, kLongPrefix, kShortPrefix,
                                    iWsa, "", 0);
      } else {
        pcError = Record(kFn, __LINE__, kErrNoConnection, kSevError,
                         Format("Unable to establish a TCP/IP network connection with the Server "
                                "Module.\n\nHost Name (or address) '%s' not found in hosts "
                                "database or name server.",
                                pcHostName));
      }
      CheckConnection(iWsa);
      return pcError;
    }
    // The cast is valid because the hints restrict results to AF_INET. Only the first address is
    // used, and it is copied out before the list is freed; there is no attempt at further
    // addresses if connecting to it fails.
    _ServerAddress.sin_addr = reinterpret_cast<sockaddr_in*>(pResult->ai_addr)->sin_addr;
    freeaddrinfo(pResult);
    CopyText(_pcConnServerHostName, pcHostName, 64);
    char acDotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &_ServerAddress.sin_addr, acDotted, sizeof acDotted);
    CopyText(_pcConnServerIPAddr, acDotted, 15);
  }
  if (usPort != 0) {
    Trace(kFn, __LINE__, Format("user specified port is %d", usPort));
  } else {
    servent entry{};
    servent* pFound = nullptr;
    char acBuf[1024];
    // The reentrant lookup stores its strings in acBuf instead of in static storage shared between
    // threads. pFound stays null when there is no entry.
    getservbyname_r(_acServiceName, _acProtocolName, &entry, acBuf, sizeof acBuf, &pFound);
    if (pFound != nullptr) {
      // s_port is held in network byte order. It is turned into host order here for the log and
      // the messages, and turned back when sin_port is set.
      usPort = ntohs(static_cast<uint16_t>(pFound->s_port));
      Trace(kFn, __LINE__,
            Format("found service name '%s' with protocol name '%s' in SERVICES DATABASE; using "
                   "port %d",
                   _acServiceName, _acProtocolName, usPort));
    } else {
      usPort = _usDefaultPort;
    }
  }
  _ServerAddress.sin_port = htons(usPort);
  int iRc;
  do {
    iRc = ::connect(_iConnectSocket, reinterpret_cast<const sockaddr*>(&_ServerAddress),
                    sizeof _ServerAddress);
  } while (iRc == -1 && errno == EINTR);
  if (iRc == 0) return nullptr;
  int32_t iWsa = SocketCodeFromErrno(errno);
  const char* pcError;
  // A refusal means the host was reached but nothing accepted the port, so this case gets its own
  // text with the likely causes on the server side.
  if (iWsa == kWsaEconnrefused) {
    const char* h = GetConnServerHostName();
    const char* a = GetConnServerIPAddr();
    Trace(kFn, __LINE__, std::string(kShortPrefix) + SocketErrorText(iWsa));
    pcError = Record(
        kFn, __LINE__, kErrNoConnection, kSevError,
        Format("Unable to establish a TCP/IP network connection with the Server Module on host "
               "'%s' (%s).\n\nThe attempt to connect was forcefully rejected.\n\nThis symptom can "
               "occur as a result from one or a combination of problems:\n   1.  The service or "
               "daemon (such as inetd or UCX$C_AUXS) on\n       Server host '%s' (%s) that "
               "listens on ports and\n       invokes services as needed is not configured to "
               "listen on port '%u' to\n       invoke the Halcren Server Module or,\n   2.  The "
               "service or daemon described above is not running or\n       configured "
               "incorrectly to run the Halcren Server Module, or\n   3.  The Halcren Server "
               "Module is not installed on\n       Server host '%s' (%s), or\n   4.  The Server "
               "host '%s' (%s) is not capable of accepting\n       incoming connections.\n\nCheck "
               "with your system and/or network administrator(s) or vendor on resolving the\n"
               "problem.",
               h, a, h, a, static_cast<unsigned>(usPort), h, a, h, a));
  } else if (iWsa == kWsaEaddrnotavail && usPort == 0) {
    pcError = RecordSocketError(kFn, __LINE__, kErrNoConnection, kLongPrefix, kShortPrefix,
                                iWsa, "", 0);
  } else {
    pcError = RecordSocketError(kFn, __LINE__, kErrNoConnection, kLongPrefix, kShortPrefix,
                                iWsa, "connecting to port %d%s", usPort);
  }
  // Closes the socket for the connection-related codes. pcError was taken beforehand, so the
  // caller receives the result of the detailed record and not that of the general one made here.
  CheckConnection(iWsa);
  return pcError;
}

// Sends one message by the transport netopen stored. TCP frames it and writes it to the socket,
// the in-process client calls the server's main loop directly, and the in-process server passes it
// to the reply handler. With other transports nothing is sent and nullptr is returned.
const char* ServerCommunication::netsend(const char* pcMessage, int32_t iLength,
                                         void* pvResultContainer) {
  static const char kFn[] = "ServerCommunication::netsend";
  if (_uiTransportType == kTransportDecnet) return nullptr;
  if (_uiTransportType != kTransportTcp && _uiTransportType != kTransportInProcessClient &&
      _uiTransportType != kTransportInProcessServer) {
    return nullptr;
  }
  if (pcMessage == nullptr || iLength < 0) {
    return Record(kFn, __LINE__, kErrInvalidValue, kSevError,
                  Format("message %s with length %d cannot be sent",
                         pcMessage == nullptr ? "NULL" : "given", iLength));
  }
  if (_uiTransportType == kTransportTcp) {
    return NetSendEntireMsg(&_iConnectSocket, pcMessage, iLength, pvResultContainer);
  }
  if (_uiTransportType == kTransportInProcessClient) {
    // The server is created on the first message and reused for later ones, so it can keep state
    // between requests. If creation fails the member stays null and the next send tries again.
    if (_pclServer == nullptr) {
      InProcessServerFactory pfnFactory = g_pfnServerFactory.load();
      if (pfnFactory != nullptr) _pclServer = pfnFactory();
      if (_pclServer == nullptr) {
        return Record(kFn, __LINE__, kErrAllocation, kSevSevere,
                      "unable to create the in-process server");
      }
    }
    return _pclServer->MainLoop(pcMessage, iLength, pvResultContainer);
  }
  // In-process server side: the message is one reply, a code and its data.
  if (iLength < 4) {
    return Record(kFn, __LINE__, kErrInvalidValue, kSevError,
                  Format("reply of %d byte%s is shorter than its 4-byte code", iLength,
                         Plural(iLength)));
  }
  // The handler takes the data length as 16 bits. A reply of 65539 bytes carries 65535 data bytes
  // and passes; one of 65540 would carry 65536, which the cast would turn into 0.
  if (iLength - 4 > 0xFFFF) {
    return Record(kFn, __LINE__, kErrMessageTooLong, kSevError,
                  Format("reply of %d bytes too long to hand over; can only hand over %d bytes",
                         iLength, 0xFFFF + 4));
  }
  ReplyHandler pfnHandler = g_pfnReplyHandler.load();
  if (pfnHandler == nullptr) {
    return Record(kFn, __LINE__, kErrInternal, kSevSevere, "no reply handler is installed");
  }
  // The code is read in network byte order and only its low 16 bits are handed on. A 10-byte reply
  // gives the handler 6 bytes of data, starting just past the code.
  return pfnHandler(static_cast<uint16_t>(GetU32(pcMessage) & 0xFFFF), pcMessage + 4,
                    static_cast<uint16_t>(iLength - 4), pvResultContainer);
}

// Diagnostic only: a failed query must not make the send or receive that triggered it fail.
void ServerCommunication::LogBufferSize(int32_t iSocket, int iOption) {
  static const char kFn[] = "ServerCommunication::LogBufferSize";
  const char* pcKind = iOption == SO_SNDBUF ? "send" : "receive";
  int iSize = 0;
  socklen_t uiLen = sizeof iSize;
  if (getsockopt(iSocket, SOL_SOCKET, iOption, &iSize, &uiLen) == 0) {
    Trace(kFn, __LINE__, Format("size of socket %d's %s socket buffer: %d", iSocket, pcKind, iSize));
    return;
  }
  // Recorded, then cleared so that the operation goes on; an error recorded
  // before stays untouched.
  if (GlobalErrorState()->HasError()) return;
  ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrSocketBufferSize,
                       kSevError, 1, "Unable to retrieve the size of socket %d's %s socket buffer",
                       iSocket, pcKind);
  Trace(kFn, __LINE__, GlobalErrorState()->GetErrorMessage());
  errno = 0;
  ErrorState::Reset(GlobalErrorState());
}

// Builds the complete frame in _pcMsg and writes it out, repeating until the last byte is
// accepted. Only the buffer's size limits the message, and the check happens before anything is
// written, so a message that is too long leaves the stream in step.
const char* ServerCommunication::NetSendEntireMsg(int32_t* piSocket, const char* pcMessage,
                                                  int32_t iLength, void* /*pvResultContainer*/) {
  static const char kFn[] = "ServerCommunication::NetSendEntireMsg";
  static const char kLongPrefix[] =
      "Unable to send data to the Halcren Server Module\non host '%s' (%s).\n\n";
  if (piSocket == nullptr || pcMessage == nullptr || iLength < 0 || _pcMsg == nullptr) {
    return Record(kFn, __LINE__, kErrInvalidValue, kSevError, "nothing valid to send");
  }
  if (*piSocket == -1) {
    return Record(kFn, __LINE__, kErrNoConnection, kSevError,
                  "Unable to send data; there is no connection to the Server Module");
  }
  if (g_bFirstSend.exchange(false)) LogBufferSize(*piSocket, SO_SNDBUF);
  // Computed in 64 bits because iLength may be close to the 32-bit maximum, where adding the
  // overhead would overflow.
  int64_t llFrame = static_cast<int64_t>(iLength) + kFrameOverhead;
  if (llFrame > _iMsgLen) {
    const char* pcError = Record(
        kFn, __LINE__, kErrMessageTooLong, kSevError,
        Format("message of %lld byte%s too long to send; can only send %d byte%s",
               static_cast<long long>(llFrame), Plural(llFrame), _iMsgLen, Plural(_iMsgLen)));
    // Code 0 is not among the lost-connection codes, so this only adds a record and keeps the
    // socket open.
    CheckConnection(0);
    return pcError;
  }
  // The layout is length, marker, payload, marker, that is 12 bytes besides the payload, and the
  // length word counts the payload alone. For 5 bytes of payload the data occupies offsets 8 to 12
  // and the closing marker 13 to 16. kFrameOverhead has to cover these 12 bytes, or the size check
  // above would not protect the last write.
  PutU32(_pcMsg, static_cast<uint32_t>(iLength));
  PutU32(_pcMsg + 4, _uiFrameMarker);
  if (iLength > 0) std::memcpy(_pcMsg + 8, pcMessage, static_cast<size_t>(iLength));
  PutU32(_pcMsg + 8 + iLength, _uiFrameMarker);
  int32_t iTotal = static_cast<int32_t>(llFrame);
  int32_t iSent = 0;
  while (iSent < iTotal) {
    int32_t iRest = iTotal - iSent;
    // send may accept only part of the data: if it takes 10 of 17 bytes, the next round offers the
    // 7 from offset 10. MSG_NOSIGNAL makes a vanished peer show up as EPIPE; without it the
    // default action of SIGPIPE would end the process.
    ssize_t n = ::send(*piSocket, _pcMsg + iSent, static_cast<size_t>(iRest),
                       static_cast<int>(_uiFlags) | MSG_NOSIGNAL);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) {
      int32_t iWsa = SocketCodeFromErrno(errno);
      const char* pcError = RecordSocketError(
          kFn, __LINE__, kErrNoConnection, kLongPrefix, "Unable to send data; ", iWsa,
          "Unable to send data.\n\nAttempting to send %d byte%s of message", iRest);
      CheckConnection(iWsa);
      return pcError;
    }
    if (n == 0) {
      const char* h = GetConnServerHostName();
      const char* a = GetConnServerIPAddr();
      Trace(kFn, __LINE__,
            Format("Unable to send data.  Attempting to send %d byte%s of message on socket "
                   "descriptor '%d',but no bytes were sent.  The connection failed.  Ensure that "
                   "the connected peer's host machine has not been shutdown or that the "
                   "connected peer's process was not terminated.",
                   iRest, Plural(iRest), *piSocket));
      const char* pcError = Record(
          kFn, __LINE__, kErrNoConnection, kSevError,
          Format("Unable to send data to the Halcren Server Module\non host '%s' (%s).\n\nThe "
                 "connection has failed.\n\nThis symptom can occur as a result from one or a "
                 "combination of problems:\n   1.  Ensure that the Server's host machine '%s' "
                 "(%s) %s",
                 h, a, h, a, kLostConnectionAdvice));
      CleanupSocket(piSocket);
      return pcError;
    }
    iSent += static_cast<int32_t>(n);
  }
  return nullptr;
}

// The length is set to 0 before anything else, so the caller sees an empty message after a failure
// and also on transports that receive nothing here.
const char* ServerCommunication::netreceive(char* pcBuffer, uint32_t uiBufferSize,
                                            int32_t* piLength) {
  if (piLength != nullptr) *piLength = 0;
  if (_uiTransportType != kTransportTcp) return nullptr;
  return NetRecvEntireMsg(&_iConnectSocket, pcBuffer, uiBufferSize, piLength);
}

// Reads exactly uiCount bytes into pcTo, which must have room for them, looping because TCP may
// deliver a field in pieces. NetRecvEntireMsg calls it once per part of the frame; pcField names
// the part in messages and bLengthField selects the wording. The traces carry the caller's name
// instead of this method's.
const char* ServerCommunication::RecvField(int32_t* piSocket, char* pcTo, uint32_t uiCount,
                                           const char* pcField, bool bLengthField) {
  static const char kFn[] = "ServerCommunication::NetRecvEntireMsg";
  uint32_t uiGot = 0;
  while (uiGot < uiCount) {
    uint32_t uiRest = uiCount - uiGot;
    ssize_t n = ::recv(*piSocket, pcTo + uiGot, uiRest, static_cast<int>(_uiFlags));
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) {
      int32_t iWsa = SocketCodeFromErrno(errno);
      // The result is still a format: its %d and %s are filled in by RecordSocketError with the
      // count of missing bytes. Text joined in here must therefore contain no percent sign.
      std::string sOther = std::string("Unable to receive data.\nAttempting to receive %d byte%s of ") +
                           pcField + " part of message on socket descriptor '" +
                           std::to_string(*piSocket) + "'";
      const char* pcError = RecordSocketError(
          kFn, __LINE__, kErrNoConnection,
          bLengthField ? "Unable to receive data from the Halcren Server Module\non host '%s' (%s).\n\n"
                       : "Unable to receive data from the Server;\n",
          "Unable to receive data; ", iWsa, sOther.c_str(), static_cast<int32_t>(uiRest));
      CheckConnection(iWsa);
      return pcError;
    }
    // Zero from recv means the peer closed its side in an orderly way, so the rest of the field
    // cannot arrive. errno says nothing in this case, and the socket is cleaned up directly
    // instead of through CheckConnection.
    if (n == 0) {
      const char* h = GetConnServerHostName();
      const char* a = GetConnServerIPAddr();
      Trace(kFn, __LINE__,
            Format("Unable to receive data.  Attempting to receive %u byte%s of %s part of "
                   "message on socket descriptor '%d', but no bytes were received.  The "
                   "connection failed.",
                   uiRest, Plural(uiRest), pcField, *piSocket));
      const char* pcError = Record(
          kFn, __LINE__, kErrNoConnection, kSevError,
          Format("Unable to receive data from the Halcren Server Module\non host '%s' (%s).\n\nThe "
                 "connection was forcibly closed by the Server.\nThis symptom can occur as a "
                 "result from one or a combination of problems:\n   1.  Ensure that the Server's "
                 "host machine '%s' (%s)\n       %s",
                 h, a, h, a, kLostConnectionAdvice));
      CleanupSocket(piSocket);
      return pcError;
    }
    uiGot += static_cast<uint32_t>(n);
  }
  return nullptr;
}

// Reads one frame in the order NetSendEntireMsg writes it and copies the payload out only after
// both markers have matched. *piLength becomes non-zero only on success.
const char* ServerCommunication::NetRecvEntireMsg(int32_t* piSocket, char* pcBuffer,
                                                  uint32_t uiBufferSize, int32_t* piLength) {
  static const char kFn[] = "ServerCommunication::NetRecvEntireMsg";
  if (piLength != nullptr) *piLength = 0;
  if (piSocket == nullptr || pcBuffer == nullptr || piLength == nullptr || _pcMsg == nullptr) {
    return Record(kFn, __LINE__, kErrNullPointer, kSevError, "nothing valid to receive into");
  }
  if (*piSocket == -1) {
    return Record(kFn, __LINE__, kErrNoConnection, kSevError,
                  "Unable to receive data; there is no connection to the Server Module");
  }
  if (g_bFirstReceive.exchange(false)) LogBufferSize(*piSocket, SO_RCVBUF);
  char acWord[4];
  if (const char* e = RecvField(piSocket, acWord, 4, "length", true)) return e;
  uint32_t uiLength = GetU32(acWord);
  // The length comes from the peer: compare without overflow. A frame that
  // cannot be read leaves the stream out of step, so the connection goes.
  int64_t llFrame = static_cast<int64_t>(uiLength) + kFrameOverhead;
  // A length word of 0xFFFFFFFF stays above four billion in 64 bits and is refused; in 32 bits the
  // sum would wrap to a small number and pass. This check also bounds the later read into _pcMsg.
  if (llFrame > _iMsgLen) {
    const char* pcError = Record(
        kFn, __LINE__, kErrMessageTooLong, kSevError,
        Format("message of %lld byte%s too long to receive; can only receive %d byte%s",
               static_cast<long long>(llFrame), Plural(llFrame), _iMsgLen, Plural(_iMsgLen)));
    CheckConnection(0);
    // CheckConnection(0) leaves sockets open, so the close has to be made explicitly here.
    CleanupSocket(piSocket);
    return pcError;
  }
  if (const char* e = RecvField(piSocket, acWord, 4, "pseduo-crc", false)) return e;
  // A wrong marker means the two sides disagree about where the frame begins. Later reads would
  // then take payload for a length, so the connection is given up.
  if (GetU32(acWord) != _uiFrameMarker) {
    const char* pcError =
        Record(kFn, __LINE__, kErrNoConnection, kSevError,
               Format("Pseudo-CRC does not match; Pseudo-CRC received = 0x%0*X, actual Pseudo-CRC "
                      "= 0x%0*X",
                      4, GetU32(acWord), 4, _uiFrameMarker));
    CleanupSocket(piSocket);
    return pcError;
  }
  if (uiLength > 0) {
    if (const char* e = RecvField(piSocket, _pcMsg, uiLength, "message", false)) return e;
  }
  if (const char* e = RecvField(piSocket, acWord, 4, "pseudo-crc check", false)) return e;
  if (GetU32(acWord) != _uiFrameMarker) {
    const char* pcError = Record(
        kFn, __LINE__, kErrNoConnection, kSevError,
        Format("Pseudo-CRC Check does not match; Pseudo-CRC Check received = 0x%0*X, actual "
               "Pseudo-CRC Check = 0x%0*X",
               4, GetU32(acWord), 4, _uiFrameMarker));
    CleanupSocket(piSocket);
    return pcError;
  }
  // Checked only after the whole frame has been read, so the stream remains in step and the
  // connection stays usable. The message itself is dropped, and *piLength stays 0.
  if (uiLength > uiBufferSize) {
    return Record(kFn, __LINE__, kErrMessageTooLong, kSevError,
                  Format("message of %u byte%s too long for the receive buffer of %u byte%s",
                         uiLength, Plural(uiLength), uiBufferSize, Plural(uiBufferSize)));
  }
  if (uiLength > 0) std::memcpy(pcBuffer, _pcMsg, uiLength);
  *piLength = static_cast<int32_t>(uiLength);
  return nullptr;
}

// Reports whether a connect socket is held, without probing the peer: a server that has gone away
// is noticed only when a send or receive fails and closes the socket. Transports without a socket
// count as connected.
int32_t ServerCommunication::IsConn() {
  static const char kFn[] = "ServerCommunication::IsConn";
  if (_uiTransportType != kTransportTcp) return 1;
  Trace(kFn, __LINE__,
        Format("_iConnectSocket = '%d', _iAcceptSocket = '%d'", _iConnectSocket, _iAcceptSocket));
  if (_iConnectSocket != -1) {
    Trace(kFn, __LINE__, "there is a connection");
    return 1;
  }
  Trace(kFn, __LINE__, "a connection was either never established, broken, or lost");
  return 0;
}

// Decides whether an error code means the connection is lost, and if so closes both sockets, after
// which IsConn returns 0 for TCP. ETIMEDOUT, for example, becomes 10060, lies between 10035 and
// 10071 and closes them. An errno without a mapping, such as ENOMEM, is only recorded and leaves
// the sockets open. A text is returned in either case.
const char* ServerCommunication::CheckConnection(int32_t iErrno) {
  static const char kFn[] = "ServerCommunication::CheckConnection";
  int32_t e = SocketCodeFromErrno(iErrno);
  Trace(kFn, __LINE__, Format("iErrno = '%d'", e));
  bool bLost = e == kWsaEintr || e == kWsaEbadf || e == kWsaEacces || e == kWsaEfault ||
               e == kWsaEinval || e == kWsaEmfile ||
               (e >= kWsaEwouldblock && e <= kWsaLastErrno) || e == kWsaSysNotReady ||
               e == kWsaVerNotSupported || e == kWsaNotInitialised || e == kWsaEdiscon ||
               (e >= kWsaHostNotFound && e <= kWsaNoData);
  if (!bLost) {
    return Record(kFn, __LINE__, kErrNoConnection, kSevError,
                  Format("undeterminable connection problem '#%d'", e));
  }
  const char* pcError = Record(kFn, __LINE__, kErrNoConnection, kSevError,
                               Format("connection problems; error %d: %s", e, GetErrnoString(e)));
  if (_iAcceptSocket != -1) CleanupSocket(&_iAcceptSocket);
  if (_iConnectSocket != -1) CleanupSocket(&_iConnectSocket);
  return pcError;
}

// Ends one connection and sets the caller's variable to -1, so that the descriptor number is not
// used again after the system has given it to something else. Calling it with -1 already stored
// does nothing, which makes repeated cleanup harmless.
const char* ServerCommunication::CleanupSocket(int32_t* piSocket) {
  static const char kFn[] = "ServerCommunication::CleanupSocket";
  if (piSocket == nullptr) {
    return Record(kFn, __LINE__, kErrNullPointer, kSevError, "piSocket is NULL; pointer invalid");
  }
  Trace(kFn, __LINE__, Format("piSocket '%d'", *piSocket));
  if (*piSocket == -1) return nullptr;
  const char* pcError = nullptr;
  // Only the client mode shuts the connection down before closing; in other modes the descriptor
  // is just closed.
  if (_uiMode == kModeClient && ::shutdown(*piSocket, SHUT_RDWR) == -1 && errno != ENOTCONN) {
    // A peer that already went leaves nothing to shut down; that is no fault.
    pcError = RecordSocketError(
        kFn, __LINE__, kErrSocketClose,
        "Unable to shutdown a TCP/IP connection between the Halcren Client and Server "
        "Modules.\n\n",
        "Unable to shutdown socket; ", SocketCodeFromErrno(errno),
        "shutting down socket descriptor '%d'", *piSocket);
  }
  // close is the first operand, so it runs even when shutdown has failed, and the tests after it
  // only decide whether its error is reported. The first of the two errors is the one returned.
  // After EINTR the call is not repeated, because on Linux the descriptor is already released and
  // its number may belong to another thread by then.
  if (::close(*piSocket) == -1 && pcError == nullptr && errno != EINTR) {
    pcError = RecordSocketError(
        kFn, __LINE__, kErrSocketClose,
        "Unable to close a TCP/IP connection between the Halcren Client and Server Modules.\n\n",
        "Unable to close socket; ", SocketCodeFromErrno(errno), "closing socket descriptor '%d'",
        *piSocket);
  }
  *piSocket = -1;
  return pcError;
}

}  // namespace hc
