// GVDriverMsgInterface: construction (service account texts, privileges, the
// event pipe, the logging switch), the reader of the event pipe, the stop of
// the reader and the workers, and the service's log lock and event helper.
#include "gvpolicy/GVDriverMsgInterface.h"

#include <strings.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

#include "PolicyActions.h"
#include "PolicyService.h"
#include "RepeatGate.h"
#include "gvsvc/ProductKey.h"
#include "gvsvc/ServiceEvent.h"
#include "gvsvc/Text.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/LanMan.h"
#include "win32/NamedPipe.h"
#include "win32/Security.h"
#include "nt/Clock.h"

namespace gvpolicy {

namespace {

constexpr int32_t kSevInformation = 1;
constexpr int32_t kSevWarning = 2;
constexpr int32_t kSevSevere = 4;

std::atomic<int> g_failing_items{0};

// A new work item, or null when there is no memory for one.
WorkItem* NewWorkItem() {
  int failing = g_failing_items.load();
  if (failing > 0) {
    g_failing_items.store(failing - 1);
    return nullptr;
  }
  return new (std::nothrow) WorkItem;
}

// The service log's lock: one line at a time.
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

// The workers' quota-server requests, one at a time. Recursive, so a
// request made while another is held (a nested helper) cannot deadlock.
std::recursive_mutex& QuotaRequestMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The line of each limit message: type, severity, text.
struct LimitLine {
  uint16_t type;
  int32_t severity;
  const char* format;
};
constexpr LimitLine kLimitLines[] = {
    {eGVMsgPermQuotaExceeded, kSevSevere,
     "Perm quota exceeded for user %s on object %s, The file name is %s. The file owner is %s. The current used "
     "space is %" PRIu64 "B"},
    {eGVMsgWriteRefused, kSevSevere,
     "OverDraft quota exceeded for user %s on object %s. The file name %s. The file owner is %s. The current space "
     "used is %" PRIu64 "B"},
    {eGVMsgOverDraftExceeded, kSevWarning,
     "OverDraft quota exceeded but allowed for user %s on object %s. The file name is %s. The file owner is %s. "
     "The current space used is %" PRIu64 "B"},
};

}  // namespace

std::string AccountKeyOf(const QUOTA_SERVER_MESSAGE& message) {
  auto sid_key = [](const uint8_t* field) {
    BYTE copy[QSM_SID_BYTES];
    std::memcpy(copy, field, sizeof copy);
    if (!IsValidSid(copy)) return std::string();
    return std::string(reinterpret_cast<const char*>(field), GetLengthSid(copy));
  };
  std::string key = sid_key(message.user_sid);
  if (key.empty() && (message.flags & QSM_OWNER_ENTRY)) key = sid_key(message.owner_sid);
  return key.empty() ? key : "A" + key;
}

std::string ThresholdName(const GVDriverMessage& message) {
  std::string name = "Threshold " + std::to_string(static_cast<int>(message.GetLevel()));
  if (uint32_t percent = qsm_percent(message.GetFlags())) name += " (" + std::to_string(percent) + " %)";
  return name;
}

std::string ObjectKeyOf(const QUOTA_SERVER_MESSAGE& message) {
  std::string key = "O";
  key.append(reinterpret_cast<const char*>(&message.object_volume), sizeof message.object_volume);
  key.append(reinterpret_cast<const char*>(&message.object_path), sizeof message.object_path);
  return key;
}

void GVDriverMsgInterface::LogLimitMessage(GVDriverMessage* message) const {
  for (const LimitLine& line : kLimitLines) {
    if (line.type != message->GetType()) continue;
    char dos_name[kPathTextSize];
    char owner[kAccountTextSize];
    PolicyEvent(logging_, line.severity, line.format, message->GetOwnerText(owner, sizeof owner),
                message->GetDosObjectName(dos_name, sizeof dos_name), message->GetOpenedFile(),
                message->GetFileOwnerText(), message->GetUsedQuota());
  }
}

void FailWorkItemAllocationsForTests(int n) { g_failing_items.store(n); }

void LockLogFile() { LogMutex().lock(); }
void UnlockLogFile() { LogMutex().unlock(); }
void LockQuotaRequests() { QuotaRequestMutex().lock(); }
void UnlockQuotaRequests() { QuotaRequestMutex().unlock(); }

void PolicyEvent(int logging, int32_t severity, const char* format, ...) {
  char text[gvsvc::kEventTextSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gvsvc::LogServiceEvent(text, logging, severity);
}

int EnableTokenPrivilege(int use_process, const char* privilege, int logging) {
  SetLastError(0);
  HANDLE token = nullptr;
  BOOL opened = use_process ? OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)
                            : OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token);
  if (!opened) {
    gvsvc::LogServiceEvent("Error OpenThreadToken", logging, kSevSevere);
    return 0;
  }
  TOKEN_PRIVILEGES privileges{};
  if (!LookupPrivilegeValueA(nullptr, privilege, &privileges.Privileges[0].Luid)) {
    CloseHandle(token);
    return 1;  // not a privilege this system knows: nothing to enable
  }
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  BOOL ok = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) {
    PolicyEvent(logging, kSevSevere, "Error AdjustTokenPrivileges, %d", static_cast<int>(error));
    return 0;
  }
  return 1;
}

