// The actions of a crossed threshold behind GVDriverMsgInterface::ProcessPolicy:
// message macros and byte texts, the administrator's command with its
// values passed as environment variables, the pop-up, the quota adjustment,
// the report folders and the alert mail. Each piece is a plain function of
// its inputs so tests reach it without a running service. Safe across
// threads unless a comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gv/GravonelActionRec.h"
#include "gv/GravonelBaseDbRec.h"
#include "gv/GravonelDbRec.h"
#include "gv/MailInfo.h"
#include "gvpolicy/GVDriverMessage.h"
#include "win32/Process.h"
#include "win32/Types.h"

namespace gvpolicy {

class GVDriverMsgInterface;

// Size of a message, a command and the pop-up's command line, terminator
// included.
inline constexpr size_t kActionTextSize = 1024;

// The acting user of a message (bare name and domain), looked up when first
// asked for and kept. "<Unknown>" and an empty domain when the look-up
// fails. Not safe across threads.
class ActingUser {
 public:
  explicit ActingUser(GVDriverMessage* message) : message_(message) {}
  const std::string& Name() {
    LookUp();
    return name_;
  }
  const std::string& Domain() {
    LookUp();
    return domain_;
  }

 private:
  void LookUp();
  GVDriverMessage* message_;
  bool done_ = false;
  std::string name_;
  std::string domain_;
};

// ---- Message macros and byte texts ----------------------------------------

// Replaces the first occurrence of macro in buffer (size bytes) by value
// (nothing for null). The result is cut at a whole character to size - 1
// bytes and terminated. A buffer without the macro is left as it was.
void ReplaceMacro(char* buffer, const char* macro, const char* value, size_t size);

// Rewrites the decimal digits in text (size bytes) as a grouped count with
// suffix appended ("1,234,567B", "0KB"); "********" when it cannot be
// formatted. Returns text.
char* FormatByteText(char* text, size_t size, const char* suffix);
// ceil(bytes / 1,024) as a grouped "KB" text, 0 up to 1,024 bytes. out holds
// at least 80 bytes. Returns out.
char* FormatKB(uint64_t bytes, char* out);
// ceil(bytes / 1,024,000) as a grouped "MB" text, 0 up to 1,024,000 bytes.
char* FormatMB(uint64_t bytes, char* out);

// The net name of the share of this computer whose folder is object (without
// regard to case) into out (size bytes). Returns 259 when one was found,
// else 0 (out untouched).
DWORD FindShareName(const char* object, char* out, size_t size);

// What the message macros need beyond the message and the record.
struct MacroContext {
  const char* service_domain = "";
  const char* computer_unc = "";
};

// What ProcessPolicy needs of the interface.
struct ActionContext {
  int logging = 0;
  MacroContext macros;
  GVDriverMsgInterface* owner = nullptr;  // for the mail logon; may be null
};

// Replaces the message macros of text (kActionTextSize bytes, in place) in
// one pass over the text: each macro word at its first occurrence, values
// taken as they are and never scanned again, the result cut at a whole
// character to fit. record may be null (figures of the record are then 0).
void ExpandMessageText(char* text, GVDriverMessage* message, const gv::GravonelBaseDbRec* record,
                       const MacroContext& context);

// ---- The administrator's command ------------------------------------------

// The values of the command macros.
struct CommandValues {
  std::string message;  // Message, expanded with the message macros
  std::string owner;    // owner text
  std::string user;     // the acting user's bare name
  std::string domain;   // the acting user's domain
};

// A command ready for /bin/sh -c: the text (the template with each macro
// replaced by a reference to an environment variable) and the variables.
struct ShellCommand {
  std::string text;
  std::vector<std::string> environment;  // "GV_...=value"
};

// Builds the command of template_text in one pass: each macro word at its
// first occurrence becomes a reference to the environment variable that
// holds its value ("${GV_USER}"), quoted for the place it stands in (a
// double-quoted value outside quotes, a bare reference inside double
// quotes, closing and reopening a single-quoted text around a
// double-quoted reference; a command substitution, "$(...)" or `...`, is
// a place of its own whatever quotes surround it); the administrator's
// text is kept as written.
// Returns false, with *length set to the length it would have, when the
// command would be longer than limit characters (it is then not to be run,
// never cut).
bool BuildShellCommand(const char* template_text, const CommandValues& values, ShellCommand* command,
                       size_t limit, size_t* length);

// Runs command through /bin/sh -c with a clean environment plus its
// variables, standard streams on /dev/null and no other descriptor, and
// waits. Returns ERROR_SUCCESS (*exit_code set) or the start's Win32 error;
// ERROR_FILE_NOT_FOUND when there is no /bin/sh. On a worker of a pool the
// wait is a WorkerPool::ProgramWait.
DWORD RunShellCommand(const ShellCommand& command, DWORD* exit_code);

// ---- The pop-up -----------------------------------------------------------

// The pop-up's command line as logged: NET SEND "user" message, cut to
// 1,023 characters; a double quote in the user name is dropped.
std::string PopupCommandLine(const char* user, const char* message);
// Starts the network message program (GvNetProgramPath) with the argv
// {program, "SEND", user, message} and waits (a WorkerPool::ProgramWait on
// a worker of a pool). ERROR_SUCCESS when it ran (*exit_code set when
// given, and in *reason what it wrote to its standard error, when given),
// else the start's Win32 error.
DWORD RunPopup(const char* user, const char* message, DWORD* exit_code = nullptr, std::string* reason = nullptr);

// ---- Quota adjustment -----------------------------------------------------

// a + b, or the largest limit the server keeps (2^63 - 1) when the sum
// would pass it.
uint64_t SaturatingQuotaAdd(uint64_t a, uint64_t b);

// Raises the permanent quota of the entry (device, path, owner; owner
// empty for the general entry) by add bytes at the local quota server:
// under a lock of that entry held across the read and the save, the
// entry's record is read afresh, its permanent quota raised
// (SaturatingQuotaAdd) and saved with option 1 only if the stored record
// is still the one read (kSaveIfUnchanged); a record changed in between
// (52) is read and raised again, so an administrator's change made
// meanwhile is kept. On success record (when given) takes the
// saved permanent quota. Returns 0, the failing request's code, or
// ERROR_NOT_ENOUGH_MEMORY when no client could be made (*no_client then
// true).
uint32_t AdjustQuotaAtServer(const char* device, const char* path, const char* owner, uint64_t add,
                             gv::GravonelDbRec* record, bool* no_client);
// The same for the quota whose policy record id is record_id, wherever its
// folder is named now: read by its id (GVCli::GetById) each time, so a
// folder renamed or swapped in between never takes the adjustment. 2 when
// no entry keeps the id any more.
uint32_t AdjustQuotaByIdAtServer(uint32_t record_id, uint64_t add, gv::GravonelDbRec* record, bool* no_client);

// Test seam: when set, runs in AdjustQuotaAtServer after each read of the
// record and before its save (tests make another client's save land in
// that window). Null in the service, which never sets it.
extern void (*adjust_between_read_and_save_hook)();

// ---- Report folders -------------------------------------------------------

// The report folder of an action: line 1 of its mail settings (template),
// the install directory's "output" (else "bin") folder when it is empty or
// only a user macro, with the acting user's folder appended or put in
// place of the first "[USER]" (domain/user) or "[USER NO DOMAIN]" (user).
// A folder "X:\..." on a volume is taken through the volume's mount point.
// Every folder of the chain is created (an existing one is accepted).
// Returns true with *folder set (a host path of at most 259 characters);
// false with *folder set to what could not be made and *why to the reason
// (an account name that is empty, "." or "..", or holds "/", "\" or a
// control character is refused as a folder name).
bool PrepareReportFolder(const char* template_text, const char* user, const char* domain, std::string* folder,
                         std::string* why);

// The report step of an action: the keyword list of its report bits (none:
// nothing happens), its report folder made, the mail settings when the
// action mails its reports (the service's mail session opened first when
// none is), and one run of the report engine on the message's object, its
// result written. *stop is set when the whole action must end here.
void RunReportStep(const ActionContext& context, gv::GravonelActionRec* action, GVDriverMessage* message,
                   ActingUser& user, bool* stop);

// The keywords of the report bits of flags, in the fixed order, without
// separators.
std::string ReportKeywords(uint32_t flags);

// ---- Alert mail -------------------------------------------------------------

// The service's mail session (0 = none).
uint32_t MailSession();

// Loads the mail library and opens a session on profile with password
// (none when empty). Returns the Simple MAPI result (2 or 4 when the library
// cannot be loaded); the session is 0 after a failure.
uint32_t LogonMapi(const char* profile, const char* password);
// Closes the session and unloads the library's entry points.
void MailLogoff();

// Reads the mail identity of the product key: "MailProfile" into profile
// (81 bytes) and the password of "MailInfo" into password (81 bytes). A
// value with the protection header must open with the machine key (else
// false, *why saying so); a value without it is taken as a clear password
// of an older setup; a missing "MailInfo" is an empty password. Returns
// false with *why set (one of the service's texts) on a failure.
bool ReadMailIdentity(char* profile, char* password, std::string* why);

// The logon of the service's mail session (MailLogon's steps): reads the
// identity, logs on, wipes the password, writes the result (always to the
// service log too). Returns true when a session is open.
bool MailLogonOnce();

// Opens the service's mail session when none is open: through the
// interface's MailLogon when the context has one, else MailLogonOnce. A
// failure is written there; the session then stays 0.
void OpenMailSession(const ActionContext& context);

// Whether one item of a recipient list may name a recipient: no control
// characters and none of < > , ; (which would add a header or another
// address).
bool IsRecipientName(const std::string& item);

// The mail step of an action: line 1 emptied (alert mails carry no
// attachment), the default subject when none is set, "[USER NO DOMAIN]" of
// the To list replaced by user, the Message expanded, the session opened
// when none is, the mail sent; a failure is written with its text. line 1
// and the subject are given back in every case.
// Which recipients of an alert mail's list get it: all, only the fixed
// addresses, or only the acting user's address ("[USER NO DOMAIN]"; the CC
// list, fixed addresses, then gets none).
enum class MailRecipients { kAll, kFixed, kUser };
// Whether the To list names the acting user ("[USER NO DOMAIN]").
bool MailNamesUser(const gv::MailInfo& info);
void SendAlertMail(const ActionContext& context, gv::GravonelActionRec* action, gv::GravonelDbRec* record,
                   GVDriverMessage* message, const std::string& user,
                   MailRecipients which = MailRecipients::kAll);

// Sends an alert mail of info with text through the service's session.
// Items of the lists that are no recipient name (IsRecipientName) are left
// out and named in the returned text; the others get the mail. Returns
// null on success, else the text of the failure (a static text,
// or one kept in a per-thread buffer until the thread's next call).
const char* NTSendMail(gv::MailInfo* info, const char* text);

// ---- The whole action -----------------------------------------------------

// For a stop that leaves the pop-ups and commands of actions running: each
// crossing whose pop-up or command still runs gets one event line (severity
// 2) naming every action of it that is not carried out because the service
// stops, and none of them is carried out when the program ends. Returns how
// many crossings were named.
size_t AbandonWaitingCrossings(int logging);

// Runs the actions of one crossed threshold in order: event log, pop-up,
// command, quota adjustment, alert mail, reports. Never throws.
// The quota's own actions run with entry_actions: an event line whose
// message names no user, the command, the adjustment, the mail to fixed
// addresses and reports into a fixed folder. Those for the acting user run
// with user_actions: an event line whose message names the user, the
// pop-up, the mail to the user's address and reports into a per-user
// folder. A crossing caused by a lowered limit says so (and who changed
// it) in place of the actions for a user, as nobody's write crossed it;
// no pop-up goes to the local system account, which cannot receive one.
void RunPolicyActions(const ActionContext& context, gv::GravonelActionRec* action, gv::GravonelDbRec* record,
                      GVDriverMessage* message, bool entry_actions = true, bool user_actions = true);

}  // namespace gvpolicy
