// Alert mail: the service's mail session (logon with the machine-protected
// password, logoff), the mail step of an action and NTSendMail.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "PolicyActions.h"
#include "PolicyService.h"
#include "console/ConsoleHelpers.h"
#include "console/ErrorText.h"
#include "gvpolicy/GVDriverMsgInterface.h"
#include "hc/MapiMail.h"
#include "win32/DataProtection.h"
#include "win32/Error.h"
#include "win32/Registry.h"

namespace gvpolicy {
namespace {

// Turns an action's threshold message into a mail and hands it to the MAPI library. SendAlertMail
// narrows the recipients, fills in subject and macros, has OpenMailSession make sure of a logon,
// and then calls NTSendMail, which resolves the names and sends. The logon reads profile and
// password from the registry through ReadMailIdentity and leaves its handle in g_session, which
// the workers share; zero there means no session. The library has to be loaded before its entry
// points are fetched, and MailLogoff ends the session before it gives the library back.
constexpr char kProductKey[] = "Software\\Corvath\\Gravonel\\2.1";
constexpr char kDefaultSubject[] = "Quota Alert! [Sent by Gravonel]";
// Size of the profile and password buffers: 80 characters and the terminating zero.
// ReadMailIdentity clears this many bytes in both, so a caller's buffers must be at least this
// long.
constexpr size_t kMailFieldSize = 81;

// The process-wide mail state: the session, and whether this code holds a
// use of the mail library (one, taken by the first logon that loads it).
std::atomic<uint32_t> g_session{0};
// Guards g_library_loaded together with loading the library, freeing it and fetching its entry
// points. It is not held while a logon or a send runs.
std::mutex g_library_mutex;
bool g_library_loaded = false;
// Serialises logons made without an interface (tests, the report path).
std::mutex g_logon_mutex;

// A password buffer that is wiped whatever way the scope ends.
struct Secret {
  char text[kMailFieldSize] = {};
  // explicit_bzero, because a compiler may drop a plain memset on an object that is about to die.
  ~Secret() { explicit_bzero(text, sizeof text); }
};

// Keeps the text of the last failure of this thread's NTSendMail.
thread_local char t_send_error[512];

// The format attribute lets the compiler check the arguments against the format, as it does for
// printf.
const char* SendError(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* SendError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Longer text is cut to 511 characters. No argument may point into t_send_error itself, since
  // the buffer would be read while it is being overwritten.
  std::vsnprintf(t_send_error, sizeof t_send_error, format, args);
  va_end(args);
  return t_send_error;
}

// The items of a ";"-separated list (empty items skipped, blanks kept).
std::vector<std::string> ListItems(const char* list, size_t size) {
  std::vector<std::string> items;
  std::string text(list, strnlen(list, size));
  size_t start = 0;
  // The bound is <= so that a start just past the last ";" still ends the loop normally. "a;b"
  // gives "a" (0 to 1) and "b" (2 to 3), then start is 4 and the loop ends; for "a;" the last
  // round has start and end at 2 and adds nothing.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// Header text without control characters (the mail library encodes what is
// not plain ASCII).
std::string HeaderSafe(const char* text, size_t size) {
  // strnlen keeps the read inside the field even when it has no terminating zero.
  std::string out(text, strnlen(text, size));
  for (char& c : out) {
    // Where char is signed, the bytes of UTF-8 letters are negative and would pass the < 0x20
    // test; the cast keeps them. A line break becomes blanks ("a\r\nb" gives "a", two blanks,
    // "b"), so a subject cannot begin another header line.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// The mail library's cause of this thread's last failed logon or send, as
// the text that follows a failure's own words ("; cause: ..."), control
// characters shown as "?"; "" when the library gives none.
std::string MailCause() {
  hc::MapiEntryPoints mapi{};
  {
    std::lock_guard<std::mutex> guard(g_library_mutex);
    // Without a loaded library mapi stays all null, and the function falls through to the empty
    // result.
    if (g_library_loaded) mapi = hc::GetMapiEntryPoints();
  }
  const char* why = mapi.pfLastError != nullptr ? mapi.pfLastError() : nullptr;
  if (why == nullptr || *why == '\0') return std::string();
  std::string text = std::string("; cause: ") + why;
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return text;
}

}  // namespace

// Zero when no session is open. The value is a snapshot: another thread may log off right after it
// is read.
uint32_t MailSession() { return g_session.load(); }

// Returns 0 on success, otherwise the loader's code or the MAPI logon code. An empty or null
// password is passed on as null. The password is only read here; wiping it is left to the caller.
uint32_t LogonMapi(const char* profile, const char* password) {
  hc::MapiEntryPoints mapi{};
  {
    std::lock_guard<std::mutex> guard(g_library_mutex);
    if (!g_library_loaded) {
      int32_t rc = hc::LoadMapiLibrary();
      // g_library_loaded stays false here, so the next logon tries to load the library again.
      if (rc != hc::kMapiLoaded) return static_cast<uint32_t>(rc);
      g_library_loaded = true;
    }
    mapi = hc::GetMapiEntryPoints();
  }
  LHANDLE session = 0;
  ULONG rc = mapi.pfLogon(0, const_cast<LPSTR>(profile),
                          password != nullptr && *password != '\0' ? const_cast<LPSTR>(password) : nullptr,
                          MAPI_NEW_SESSION, 0, &session);
  // A failed logon stores 0, so MailSession never reports a handle that the library did not grant.
  g_session.store(rc == SUCCESS_SUCCESS ? session : 0);
  return rc;
}

void MailLogoff() {
  std::lock_guard<std::mutex> guard(g_library_mutex);
  // The exchange clears the handle in one step, so of two callers only one gets it to log off.
  uint32_t session = g_session.exchange(0);
  if (g_library_loaded) {
    hc::MapiEntryPoints mapi = hc::GetMapiEntryPoints();
    // Must come before FreeMapiLibrary, as pfLogoff is a function of that library.
    if (session != 0 && mapi.pfLogoff != nullptr) mapi.pfLogoff(session, 0, 0, 0);
    hc::FreeMapiLibrary();
    // Lets a later LogonMapi load the library again and keeps each load matched by one free.
    g_library_loaded = false;
  }
}

// Fills both buffers from the product key and returns true when a mail logon can be tried. On
// false, *why holds the text for the event log and the password is all zero.
bool ReadMailIdentity(char* profile, char* password, std::string* why) {
  std::memset(profile, 0, kMailFieldSize);
  std::memset(password, 0, kMailFieldSize);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    *why = "Could not find the Gravonel registry key.Please check the installation";
    return false;
  }
  bool ok = true;
  DWORD type = 0;
  // One less than the buffer, so the last byte keeps the zero from the memset and the profile is
  // terminated even if the stored value is not.
  DWORD size = kMailFieldSize - 1;
  if (RegQueryValueExA(key, "MailProfile", nullptr, &type, reinterpret_cast<BYTE*>(profile), &size) !=
      ERROR_SUCCESS) {
    *why = "Could not find the MailProfile registry key. Gravonel can not send mail.";
    ok = false;
  } else if (profile[0] == '\0') {
    *why = "Could not find the MailProfile registry value. Gravonel can not send mail.";
    ok = false;
  }
  if (ok) {
    // "MailInfo": the password, machine-protected. A missing value is an
    // empty password (the profile's own login is used).
    std::vector<BYTE> value(4096);
    DWORD value_size = static_cast<DWORD>(value.size());
    LONG rc = RegQueryValueExA(key, "MailInfo", nullptr, &type, value.data(), &value_size);
    if (rc == ERROR_SUCCESS && value_size > 0) {
      if (GvIsProtectedData(value.data(), value_size)) {
        DATA_BLOB in{value_size, value.data()};
        DATA_BLOB out{0, nullptr};
        // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of showing a prompt, which nobody
        // could answer in a service.
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
          *why = "Could not open the protected MailInfo registry value. Gravonel can not send mail.";
          ok = false;
        } else {
          // 80 bytes without a zero are copied whole below, and the cleared last byte ends them.
          // 128 bytes holding "abc" and padding come in here, give n = 3, and only those three are
          // copied. 81 bytes without a zero give n = 81 and are refused.
          if (out.cbData >= kMailFieldSize || std::memchr(out.pbData, 0, out.cbData) != nullptr) {
            // A password holds no zero byte and at most 80 characters; stop
            // at the first zero of an older padded value.
            size_t n = strnlen(reinterpret_cast<char*>(out.pbData), out.cbData);
            if (n >= kMailFieldSize) {
              *why = "The MailInfo registry value is longer than a mail password. Gravonel can not send mail.";
              ok = false;
            } else {
              std::memcpy(password, out.pbData, n);
            }
          } else {
            std::memcpy(password, out.pbData, out.cbData);
          }
          // The clear password is wiped before its memory goes back to the heap; LocalFree does
          // not clear it.
          explicit_bzero(out.pbData, out.cbData);
          LocalFree(out.pbData);
        }
      } else {
        // An older setup's plain value: NUL-padded text.
        size_t n = strnlen(reinterpret_cast<char*>(value.data()), value_size);
        std::memcpy(password, value.data(), n < kMailFieldSize - 1 ? n : kMailFieldSize - 1);
      }
    } else if (rc == ERROR_MORE_DATA) {
      *why = "The MailInfo registry value is longer than a mail password. Gravonel can not send mail.";
      ok = false;
    }
    // An older plain value would otherwise leave the password in freed heap memory.
    explicit_bzero(value.data(), value.size());
  }
  RegCloseKey(key);
  if (!ok) explicit_bzero(password, kMailFieldSize);
  return ok;
}

// Makes one logon attempt and writes its outcome to the event log, success as well as failure. It
// takes no lock of its own against a second logon; MailLogon and OpenMailSession each hold one
// around it.
bool MailLogonOnce() {
  char profile[kMailFieldSize] = {};
  Secret password;
  std::string why;
  if (!ReadMailIdentity(profile, password.text, &why)) {
    PolicyEvent(1, 4, "%s", why.c_str());
    return false;
  }
  uint32_t rc = LogonMapi(profile, password.text);
  // Wiped as soon as the logon is over, before the events are written; the destructor covers the
  // early return above.
  explicit_bzero(password.text, sizeof password.text);
  if (rc == 0 && MailSession() != 0) {
    PolicyEvent(1, 1, "Successful login to the Mail System using profile %s.", profile);
    return true;
  }
  const char* text = MapiErrorToText(rc);
  PolicyEvent(1, 4, "Could not login to Mail System using profile %s. Error: %s%s", profile, text ? text : "",
              MailCause().c_str());
  return false;
}

// The mutex is held through the whole logon, so workers arriving together wait and then find the
// flag set. After a failure the flag stays 0, and the next alert tries again.
void GVDriverMsgInterface::MailLogon() {
  std::lock_guard<std::mutex> guard(mail_mutex_);
  if (mail_logon_done_.load() != 0) return;
  if (MailLogonOnce()) mail_logon_done_.store(1);
}

void GVDriverMsgInterface::MailLogoffIfOpen() {
  std::lock_guard<std::mutex> guard(mail_mutex_);
  // The session is tested too, because LogonMapi can open one without setting mail_logon_done_.
  if (mail_logon_done_.load() != 0 || MailSession() != 0) MailLogoff();
  mail_logon_done_.store(0);
}

// Does nothing when a session is open. It returns no result: after a failed logon NTSendMail finds
// session 0 and reports that.
void OpenMailSession(const ActionContext& context) {
  if (MailSession() != 0) return;
  if (context.owner != nullptr) {
    context.owner->MailLogon();
  } else {
    std::lock_guard<std::mutex> guard(g_logon_mutex);
    // Looked at again under the lock, since another thread may have logged on while this one
    // waited.
    if (MailSession() == 0) MailLogonOnce();
  }
}

bool IsRecipientName(const std::string& item) {
  for (unsigned char c : item) {
    if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';') return false;
  }
  return true;
}

// Returns null when there is nothing to report, otherwise a text. That text is either a literal or
// this thread's t_send_error, which the next failure on the same thread overwrites, so use it
// before sending again.
const char* NTSendMail(gv::MailInfo* info, const char* text) {
  if (info == nullptr || info->_pcUserToMail[0] == '\0') return "pcUserToMail is empty";
  info->TerminateTexts();
  // With a file attached the message text may be missing; without one, a null or empty text ends
  // the call.
  const bool attachment = info->_pcFileToMail[0] != '\0';
  if (!attachment) {
    if (text == nullptr) return "Invalid Message.";
    if (*text == '\0') return "Message is not specified";
  }
  MailFields::DetermineNumberOfUsers(*info);
  MailFields::DetermineNumberOfCC(*info);

  hc::MapiEntryPoints mapi{};
  {
    std::lock_guard<std::mutex> guard(g_library_mutex);
    if (g_library_loaded) mapi = hc::GetMapiEntryPoints();
  }
  const uint32_t session = MailSession();
  if (mapi.pfSendMail == nullptr || session == 0) return "No mail session is open; no mail was sent.";

  std::string subject = HeaderSafe(info->_pcSubject, gv::MailInfo::kLineSize);
  std::string path(info->_pcFileToMail, strnlen(info->_pcFileToMail, gv::MailInfo::kLineSize));
  MapiFileDesc file{};
  // In MAPI a position of all ones means that the attachment has no place marked in the message
  // text.
  file.nPosition = attachment ? static_cast<ULONG>(-1) : 0;
  file.lpszPathName = path.data();

  std::vector<MapiRecipDesc*> resolved;
  std::vector<MapiRecipDesc> recipients;
  std::string left_out;  // items that are no recipient name
  auto resolve = [&](const char* list, ULONG recip_class, size_t cut, const char* list_name) {
    int position = 0;
    // Each item is a copy, because it may be shortened and pfResolveName takes a writable string.
    for (std::string item : ListItems(list, gv::MailInfo::kLineSize)) {
      // Counts from 1 over the items that are not empty: in "a;;b<c" the refused name is item 2.
      // The report gives this number instead of the name, which keeps control characters out of
      // the event text.
      ++position;
      if (cut != 0 && item.size() > cut) item.resize(cut);
      if (!IsRecipientName(item)) {
        left_out += std::string(left_out.empty() ? "" : ", ") + "item " + std::to_string(position) + " of the " +
                    list_name + " list";
        continue;
      }
      MapiRecipDesc* r = nullptr;
      if (mapi.pfResolveName(session, 0, item.data(), 0, 0, &r) == SUCCESS_SUCCESS && r != nullptr) {
        resolved.push_back(r);
        // Only the structure is copied; its name and address pointers still lead into the
        // library's buffer. That is why resolved keeps the originals until the send is over.
        MapiRecipDesc copy = *r;
        copy.ulRecipClass = recip_class;
        recipients.push_back(copy);
      }
    }
  };
  resolve(info->_pcUserToMail, MAPI_TO, 0, "To");
  if (info->_uiNumberOfCC != 0) resolve(info->_pcCCToMail, MAPI_CC, 260, "CC");

  const char* result = nullptr;
  if (!recipients.empty()) {
    MapiMessage message{};
    message.lpszSubject = subject.data();
    message.lpszNoteText = const_cast<LPSTR>(text != nullptr ? text : "");
    message.nRecipCount = static_cast<ULONG>(recipients.size());
    message.lpRecips = recipients.data();
    message.nFileCount = attachment ? 1 : 0;
    message.lpFiles = attachment ? &file : nullptr;
    ULONG rc = mapi.pfSendMail(session, 0, &message, 0, 0);
    if (rc != SUCCESS_SUCCESS) {
      const char* why = MapiErrorToText(rc);
      result = SendError("Error sending mail: %s (%lu)%s", why ? why : "", static_cast<unsigned long>(rc),
                         MailCause().c_str());
    }
  }
  // Not before pfSendMail has returned, as the recipients passed to it point into these buffers.
  for (MapiRecipDesc* r : resolved) mapi.pfFreeBuffer(r);
  if (!left_out.empty()) {
    // A control character or one of < > , ; in a name: never sent to.
    std::string sent = result ? result : (recipients.empty() ? "No mail was sent" : "The mail went to the others");
    result = SendError("Recipients left out (a control character or one of < > , ; in the name): %s. %s",
                       left_out.c_str(), sent.c_str());
  }
  return result;
}

bool MailNamesUser(const gv::MailInfo& info) {
  return std::string(info._pcUserToMail, strnlen(info._pcUserToMail, gv::MailInfo::kLineSize))
             .find("[USER NO DOMAIN]") != std::string::npos;
}

namespace {

// Keeps in the To list (and the CC list) only the items of which: the
// acting user's ("[USER NO DOMAIN]") or the fixed addresses. The CC list
// holds fixed addresses only.
void KeepRecipients(gv::MailInfo* info, MailRecipients which) {
  if (which == MailRecipients::kAll) return;
  const bool want_user = which == MailRecipients::kUser;
  std::string kept;
  for (const std::string& item : ListItems(info->_pcUserToMail, gv::MailInfo::kLineSize)) {
    // Skips the item when "holds the macro" differs from what is wanted. From "[USER NO
    // DOMAIN];ops" kUser keeps the first item, and the fixed choice keeps "ops".
    if ((item.find("[USER NO DOMAIN]") != std::string::npos) != want_user) continue;
    kept += (kept.empty() ? "" : ";") + item;
  }
  std::memset(info->_pcUserToMail, 0, sizeof info->_pcUserToMail);
  // Copies at most one byte less than the field, so a zero from the memset always ends the list.
  std::memcpy(info->_pcUserToMail, kept.data(), std::min(kept.size(), sizeof info->_pcUserToMail - 1));
  if (want_user) std::memset(info->_pcCCToMail, 0, sizeof info->_pcCCToMail);
}

}  // namespace

// Changes the caller's action for the time of the send: recipients, subject and file name are
// altered in place and put back before it returns. The action must therefore not be used by
// another thread meanwhile.
void SendAlertMail(const ActionContext& context, gv::GravonelActionRec* action, gv::GravonelDbRec* record,
                   GVDriverMessage* message, const std::string& user, MailRecipients which) {
  const int s = context.logging;
  gv::MailInfo* info = action->GetMailInfo();
  char to[gv::MailInfo::kLineSize], cc[gv::MailInfo::kLineSize];
  std::memcpy(to, info->_pcUserToMail, sizeof to);
  std::memcpy(cc, info->_pcCCToMail, sizeof cc);
  KeepRecipients(info, which);
  // A destructor does this so that the full lists return on the early returns below as well.
  // Without it, a later send from the same action would find only the filtered names.
  struct PutBack {
    gv::MailInfo* info;
    const char* to;
    const char* cc;
    ~PutBack() {
      std::memcpy(info->_pcUserToMail, to, sizeof info->_pcUserToMail);
      std::memcpy(info->_pcCCToMail, cc, sizeof info->_pcCCToMail);
    }
  } put_back{info, to, cc};
  if (info->_pcUserToMail[0] == '\0') return;  // none of these recipients on the list
  if (action->GetMessageA()[0] == '\0') {
    // A threshold without a message has nothing to mail: no failure.
    char dos_name[kPathTextSize];
    PolicyEvent(s, 1, "No alert mail for object %s: its threshold has no message to send",
                message->GetDosObjectName(dos_name, sizeof dos_name));
    return;
  }
  char line1[gv::MailInfo::kLineSize];
  std::memcpy(line1, info->_pcFileToMail, sizeof line1);
  // With the file name empty, NTSendMail sends no attachment and insists on a message text.
  std::memset(info->_pcFileToMail, 0, sizeof info->_pcFileToMail);
  const bool default_subject = info->_pcSubject[0] == '\0';
  if (default_subject) std::snprintf(info->_pcSubject, sizeof info->_pcSubject, "%s", kDefaultSubject);
  if (std::strstr(info->_pcUserToMail, "[USER NO DOMAIN]") != nullptr) {
    ReplaceMacro(info->_pcUserToMail, "[USER NO DOMAIN]", user.c_str(), gv::MailInfo::kLineSize);
  }
  char text[kActionTextSize] = {};
  // Macros are expanded in this copy, so the action keeps its message with the macros for the next
  // event.
  std::snprintf(text, sizeof text, "%s", action->GetMessageA());
  if (text[0] != '\0') ExpandMessageText(text, message, record, context.macros);

  OpenMailSession(context);
  try {
    if (const char* failure = NTSendMail(info, text)) PolicyEvent(s, 4, "%s", failure);
  } catch (...) {
    PolicyEvent(s, 4, "Error sending mail, unhandled exception in NTSendMail");
  }
  std::memcpy(info->_pcFileToMail, line1, sizeof line1);
  if (default_subject) std::memset(info->_pcSubject, 0, sizeof info->_pcSubject);
}

}  // namespace gvpolicy