GVDriverMsgInterface::GVDriverMsgInterface(gvsvc::Log* log) {
  construction_error_ = Construct();
  if (construction_error_ == 0) log_ = log;
  SetLastError(construction_error_);
}

DWORD GVDriverMsgInterface::Construct() {
  // The first failure writes its text and ends construction with its error.
  auto fail = [this](const char* text) {
    DWORD error = GetLastError();
    Event(text, kSevSevere);
    return error != 0 ? error : static_cast<DWORD>(ERROR_GEN_FAILURE);
  };
  logging_ = 0;
  mail_logon_done_.store(0);

  char user[250];
  DWORD user_size = sizeof user;
  if (!GetUserNameA(user, &user_size)) return fail("Error GetUserName ");

  alignas(8) BYTE sid_bytes[1024];
  char domain[1024];
  DWORD sid_size = sizeof sid_bytes;
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, user, sid_bytes, &sid_size, domain, &domain_size, &use)) {
    return fail("Error LookupAccountName for current user");
  }

  // The service's domain; an account of this computer stands for the
  // workstation's LAN group.
  gvsvc::CopyText(service_domain_, sizeof service_domain_, domain);
  char computer[MAX_COMPUTERNAME_LENGTH + 1] = "";
  DWORD computer_size = sizeof computer;
  if (!GetComputerNameA(computer, &computer_size)) computer[0] = '\0';
  if (strcasecmp(service_domain_, "BUILTIN") != 0 && strcasecmp(service_domain_, computer) == 0) {
    LPBYTE info = nullptr;
    if (NetWkstaGetInfo(nullptr, 100, &info) == 0 && info) {
      const char* group = reinterpret_cast<WKSTA_INFO_100*>(info)->wki100_langroup;
      if (group) gvsvc::CopyText(service_domain_, sizeof service_domain_, group);
    }
    if (info) NetApiBufferFree(info);
  }
  std::snprintf(computer_unc_, sizeof computer_unc_, "\\\\%s", computer);

  if (!IsValidSid(sid_bytes)) return fail("Error IsValidSid for User");

  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    return fail("Error InitializeSecurityDescriptor");
  }

  // Failures are reported inside; construction goes on without them.
  EnableTokenPrivilege(1, "SeIncreaseQuotaPrivilege", logging_);
  EnableTokenPrivilege(1, "SeBackupPrivilege", logging_);
  EnableTokenPrivilege(1, "SeRestorePrivilege", logging_);

  // Only the local system account (the filter's worker) may write.
  alignas(8) BYTE acl_bytes[64];
  auto* acl = reinterpret_cast<ACL*>(acl_bytes);
  SID system = GvLocalSystemSid();
  if (!InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, &system) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
    return fail("Error SetSecurityDescriptorDacl");
  }

  // Not inheritable: no program the service starts may hold the pipe.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  HANDLE pipe = CreateNamedPipeA(kDriverPipeName, PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                 2, 0, kPipeMessageRoom * kDriverMessageSize, 0, &attributes);
  if (pipe == INVALID_HANDLE_VALUE) return fail("Error Creating Named Pipe");
  pipe_.store(pipe);

  PoolShares shares;
  shares.running_per_account = kMaxRunningPerAccount;
  shares.running_per_object = kMaxRunningPerObject;
  shares.held_per_account = kMaxHeldPerAccount;
  shares.held_per_object = kMaxHeldPerObject;
  pool_ = new (std::nothrow) WorkerPool(ThreadDispatcher, kMaxWorkers, kMaxQueuedMessages, shares);
  if (!pool_) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return fail("GVDriverMsgInterface, Insufficent Memory");
  }

  // A missing value only leaves logging off, so it is read quietly.
  char value[40] = "";
  if (gvsvc::ReadProductText("PolicyLogging", value, sizeof value) == 0 && strcasecmp(value, "enabled") == 0) {
    logging_ = 1;
  }
  repeat_seconds_ = ReadRepeatSeconds();
  gate_ = std::make_unique<RepeatGate>(std::chrono::seconds(repeat_seconds_));
  return 0;
}

