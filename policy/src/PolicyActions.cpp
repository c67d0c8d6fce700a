// The actions of a crossed threshold, in their order: event log, pop-up,
// command, quota adjustment, alert mail, reports.
#include "PolicyActions.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "PolicyService.h"
#include "console/ConsoleHelpers.h"
#include "gv/GVCli.h"
#include "gv/ServerCommunication.h"
#include "gvpolicy/GVDriverMsgInterface.h"
#include "gvsvc/InstallPath.h"
#include "gvsvc/ServiceEvent.h"
#include "hc/GVHCCli.h"
#include "hc/ReportFolder.h"
#include "win32/Error.h"
#include "win32/EventLog.h"
#include "nt/Sid.h"
#include "win32/Process.h"
#include "win32/Security.h"
#include "win32/VolumePath.h"

namespace gvpolicy {
namespace {

// The largest limit the quota server keeps (the filter's limits are
// signed 64-bit).
constexpr uint64_t kLargestQuota = static_cast<uint64_t>(INT64_MAX);
// Reads and saves of one adjustment while others keep changing the record.
constexpr int kAdjustAttempts = 16;

// A text from outside as a log line may carry it: control characters become
// "?", so a name can never start a line of its own in the service log.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// The values a command ran with, as its log line shows them:
// "; with GV_USER="...", ..." (quotes and backslashes in a value escaped,
// control characters shown as "?"); empty when it used none.
std::string CommandValuesText(const ShellCommand& command) {
  std::string text;
  for (const std::string& entry : command.environment) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    text += text.empty() ? "; with " : ", ";
    text += entry.substr(0, equals) + "=\"";
    for (char c : Printable(entry.substr(equals + 1))) {
      if (c == '"' || c == '\\') text.push_back('\\');
      text.push_back(c);
    }
    text.push_back('"');
  }
  return text;
}

std::string DosObjectName(GVDriverMessage* message) {
  char buffer[kPathTextSize] = {};
  return message->GetDosObjectName(buffer, sizeof buffer);
}

std::string OwnerText(GVDriverMessage* message) {
  char buffer[kAccountTextSize] = {};
  return message->GetOwnerText(buffer, sizeof buffer);
}

// Locks of quota entries, made while some adjustment holds them.
class EntryLocks {
 public:
  struct Entry {
    std::mutex mutex;
    int users = 0;
  };
  Entry* Acquire(const std::string& key) {
    Entry* entry;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      std::unique_ptr<Entry>& slot = entries_[key];
      if (!slot) slot = std::make_unique<Entry>();
      entry = slot.get();
      ++entry->users;
    }
    entry->mutex.lock();
    return entry;
  }
  void Release(const std::string& key, Entry* entry) {
    entry->mutex.unlock();
    std::lock_guard<std::mutex> guard(mutex_);
    if (--entry->users == 0) entries_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

EntryLocks& AdjustmentLocks() {
  static EntryLocks* locks = new EntryLocks;  // lives as long as the process
  return *locks;
}

class EntryLock {
 public:
  explicit EntryLock(std::string key) : key_(std::move(key)), entry_(AdjustmentLocks().Acquire(key_)) {}
  ~EntryLock() { AdjustmentLocks().Release(key_, entry_); }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  std::string key_;
  EntryLocks::Entry* entry_;
};

// A crossing whose pop-up or command runs now, with the event line that
// names what of it is still to be carried out after that program. A stop
// that leaves the program running (a process of its own) writes the line
// and marks the crossing abandoned, so nothing more of it is carried out
// then, whenever the program ends.
struct WaitingCrossing {
  std::string line;
  bool abandoned = false;
};

std::mutex& WaitingMutex() {
  static std::mutex* mutex = new std::mutex;  // lives as long as the process: workers may outlive statics
  return *mutex;
}

std::vector<WaitingCrossing*>& Waiting() {
  static auto* waiting = new std::vector<WaitingCrossing*>;
  return *waiting;
}

// Holds a crossing in the waiting list while its program runs.
class ProgramStep {
 public:
  explicit ProgramStep(std::string line) {
    crossing_.line = std::move(line);
    std::lock_guard<std::mutex> lock(WaitingMutex());
    Waiting().push_back(&crossing_);
  }
  ~ProgramStep() { End(); }
  ProgramStep(const ProgramStep&) = delete;
  ProgramStep& operator=(const ProgramStep&) = delete;

  // Takes the crossing off the list once its program has ended; true when
  // the rest of it is to be carried out, false when a stop abandoned it.
  bool End() {
    std::lock_guard<std::mutex> lock(WaitingMutex());
    auto& waiting = Waiting();
    auto it = std::find(waiting.begin(), waiting.end(), &crossing_);
    if (it != waiting.end()) waiting.erase(it);
    return !crossing_.abandoned;
  }

 private:
  WaitingCrossing crossing_;
};

// The event line of a crossing left behind by a stop while its pop-up (or
// else its command) runs: each action of it that is then not carried out.
std::string AbandonedLine(gv::GravonelActionRec* action, GVDriverMessage* message, bool at_popup) {
  std::vector<std::string> items;
  if (at_popup) {
    items.push_back("the \"Executed\" line of the pop-up, which still runs");
    if (action->GetPolicyToExecute()[0] != '\0') items.push_back("the command");
  } else {
    items.push_back("the \"Executed\" line of the command, which still runs");
  }
  if (action->GetAdjustQuota() != 0) {
    items.push_back("the quota adjustment of " + std::to_string(action->GetAdjustQuota()) + " bytes");
  }
  const gv::MailInfo* mail = action->GetMailInfo();
  if (mail->_pcUserToMail[0] != '\0') {
    items.push_back("the alert mail to " +
                    Printable(std::string(mail->_pcUserToMail, strnlen(mail->_pcUserToMail, gv::MailInfo::kLineSize))));
  }
  if (std::string keywords = ReportKeywords(action->GetPolicyFlags()); !keywords.empty()) {
    items.push_back("the reports " + keywords);
  }
  std::string line = "Stopping: not carried out for object " + Printable(DosObjectName(message)) + ", User " +
                     Printable(OwnerText(message)) + " because the service stopped: ";
  for (size_t i = 0; i < items.size(); ++i) line += (i ? "; " : "") + items[i];
  return line;
}

// Reports run one at a time (the engine is not reentrant); their own lock,
// so no worker's quota request and no log line waits for a report.
std::mutex& ReportLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

bool EqualsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Where word first stands in text, without regard to case.
size_t FindNoCase(const std::string& text, const char* word) {
  const size_t n = std::strlen(word);
  for (size_t at = 0; at + n <= text.size(); ++at) {
    if (strncasecmp(text.c_str() + at, word, n) == 0) return at;
  }
  return std::string::npos;
}

// Whether name may be one folder of a path.
bool IsFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

// The host path of a folder text: "X:\a\b" through the volume's mount
// point; any other text is a host path already.
bool HostFolder(const std::string& text, std::string* host, std::string* why) {
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') {
    GvVolume volume;
    if (GvLookupVolume(static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))), &volume) !=
        ERROR_SUCCESS) {
      *why = "no such volume";
      return false;
    }
    std::string rest = text.substr(2);
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    *host = volume.mount + (rest.empty() || rest[0] == '/' ? "" : "/") + rest;
  } else {
    *host = text;
    for (char& c : *host) {
      if (c == '\\') c = '/';
    }
  }
  // No "." or ".." part: the folder is where its text says.
  size_t start = 0;
  while (start <= host->size()) {
    size_t end = host->find('/', start);
    if (end == std::string::npos) end = host->size();
    std::string part = host->substr(start, end - start);
    if (part == "." || part == "..") {
      *why = "a folder path may not hold \".\" or \"..\"";
      return false;
    }
    start = end + 1;
  }
  if (host->empty() || (*host)[0] != '/') {
    *why = "not a full path";
    return false;
  }
  return true;
}

