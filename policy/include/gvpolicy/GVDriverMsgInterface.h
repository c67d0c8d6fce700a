// GVDriverMsgInterface: the policy service's object for one service run. It
// holds the service account's texts, the server end of the event pipe
// "\\.\pipe\GvDriverToServerConduit" (only the local system account may
// connect, and no child process ever inherits it), the logging switch and
// the mail state; ReadMessages reads the filter's messages on the service
// thread and hands every message that asks for work to a bounded pool of
// worker threads, which run ThreadDispatcher and, for a crossed threshold,
// ProcessPolicy.
//
// Thread safety: construction, ReadMessages and destruction belong to the
// service thread; RequestStop may be called from any thread; the workers
// read the switch, the texts and the log pointer and call ProcessPolicy,
// ExpandMessage and MailLogon concurrently (MailLogon serialises itself).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "gv/GravonelActionRec.h"
#include "gv/GravonelBaseDbRec.h"
#include "gv/GravonelDbRec.h"
#include "gvpolicy/GVDriverMessage.h"
#include "gvsvc/Log.h"
#include "gvsvc/ProductKey.h"
#include "win32/Types.h"

namespace gvpolicy {

class RepeatGate;
class WorkerPool;

inline constexpr char kPolicyServiceName[] = "GVPolicy";
inline constexpr char kDriverPipeName[] = "\\\\.\\pipe\\GvDriverToServerConduit";
// Messages the pipe holds before the filter drops the next one.
inline constexpr uint32_t kPipeMessageRoom = 64;
// Read failures (other than the writer going away) that the reader takes
// before it gives up: the one after them ends the service.
inline constexpr int kMaxCountedReadFailures = 20;
// Worker threads that run messages at once, and messages waiting for them
// before the reader waits too (the pipe then fills and the filter drops).
inline constexpr unsigned kMaxWorkers = 8;
inline constexpr size_t kMaxQueuedMessages = 256;
// One account's and one quota object's share of those: items running at
// once, and items queued or running. A message past its share is dropped
// (said in the event log) without holding up the reader, so one account's
// flood of crossings, even of slow commands, leaves workers and queue
// places to every other account and object.
inline constexpr unsigned kMaxRunningPerAccount = 6;
inline constexpr unsigned kMaxRunningPerObject = 4;
inline constexpr size_t kMaxHeldPerAccount = 128;
inline constexpr size_t kMaxHeldPerObject = 32;
// A threshold crossed again within this many seconds after its actions ran
// does not act again; those repeats are counted and said in one event line
// when the interval ends. "ThresholdRepeatSeconds" of the product key (a
// text, 0 to kMaxRepeatSeconds; 0 holds nothing back; `gvservice
// threshold-repeat` writes it) sets another; a value that is no such text
// is said and the default used.
inline constexpr uint32_t kDefaultRepeatSeconds = 60;
inline constexpr uint32_t kMaxRepeatSeconds = gvsvc::kMaxThresholdRepeatSeconds;
// The longest setting the reader takes, terminator included.
inline constexpr size_t kRepeatTextSize = 40;
// The most entries remembered as said to be missing for a crossing.
inline constexpr size_t kMaxMissingEntriesSaid = 4096;
// How long a stopping service waits for the reader and for running workers.
inline constexpr uint32_t kStopWaitMs = 20000;

// Sizes of the interface's texts, terminator included.
inline constexpr size_t kServiceDomainSize = 65;
inline constexpr size_t kComputerUncSize = 27;

class GVDriverMsgInterface {
 public:
  // Builds the interface: service account and domain, computer UNC name,
  // privileges, the event pipe and the logging switch ("PolicyLogging" of
  // the product key). log is the service log (not owned; may be null). On
  // success ConstructionError() is 0 and so is the thread's last error;
  // otherwise both hold the Win32 error of the failed step, whose text has
  // been written to the event log.
  explicit GVDriverMsgInterface(gvsvc::Log* log);
  // Stops the workers (bounded by kStopWaitMs), closes the mail session when
  // one is open, and closes the pipe unless RequestStop already did.
  ~GVDriverMsgInterface();
  GVDriverMsgInterface(const GVDriverMsgInterface&) = delete;
  GVDriverMsgInterface& operator=(const GVDriverMsgInterface&) = delete;

  // Reads the event pipe until the reader gives up or a stop is requested.
  // Returns 0 after a requested stop, else the Win32 error that ended it
  // (never 0: out of memory gives ERROR_NOT_ENOUGH_MEMORY). While it reads,
  // the counts of held-back repeats are said as their intervals end; on its
  // way out it says every count not yet said (held-back repeats and
  // messages dropped past an account's or object's share).
  DWORD ReadMessages();

  // The interval within which a threshold's repeats are held back.
  uint32_t RepeatSeconds() const { return repeat_seconds_; }

  // Ends ReadMessages (from any thread): the pipe is closed, a wait for a
  // writer or for a message returns, and no new work is queued.
  void RequestStop();
  bool StopRequested() const { return stop_.load(); }

  // The stop of the workers: messages still queued are dropped (their
  // number said in the event log), and the running workers finish, waited
  // for at most milliseconds. A worker that only waits for the command or
  // pop-up of its action is not waited for: that program is a process of
  // its own and outlives the service (their number is said in the event
  // log). True when every worker has ended; false leaves the rest running
  // (the interface must then outlive them, so its owner keeps it).
  bool StopWorkers(uint32_t milliseconds);

