// The Simple MAPI entry points of libgvmapi.so.
#include "win32/Mapi.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "MapiSession.h"
#include "MimeMessage.h"
#include "SmtpSend.h"
#include "nt/Clock.h"

namespace {

using gvmapi::MailAddress;
using gvmapi::Profile;

// An array and not a pointer, so sizeof gives 6 (five characters and the terminator) and sizeof
// minus 1 is the length to strip. The comparison is by case: "smtp:" is not taken for the prefix.
constexpr const char kSmtpPrefix[] = "SMTP:";

// A std::string must not be built from a null pointer; with this, a null text and "" mean the same
// to the entry points.
std::string Text(const char* pc) { return pc != nullptr ? pc : ""; }

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The sizes are equal here, so one index serves both texts. The casts keep bytes above 0x7F from
  // reaching tolower as negative values, which it does not allow.
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Looks a name up: the address book first (display name or address, without
// regard to case), then the name itself when it is an address.
ULONG Resolve(const Profile& clProfile, const std::string& strRaw, MailAddress* pclOut) {
  std::string strName = TrimBlanks(strRaw);
  // Lets the "SMTP:user@host" form that NewRecipient hands out be resolved again. A bare "SMTP:"
  // becomes empty and ends as unknown on the next line.
  if (strName.rfind(kSmtpPrefix, 0) == 0) strName = strName.substr(sizeof kSmtpPrefix - 1);
  if (strName.empty()) return MAPI_E_UNKNOWN_RECIPIENT;
  int found = 0;
  for (const gvmapi::AddressBookEntry& e : clProfile.address_book) {
    if (EqualsNoCase(e.name, strName) || EqualsNoCase(e.address, strName)) {
      if (found++ == 0) *pclOut = MailAddress{e.name, e.address};
      else if (!EqualsNoCase(pclOut->address, e.address)) return MAPI_E_AMBIGUOUS_RECIPIENT;
    }
  }
  // Comes before the plain address test so that an address found in the book keeps its display
  // name.
  if (found > 0) return SUCCESS_SUCCESS;
  if (gvmapi::IsMailAddress(strName)) {
    *pclOut = MailAddress{"", strName};
    return SUCCESS_SUCCESS;
  }
  return MAPI_E_UNKNOWN_RECIPIENT;
}

// The recipient's address: its resolved address when it has one, else its
// name resolved now.
ULONG RecipientAddress(const Profile& clProfile, const MapiRecipDesc& r, MailAddress* pclOut) {
  std::string strAddress = Text(r.lpszAddress);
  if (strAddress.rfind(kSmtpPrefix, 0) == 0) strAddress = strAddress.substr(sizeof kSmtpPrefix - 1);
  if (!strAddress.empty()) {
    // A given address that is malformed fails the recipient; the name is not tried in its place,
    // as that could send the mail to somebody else.
    if (!gvmapi::IsMailAddress(strAddress)) return MAPI_E_UNKNOWN_RECIPIENT;
    *pclOut = MailAddress{Text(r.lpszName), strAddress};
    return SUCCESS_SUCCESS;
  }
  return Resolve(clProfile, Text(r.lpszName), pclOut);
}

// Paths reach the library in the system's form: backslashes separate the
// parts; the host path uses slashes.
std::string HostPathOf(const std::string& strPath) {
  std::string out = strPath;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string BaseName(const std::string& strPath) {
  // Looks for both separators because it is given the caller's path, before HostPathOf:
  // "C:\out\a.pdf" gives "a.pdf".
  size_t slash = strPath.find_last_of("/\\");
  return slash == std::string::npos ? strPath : strPath.substr(slash + 1);
}

// One block: the descriptor, then its texts and entry id.
MapiRecipDesc* NewRecipient(const MailAddress& clAddress) {
  std::string strName = clAddress.name.empty() ? clAddress.address : clAddress.name;
  std::string strAddress = kSmtpPrefix + clAddress.address;
  size_t size = sizeof(MapiRecipDesc) + strName.size() + 1 + 2 * (strAddress.size() + 1);
  // It must come from the malloc family, since MAPIFreeBuffer releases it with free. The zero fill
  // also sets ulReserved.
  auto* block = static_cast<char*>(std::calloc(1, size));
  if (block == nullptr) return nullptr;
  auto* r = reinterpret_cast<MapiRecipDesc*>(block);
  char* p = block + sizeof(MapiRecipDesc);
  r->ulRecipClass = MAPI_TO;
  r->lpszName = p;
  std::memcpy(p, strName.c_str(), strName.size() + 1);
  p += strName.size() + 1;
  r->lpszAddress = p;
  std::memcpy(p, strAddress.c_str(), strAddress.size() + 1);
  p += strAddress.size() + 1;
  r->lpEntryID = p;
  // The size includes the terminator, so the entry id can be read as text.
  r->ulEIDSize = static_cast<ULONG>(strAddress.size() + 1);
  std::memcpy(p, strAddress.c_str(), strAddress.size() + 1);
  return r;
}

// The cause of this thread's last failed logon or send; empty after a
// success.
thread_local std::string t_last_error;

// Notes why for the caller's GvMapiLastError and gives back rc.
ULONG Failed(ULONG rc, const std::string& why) {
  t_last_error = why;
  return rc;
}

}  // namespace

extern "C" {

// Points into the calling thread's own string, which the next logon or send on that thread
// changes. MAPILogoff and MAPIResolveName leave it as it is.
const char* GvMapiLastError() { return t_last_error.c_str(); }

ULONG MAPILogon(ULONG_PTR, LPSTR lpszProfileName, LPSTR lpszPassword, FLAGS, ULONG,
                LHANDLE* lplhSession) {
  // Cleared first, so a failure that returns without Failed shows "" and not the cause of an
  // earlier call.
  t_last_error.clear();
  if (lplhSession == nullptr) return MAPI_E_FAILURE;
  *lplhSession = 0;
  Profile clProfile;
  std::string strWhy;
  // Turns a failed allocation into a result code, so that this exception does not leave a C entry
  // point.
  try {
    if (!gvmapi::LoadProfile(lpszProfileName, &clProfile, &strWhy)) return Failed(MAPI_E_LOGIN_FAILURE, strWhy);
    // Replaces the password from the profile's file for this session only. LoadProfile has run by
    // then, so an unusable password file fails the logon even when a password is given here.
    if (lpszPassword != nullptr && *lpszPassword != '\0') clProfile.password = lpszPassword;
    *lplhSession = gvmapi::OpenSession(std::move(clProfile));
  } catch (const std::bad_alloc&) {
    return MAPI_E_INSUFFICIENT_MEMORY;
  }
  return SUCCESS_SUCCESS;
}

ULONG MAPILogoff(LHANDLE lhSession, ULONG_PTR, FLAGS, ULONG) {
  return gvmapi::CloseSession(lhSession) ? SUCCESS_SUCCESS : MAPI_E_INVALID_SESSION;
}

ULONG MAPIResolveName(LHANDLE lhSession, ULONG_PTR, LPSTR lpszName, FLAGS, ULONG,
                      MapiRecipDesc** lppRecip) {
  if (lppRecip == nullptr) return MAPI_E_FAILURE;
  *lppRecip = nullptr;
  try {
    // A copy of the profile, so a logoff on another thread cannot pull it away during the lookup.
    std::optional<Profile> clProfile = gvmapi::SessionProfile(lhSession);
    if (!clProfile) return MAPI_E_INVALID_SESSION;
    MailAddress clAddress;
    ULONG rc = Resolve(*clProfile, Text(lpszName), &clAddress);
    if (rc != SUCCESS_SUCCESS) return rc;
    *lppRecip = NewRecipient(clAddress);
  } catch (const std::bad_alloc&) {
    return MAPI_E_INSUFFICIENT_MEMORY;
  }
  // NewRecipient reports a failed allocation with null and not with an exception, so it is checked
  // apart from the catch.
  return *lppRecip != nullptr ? SUCCESS_SUCCESS : MAPI_E_INSUFFICIENT_MEMORY;
}

ULONG MAPISendMail(LHANDLE lhSession, ULONG_PTR, MapiMessage* lpMessage, FLAGS, ULONG) {
  t_last_error.clear();
  if (lpMessage == nullptr) return MAPI_E_INVALID_MESSAGE;
  try {
    std::optional<Profile> clProfile = gvmapi::SessionProfile(lhSession);
    if (!clProfile) return MAPI_E_INVALID_SESSION;
    if (lpMessage->nRecipCount == 0 || lpMessage->lpRecips == nullptr) return MAPI_E_INVALID_RECIPS;

    gvmapi::MailParts clParts;
    clParts.from = MailAddress{"", clProfile->sender};
    gvmapi::SmtpJob clJob;
    // All recipients are settled before anything is sent: one bad entry fails the whole message.
    for (ULONG i = 0; i < lpMessage->nRecipCount; ++i) {
      const MapiRecipDesc& r = lpMessage->lpRecips[i];
      MailAddress clAddress;
      // The address is settled before the class is looked at, so an entry wrong in both ways gives
      // the address error.
      ULONG rc = RecipientAddress(*clProfile, r, &clAddress);
      if (rc != SUCCESS_SUCCESS) return rc;
      switch (r.ulRecipClass) {
        case MAPI_TO: clParts.to.push_back(clAddress); break;
        case MAPI_CC: clParts.cc.push_back(clAddress); break;
        // Left out of clParts, so the message is built without knowing of this recipient; the
        // address still joins clJob.recipients below the switch. MAPI_ORIG falls to the default
        // and is refused.
        case MAPI_BCC: break;
        default: return MAPI_E_BAD_RECIPTYPE;
      }
      clJob.recipients.push_back(clAddress.address);
    }
    clParts.subject = Text(lpMessage->lpszSubject);
    clParts.note = Text(lpMessage->lpszNoteText);
    clParts.date_seconds = GvNowSeconds();
    // A null lpFiles counts as no attachments, whatever nFileCount says.
    for (ULONG i = 0; i < lpMessage->nFileCount && lpMessage->lpFiles != nullptr; ++i) {
      const MapiFileDesc& f = lpMessage->lpFiles[i];
      std::string strPath = Text(f.lpszPathName);
      if (strPath.empty()) return MAPI_E_ATTACHMENT_NOT_FOUND;
      std::string strShown = Text(f.lpszFileName);
      clParts.attachments.push_back({HostPathOf(strPath), strShown.empty() ? BaseName(strPath) : strShown});
    }
    // The message is built in full before SmtpSend is called, so a missing or unreadable
    // attachment ends the call with nothing sent.
    switch (gvmapi::BuildMimeMessage(clParts, &clJob.message)) {
      case gvmapi::MimeResult::kOk: break;
      case gvmapi::MimeResult::kAttachmentNotFound: return MAPI_E_ATTACHMENT_NOT_FOUND;
      case gvmapi::MimeResult::kAttachmentOpenFailure: return MAPI_E_ATTACHMENT_OPEN_FAILURE;
    }
    clJob.server_url = clProfile->server_url;
    clJob.user = clProfile->user;
    clJob.password = clProfile->password;
    clJob.ca_file = clProfile->ca_file;
    clJob.sender = clProfile->sender;
    std::string strWhy;
    return gvmapi::SmtpSend(clJob, &strWhy) ? SUCCESS_SUCCESS : Failed(MAPI_E_FAILURE, strWhy);
  } catch (const std::bad_alloc&) {
    return MAPI_E_INSUFFICIENT_MEMORY;
  }
}

ULONG MAPIAddress(LHANDLE, ULONG_PTR, LPSTR, ULONG, LPSTR, ULONG, MapiRecipDesc*, FLAGS, ULONG,
                  ULONG* lpnNewRecips, MapiRecipDesc** lppNewRecips) {
  // The outputs are set to "none" even though the call fails, so a caller that reads them finds no
  // stray count or pointer.
  if (lpnNewRecips != nullptr) *lpnNewRecips = 0;
  if (lppNewRecips != nullptr) *lppNewRecips = nullptr;
  return MAPI_E_NOT_SUPPORTED;
}

ULONG MAPIFreeBuffer(LPVOID pv) {
  // One free is enough for a resolved recipient, because its texts and entry id lie in the same
  // block as the descriptor.
  std::free(pv);
  return SUCCESS_SUCCESS;
}

}  // extern "C"