bool GVDriverMsgInterface::FirstMissingEntry(const std::string& key) {
  std::lock_guard<std::mutex> lock(missing_mutex_);
  if (missing_said_.size() >= kMaxMissingEntriesSaid && !missing_said_.count(key)) missing_said_.clear();
  return missing_said_.insert(key).second;
}

uint32_t GVDriverMsgInterface::ReadRepeatSeconds() const {
  char value[kRepeatTextSize] = "";
  uint32_t rc = gvsvc::ReadProductText(gvsvc::kThresholdRepeatSecondsValue, value, sizeof value);
  // Absent (or no product key): the default, quietly.
  if (rc == ERROR_FILE_NOT_FOUND) return kDefaultRepeatSeconds;
  if (rc == ERROR_INVALID_DATA) {
    PolicyEvent(logging_, kSevWarning, "ThresholdRepeatSeconds is not a text value; %u is used",
                kDefaultRepeatSeconds);
    return kDefaultRepeatSeconds;
  }
  if (rc == ERROR_MORE_DATA) {
    PolicyEvent(logging_, kSevWarning,
                "ThresholdRepeatSeconds is longer than %u characters, no number of seconds up to %u; %u is used",
                static_cast<unsigned>(kRepeatTextSize - 1), kMaxRepeatSeconds, kDefaultRepeatSeconds);
    return kDefaultRepeatSeconds;
  }
  if (rc != 0) {
    PolicyEvent(logging_, kSevWarning, "ThresholdRepeatSeconds cannot be read (%u); %u is used", rc,
                kDefaultRepeatSeconds);
    return kDefaultRepeatSeconds;
  }
  uint32_t seconds = 0;
  if (!gvsvc::ParseSecondsText(value, kMaxRepeatSeconds, &seconds)) {
    PolicyEvent(logging_, kSevWarning, "ThresholdRepeatSeconds \"%s\" is no number of seconds up to %u; %u is used",
                value, kMaxRepeatSeconds, kDefaultRepeatSeconds);
    return kDefaultRepeatSeconds;
  }
  return seconds;
}

void GVDriverMsgInterface::SayHeldRepeats(bool all) {
  if (!gate_) return;
  std::vector<RepeatGate::Held> held = all ? gate_->TakeAll() : gate_->Expire(GvNow());
  for (RepeatGate::Held& h : held) {
    GVDriverMessage message;
    message.CopyFrom(&h.message);
    char dos_name[kPathTextSize];
    char owner[kAccountTextSize];
    if (message.GetType() == eGVMsgObjectRenamed) {
      GVDriverMessage last;
      last.CopyFrom(&h.last);
      char old_dos[kPathTextSize];
      PolicyEvent(logging_, kSevInformation,
                  "Renamed object %s %" PRIu64 " more time(s) within %u seconds, last to %s; those renames were "
                  "applied and not logged one by one",
                  message.GetDosName(message.GetObjectPath(), old_dos, sizeof old_dos), h.count, repeat_seconds_,
                  last.GetDosName(last.GetObjectPath(), dos_name, sizeof dos_name));
      continue;
    }
    PolicyEvent(logging_, kSevWarning,
                "%s of %s, User %s was crossed %" PRIu64
                " more time(s) within %u seconds after its actions ran; those crossings were held back",
                ThresholdName(message).c_str(), message.GetDosObjectName(dos_name, sizeof dos_name),
                message.GetOwnerText(owner, sizeof owner), h.count, repeat_seconds_);
  }
}