// Creates every folder of the chain; an existing folder is accepted. A
// symbolic link on the way is followed only when root owns it: the service
// writes there as root, and a link another user made (in a report folder
// of their own, say) would take its reports anywhere on the host. The
// engine reaches the folder by the same walk when it writes each report.
bool MakeFolderChain(const std::string& path, std::string* why) {
  int fd = hc::OpenReportFolder(path, true);
  if (fd < 0) {
    *why = errno == ELOOP ? "a folder of the path is another user's symbolic link" : std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

// The host folder of a report folder's text, its separators folded and no
// trailing one. False with *why when the text names no host folder.
bool CleanHostFolder(const std::string& text, std::string* clean, std::string* why) {
  std::string host;
  clean->clear();
  if (!HostFolder(text, &host, why)) return false;
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  // Repeated separators (a template's own "\\" before "[USER]") make one.
  for (char c : host) {
    if (c == '/' && !clean->empty() && clean->back() == '/') continue;
    clean->push_back(c);
  }
  return true;
}

// Adds to the folder of descriptor fd (its access list, or with
// ACL_TYPE_DEFAULT the default list that new files take) an entry giving
// uid the permissions perms, the mask widened to let them through. The
// default list is reached through the descriptor's own name in
// /proc/self/fd, which stands for that very folder whatever its path now
// names. 0, or -1 with errno.
int GrantUser(int fd, uid_t uid, acl_perm_t perms, acl_type_t type) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  acl_t acl = type == ACL_TYPE_ACCESS ? acl_get_fd(fd) : acl_get_file(self.c_str(), type);
  if (acl == nullptr) return -1;
  if (type == ACL_TYPE_DEFAULT && acl_entries(acl) == 0) {
    // A folder without a default list: start from its own access list.
    acl_free(acl);
    acl = acl_get_fd(fd);
    if (acl == nullptr) return -1;
  }
  acl_entry_t entry = nullptr;
  bool found = false;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
    found = qualifier != nullptr && *qualifier == uid;
    acl_free(qualifier);
    if (found) break;
  }
  acl_permset_t set;
  int rc = (found || (acl_create_entry(&acl, &entry) == 0 && acl_set_tag_type(entry, ACL_USER) == 0 &&
                      acl_set_qualifier(entry, &uid) == 0)) &&
                   acl_get_permset(entry, &set) == 0 && acl_clear_perms(set) == 0 &&
                   (perms & ACL_READ ? acl_add_perm(set, ACL_READ) : 0) == 0 &&
                   (perms & ACL_EXECUTE ? acl_add_perm(set, ACL_EXECUTE) : 0) == 0 && acl_calc_mask(&acl) == 0 &&
                   (type == ACL_TYPE_ACCESS ? acl_set_fd(fd, acl) : acl_set_file(self.c_str(), type, acl)) == 0
               ? 0
               : -1;
  acl_free(acl);
  return rc;
}

