/*
 * Mails a report file as an attachment through a mail library loaded at run time. One handle and
 * one table of entry points are shared by all users and counted under a mutex, so each successful
 * LoadMapiLibrary needs one FreeMapiLibrary. NTMailMapi checks the request, takes such a
 * reference, resolves the recipient names, opens the report and sends it, then frees the resolved
 * entries before giving the reference back. The session must already be stored in the MailInfo, as
 * no logon happens here.
 */
#include "hc/MapiMail.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "EngineFail.h"
#include "hc/DebugTraceLog.h"
#include "hc/EnginePaths.h"
#include "hc/ErrorState.h"
#include "hc/ReportFolder.h"

namespace hc {
namespace {

constexpr size_t kMaxNameLength = 259;
constexpr size_t kMaxSubjectLength = 256;

// Guards the three variables below. The handle and the table are set only while g_mapiUsers is
// above zero.
std::mutex g_mapiMutex;
int g_mapiUsers = 0;
void* g_mapiHandle = nullptr;
MapiEntryPoints g_mapi = {};

// The library beside this one, as every library of the system lands in one
// folder; else the loader's own search.
void* OpenMapiLibrary() {
  Dl_info info{};
  // The address of a function in this library leads to the path it was loaded from. If that lookup
  // fails, the path has no slash or the neighbour does not open, the plain search at the end takes
  // over.
  if (dladdr(reinterpret_cast<void*>(&LoadMapiLibrary), &info) != 0 && info.dli_fname != nullptr) {
    std::string strPath = info.dli_fname;
    size_t slash = strPath.rfind('/');
    if (slash != std::string::npos) {
      strPath = strPath.substr(0, slash + 1) + kMapiLibraryName;
      // RTLD_NOW makes unresolved functions fail here rather than in the middle of a mail.
      // RTLD_NODELETE keeps the code mapped after dlclose, so copied entry points do not end up
      // pointing at unmapped memory.
      if (void* h = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) return h;
    }
  }
  return dlopen(kMapiLibraryName, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

template <typename T>
bool Lookup(void* h, const char* pcName, T* ppf) {
  *ppf = reinterpret_cast<T>(dlsym(h, pcName));
  return *ppf != nullptr;
}

// Splits a ";" list into names without surrounding blanks, each cut to
// kMaxNameLength characters.
std::vector<std::string> SplitNames(const char* pcList) {
  std::vector<std::string> names;
  std::string strList = pcList;
  size_t start = 0;
  // The test includes equality so that the piece after the last semicolon is handled too; end + 1
  // then passes the size and stops the loop. "ann; ;bob " yields "ann" and "bob", since a piece of
  // blanks only is skipped.
  while (start <= strList.size()) {
    size_t end = strList.find(';', start);
    if (end == std::string::npos) end = strList.size();
    std::string strName = strList.substr(start, end - start);
    size_t b = strName.find_first_not_of(' ');
    if (b != std::string::npos) {
      strName = strName.substr(b, strName.find_last_not_of(' ') - b + 1);
      names.push_back(strName.substr(0, kMaxNameLength));
    }
    start = end + 1;
  }
  return names;
}

}  // namespace

// Only kMapiLoaded takes a reference. After either of the other results there is nothing to free.
int32_t LoadMapiLibrary() {
  std::lock_guard<std::mutex> lock(g_mapiMutex);
  if (g_mapiUsers > 0) {
    ++g_mapiUsers;
    return kMapiLoaded;
  }
  void* h = OpenMapiLibrary();
  if (h == nullptr) return kMapiNotLoaded;
  // The pointers are collected locally and published once all six required ones are found, so a
  // failed load leaves the shared table empty.
  MapiEntryPoints e = {};
  if (!Lookup(h, "MAPILogon", &e.pfLogon) || !Lookup(h, "MAPILogoff", &e.pfLogoff) ||
      !Lookup(h, "MAPISendMail", &e.pfSendMail) ||
      !Lookup(h, "MAPIResolveName", &e.pfResolveName) ||
      !Lookup(h, "MAPIAddress", &e.pfAddress) || !Lookup(h, "MAPIFreeBuffer", &e.pfFreeBuffer)) {
    dlclose(h);
    return kMapiEntryMissing;
  }
  // Optional: the cause behind a failure's code.
  e.pfLastError = reinterpret_cast<LPGVMAPILASTERROR>(dlsym(h, "GvMapiLastError"));
  g_mapiHandle = h;
  g_mapi = e;
  g_mapiUsers = 1;
  return kMapiLoaded;
}

int32_t FreeMapiLibrary() {
  std::lock_guard<std::mutex> lock(g_mapiMutex);
  // A surplus call does nothing, because the count is tested before it is lowered. The table is
  // emptied together with the last reference.
  if (g_mapiUsers > 0 && --g_mapiUsers == 0) {
    g_mapi = MapiEntryPoints{};
    dlclose(g_mapiHandle);
    g_mapiHandle = nullptr;
  }
  return 0;
}

// Hands out a copy, so the mutex is not held during mail calls. All pointers are null while nobody
// has the library loaded; callers should hold a reference of their own for as long as they use the
// copy.
MapiEntryPoints GetMapiEntryPoints() {
  std::lock_guard<std::mutex> lock(g_mapiMutex);
  return g_mapi;
}

int32_t NTMailMapi(MailInfo* pclMailInfo) {
  static constexpr char kFn[] = "NTMailMapi";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pclMailInfo == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "pclMailInfo is NULL; pointer invalid");
  }
  // Comes before the checks because everything after reads these fields as C strings.
  pclMailInfo->TerminateTexts();
  LHANDLE lhSession = pclMailInfo->GetSession();
  if (lhSession == 0) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrEmptyText, kSevError, 0,
                             "lhSession is NULL");
  }
  if (pclMailInfo->_pcUserToMail[0] == '\0') {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrEmptyText, kSevError, 0,
                             "pcUserToMail is empty");
  }
  if (pclMailInfo->_pcFileToMail[0] == '\0') {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrEmptyText, kSevError, 0,
                             "pcFileToMail is empty");
  }
  // From here on a reference is held, so every way out has to call FreeMapiLibrary.
  if (LoadMapiLibrary() != kMapiLoaded) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrEmptyText, kSevError, 0,
                             "Loading MAPI DLL");
  }
  MapiEntryPoints mapi = GetMapiEntryPoints();
  // Called for the trimming in place as much as for the counts. A list such as "; ;" passes the
  // emptiness check above but is blank after this, and so produces no recipients.
  pclMailInfo->DetermineNumberOfUsers();
  pclMailInfo->DetermineNumberOfCC();

  std::vector<MapiRecipDesc*> resolved;
  std::vector<MapiRecipDesc> recipients;
  // Resolves one name at a time. A name that fails is traced and skipped, so one bad name does not
  // stop mail to the others.
  auto resolveList = [&](const char* pcList, ULONG ulClass) {
    for (std::string& strName : SplitNames(pcList)) {
      MapiRecipDesc* pRecip = nullptr;
      ULONG rc = mapi.pfResolveName(lhSession, 0, strName.data(), 0, 0, &pRecip);
      if (rc != SUCCESS_SUCCESS || pRecip == nullptr) {
        DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                                "'%s' does not resolve (%lu)", strName.c_str(),
                                static_cast<unsigned long>(rc));
        continue;
      }
      resolved.push_back(pRecip);
      // The copy is shallow: its strings still belong to the library's entry. That is why the
      // entries are kept in resolved and freed only after the send.
      MapiRecipDesc r = *pRecip;
      r.ulRecipClass = ulClass;
      recipients.push_back(r);
    }
  };
  resolveList(pclMailInfo->_pcUserToMail, MAPI_TO);
  resolveList(pclMailInfo->_pcCCToMail, MAPI_CC);

  int32_t iResult = 0;
  // With no recipient resolved the report is not opened, nothing is sent and the result stays 0.
  if (!recipients.empty()) {
    char acSubject[kMaxSubjectLength + 1];
    // A fixed-length copy, so _pcSubject must be at least kMaxSubjectLength bytes wide; a longer
    // subject is cut at 256 bytes.
    std::memcpy(acSubject, pclMailInfo->_pcSubject, kMaxSubjectLength);
    acSubject[kMaxSubjectLength] = '\0';
    // The report is opened here, its folder reached by the walk that
    // refuses other users' links (a per-user folder is its user's to
    // change), and the mail library reads that very file through the
    // descriptor's name: never a path that could by then lead elsewhere.
    std::string strHost = EngineHostPath(pclMailInfo->_pcFileToMail);
    int iAttachment = OpenReportFileForReading(strHost);
    if (iAttachment < 0) {
      // Saved at once, since the clean-up calls below may overwrite errno.
      int iErrno = errno;
      for (MapiRecipDesc* p : resolved) mapi.pfFreeBuffer(p);
      FreeMapiLibrary();
      // The same failure as the mail library's own refusal of a file.
      return RecordEngineError(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0,
                               "opening the attachment '%s' failed: %s", pclMailInfo->_pcFileToMail,
                               iErrno == ELOOP ? "a folder of its path is another user's symbolic link, or "
                                                 "the file is a link"
                                               : std::strerror(iErrno));
    }
    // Descriptor 7 becomes "/proc/self/fd/7". The name works only inside this process and while
    // the descriptor is open, so the close has to wait until the send has returned.
    std::string strAttachment = "/proc/self/fd/" + std::to_string(iAttachment);
    // The recipient sees the report's own name instead of the descriptor's: "/reports/day.txt"
    // gives "day.txt". Without a slash, npos + 1 wraps to 0 and the whole name is used.
    std::string strShown = strHost.substr(strHost.rfind('/') + 1);
    MapiFileDesc file = {};
    // In Simple MAPI this value means the attachment has no position within the message text.
    file.nPosition = static_cast<ULONG>(-1);
    file.lpszPathName = strAttachment.data();
    file.lpszFileName = strShown.data();
    MapiMessage msg = {};
    msg.lpszSubject = acSubject;
    msg.nRecipCount = static_cast<ULONG>(recipients.size());
    msg.lpRecips = recipients.data();
    msg.nFileCount = 1;
    msg.lpFiles = &file;
    ULONG rc = mapi.pfSendMail(lhSession, 0, &msg, 0, 0);
    if (rc != SUCCESS_SUCCESS) {
      // A failed send is recorded but does not return here, so the descriptor, the entries and the
      // library reference are still released.
      iResult = RecordEngineError(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0,
                                  "sending mail of '%s' failed, mail library result %lu",
                                  pclMailInfo->_pcFileToMail, static_cast<unsigned long>(rc));
    }
    ::close(iAttachment);
  }
  // The entries go back through the library's own free function, hence before the reference is
  // dropped.
  for (MapiRecipDesc* p : resolved) mapi.pfFreeBuffer(p);
  FreeMapiLibrary();
  return iResult;
}

}  // namespace hc