void GVDriverMsgInterface::StartRepeatTimer() {
  if (!gate_ || repeat_seconds_ == 0) return;
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    timer_stop_ = false;
  }
  // Looks once a second: a count is said at most a second after its
  // interval ends.
  try {
    repeat_timer_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(timer_mutex_);
      while (!timer_wake_.wait_for(lock, std::chrono::seconds(1), [&] { return timer_stop_; })) {
        lock.unlock();
        SayHeldRepeats(false);
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    // No thread: the counts are said when the service stops.
    Event("Error Creating Thread", kSevWarning);
  }
}

void GVDriverMsgInterface::StopRepeatTimer() {
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    timer_stop_ = true;
  }
  timer_wake_.notify_all();
  if (repeat_timer_.joinable()) repeat_timer_.join();
}

void GVDriverMsgInterface::NoteShareDrop(const GVDriverMessage& message, const std::string& key) {
  constexpr size_t kMaxRuns = 4096;
  auto found = share_drops_.find(key);
  if (found == share_drops_.end()) {
    // A run beyond what is kept is counted with the first kept run.
    if (share_drops_.size() >= kMaxRuns) {
      ++share_drops_.begin()->second.count;
      return;
    }
    GVDriverMessage copy = message;
    char dos_name[kPathTextSize];
    char domain[kDomainTextSize] = "";
    std::string what = std::string("object ") + copy.GetDosObjectName(dos_name, sizeof dos_name) + " caused by ";
    const char* user = copy.GetUserName(domain, sizeof domain);
    what += domain[0] ? std::string(domain) + "\\" + user : std::string(user);
    PolicyEvent(logging_, kSevWarning,
                "Messages of %s are dropped: that account or object holds its share of the service's workers",
                what.c_str());
    found = share_drops_.emplace(key, ShareDrops{0, std::move(what)}).first;
  }
  ++found->second.count;
}

void GVDriverMsgInterface::EndShareDrops(const std::string& key) {
  auto found = share_drops_.find(key);
  if (found == share_drops_.end()) return;
  PolicyEvent(logging_, kSevWarning, "%" PRIu64 " message(s) of %s were dropped while it held its share of the workers",
              found->second.count, found->second.what.c_str());
  share_drops_.erase(found);
}

void GVDriverMsgInterface::SayAllShareDrops() {
  while (!share_drops_.empty()) EndShareDrops(share_drops_.begin()->first);
}

GVDriverMsgInterface::~GVDriverMsgInterface() {
  RequestStop();
  if (pool_ && pool_->Shutdown(kStopWaitMs)) delete pool_;
  // A pool whose workers still run is left to them (see StopWorkers).
  pool_ = nullptr;
  if (mail_logon_done_.load()) MailLogoffIfOpen();
}