  // Runs the actions of one crossed threshold (action: the entry of the
  // message's level in record): the quota's own actions when entry_actions
  // is set, those for the acting user when user_actions is (the repeat
  // gate's parts). Never throws. (Policy actions.)
  void ProcessPolicy(gv::GravonelActionRec* action, gv::GravonelDbRec* record, GVDriverMessage* message,
                     bool entry_actions = true, bool user_actions = true);
  // Replaces the message macros of text (1,024 bytes, in place).
  void ExpandMessage(char* text, GVDriverMessage* message, gv::GravonelBaseDbRec* record);
  // Opens the service's mail session once; a failure is tried again at the
  // next mail. Serialised by mail_mutex_.
  void MailLogon();
  // Closes the mail session when one is open (the destructor's step).
  void MailLogoffIfOpen();

  // 1 when request logging is on: the logging argument of every event of
  // this interface and of its workers.
  int LoggingSwitch() const { return logging_; }
  const char* ServiceDomain() const { return service_domain_; }
  const char* ComputerUncName() const { return computer_unc_; }
  gvsvc::Log* GetLog() const { return log_; }
  DWORD ConstructionError() const { return construction_error_; }
  // 1 once MailLogon succeeded.
  int MailLogonDone() const { return mail_logon_done_.load(); }

  // Writes text with severity through the service's event writer, with this
  // interface's logging switch as the logging argument.
  void Event(const char* text, int32_t severity) const;

  // Whether a crossing of the entry key (its object and owner) is the first
  // since the service started to find no entry at the quota server; marks
  // it so. Safe across threads; past kMaxMissingEntriesSaid keys the marks
  // start again, so a name may then be said once more.
  bool FirstMissingEntry(const std::string& key);

 private:
  friend class GVDriverMsgInterfaceTest;
  DWORD Construct();
  // Hands one message to the workers. False when the service is stopping
  // or out of memory (then *error is set).
  bool Dispatch(const GVDriverMessage& message, DWORD* error, bool quiet = false, bool entry_actions = true,
                bool user_actions = true);
  // Closes the pipe handle once, whoever comes first.
  void ClosePipe();
  // Writes the line of a limit message (types 1 to 3).
  void LogLimitMessage(GVDriverMessage* message) const;
  // The reading loop of ReadMessages.
  DWORD ReadLoop();
  // Reads "ThresholdRepeatSeconds" (the default when absent; said and the
  // default when it is no number in range, not a text, too long for the
  // reader or unreadable).
  uint32_t ReadRepeatSeconds() const;
  // The timer that says the counts of ended intervals: started and ended by
  // ReadMessages.
  void StartRepeatTimer();
  void StopRepeatTimer();
  // Says the counts of intervals that ended (all of them when all is set).
  void SayHeldRepeats(bool all);
  // A message dropped past its account's or object's share (first of a run
  // said at once), and the end of such a run (its count said). Reader only.
  void NoteShareDrop(const GVDriverMessage& message, const std::string& key);
  void EndShareDrops(const std::string& key);
  void SayAllShareDrops();

  int logging_ = 0;
  char service_domain_[kServiceDomainSize] = {};
  char computer_unc_[kComputerUncSize] = {};
  std::atomic<int> mail_logon_done_{0};
  std::mutex mail_mutex_;
  std::atomic<HANDLE> pipe_{nullptr};
  gvsvc::Log* log_ = nullptr;
  DWORD construction_error_ = 0;
  std::atomic<bool> stop_{false};
  WorkerPool* pool_ = nullptr;
  uint32_t repeat_seconds_ = kDefaultRepeatSeconds;
  std::unique_ptr<RepeatGate> gate_;
  std::thread repeat_timer_;
  std::mutex timer_mutex_;
  std::condition_variable timer_wake_;
  bool timer_stop_ = false;
  // Runs of share drops not yet counted in the log, by account and object.
  struct ShareDrops {
    uint64_t count = 0;
    std::string what;  // "object X caused by Y"
  };
  std::map<std::string, ShareDrops> share_drops_;
  // Entries said to be missing for a crossing (FirstMissingEntry).
  std::mutex missing_mutex_;
  std::set<std::string> missing_said_;
};

// The service log's lock: held only while one line is appended, never
// across a request, so the reader's lines never wait for a quota server.
void LockLogFile();
void UnlockLogFile();

// The lock of the workers' quota-server requests: one request at a time in
// the process, each worker with its own client. Held for one request,
// never across the actions, and never taken by the reader.
void LockQuotaRequests();
void UnlockQuotaRequests();

// Holds the quota-request lock for a scope.
class QuotaRequestLock {
 public:
  QuotaRequestLock() { LockQuotaRequests(); }
  ~QuotaRequestLock() { UnlockQuotaRequests(); }
  QuotaRequestLock(const QuotaRequestLock&) = delete;
  QuotaRequestLock& operator=(const QuotaRequestLock&) = delete;
};
// The quota-request lock's earlier name (it once was the log's lock too).
using LogFileLock = QuotaRequestLock;

}  // namespace gvpolicy