// Lets the account of a per-user report folder read its reports: search
// on the folders from the base (the template's folder before the account's
// names) down, read and search on its own folder, and read on every report
// made there or below later. An account the name service does not know, or
// a folder whose file system keeps no access lists (a volume's mount), gets
// nothing: its reports stay the administrators' alone. Each folder is
// reached by the walk that refuses other users' links and changed on its
// own descriptor: the user may write the folders (a template under a
// public folder), and a path granted after a check could by then be a
// link to any file of the host. False with *why when a folder cannot be
// reached or a grant failed otherwise.
bool GrantReportsToUser(const std::string& base, const std::string& leaf, const std::string& user,
                        std::string* why) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  char domain[256];
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use;
  std::optional<uid_t> uid;
  if (LookupAccountNameA(nullptr, user.c_str(), sid, &sid_size, domain, &domain_size, &use)) uid = GvSidToUid(sid);
  if (!uid) return true;
  auto unsupported = [] { return errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS; };
  for (std::string folder = leaf; folder.size() >= base.size() && folder.size() > 1;
       folder = folder.substr(0, folder.rfind('/'))) {
    const bool own = folder == leaf;
    int fd = hc::OpenReportFolderToChange(folder);
    if (fd < 0) {
      *why = "cannot reach " + folder + ": " +
             (errno == ELOOP ? "a folder of the path is another user's symbolic link" : std::strerror(errno));
      return false;
    }
    struct stat st {};
    int rc = 0;
    if (own) {
      // The default list gives read and search: a report file (mode 0640)
      // keeps read only, a folder made below keeps both.
      rc = GrantUser(fd, *uid, ACL_READ | ACL_EXECUTE, ACL_TYPE_ACCESS) == 0 &&
                   GrantUser(fd, *uid, ACL_READ | ACL_EXECUTE, ACL_TYPE_DEFAULT) == 0
               ? 0
               : -1;
    } else if (::fstat(fd, &st) != 0) {
      rc = -1;
    } else if ((st.st_mode & S_IXOTH) == 0) {
      rc = GrantUser(fd, *uid, ACL_EXECUTE, ACL_TYPE_ACCESS);
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    if (rc != 0) {
      if (unsupported()) return true;
      *why = "cannot let " + user + (own ? " read " : " reach ") + folder + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The install directory's folder for reports: "output", else "bin".
std::string DefaultReportFolder() {
  char buffer[gvsvc::kPathBufferSize] = {};
  for (const char* folder : {"output", "bin"}) {
    const char* path = gvsvc::BldHalcrenPathNm(buffer, "GRAVONEL_DIR", folder, nullptr, 0);
    if (path == buffer && buffer[0] != '\0') return buffer;
  }
  return std::string();
}

void WriteActionEvent(const char* text, const char* server, int32_t severity, int logging) {
  // Events go only where the platform can write them; an event for another
  // computer that cannot be reached is kept in this computer's log with the
  // reason, never dropped.
  if (server != nullptr && *server != '\0') {
    HANDLE probe = RegisterEventSourceA(server, gvsvc::kServiceEventSource);
    if (probe == nullptr) {
      DWORD error = GetLastError();
      PolicyEvent(logging, 4, "Error writing to the event log of %s, %lu; the event follows here", server,
                  static_cast<unsigned long>(error));
      server = "";
    } else {
      DeregisterEventSource(probe);
    }
  }
  gvsvc::EventLogMessage record;
  record.Clear();
  std::snprintf(record.text, sizeof record.text, "%s", text);
  std::snprintf(record.server, sizeof record.server, "%s", server);
  record.severity = severity;
  record.ConvertHostToNetworkByteOrder();
  if (const char* failure = gvsvc::WriteEventLog(&record, gvsvc::kServiceEventSource)) {
    PolicyEvent(logging, 4, "%s", failure);
  }
}

// Says in the event log how the program of an action (what: "Command",
// "Pop-up") failed: not started (rc), or ended with a non-zero exit code,
// with the reason it gave (its standard error's text, when known).
// Nothing for a program that ran and ended with 0.
void ProgramFailure(const ActionContext& context, const char* what, DWORD rc, DWORD exit_code,
                    GVDriverMessage* message, const std::string& reason = "") {
  const std::string object = Printable(DosObjectName(message));
  const std::string owner = Printable(OwnerText(message));
  if (rc != ERROR_SUCCESS) {
    PolicyEvent(context.logging, 4, "%s for object %s, User %s could not be started, %lu", what, object.c_str(),
                owner.c_str(), static_cast<unsigned long>(rc));
  } else if (exit_code != 0) {
    std::string said = reason;
    while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
    PolicyEvent(context.logging, 2, "%s for object %s, User %s ended with exit code %lu%s%s", what, object.c_str(),
                owner.c_str(), static_cast<unsigned long>(exit_code), said.empty() ? "" : ": ",
                Printable(said).c_str());
  }
}

// Whether a message text names the acting user (a user or domain macro).
bool NamesUser(const char* text) {
  const std::string t = text ? text : "";
  for (const char* macro : {"[USER]", "[USER_NO_DOMAIN]", "[USER NO DOMAIN]", "[DOMAIN]"}) {
    if (FindNoCase(t, macro) != std::string::npos) return true;
  }
  return false;
}

// Whether a report folder's template is a per-user folder.
bool PerUserFolder(const char* line) {
  const std::string t(line, strnlen(line, gv::MailInfo::kLineSize));
  return FindNoCase(t, "[USER]") != std::string::npos || FindNoCase(t, "[USER NO DOMAIN]") != std::string::npos;
}

// Whether the acting user of a message is the local system account.
bool ActedBySystem(GVDriverMessage* message) {
  const QUOTA_SERVER_MESSAGE& raw = message->Raw();
  BYTE copy[QSM_SID_BYTES];
  std::memcpy(copy, raw.user_sid, sizeof copy);
  if (!IsValidSid(copy)) return false;
  SID system = GvLocalSystemSid();
  return RtlEqualSid(copy, &system) != 0;
}

// "DOMAIN\name" of the acting user (the bare name without a domain).
std::string QualifiedName(ActingUser& user) {
  return user.Domain().empty() ? user.Name() : user.Domain() + "\\" + user.Name();
}

// The line of a crossing that a lowered limit caused.
void SayLimitLowered(int logging, GVDriverMessage* message, gv::GravonelDbRec* record, ActingUser& user) {
  const bool known = user.Name() != kUnknownAccountText;
  PolicyEvent(logging, 2,
              "The limit of %s, User %s was changed to %llu bytes%s%s, below its usage of %llu bytes: %s is "
              "crossed by that change, not by a write",
              Printable(DosObjectName(message)).c_str(), Printable(OwnerText(message)).c_str(),
              static_cast<unsigned long long>(record->GetPermQuota()), known ? " by " : "",
              known ? Printable(QualifiedName(user)).c_str() : "",
              static_cast<unsigned long long>(message->GetUsedQuota()), ThresholdName(*message).c_str());
}

}  // namespace

void RunReportStep(const ActionContext& context, gv::GravonelActionRec* action, GVDriverMessage* message,
                   ActingUser& user, bool* stop) {
  const int s = context.logging;
  std::string keywords = ReportKeywords(action->GetPolicyFlags());
  if (keywords.empty()) return;
  std::unique_ptr<GVHCCli> engine(new (std::nothrow) GVHCCli);
  if (!engine) {
    *stop = true;
    return;
  }
  // Each run's reports keep their own names: a later crossing's reports
  // never overwrite an earlier one's.
  engine->StampReportNames(true);
  char object[GVHCCli::kObjectNameSize] = {};
  std::snprintf(object, sizeof object, "%s", DosObjectName(message).c_str());

  gv::MailInfo* mail = action->GetMailInfo();
  std::string template_text(mail->_pcFileToMail, strnlen(mail->_pcFileToMail, gv::MailInfo::kLineSize));
  std::string folder, why;
  if (!PrepareReportFolder(template_text.c_str(), user.Name().c_str(), user.Domain().c_str(), &folder, &why)) {
    PolicyEvent(s, 4, "Error creating report directory %s, Reports not created: %s.", Printable(folder).c_str(),
                Printable(why).c_str());
    *stop = true;
    return;
  }
  char out_folder[GVHCCli::kOutputDirectorySize] = {};
  std::snprintf(out_folder, sizeof out_folder, "%s", folder.c_str());

  char to[gv::MailInfo::kLineSize] = {}, subject[gv::MailInfo::kLineSize] = {}, cc[gv::MailInfo::kLineSize] = {};
  char profile[MailFields::kFieldSize] = {}, password[MailFields::kFieldSize] = {};
  if (action->IsPolicyFlagSet(gv::GravonelActionRec::eMailReport)) {
    std::snprintf(to, sizeof to, "%.*s", static_cast<int>(sizeof to - 1), mail->_pcUserToMail);
    std::snprintf(subject, sizeof subject, "%.*s", static_cast<int>(sizeof subject - 1), mail->_pcSubject);
    std::snprintf(cc, sizeof cc, "%.*s", static_cast<int>(sizeof cc - 1), mail->_pcCCToMail);
    MailFields::GetProfile(*mail, profile, sizeof profile);
    // The record's password field is never read: the mail identity's
    // password stays in the service's session. The engine mails only
    // through an open session, so a report mail logs on like an alert mail
    // (an action may mail its reports without an alert mail).
    OpenMailSession(context);
  }
  char error[GVHCCli::kErrorTextSize] = {};
  uint32_t result = 0;
  try {
    std::lock_guard<std::mutex> guard(ReportLock());
    result = engine->Execute(keywords.c_str(), object, out_folder, to, subject, cc, password, profile,
                             MailSession(), action->IsPolicyFlagSet(gv::GravonelActionRec::eHtmlFormat) ? 1 : 0,
                             action->IsPolicyFlagSet(gv::GravonelActionRec::eCommaDelimitedFormat) ? 1 : 0, error);
  } catch (...) {
    PolicyEvent(s, 4, "Error running reports, unhandled exception in GVHCCLI.DLL");
    *stop = true;
    return;
  }
  error[sizeof error - 1] = '\0';
  if (result == 0) {
    // What was written: the text copy of each report, and the copies of
    // the forms asked for, named with the run's date and time.
    std::string forms = "text (.rpt)";
    if (action->IsPolicyFlagSet(gv::GravonelActionRec::eHtmlFormat)) forms += ", HTML (.html)";
    if (action->IsPolicyFlagSet(gv::GravonelActionRec::eCommaDelimitedFormat)) forms += ", comma-delimited (.csv)";
    PolicyEvent(s, 1, "Reports executed on %s, User %s: %s copies written into %s, named with the date and time",
                Printable(DosObjectName(message)).c_str(), Printable(OwnerText(message)).c_str(), forms.c_str(),
                Printable(folder).c_str());
  } else {
    PolicyEvent(s, 4, "Error running reports, %s ", Printable(error).c_str());
  }
}

std::string PopupCommandLine(const char* user, const char* message) {
  std::string name;
  for (const char* p = user ? user : ""; *p; ++p) {
    if (*p != '"') name.push_back(*p);
  }
  std::string line = "NET SEND \"" + name + "\" " + (message ? message : "");
  if (line.size() > kActionTextSize - 1) {
    size_t n = kActionTextSize - 1;
    while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
    line.resize(n);
  }
  return line;
}

DWORD RunPopup(const char* user, const char* message, DWORD* exit_code, std::string* reason) {
  std::string name;
  for (const char* p = user ? user : ""; *p; ++p) {
    if (*p != '"') name.push_back(*p);
  }
  // The message program is a process of its own: a stop of the service
  // does not wait for it.
  WorkerPool::ProgramWait outside;
  GvProgramOptions options;
  options.null_output = true;
  options.wait = true;
  options.error_text = reason;
  DWORD code = 0;
  std::string program = GvNetProgramPath();
  DWORD rc = GvStartProgramWith(program, {program, "SEND", name, message ? message : ""}, options, &code);
  if (exit_code != nullptr) *exit_code = code;
  return rc;
}

uint64_t SaturatingQuotaAdd(uint64_t a, uint64_t b) {
  if (a >= kLargestQuota || b >= kLargestQuota - a) return kLargestQuota;
  return a + b;
}

void (*adjust_between_read_and_save_hook)() = nullptr;

namespace {

// Raises the permanent quota of the entry that read gives, by add, under
// the entry lock key: read afresh, raised and saved only if unchanged, read
// again after a change made meanwhile.
template <typename Read>
uint32_t AdjustQuota(const std::string& key, const Read& read, uint64_t add, gv::GravonelDbRec* record,
                     bool* no_client) {
  *no_client = false;
  std::unique_ptr<gv::GVCli> client(new (std::nothrow) gv::GVCli);
  if (!client) {
    *no_client = true;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  EntryLock lock(key);
  std::unique_ptr<gv::GravonelDbRec> fresh(new (std::nothrow) gv::GravonelDbRec);
  if (!fresh) return ERROR_NOT_ENOUGH_MEMORY;
  // Read, raise, and save only if nobody changed the record in between (an
  // administrator's save from the console, another service); else read
  // again, so no change made meanwhile is overwritten.
  uint32_t rc = ERROR_DUP_NAME;
  for (int attempt = 0; attempt < kAdjustAttempts && rc == ERROR_DUP_NAME; ++attempt) {
    {
      LogFileLock log_lock;
      rc = read(client.get(), fresh.get());
    }
    if (rc != 0) return rc;
    if (adjust_between_read_and_save_hook) adjust_between_read_and_save_hook();
    fresh->SetPermQuota(SaturatingQuotaAdd(fresh->GetPermQuota(), add));
    rc = client->Save(fresh.get(), static_cast<int>(1 | gv::kSaveIfUnchanged));
  }
  if (rc == 0 && record != nullptr) record->SetPermQuota(fresh->GetPermQuota());
  return rc;
}

}  // namespace

uint32_t AdjustQuotaAtServer(const char* device, const char* path, const char* owner, uint64_t add,
                             gv::GravonelDbRec* record, bool* no_client) {
  auto read = [&](gv::GVCli* client, gv::GravonelDbRec* fresh) { return client->Get(fresh, device, path, owner, 0); };
  return AdjustQuota(std::string(device) + '\n' + path + '\n' + owner, read, add, record, no_client);
}

uint32_t AdjustQuotaByIdAtServer(uint32_t record_id, uint64_t add, gv::GravonelDbRec* record, bool* no_client) {
  // A save names the record's folder as the read found it: a swap in
  // between makes the server refuse it (another quota's entry is there),
  // and the record is read again by its id.
  auto read = [&](gv::GVCli* client, gv::GravonelDbRec* fresh) { return client->GetById(fresh, record_id); };
  return AdjustQuota("#" + std::to_string(record_id), read, add, record, no_client);
}

std::string ReportKeywords(uint32_t flags) {
  static constexpr struct {
    uint32_t bit;
    const char* keyword;
  } kReports[] = {
      {gv::GravonelActionRec::eAgedFilesReport, "AGEDFILES"},   {gv::GravonelActionRec::eLastAccessReport, "LASTACCESS"},
      {gv::GravonelActionRec::eNewFilesReport, "NEWFILES"},     {gv::GravonelActionRec::eDuplicatesReport, "DUPLICATES"},
      {gv::GravonelActionRec::eLargeFilesReport, "LARGE"},      {gv::GravonelActionRec::eDirUsageReport, "DIRUSAGE"},
      {gv::GravonelActionRec::eSummaryReport, "SUMMARY"},       {gv::GravonelActionRec::eUsageByOwnerReport, "UICUSAGE"},
  };
  std::string list;
  for (const auto& r : kReports) {
    if (flags & r.bit) list += r.keyword;
  }
  return list;
}

bool PrepareReportFolder(const char* template_text, const char* user, const char* domain, std::string* folder,
                         std::string* why) {
  const std::string templ = template_text ? template_text : "";
  const std::string name = user ? user : "";
  const std::string dom = domain ? domain : "";
  // The macros are found without regard to case, as the whole-folder test
  // below takes them.
  const bool per_user = FindNoCase(templ, "[USER]") != std::string::npos;
  const bool per_user_no_domain = !per_user && FindNoCase(templ, "[USER NO DOMAIN]") != std::string::npos;

  std::string text = templ;
  std::string base_text, user_text;  // a per-user folder's base and own folder
  const bool use_default = text.empty() || EqualsNoCase(text, "[USER]") || EqualsNoCase(text, "[USER NO DOMAIN]");
  if (use_default) {
    text = DefaultReportFolder();
    if (text.empty()) {
      *folder = "output";
      *why = "the install directory cannot be found";
      return false;
    }
  }
  if (per_user || per_user_no_domain) {
    // The account's names become folders: each must be one folder name.
    if (!IsFolderName(name) || (per_user && !dom.empty() && !IsFolderName(dom))) {
      *folder = text;
      *why = "the account name cannot be a folder name";
      return false;
    }
    std::string value = per_user ? (dom.empty() ? "\\" + name : "\\" + dom + "\\" + name) : "\\" + name;
    const char* macro = per_user ? "[USER]" : "[USER NO DOMAIN]";
    if (use_default) {
      base_text = text;
      text += value;
    } else {
      size_t at = FindNoCase(text, macro);
      base_text = text.substr(0, at);
      text.replace(at, std::strlen(macro), value);
    }
    user_text = base_text + value;
  }
  std::string clean;
  if (!CleanHostFolder(text, &clean, why)) {
    *folder = clean.empty() ? text : clean;
    return false;
  }
  *folder = clean;
  if (clean.size() > 259) {
    *why = "the folder's path is longer than 259 characters";
    return false;
  }
  if (!MakeFolderChain(clean, why)) return false;
  if (!(per_user || per_user_no_domain)) return true;
  std::string base, own;
  while (!base_text.empty() && (base_text.back() == '\\' || base_text.back() == '/')) base_text.pop_back();
  if (!CleanHostFolder(base_text, &base, why) || !CleanHostFolder(user_text, &own, why)) return false;
  return GrantReportsToUser(base, own, name, why);
}

void RunPolicyActions(const ActionContext& context, gv::GravonelActionRec* action, gv::GravonelDbRec* record,
                      GVDriverMessage* message, bool entry_actions, bool user_actions) {
  if (action == nullptr || record == nullptr || message == nullptr) return;
  const int s = context.logging;
  try {
    action->TerminateTexts();
    ActingUser user(message);
    const char* stored_message = action->GetMessageA();
    const bool has_message = stored_message[0] != '\0';

    if (message->GetFlags() & QSM_LIMIT_CHANGE) {
      // Nobody's write crossed it: the limit was lowered below the usage.
      // That is said, with who changed it; nothing is sent as if that
      // account had written.
      if (user_actions) SayLimitLowered(s, message, record, user);
      user_actions = false;
    }

    // 1. Event log: a line whose message names the acting user is that
    // user's; any other the quota's.
    const bool event_names_user = NamesUser(stored_message);
    if (action->IsPolicyFlagSet(gv::GravonelActionRec::eSendToEventLog) && has_message &&
        (event_names_user ? user_actions : entry_actions)) {
      char text[kActionTextSize] = {};
      std::snprintf(text, sizeof text, "%s", stored_message);
      ExpandMessageText(text, message, record, context.macros);
      int32_t severity = 4;
      if (action->IsPolicyFlagSet(gv::GravonelActionRec::eSevereError)) severity = 4;
      else if (action->IsPolicyFlagSet(gv::GravonelActionRec::eWarningError)) severity = 2;
      else if (action->IsPolicyFlagSet(gv::GravonelActionRec::eInformationalError)) severity = 1;
      WriteActionEvent(text, action->GetServerName(), severity, s);
    }

    // 2. Pop-up to the acting user's terminals; none to the local system
    // account, which has no terminal to receive it.
    if (action->IsPolicyFlagSet(gv::GravonelActionRec::eNotifyUserWithPopup) && has_message && user_actions &&
        ActedBySystem(message)) {
      PolicyEvent(s, 1, "No pop-up for object %s: the acting account %s cannot receive messages",
                  Printable(DosObjectName(message)).c_str(), Printable(QualifiedName(user)).c_str());
    } else if (action->IsPolicyFlagSet(gv::GravonelActionRec::eNotifyUserWithPopup) && has_message && user_actions) {
      char text[kActionTextSize] = {};
      std::snprintf(text, sizeof text, "%s", stored_message);
      ExpandMessageText(text, message, record, context.macros);
      std::string line = PopupCommandLine(user.Name().c_str(), text);
      // The message as the command line carries it (cut with the line).
      std::string prefix = PopupCommandLine(user.Name().c_str(), "");
      std::string sent = line.size() > prefix.size() ? line.substr(prefix.size()) : std::string();
      DWORD exit_code = 0;
      std::string reason;
      ProgramStep step(AbandonedLine(action, message, true));
      DWORD rc = RunPopup(user.Name().c_str(), sent.c_str(), &exit_code, &reason);
      if (!step.End()) return;  // the stop has said what is left
      if (rc == ERROR_SUCCESS) {
        PolicyEvent(s, 1, "Executed %s for object %s, User %s", Printable(line).c_str(),
                    Printable(DosObjectName(message)).c_str(), Printable(OwnerText(message)).c_str());
      }
      ProgramFailure(context, "Pop-up", rc, exit_code, message, reason);
    }

    // 3. The administrator's command: the quota's.
    if (action->GetPolicyToExecute()[0] != '\0' && entry_actions) {
      CommandValues values;
      char text[kActionTextSize] = {};
      std::snprintf(text, sizeof text, "%s", stored_message);
      ExpandMessageText(text, message, record, context.macros);
      values.message = text;
      values.owner = OwnerText(message);
      const bool wants_user = std::strstr(action->GetPolicyToExecute(), "[USER") != nullptr ||
                              std::strstr(action->GetPolicyToExecute(), "[DOMAIN") != nullptr;
      if (wants_user) {
        values.user = user.Name();
        values.domain = user.Domain();
      }
      ShellCommand command;
      size_t length = 0;
      if (!BuildShellCommand(action->GetPolicyToExecute(), values, &command, kActionTextSize - 1, &length)) {
        PolicyEvent(s, 4, "Command for object %s, User %s not run: it would be %zu characters long, at most %zu "
                    "are allowed",
                    Printable(DosObjectName(message)).c_str(), Printable(OwnerText(message)).c_str(), length,
                    kActionTextSize - 1);
      } else {
        DWORD exit_code = 0;
        ProgramStep step(AbandonedLine(action, message, false));
        DWORD rc = RunShellCommand(command, &exit_code);
        if (!step.End()) return;  // the stop has said what is left
        if (rc == ERROR_SUCCESS) {
          // The command as written refers to its values: they follow it, so
          // the line says whom and what it ran for.
          PolicyEvent(s, 1, "Executed %s for object %s, User %s%s", Printable(command.text).c_str(),
                      Printable(DosObjectName(message)).c_str(), Printable(OwnerText(message)).c_str(),
                      CommandValuesText(command).c_str());
        }
        ProgramFailure(context, "Command", rc, exit_code, message);
      }
    }

    // 4. Quota adjustment: the quota's, by the record id of its entry
    // wherever its folder is named now (by its name only for an entry of
    // before ids).
    if (action->GetAdjustQuota() != 0 && entry_actions) {
      bool no_client = false;
      const uint32_t id = qsm_record_id(message->GetFlags());
      uint32_t rc = id != 0 ? AdjustQuotaByIdAtServer(id, action->GetAdjustQuota(), record, &no_client)
                            : AdjustQuotaAtServer(message->GetObjectVolume(), message->GetObjectPath(),
                                                  message->GetOwnerName(), action->GetAdjustQuota(), record,
                                                  &no_client);
      if (no_client) {
        PolicyEvent(s, 4, "GVDriverMsgInterface::ProcessPolicy, Error Allocating Memory GVCli");
        return;
      }
      if (rc != 0) {
        PolicyEvent(s, 4, "Error Saving Record %s, User %s, %u", Printable(record->GetMappedName(1)).c_str(),
                    Printable(record->GetFileOwner()).c_str(),
                    rc);
      } else {
        // The quota adjusted is named where its folder is now.
        const std::string adjusted =
            id != 0 && record->GetMappedName()[0] != '\0' ? std::string(record->GetMappedName()) : DosObjectName(message);
        PolicyEvent(s, 1, "Adjusted Quota for object %s, File Owner %s, %llu", Printable(adjusted).c_str(),
                    Printable(message->GetFileOwnerText()).c_str(),
                    static_cast<unsigned long long>(action->GetAdjustQuota()));
      }
    }

    // 5. Alert mail: to fixed addresses the quota's, to the acting user's
    // address that user's.
    if (action->GetMailInfo()->_pcUserToMail[0] != '\0' && (entry_actions || user_actions)) {
      const bool to_user = MailNamesUser(*action->GetMailInfo());
      MailRecipients which = entry_actions && (user_actions || !to_user) ? MailRecipients::kAll
                             : entry_actions                             ? MailRecipients::kFixed
                                                                         : MailRecipients::kUser;
      if (which != MailRecipients::kUser || to_user) SendAlertMail(context, action, record, message, user.Name(), which);
    }

    // 6. Reports: into a per-user folder the acting user's, else the
    // quota's.
    const bool per_user_reports = PerUserFolder(action->GetMailInfo()->_pcFileToMail);
    bool stop = false;
    if (per_user_reports ? user_actions : entry_actions) RunReportStep(context, action, message, user, &stop);
  } catch (...) {
    PolicyEvent(s, 4, "GVDriverMsgInterface::ProcessPolicy, unhandled exception");
  }
}

size_t AbandonWaitingCrossings(int logging) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(WaitingMutex());
    for (WaitingCrossing* crossing : Waiting()) {
      if (crossing->abandoned) continue;
      crossing->abandoned = true;
      lines.push_back(crossing->line);
    }
  }
  for (const std::string& line : lines) PolicyEvent(logging, 2, "%s", line.c_str());
  return lines.size();
}

void GVDriverMsgInterface::ProcessPolicy(gv::GravonelActionRec* action, gv::GravonelDbRec* record,
                                         GVDriverMessage* message, bool entry_actions, bool user_actions) {
  ActionContext context;
  context.logging = LoggingSwitch();
  context.macros.service_domain = ServiceDomain();
  context.macros.computer_unc = ComputerUncName();
  context.owner = this;
  RunPolicyActions(context, action, record, message, entry_actions, user_actions);
}

void GVDriverMsgInterface::ExpandMessage(char* text, GVDriverMessage* message, gv::GravonelBaseDbRec* record) {
  MacroContext context;
  context.service_domain = ServiceDomain();
  context.computer_unc = ComputerUncName();
  ExpandMessageText(text, message, record, context);
}

}  // namespace gvpolicy
