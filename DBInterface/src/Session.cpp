// The client sessions of GVSrv: one thread per connection, reading one
// request after the other and serving it as the client, and the
// state-change lists through which each session learns the changes the
// others made.
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Server.h"
#include "gv/GVDBApi.h"
#include "gv/TextFit.h"
#include "gvsvc/DosDevices.h"
#include "gvsvc/ErrorState.h"
#include "gvsvc/ServiceEvent.h"
#include "gvsvc/Text.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"
#include "win32/Registry.h"
#include "win32/Sync.h"
#include "win32/Volume.h"

namespace gvsrv {

using gv::GVServerCommunicationBaseDbRec;
using gv::GVServerCommunicationBoolRec;
using gv::GVServerCommunicationDbRec;
using gv::GVServerCommunicationFileRec;
using gv::GVServerCommunicationGenericRec;
using gv::GVServerCommunicationNodeRec;
using gv::GVServerCommunicationParseRec;
using gv::GVServerCommunicationRenameRec;
using gv::GVServerCommunicationSaveRetRec;
using gv::GVServerCommunicationStateChangedRec;
using gv::GVServerCommunicationUserRec;

namespace {

// A session's pending changes (pclData with its pclList): records in arrival
// order, and how many were dropped since the last fetch.
struct PendingChange {
  uint64_t sequence;  // grows with every change appended to the list
  GVServerCommunicationStateChangedRec record;
};
struct PendingList {
  std::deque<PendingChange> records;
  uint64_t next_sequence = 1;
  uint32_t dropped = 0;
};

// pclStateList: every session's list, keyed by its thread id; guarded by
// the process mutex.
std::map<uint32_t, std::unique_ptr<PendingList>>& StateLists() {
  static auto* lists = new std::map<uint32_t, std::unique_ptr<PendingList>>;
  return *lists;
}

struct Session {
  HANDLE pipe;
  uint32_t thread_id;
  std::unique_ptr<gv::GVDBApi> api;
  bool impersonating = false;
  bool going_on = true;
};

// The idle watch: every session's pipe and, while it waits for its client
// (for the next request, or to take a reply it writes), since when. A
// session waiting longer than the idle limit is disconnected (its read or
// write then fails) and marked, so it says why it ended. The map and each
// record's timed_out are guarded by g_watch_mutex; a session leaves the
// watch before it closes its pipe. What a session waits for, and since
// when, it sets on its own record without the mutex (four times a request,
// on every session at once), so the watcher reads those two atomically:
// since is stored before waiting, so a wait it sees is never older than
// the time beside it.
enum class Wait { kNone, kRequest, kReplyTaken };
struct Watched {
  HANDLE pipe;
  std::atomic<Wait> waiting{Wait::kNone};
  std::atomic<std::chrono::steady_clock::rep> since{0};
  Wait timed_out = Wait::kNone;  // what the session waited for when it was ended
};
std::mutex g_watch_mutex;
std::map<uint32_t, Watched> g_watched;
thread_local Watched* t_watched = nullptr;  // the calling session's record, while it is watched
// The first write to its client that failed in the calling session (0:
// none). The client is gone then: the session writes nothing more and ends,
// and its failure is said once.
thread_local uint32_t t_write_failed = 0;

void Watch(uint32_t thread_id, HANDLE pipe) {
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  g_watched.erase(thread_id);
  Watched& w = g_watched.try_emplace(thread_id).first->second;
  w.pipe = pipe;
  t_watched = &w;
}

// Leaves the watch; what the session waited for when the watch ended it for
// idling, kNone when it did not.
Wait Unwatch(uint32_t thread_id) {
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  t_watched = nullptr;
  auto it = g_watched.find(thread_id);
  if (it == g_watched.end()) return Wait::kNone;
  Wait timed_out = it->second.timed_out;
  g_watched.erase(it);
  return timed_out;
}

// Marks what the calling session waits for from now on (none: it waits for
// nothing). A thread that is no watched session marks nothing.
void SetWaiting(Wait waiting) {
  Watched* w = t_watched;
  if (!w) return;
  w->since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  w->waiting.store(waiting, std::memory_order_release);
}

void WatchIdleSessions(unsigned limit_ms) {
  const auto limit = std::chrono::milliseconds(limit_ms);
  const auto period = std::clamp(limit / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  for (;;) {
    std::this_thread::sleep_for(period);
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    for (auto& [id, w] : g_watched) {
      Wait waiting = w.waiting.load(std::memory_order_acquire);
      std::chrono::steady_clock::time_point since{
          std::chrono::steady_clock::duration(w.since.load(std::memory_order_relaxed))};
      if (waiting == Wait::kNone || w.timed_out != Wait::kNone || now - since < limit) continue;
      w.timed_out = waiting;
      DisconnectNamedPipe(w.pipe);
    }
  }
}

// The GVDBApi objects of ended sessions, kept for the sessions to come: a
// new session then starts without opening the policy database and the
// kernel's control device again. Each is handed out whole to one session
// at a time; its enumeration context is ended before it is kept.
constexpr size_t kKeptApis = 16;
std::mutex g_kept_apis_mutex;
std::vector<std::unique_ptr<gv::GVDBApi>>& KeptApis() {
  static auto* apis = new std::vector<std::unique_ptr<gv::GVDBApi>>;
  return *apis;
}

// A kept object, else a new one; null when memory ran out.
std::unique_ptr<gv::GVDBApi> TakeApi() {
  {
    std::lock_guard<std::mutex> lock(g_kept_apis_mutex);
    auto& kept = KeptApis();
    if (!kept.empty()) {
      std::unique_ptr<gv::GVDBApi> api = std::move(kept.back());
      kept.pop_back();
      return api;
    }
  }
  return std::unique_ptr<gv::GVDBApi>(new (std::nothrow) gv::GVDBApi());
}

// Keeps a session's object for the next session, unless enough are kept or
// it lacks a part.
void KeepApi(std::unique_ptr<gv::GVDBApi> api) {
  if (!api || !api->IsReady()) return;
  api->EndContext();
  std::lock_guard<std::mutex> lock(g_kept_apis_mutex);
  auto& kept = KeptApis();
  if (kept.size() >= kKeptApis) return;
  try {
    kept.push_back(std::move(api));
  } catch (const std::bad_alloc&) {
  }
}

// One read from the client, watched for idling.
BOOL ReadFromClient(Session& s, void* buffer, DWORD size, DWORD* got) {
  SetWaiting(Wait::kRequest);
  BOOL ok = ReadFile(s.pipe, buffer, size, got, nullptr);
  SetWaiting(Wait::kNone);
  return ok;
}

// One read of a whole body record. A failed or empty read, a message longer
// than the record (ERROR_MORE_DATA) or a shorter one ends the session.
template <typename Record>
bool ReadBody(Session& s, Record* body) {
  DWORD got = 0;
  BOOL ok = ReadFromClient(s, body, sizeof(Record), &got);
  if (!ok || got != sizeof(Record)) {
    SessionEvent("Error Reading Named Pipe");
    s.going_on = false;
    return false;
  }
  return true;
}

// A reply the session writes itself; a failed write ends the session.
void Reply(Session& s, const void* record, uint32_t size) {
  if (WriteRecord(s.pipe, record, size) != 0) s.going_on = false;
}

// The header {code, status, value} back to the client.
void EchoHeader(Session& s, GVServerCommunicationBoolRec* header, uint32_t status) {
  header->_uiStatus = status;
  Reply(s, header, sizeof *header);
}

// The mapped (DOS) name of device + path, as a change names its object.
std::string MappedName(const char* device, const char* path, const char* owner = nullptr) {
  gv::GravonelBaseDbRec record;
  record.Clear();
  record.SetObjectName(device, path);
  if (owner) record.SetFileOwner(owner);
  return record.SetMappedName();
}

std::string DosName(const char* device, const char* path) {
  char dos[gvsvc::kDeviceNameSize];
  gvsvc::NtDeviceToDosName(device, dos, sizeof dos);
  return std::string(dos) + path;
}

// Serves one request whose header was read. Clears s.going_on when the
// session ends.
void Dispatch(Session& s, GVServerCommunicationBoolRec& header) {
  gv::GVDBApi& api = *s.api;
  constexpr uint32_t kUnterminated = ERROR_INVALID_PARAMETER;
  switch (header._uiCode) {
    case gv::GVGet__1: {
      auto reply = std::make_unique<GVServerCommunicationDbRec>();
      reply->_uiStatus = api.Get(&reply->_clRecord);
      Reply(s, reply.get(), sizeof *reply);
      break;
    }
    case gv::GVGet__2: {
      GVServerCommunicationBaseDbRec reply;
      reply._uiStatus = api.Get(&reply._clRecord, static_cast<int32_t>(header._uiValue));
      Reply(s, &reply, sizeof reply);
      break;
    }
    case gv::GVGet__3: {
      auto body = std::make_unique<GVServerCommunicationDbRec>();
      if (!ReadBody(s, body.get())) break;
      if (body->TerminateTexts()) {
        body->_uiStatus = kUnterminated;
      } else {
        char path[gv::GravonelBaseDbRec::kObjectNameSize];
        body->_clRecord.GetFileName(path);
        std::string device = body->_clRecord.GetDeviceName();
        body->_uiStatus = api.Get(&body->_clRecord, device.c_str(), path, static_cast<int32_t>(body->_uiGetOption));
      }
      Reply(s, body.get(), sizeof *body);
      break;
    }
    case gv::GVGet__4: {
      GVServerCommunicationBaseDbRec body;
      if (!ReadBody(s, &body)) break;
      if (body.TerminateTexts()) {
        body._uiStatus = kUnterminated;
      } else {
        char path[gv::GravonelBaseDbRec::kObjectNameSize];
        body._clRecord.GetFileName(path);
        std::string device = body._clRecord.GetDeviceName();
        body._uiStatus = api.Get(&body._clRecord, device.c_str(), path, 0);
      }
      Reply(s, &body, sizeof body);
      break;
    }
    case gv::GVGet__5:
    case gv::GVGet__6: {
      GVServerCommunicationGenericRec body;
      if (!ReadBody(s, &body)) break;
      bool open = body.TerminateTexts() != 0;
      if (header._uiCode == gv::GVGet__5) {
        auto reply = std::make_unique<GVServerCommunicationDbRec>();
        reply->_uiStatus = open ? kUnterminated
                                : api.Get(&reply->_clRecord, body._acDevice, body._acPath, body._acOwner,
                                          static_cast<int32_t>(body._uiValue));
        Reply(s, reply.get(), sizeof *reply);
      } else {
        GVServerCommunicationBaseDbRec reply;
        reply._uiStatus = open ? kUnterminated : api.Get(&reply._clRecord, body._acDevice, body._acPath, body._acOwner);
        Reply(s, &reply, sizeof reply);
      }
      break;
    }
    case gv::GVDelete__1:
    case gv::GVDelete__2: {
      GVServerCommunicationGenericRec body;
      if (!ReadBody(s, &body)) break;
      if (body.TerminateTexts()) {
        EchoHeader(s, &header, kUnterminated);
        break;
      }
      bool one_owner = header._uiCode == gv::GVDelete__2;
      std::vector<gv::GVDBApi::FilterAlignment> kept;
      uint32_t status = one_owner ? api.Delete(body._acDevice, body._acPath, body._acOwner, &kept)
                                  : api.Delete(body._acDevice, body._acPath, &kept);
      // A record the deleted entry kept the id of but that is another
      // folder's quota (only a caller who may change quotas gets this far;
      // one line for each entry deleted).
      for (const gv::GVDBApi::FilterAlignment& a : kept) {
        const std::string text =
            NotOneQuotaText(a, ("The filter's quota of " + a.entry_object +
                                " was deleted; the record was left to its own folder's quota, unchanged")
                                   .c_str());
        gvsvc::LogServiceEvent(text.c_str(), LoggingOn(), gvsvc::kSevWarning);
      }
      if (status == 0) {
        if (one_owner) {
          gv::GravonelBaseDbRec record;
          record.Clear();
          record.SetObjectName(body._acDevice, body._acPath);
          record.SetFileOwner(body._acOwner);
          std::string object = record.SetMappedName();
          BroadcastStateChange(gv::GVDelete__2, object.c_str(), record.GetFileOwner(), s.thread_id);
        } else {
          BroadcastStateChange(gv::GVDelete__1, MappedName(body._acDevice, body._acPath).c_str(), "", s.thread_id);
        }
      }
      if (one_owner) {
        LogRequest("%s, ObjectName: %s%s, File Owner: %s", "GVDelete__2", body._acDevice, body._acPath,
                   body._acOwner);
      } else {
        LogRequest("%s, ObjectName: %s%s", "GVDelete__1", body._acDevice, body._acPath);
      }
      EchoHeader(s, &header, status);
      break;
    }
    case gv::GVGetById: {
      auto reply = std::make_unique<GVServerCommunicationDbRec>();
      reply->_uiStatus = api.GetById(&reply->_clRecord, header._uiValue);
      LogRequest("%s, Record Id: %u", "GVGetById", header._uiValue);
      Reply(s, reply.get(), sizeof *reply);
      break;
    }
    case gv::GVDeleteById: {
      GVServerCommunicationGenericRec body;
      if (!ReadBody(s, &body)) break;
      if (body.TerminateTexts()) {
        EchoHeader(s, &header, kUnterminated);
        break;
      }
      std::string object;
      uint32_t status = api.DeleteById(body._uiValue, body._acDevice, body._acPath, &object);
      if (status == 0) {
        // The other sessions learn that the quota of that record went.
        if (object.empty()) object = MappedName(body._acDevice, body._acPath);
        BroadcastStateChange(gv::GVDelete__1, object.c_str(), "", s.thread_id);
      }
      LogRequest("%s, Record Id: %u, ObjectName: %s%s", "GVDeleteById", body._uiValue, body._acDevice,
                 body._acPath);
      EchoHeader(s, &header, status);
      break;
    }
    case gv::GVSave: {
      auto body = std::make_unique<GVServerCommunicationDbRec>();
      if (!ReadBody(s, body.get())) break;
      GVServerCommunicationSaveRetRec reply;
      // A text that fills its field to the last byte did not fit it: the
      // record would be stored cut (a quota on another folder, another
      // command). Refused, nothing changed.
      if (std::string why = gv::RecordTextOverflow(body->_clRecord); !why.empty()) {
        reply._uiStatus = ERROR_FILENAME_EXCED_RANGE;
        LogRequest("%s refused: %s", "GVSave", why.c_str());
        Reply(s, &reply, sizeof reply);
        break;
      }
      if (body->TerminateTexts()) {
        reply._uiStatus = kUnterminated;
        Reply(s, &reply, sizeof reply);
        break;
      }
      gv::GravonelDbRec& record = body->_clRecord;
      reply._uiStatus = api.Save(&record, static_cast<int32_t>(body->_uiSaveOption));
      if (reply._uiStatus == 0) {
        std::string mapped = record.SetMappedName();
        if (!mapped.empty()) BroadcastStateChange(gv::GVSave, mapped.c_str(), record.GetFileOwner(), s.thread_id);
        reply._uiRecordId = record.GetRecordId();
        reply._iCreationTime = record.GetCreationTime();
        reply._iModifiedTime = record.GetModifiedTime();
        gvsvc::CopyText(reply._acLastOwnerWhoModified, sizeof reply._acLastOwnerWhoModified,
                        record.GetLastOwnerWhoModified(), sizeof record._acLastOwnerWhoModified);
        gvsvc::CopyText(reply._acMappedName, sizeof reply._acMappedName, mapped.c_str());
        reply._uiAttributes = record.GetAttributes();
      }
      LogRequest("%s, ObjectName: %s, File Owner: %s", "GVSave", record.GetObjectName(), record.GetFileOwner());
      Reply(s, &reply, sizeof reply);
      break;
    }
    case gv::GVRename: {
      GVServerCommunicationRenameRec body;
      if (!ReadBody(s, &body)) break;
      if (body.TerminateTexts()) {
        EchoHeader(s, &header, kUnterminated);
        break;
      }
      // A new name longer than a quota's object name holds is never cut.
      if (!gv::ObjectNameTooLong(body._acNewDevice, body._acNewPath).empty()) {
        EchoHeader(s, &header, ERROR_FILENAME_EXCED_RANGE);
        break;
      }
      uint32_t status = api.Rename(body._acOldDevice, body._acOldPath, body._acNewDevice, body._acNewPath);
      if (status == 0) {
        BroadcastStateChange(gv::GVRename, DosName(body._acOldDevice, body._acOldPath).c_str(),
                             DosName(body._acNewDevice, body._acNewPath).c_str(), s.thread_id);
      }
      LogRequest("%s, Device: %s, File Name: %s", "GVRename", body._acOldDevice, body._acOldPath);
      EchoHeader(s, &header, status);
      break;
    }
    case gv::GVDoesObjectExist: {
      GVServerCommunicationGenericRec body;
      if (!ReadBody(s, &body)) break;
      GVServerCommunicationBoolRec reply;
      if (body.TerminateTexts()) {
        reply._uiStatus = kUnterminated;
      } else {
        reply._uiValue = static_cast<uint32_t>(api.DoesObjectExist(body._acPath));
      }
      LogRequest("%s, ObjectName:", "GVDoesObjectExist");
      Reply(s, &reply, sizeof reply);
      break;
    }
    case gv::EndContext:
      api.EndContext();
      LogRequest("EndContext");
      break;
    case gv::GVGetAllUsers: {
      LogRequest("GVGetAllUsers");
      GVServerCommunicationUserRec body;
      if (!ReadBody(s, &body)) break;
      if (body.TerminateTexts()) {
        GVServerCommunicationUserRec end;
        end._uiStatus = kUnterminated;
        WriteRecord(s.pipe, &end, sizeof end);
        break;
      }
      HandleGetAllUsers(s.pipe, body._acName, static_cast<int>(body._uiValue));
      break;
    }
    case gv::GVDisconnect:
      api.EndContext();
      s.going_on = false;
      break;
    case gv::GVParseObject: {
      GVServerCommunicationParseRec body;
      if (!ReadBody(s, &body)) break;
      GVServerCommunicationBaseDbRec reply;
      if (body.TerminateTexts()) {
        reply._uiStatus = kUnterminated;
      } else {
        // Run as the client: what it cannot see is not found for it.
        char local[gv::GravonelBaseDbRec::kMappedNameSize] = "";
        uint64_t size = 0;
        int not_ntfs = 0;
        reply._uiStatus = ParseObjectPath(body._acName, local, sizeof local, &size, &not_ntfs);
        gvsvc::CopyText(reply._clRecord._acMappedName, sizeof reply._clRecord._acMappedName, local);
        reply._clRecord.SetPermQuota(size);
        reply._uiValue = static_cast<uint32_t>(not_ntfs);
      }
      LogRequest("%s, ObjectName: %s", "GVParseObject", body._acName);
      Reply(s, &reply, sizeof reply);
      break;
    }
    case gv::GVParseDevice: {
      GVServerCommunicationGenericRec body;
      if (!ReadBody(s, &body)) break;
      if (body.TerminateTexts()) {
        body._uiStatus = kUnterminated;
      } else {
        body._uiStatus = 0;
        char name[sizeof body._acPath];
        std::memcpy(name, body._acPath, sizeof name);
        gvsvc::ParseDosDeviceFile(body._acDevice, sizeof body._acDevice, body._acText, sizeof body._acText, name,
                                  sizeof name);
      }
      LogRequest("%s, ObjectName: %s", "GVParseDevice", body._acPath);
      Reply(s, &body, sizeof body);
      break;
    }
    case gv::GVStateChanged:
      LogRequest("GVStateChanged");
      HandleStateChanged(s.pipe, s.thread_id);
      break;
    case gv::GVGetDevices:
      LogRequest("GVGetDevices");
      HandleGetDevices(s.pipe);
      break;
    case gv::GVGetFiles: {
      GVServerCommunicationFileRec body;
      if (!ReadBody(s, &body)) break;
      LogRequest("GVGetFiles");
      if (body.TerminateTexts()) {
        GVServerCommunicationFileRec end;
        end._uiStatus = kUnterminated;
        WriteRecord(s.pipe, &end, sizeof end);
        break;
      }
      HandleGetFiles(s.pipe, body._acText);
      break;
    }
    case gv::GVGetDeviceInfo: {
      GVServerCommunicationParseRec body;
      if (!ReadBody(s, &body)) break;
      if (body.TerminateTexts()) {
        body._uiStatus = kUnterminated;
      } else {
        uint32_t type = 0;
        int not_ntfs = 0;
        body._uiStatus = GetDriveInfo(body._acName, &type, &not_ntfs, nullptr);
        body._uiDriveType = type;
        body._uiNotNtfs = static_cast<uint32_t>(not_ntfs);
      }
      LogRequest("%s, ObjectName: %s", "GVGetDeviceInfo", body._acName);
      Reply(s, &body, sizeof body);
      break;
    }
    case gv::GVScan: {
      GVServerCommunicationGenericRec body;
      if (!ReadBody(s, &body)) break;
      uint32_t status = body.TerminateTexts() ? kUnterminated : api.Scan(body._acDevice, body._acPath);
      LogRequest("%s, ObjectName: %s", "GVScan", body._acPath);
      EchoHeader(s, &header, status);
      break;
    }
    case gv::GVGetDomains:
      LogRequest("GVGetDomains");
      HandleGetDomains(s.pipe);
      break;
    case gv::GVGetProperties:
      LogRequest("GVGetProperties");
      HandleGetProperties(s.pipe);
      break;
    case gv::GVIsPdcBdc: {
      LogRequest("GVIsPdcBdc");
      GVServerCommunicationNodeRec body;
      if (!ReadBody(s, &body)) break;
      if (body.TerminateTexts()) {
        GVServerCommunicationBoolRec reply;
        reply._uiStatus = kUnterminated;
        WriteRecord(s.pipe, &reply, sizeof reply);
        break;
      }
      HandleIsPdcBdc(s.pipe, body._acMachine, body._acDomain);
      break;
    }
    case gv::GVUserInfo:
      LogRequest("GVUserInfo");
      HandleUserInfo(s.pipe);
      break;
    default:
      EchoHeader(s, &header, gv::kGVStatusUnknownRequest);
      s.going_on = false;
      break;
  }
}

}  // namespace

std::atomic<void (*)()> session_told_hook{nullptr};

uint32_t WriteRecord(HANDLE pipe, const void* record, uint32_t size) {
  if (t_write_failed != 0) return t_write_failed;
  DWORD written = 0;
  // A client that sends requests and never reads the replies holds the write
  // up once the pipe is full: watched like a client that asks nothing.
  SetWaiting(Wait::kReplyTaken);
  BOOL ok = WriteFile(pipe, record, size, &written, nullptr);
  SetWaiting(Wait::kNone);
  if (!ok || written != size) {
    DWORD error = GetLastError();
    if (error == 0) error = ERROR_WRITE_FAULT;
    SessionEvent("Error Write Named Pipe");
    if (t_watched) t_write_failed = error;  // a session's: its client is gone
    return error;
  }
  return 0;
}

void StartIdleWatch() {
  static std::once_flag once;
  unsigned limit = SessionIdleMilliseconds();
  if (limit == 0) return;
  std::call_once(once, [limit] {
    try {
      std::thread(WatchIdleSessions, limit).detach();
    } catch (const std::system_error&) {
      gvsvc::LogServiceEvent("Error CreateThread", LoggingOn(), gvsvc::kSevSevere);
    }
  });
}

DWORD ClientSessionThread(LPVOID argument) {
  std::unique_ptr<SessionStart> start(static_cast<SessionStart*>(argument));
  Session s{start->pipe, GetCurrentThreadId(), nullptr};
  t_write_failed = 0;
  SetSessionClient(&start->client);
  CreateStateList(s.thread_id);
  Watch(s.thread_id, s.pipe);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | 0x0004 | SEM_NOOPENFILEERRORBOX);
  try {
    while (s.going_on) {
      GVServerCommunicationBoolRec header;
      DWORD got = 0;
      BOOL ok = ReadFromClient(s, &header, sizeof header, &got);
      if (!ok || got != sizeof header) {
        // Gone, or something that is no request header: the session ends.
        LogRequest("Disconnect from client");
        if (s.api) s.api->EndContext();
        break;
      }
      // The registry is looked at once for the whole request.
      GvRegReadScope registry_scope;
      if (!s.api) {
        s.api = TakeApi();
        if (!s.api) {
          SessionEvent("Error new GVDBApi");
          break;
        }
      }
      if (!s.impersonating) {
        if (LoggingOn()) SessionEvent("In ImpersonateNamedPipeClient");
        if (!ImpersonateNamedPipeClient(s.pipe)) {
          SessionEvent("Error ImpersonateNamedPipeClient");
          break;
        }
        s.impersonating = true;
      }
      Dispatch(s, header);
      if (t_write_failed != 0) s.going_on = false;
    }
  } catch (...) {
    // Whatever went wrong costs this session only: its object, which may
    // have been left part way through a change, is not kept.
    s.api.reset();
  }
  Wait timed_out = Unwatch(s.thread_id);
  if (timed_out != Wait::kNone) {
    LogAccountLine(start->client.account, start->client.administrator,
                   timed_out == Wait::kRequest ? "Session of account %s ended: no request for %u ms"
                                               : "Session of account %s ended: no reply taken for %u ms",
                   start->client.account.c_str(), SessionIdleMilliseconds());
  }
  SetSessionClient(nullptr);
  t_write_failed = 0;
  SayHeldBackLines(false);
  ClearStateList(s.thread_id, 1);
  // The account's share is given back before the client sees its session
  // end, so a client that opens its next session once the last one closed
  // finds the share free.
  ReleaseClient(start->client);
  FlushFileBuffers(s.pipe);
  DisconnectNamedPipe(s.pipe);
  if (auto hook = session_told_hook.load(std::memory_order_acquire)) hook();
  RevertToSelf();
  KeepApi(std::move(s.api));
  ReleaseSessionSlot();
  CloseOnceOffered(s.pipe);
  return 0;
}

uint32_t CreateStateList(uint32_t thread_id) {
  LockLogFile();
  uint32_t result = 0;
  auto& lists = StateLists();
  if (!lists.count(thread_id)) {
    auto list = std::unique_ptr<PendingList>(new (std::nothrow) PendingList);
    if (!list) {
      result = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      lists[thread_id] = std::move(list);
    }
  }
  UnlockLogFile();
  if (result != 0) SessionEvent("Error creating pclList");
  return result;
}

void BroadcastStateChange(uint32_t change, const char* object, const char* text, uint32_t own_thread_id) {
  LockLogFile();
  try {
    for (auto& [id, list] : StateLists()) {
      if (id == own_thread_id) continue;
      PendingChange pending{list->next_sequence++, {}};
      gvsvc::CopyText(pending.record._acObject, sizeof pending.record._acObject, object);
      gvsvc::CopyText(pending.record._acText, sizeof pending.record._acText, text);
      pending.record._uiChange = change;
      if (list->records.size() >= kMaxPendingChanges) {
        // The oldest goes; the next fetch tells the client that some went.
        list->records.pop_front();
        ++list->dropped;
      }
      list->records.push_back(pending);
    }
  } catch (const std::bad_alloc&) {
    // No memory: the broadcast stops here.
  }
  UnlockLogFile();
}

uint32_t HandleStateChanged(HANDLE pipe, uint32_t own_thread_id) {
  uint32_t result = 0;
  // What is pending now is copied and sent without the mutex; only the
  // records sent are taken from the list afterwards, so what other sessions
  // append meanwhile stays for the next fetch, and nothing goes twice.
  std::vector<GVServerCommunicationStateChangedRec> copies;
  uint64_t last_sent = 0;
  uint32_t dropped = 0;
  LockLogFile();
  try {
    auto it = StateLists().find(own_thread_id);
    if (it != StateLists().end()) {
      dropped = it->second->dropped;
      for (const PendingChange& pending : it->second->records) {
        copies.push_back(pending.record);
        last_sent = pending.sequence;
      }
    }
  } catch (const std::bad_alloc&) {
    copies.clear();
    last_sent = 0;
  }
  UnlockLogFile();

  if (dropped != 0) {
    GVServerCommunicationStateChangedRec marker;
    marker._uiChange = kChangesDropped;
    marker._uiReserved = dropped;
    uint32_t rc = WriteRecord(pipe, &marker, sizeof marker);
    if (rc != 0) result = rc;
  }
  for (auto& record : copies) {
    record._uiStatus = 0;
    uint32_t rc = WriteRecord(pipe, &record, sizeof record);
    if (rc != 0) result = rc;
  }
  GVServerCommunicationStateChangedRec end;
  end._uiStatus = gv::kGVStatusNoMoreItems;
  uint32_t rc = WriteRecord(pipe, &end, sizeof end);
  if (rc != 0) result = rc;

  LockLogFile();
  auto it = StateLists().find(own_thread_id);
  if (it != StateLists().end()) {
    PendingList& now = *it->second;
    now.dropped -= std::min(now.dropped, dropped);
    while (!now.records.empty() && now.records.front().sequence <= last_sent) now.records.pop_front();
  }
  UnlockLogFile();
  return result;
}

void ClearStateList(uint32_t thread_id, int remove) {
  LockLogFile();
  auto it = StateLists().find(thread_id);
  if (it != StateLists().end()) {
    it->second->records.clear();
    it->second->dropped = 0;
    if (remove) StateLists().erase(it);
  }
  UnlockLogFile();
}

size_t PendingChanges(uint32_t thread_id) {
  LockLogFile();
  auto it = StateLists().find(thread_id);
  size_t n = it == StateLists().end() ? 0 : it->second->records.size();
  UnlockLogFile();
  return n;
}

}  // namespace gvsrv
