// The document of a monitor window: the scope (a computer, or one quota
// object of it), a quota-server connection of its own, the records the grid
// shows and a worker thread that re-reads them on request so the interface
// never waits for the server during a refresh. The worker posts a refresh
// to the grid carrying the number of the poll it ran; a poll stopped or
// superseded since is stale and is never taken over. Interface thread only,
// except MonitorThreadProc and MonitorPoll, which run on the worker.
#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "ui/DocView.h"
#include "win32/Handle.h"

namespace gvmgr {

using MonitorRecords = std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>;

// What the worker works with. The interface thread writes it only while the
// worker waits for go (or before it starts).
struct MonitorThreadParam {
  char computer[16] = {};
  char object[264] = {};
  gv::GVCli* connection = nullptr;
  MonitorRecords* polled = nullptr;
  // Told of each completed poll on the interface thread, with the poll's
  // number (a queued call).
  QObject* grid = nullptr;
  std::function<void(uint64_t poll)> refreshed;
  uint64_t poll = 0;  // the number of the poll go starts
  // How the last poll ended: 0 when it read to the end of the list, else
  // the code that stopped it; unreachable when that code was the server
  // not being there (the request pipe gone). Written by the worker before
  // it posts the refresh, read after the poll is adopted.
  uint32_t failure = 0;
  bool unreachable = false;
  // The failure was the session itself going (ServerReach.h SessionLost):
  // the server stopped, restarts, or does not answer.
  bool lost = false;
  // Raised by the worker after each refresh it has queued to the grid.
  std::atomic<uint64_t> posted{0};
  HANDLE go = nullptr;
  HANDLE stop = nullptr;
  HANDLE exited = nullptr;
};

// The worker: polls on each go until stop. Returns 0.
DWORD MonitorThreadProc(LPVOID param);
// One poll into the polled list: 1 when it ran to its end or failed, 0 when
// it saw stop.
int MonitorPoll(MonitorThreadParam* param);

class CMonGridDoc : public ui::Document {
 public:
  CMonGridDoc();
  ~CMonGridDoc() override;

  // "\\computer" or "\\computer\object": connects and loads the first
  // records. False (with a message shown) drops the window.
  bool OnOpenDocument(const std::string& scope) override;
  // Stops the worker, then releases the connection and the records.
  void OnCloseDocument() override;
  // Ignores title: "Monitor - Object %s on computer %s" or
  // "Monitor - All objects on computer %s".
  void SetTitle(const std::string& title) override;

  // Starts one poll; its completion reaches the document's first view's
  // OnMonitorRefreshed (a CMonGridView) with the poll's number.
  void StartRefresh();
  // Ends the worker and waits for it; any refresh still queued is stale.
  void StopRefresh();
  // Replaces the shown records by those of the poll numbered poll. False,
  // with nothing changed, when that poll is stale (stopped or superseded)
  // or no worker runs. A poll that lost the server's session keeps the
  // records shown, now out of date (Stale), and the title says since when.
  bool AdoptPolledRecords(uint64_t poll);
  // Whether the records shown are out of date: the last poll could not
  // reach the server. Cleared by the next poll that reads the list.
  bool Stale() const { return stale_; }
  // Whether the adopted poll stopped before the end of the list, and why
  // (the server not running, or the error text of the code that stopped
  // it), and whether it lost the session (then the records are Stale).
  bool PollFailed() const { return pollFailed_; }
  const std::string& PollFailure() const { return pollFailure_; }
  bool PollLostSession() const { return pollFailed_ && param_.lost; }

  const std::string& Computer() const { return computer_; }
  const std::string& Object() const { return object_; }
  MonitorRecords& Shown() { return shown_; }
  bool WorkerRunning() const { return worker_ != nullptr; }
  // How many refreshes the worker has queued so far (any thread): a test
  // waits on it to know a poll's refresh is in the queue, not handled yet.
  uint64_t RefreshesPosted() const { return param_.posted.load(); }
  // Where polls report; set by the grid (tests may set their own).
  void SetRefreshTarget(QObject* grid, std::function<void(uint64_t)> refreshed);

 private:
  std::string computer_;
  std::string object_;
  std::unique_ptr<gv::GVCli> connection_;
  MonitorRecords shown_;
  MonitorRecords polled_;
  HANDLE worker_ = nullptr;
  uint64_t poll_ = 0;  // the current poll's number; raised by start and stop
  bool pollFailed_ = false;
  bool stale_ = false;
  long long readAt_ = 0;  // when the records shown were read (GvNowSeconds)
  std::string pollFailure_;
  MonitorThreadParam param_;
};

}  // namespace gvmgr
