// A quota server of a report test on the real request pipe: it answers the
// machine-wide walk (code 1) and the object walk (code 3) of base records
// with the replies given, in order, then 259 (or the failure given) for
// every later walk request; the device query (code 14) with a fixed device
// and path.
#pragma once

#include <QString>
#include <QStringList>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "TestQuotaServer.h"
#include "gv/GravonelBaseDbRec.h"
#include "gv/ServerCommunication.h"

namespace gvmgrtest {

// An entry record: MappedName, owner (null: the general entry; give
// eNoFileOwner in attributes), attributes, UsedQuota and HighWaterMark
// (used), PermQuota.
inline gv::GravonelBaseDbRec ReportEntry(const char* mapped, const char* owner, uint32_t attributes, uint64_t used,
                                         uint64_t perm = 0) {
  gv::GravonelBaseDbRec record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  std::snprintf(record.GetMappedName(), gv::GravonelBaseDbRec::kMappedNameSize, "%s", mapped);
  if (owner) std::snprintf(record.GetFileOwner(), gv::GravonelBaseDbRec::kFileOwnerSize, "%s", owner);
  record.TurnAttributeOn(attributes);
  record.SetUsedQuota(used);
  record.SetHighWaterMark(used);
  record.SetPermQuota(perm);
  return record;
}

// One answer of a walk of Record: a record (status 0) or a bare status.
template <class Record>
struct WalkReplyOf {
  WalkReplyOf(const Record& r) : record(r) {}  // NOLINT: a record stands for its reply
  static WalkReplyOf Status(uint32_t status) {
    WalkReplyOf reply{Record()};
    reply.status = status;
    return reply;
  }
  uint32_t status = 0;
  Record record;
};
using WalkReply = WalkReplyOf<gv::GravonelBaseDbRec>;

class WalkServer {
 public:
  explicit WalkServer(std::vector<WalkReply> replies, uint32_t failWith = 0)
      : replies_(replies.begin(), replies.end()), failWith_(failWith),
        server_([this](uint32_t code, const TestQuotaServer::Bytes&) { return Answer(code); }) {}
  bool started() const { return server_.started(); }
  std::vector<uint32_t> codes() { return server_.codes(); }

 private:
  std::vector<TestQuotaServer::Bytes> Answer(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (code == gv::GVParseDevice) {
      gv::GVServerCommunicationGenericRec reply;
      reply._uiCode = code;
      reply._uiStatus = 0;
      std::strcpy(reply._acDevice, "\\Device\\HarddiskVolume1");
      std::strcpy(reply._acText, "\\DATA");
      return {TestQuotaServer::Message(reply)};
    }
    if (code != gv::GVGet__2 && code != gv::GVGet__4) return {};
    gv::GVServerCommunicationBaseDbRec reply;
    reply._uiCode = code;
    if (replies_.empty()) {
      reply._uiStatus = failWith_ ? failWith_ : 259;
    } else {
      reply._uiStatus = replies_.front().status;
      if (reply._uiStatus == 0) reply._clRecord = replies_.front().record;
      replies_.pop_front();
    }
    return {TestQuotaServer::Message(reply)};
  }

  std::mutex mutex_;
  std::deque<WalkReply> replies_;
  uint32_t failWith_;
  TestQuotaServer server_;
};

// One line per report row: the kind's letter (E, T, S), then the eight
// column texts and the image, separated by "|". textsOf gives a row's texts.
template <class Rows, class TextsOf>
QStringList ReportRowLines(const Rows& rows, TextsOf textsOf) {
  QStringList out;
  for (const auto& row : rows) {
    const auto t = textsOf(*row);
    QString line = QString("ETS"[int(row->kind)]);
    for (const std::string& c : t.columns) line += "|" + QString::fromStdString(c);
    out << line + "|" + QString::number(t.image);
  }
  return out;
}

}  // namespace gvmgrtest