void GVDriverMsgInterface::ClosePipe() {
  HANDLE pipe = pipe_.exchange(nullptr);
  if (pipe && pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
}

void GVDriverMsgInterface::RequestStop() {
  stop_.store(true);
  if (pool_) pool_->Close();
  // Closing the pipe ends a wait for a writer and a wait for a message.
  ClosePipe();
}

bool GVDriverMsgInterface::StopWorkers(uint32_t milliseconds) {
  if (!pool_) return true;
  pool_->Close();
  if (size_t dropped = pool_->DropQueued(); dropped != 0) {
    PolicyEvent(logging_, kSevWarning, "Stopping: %zu messages not yet handled were dropped", dropped);
  }
  if (pool_->Shutdown(milliseconds)) return true;
  if (unsigned waiting = pool_->InProgramWait(); waiting != 0) {
    PolicyEvent(logging_, 1, "Stopping: %u commands or pop-ups of actions keep running", waiting);
  }
  AbandonWaitingCrossings(logging_);
  return false;
}

void GVDriverMsgInterface::Event(const char* text, int32_t severity) const {
  gvsvc::LogServiceEvent(text, logging_, severity);
}

bool GVDriverMsgInterface::Dispatch(const GVDriverMessage& message, DWORD* error, bool quiet, bool entry_actions,
                                    bool user_actions) {
  WorkItem* item = NewWorkItem();
  if (!item) {
    Event("Error Allocating Memory", kSevSevere);
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  item->owner = this;
  item->message.CopyFrom(&message.Raw());
  item->logging = logging_;
  item->account = AccountKeyOf(message.Raw());
  item->object = ObjectKeyOf(message.Raw());
  item->quiet = quiet;
  item->entry_actions = entry_actions;
  item->user_actions = user_actions;
  // Taken before the item is handed over: a worker may free it at once.
  const std::string share_key = item->account + item->object;
  DWORD rc = pool_ ? pool_->Submit(item) : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
  if (rc == ERROR_SUCCESS) {
    if (!share_drops_.empty()) EndShareDrops(share_key);
    return true;
  }
  delete item;
  if (rc == ERROR_NOT_ENOUGH_QUOTA) {
    NoteShareDrop(message, share_key);
    return true;
  }
  if (rc == ERROR_SHUTDOWN_IN_PROGRESS) {
    *error = 0;
    return false;
  }
  // No worker could be started for it: this message is lost, the next ones
  // are tried again.
  Event("Error Creating Thread", kSevSevere);
  return true;
}

DWORD GVDriverMsgInterface::ReadMessages() {
  StartRepeatTimer();
  DWORD result = ReadLoop();
  StopRepeatTimer();
  SayHeldRepeats(true);
  SayAllShareDrops();
  return result;
}

DWORD GVDriverMsgInterface::ReadLoop() {
  GVDriverMessage message;
  int counted_failures = 0;
  // A longer message fails the read with ERROR_MORE_DATA.
  alignas(8) uint8_t buffer[kDriverMessageSize];
  for (;;) {
    if (stop_.load()) return 0;
    HANDLE pipe = pipe_.load();
    if (!ConnectNamedPipe(pipe, nullptr)) {
      DWORD error = GetLastError();
      if (stop_.load()) return 0;
      if (error == ERROR_NO_DATA) {
        // The writer came and went before we looked: listen again.
        DisconnectNamedPipe(pipe);
        continue;
      }
      if (error != ERROR_PIPE_CONNECTED) {
        Event("Error connecting to named pipe", kSevSevere);
        return error != 0 ? error : static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED);
      }
      // A writer that connected before we waited is connected.
    }

    for (;;) {
      DWORD read = 0;
      if (!ReadFile(pipe, buffer, kDriverMessageSize, &read, nullptr)) {
        DWORD error = GetLastError();
        if (stop_.load()) return 0;
        if (error == ERROR_BROKEN_PIPE) {
          DisconnectNamedPipe(pipe);
          break;
        }
        if (counted_failures >= kMaxCountedReadFailures) {
          Event("Attempted to Reconnect to named pipe 20 Times. Exiting Service", kSevSevere);
          return error != 0 ? error : static_cast<DWORD>(ERROR_GEN_FAILURE);
        }
        DisconnectNamedPipe(pipe);
        ++counted_failures;
        break;
      }
      if (read != kDriverMessageSize) {
        // Only whole messages are taken; anything else is nobody's message.
        PolicyEvent(logging_, kSevWarning, "Discarded a message of %u bytes, a message has %zu bytes",
                    static_cast<unsigned>(read), kDriverMessageSize);
        continue;
      }
      message.CopyFrom(buffer);
      switch (message.GetType()) {
        case eGVMsgPermQuotaExceeded:
        case eGVMsgWriteRefused:
        case eGVMsgOverDraftExceeded:
          // The reader logs these itself, and only when logging is on.
          if (logging_ == 1) LogLimitMessage(&message);
          break;
        default: {
          // A repeat of a threshold that acted within the interval is only
          // counted: it takes no place in the queue. A general entry's
          // crossing by another user acts for that user only.
          RepeatGate::Parts parts;
          if (message.GetType() == eGVMsgThresholdExceeded) {
            parts = gate_->AdmitParts(message.Raw(), GvNow());
            if (!parts.Any()) break;
          }
          // A rename is always applied; only the first of an object's
          // renames within the interval is said, the rest counted.
          const bool quiet = message.GetType() == eGVMsgObjectRenamed && !gate_->Admit(message.Raw(), GvNow());
          DWORD error = 0;
          if (!Dispatch(message, &error, quiet, parts.entry, parts.user)) {
            if (stop_.load()) return 0;
            return error != 0 ? error : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
          }
          break;
        }
      }
    }
  }
}

}  // namespace gvpolicy
