#include "MonitorDoc.h"

#include <QMetaObject>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "Resources.h"
#include "ServerReach.h"
#include "console/ErrorText.h"
#include "nt/Clock.h"
#include "ui/Prompt.h"
#include "win32/Error.h"
#include "win32/Sync.h"

namespace gvmgr {
namespace {

constexpr uint32_t kEndOfList = 259;    // ERROR_NO_MORE_ITEMS
constexpr uint32_t kNoMapping = 1332;   // an entry whose owner has no name: skipped

bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

std::string ReadErrorText(uint32_t status, const std::string& computer) {
  char text[1024] = {};
  GetErrorText(status, text, sizeof text);
  char message[1400];
  std::snprintf(message, sizeof message, "%s\nUnable to retrieve data from server %s.", text, computer.c_str());
  return message;
}

void ShowReadError(uint32_t status, const std::string& computer) { ui::MessageBox(ReadErrorText(status, computer)); }

// A poll stopped by code: noted for the interface, with whether the server
// has gone (checked here, on the thread that owns the connection now).
int PollFailed(MonitorThreadParam* p, uint32_t code) {
  p->failure = code;
  p->unreachable = ServerUnreachable(p->connection, code);
  p->lost = p->unreachable || SessionLost(p->connection, code);
  return 1;
}

}  // namespace

int MonitorPoll(MonitorThreadParam* p) {
  gv::GVCli* cli = p->connection;
  p->failure = 0;
  p->unreachable = false;
  p->lost = false;
  cli->EndContext();
  bool whole = p->object[0] == '\0';
  char device[gv::GVCli::kPathOutSize] = {};
  char path[gv::GVCli::kPathOutSize] = {};
  if (!whole) {
    if (Signalled(p->stop)) return 0;
    if (uint32_t status = cli->ParseDeviceFile(device, path, p->object)) return PollFailed(p, status);
  }
  for (;;) {
    if (Signalled(p->stop)) return 0;
    std::unique_ptr<gv::GravonelBaseDbRec> record(new (std::nothrow) gv::GravonelBaseDbRec);
    if (!record) return PollFailed(p, ERROR_NOT_ENOUGH_MEMORY);
    uint32_t status = whole ? cli->Get(record.get(), 1) : cli->Get(record.get(), device, path, 1);
    if (status == 0) {
      p->polled->push_back(std::move(record));
    } else if (status == kEndOfList) {
      break;
    } else if (status != kNoMapping) {
      return PollFailed(p, status);
    }
  }
  cli->EndContext();
  return 1;
}

DWORD MonitorThreadProc(LPVOID raw) {
  auto* p = static_cast<MonitorThreadParam*>(raw);
  WaitForSingleObject(p->go, INFINITE);
  while (!Signalled(p->stop)) {
    if (MonitorPoll(p) == 0 || Signalled(p->stop)) break;
    uint64_t poll = p->poll;
    QObject* grid = p->grid;
    if (grid && p->refreshed) {
      auto refreshed = p->refreshed;
      QMetaObject::invokeMethod(grid, [refreshed, poll] { refreshed(poll); }, Qt::QueuedConnection);
      p->posted.fetch_add(1);
    }
    WaitForSingleObject(p->go, INFINITE);
  }
  p->polled->clear();
  SetEvent(p->exited);
  return 0;
}

CMonGridDoc::CMonGridDoc() {
  param_.polled = &polled_;
  param_.go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  param_.stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  param_.exited = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

CMonGridDoc::~CMonGridDoc() {
  StopRefresh();
  for (HANDLE h : {param_.go, param_.stop, param_.exited})
    if (h) CloseHandle(h);
}

bool CMonGridDoc::OnOpenDocument(const std::string& scope) {
  std::string rest = scope.size() > 2 ? scope.substr(2) : std::string();
  size_t split = rest.find('\\');
  computer_ = rest.substr(0, split);
  object_ = split == std::string::npos ? std::string() : rest.substr(split + 1);
  // Names longer than the worker's fields are refused, never cut: a cut
  // name would monitor another computer or object.
  if (computer_.size() >= sizeof param_.computer || object_.size() >= sizeof param_.object) {
    ShowReadError(ERROR_INVALID_NAME, computer_);
    return false;
  }
  std::strcpy(param_.computer, computer_.c_str());
  std::strcpy(param_.object, object_.c_str());
  SetTitle({});

  if (!connection_) {
    connection_.reset(new (std::nothrow) gv::GVCli);
    if (!connection_) {
      ui::MessageBox(Str(IDS_NO_MEMORY));
      return false;
    }
  }
  if (uint32_t status = connection_->Connect(computer_.c_str())) {
    ShowReadError(status, computer_);
    return false;
  }
  char device[gv::GVCli::kPathOutSize] = {};
  char path[gv::GVCli::kPathOutSize] = {};
  bool whole = object_.empty();
  uint32_t split_status = whole ? 0 : connection_->ParseDeviceFile(device, path, object_.c_str());
  for (;;) {
    std::unique_ptr<gv::GravonelBaseDbRec> record(new (std::nothrow) gv::GravonelBaseDbRec);
    if (!record) {
      ui::MessageBox(Str(IDS_NO_MEMORY));
      shown_.clear();
      return false;
    }
    uint32_t status = split_status ? split_status
                      : whole      ? connection_->Get(record.get(), 1)
                                   : connection_->Get(record.get(), device, path, 0);
    if (status == 0) {
      shown_.push_back(std::move(record));
    } else if (status == kEndOfList) {
      connection_->EndContext();
      readAt_ = GvNowSeconds();
      return true;
    } else if (status != kNoMapping) {
      shown_.clear();
      ShowReadError(status, computer_);
      return false;
    }
  }
}

void CMonGridDoc::SetTitle(const std::string&) {
  char title[400];
  if (!object_.empty())
    std::snprintf(title, sizeof title, "Monitor - Object %s on computer %s", object_.c_str(), computer_.c_str());
  else
    std::snprintf(title, sizeof title, "Monitor - All objects on computer %s", computer_.c_str());
  std::string text = title;
  if (stale_) {
    // The values shown are those of the last poll that reached the server.
    time_t at = static_cast<time_t>(readAt_);
    struct tm local = {};
    char when[16] = "";
    if (localtime_r(&at, &local)) std::strftime(when, sizeof when, "%H:%M:%S", &local);
    text += " - values of ";
    text += when;
    text += ", the server does not answer";
  }
  ui::Document::SetTitle(text);
}

void CMonGridDoc::SetRefreshTarget(QObject* grid, std::function<void(uint64_t)> refreshed) {
  param_.grid = grid;
  param_.refreshed = std::move(refreshed);
}

void CMonGridDoc::StartRefresh() {
  if (!connection_) return;
  // The worker waits for go (or has not started): the polled list is ours.
  polled_.clear();
  param_.connection = connection_.get();
  param_.poll = ++poll_;
  if (!worker_) {
    ResetEvent(param_.go);
    ResetEvent(param_.stop);
    worker_ = CreateThread(nullptr, 0, MonitorThreadProc, &param_, 0, nullptr);
    if (!worker_) return;
  }
  ResetEvent(param_.stop);
  ResetEvent(param_.exited);
  SetEvent(param_.go);
}

void CMonGridDoc::StopRefresh() {
  // Whatever the stopping worker posted is stale from here on.
  ++poll_;
  if (!worker_) return;
  DWORD code = 0;
  if (GetExitCodeThread(worker_, &code) && code == STILL_ACTIVE) {
    SetEvent(param_.stop);
    SetEvent(param_.go);
    WaitForSingleObject(param_.exited, INFINITE);
  }
  // The thread's last step after exited is its return: wait for it so the
  // handle can be closed and nothing of it runs on.
  WaitForSingleObject(worker_, INFINITE);
  CloseHandle(worker_);
  worker_ = nullptr;
  polled_.clear();
}

bool CMonGridDoc::AdoptPolledRecords(uint64_t poll) {
  if (!worker_ || poll != poll_) return false;
  pollFailure_.clear();
  pollFailed_ = param_.failure != 0;
  if (pollFailed_)
    pollFailure_ = param_.unreachable ? ui::Format(Str(IDS_SERVER_NOT_RUNNING).c_str(), computer_.c_str())
                                      : ReadErrorText(param_.failure, computer_);
  bool wasStale = stale_;
  if (pollFailed_ && param_.lost) {
    // What the poll read before the session went is not the list: the
    // records shown stay, marked out of date.
    polled_.clear();
    stale_ = true;
  } else {
    shown_ = std::move(polled_);
    polled_.clear();
    stale_ = false;
    if (!pollFailed_) readAt_ = GvNowSeconds();
  }
  if (stale_ != wasStale || stale_) SetTitle({});
  return true;
}

void CMonGridDoc::OnCloseDocument() {
  StopRefresh();
  // The connection's destructor tells the server goodbye.
  connection_.reset();
  shown_.clear();
}

}  // namespace gvmgr
