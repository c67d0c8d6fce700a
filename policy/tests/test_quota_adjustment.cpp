// The quota adjustment against a quota server stand-in on the real request
// pipe that serves every client on its own thread and answers reads slowly:
// the raise is made on the record as the server holds it now, concurrent
// raises of one entry are all kept, and the sum saturates.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "PolicyActions.h"
#include "PolicyTestKit.h"
#include "gv/GravonelDbRec.h"
#include "gv/ServerCommunication.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/NamedPipe.h"

namespace {

using gv::GVServerCommunicationDbRec;
using gv::GVServerCommunicationGenericRec;
using gv::GVServerCommunicationSaveRetRec;

constexpr char kPipe[] = "\\\\.\\pipe\\GVServerNamedPipe";

// Holds one entry's record; answers code 4 (the record as it was when the
// request came, after a pause) and code 7 (after a pause too), so the
// requests of concurrent clients overlap and code 7, every client on a thread of its
// own.
class QuotaServerStub {
 public:
  explicit QuotaServerStub(uint64_t quota) {
    stored_.SetPermQuota(quota);
    listening_ = NewInstance();
    if (listening_ != INVALID_HANDLE_VALUE) thread_ = std::thread([this] { Listen(); });
  }
  ~QuotaServerStub() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      CloseHandle(listening_);
    }
    thread_.join();
    for (std::thread& t : sessions_) t.join();
  }
  bool started() const { return listening_ != INVALID_HANDLE_VALUE; }
  uint64_t quota() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_.GetPermQuota();
  }
  int saves() {
    std::lock_guard<std::mutex> lock(mutex_);
    return saves_;
  }
  int refused() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }
  void set_get_status(uint32_t status) { get_status_ = status; }
  // An administrator's save of this limit lands right after the next read
  // is answered, before the reader saves.
  void save_after_next_get(uint64_t quota) {
    std::lock_guard<std::mutex> lock(mutex_);
    admin_quota_ = quota;
  }

 private:
  static HANDLE NewInstance() {
    return CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 8, 8, 0, nullptr);
  }

  void Listen() {
    for (;;) {
      HANDLE h;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        h = listening_;
      }
      bool connected = ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      listening_ = NewInstance();
      if (connected) {
        sessions_.emplace_back([this, h] { Serve(h); });
      } else {
        CloseHandle(h);
      }
    }
  }

  void Serve(HANDLE h) {
    for (;;) {
      uint8_t header[64];
      DWORD n = 0;
      if (!ReadFile(h, header, sizeof header, &n, nullptr) || n < 12) break;
      uint32_t code;
      std::memcpy(&code, header, 4);
      if (code == gv::GVGet__5) {
        GVServerCommunicationGenericRec body;
        if (!ReadFile(h, &body, sizeof body, &n, nullptr)) break;
        GVServerCommunicationDbRec reply;
        reply._uiCode = code;
        reply._uiStatus = get_status_;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          reply._clRecord = stored_;
        }
        // The record as it was when the request came, answered late.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        if (!WriteFile(h, &reply, sizeof reply, &n, nullptr)) break;
        std::lock_guard<std::mutex> lock(mutex_);
        if (admin_quota_ != 0) {
          stored_.SetPermQuota(admin_quota_);
          stored_.SetModifiedTime(stored_.GetModifiedTime() + 1);
          admin_quota_ = 0;
        }
      } else if (code == gv::GVSave) {
        GVServerCommunicationDbRec body;
        if (!ReadFile(h, &body, sizeof body, &n, nullptr)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));  // a save takes its time
        GVServerCommunicationSaveRetRec reply;
        reply._uiCode = code;
        {
          // As the server: a save made on a record that changed since it
          // was read is refused when the caller asks for that.
          std::lock_guard<std::mutex> lock(mutex_);
          if ((body._uiSaveOption & gv::kSaveIfUnchanged) &&
              body._clRecord.GetModifiedTime() != stored_.GetModifiedTime()) {
            reply._uiStatus = ERROR_DUP_NAME;
            ++refused_;
          } else {
            stored_.SetPermQuota(body._clRecord.GetPermQuota());
            stored_.SetModifiedTime(stored_.GetModifiedTime() + 1);
            ++saves_;
          }
        }
        if (!WriteFile(h, &reply, sizeof reply, &n, nullptr)) break;
      } else {
        break;  // the goodbye, or anything else: the session ends
      }
    }
    DisconnectNamedPipe(h);
    CloseHandle(h);
  }

  std::mutex mutex_;
  gv::GravonelDbRec stored_;
  int saves_ = 0;
  int refused_ = 0;
  uint64_t admin_quota_ = 0;
  uint32_t get_status_ = 0;
  bool stopping_ = false;
  HANDLE listening_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

class QuotaAdjustmentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(machine_.ok()) << machine_.error(); }

  uint32_t Adjust(uint64_t add, gv::GravonelDbRec* record) {
    bool no_client = false;
    uint32_t rc = gvpolicy::AdjustQuotaAtServer(policytest::kVolumeC, "\\data", "", add, record, &no_client);
    EXPECT_FALSE(no_client);
    return rc;
  }

  policytest::MachineRoot machine_;
};

TEST_F(QuotaAdjustmentTest, TheRaiseIsMadeOnTheRecordAsTheServerHoldsItNow) {
  QuotaServerStub server(5000);  // an administrator set 5,000 since the message
  ASSERT_TRUE(server.started());
  gv::GravonelDbRec record;
  record.SetPermQuota(100);  // the worker's copy
  EXPECT_EQ(Adjust(1000, &record), 0u);
  EXPECT_EQ(server.quota(), 6000u);
  EXPECT_EQ(record.GetPermQuota(), 6000u);
}

TEST_F(QuotaAdjustmentTest, AnAdministratorsSaveBetweenTheReadAndTheSaveIsKept) {
  QuotaServerStub server(5000);
  ASSERT_TRUE(server.started());
  server.save_after_next_get(9000);  // the console's save lands in between
  gv::GravonelDbRec record;
  EXPECT_EQ(Adjust(1000, &record), 0u);
  EXPECT_EQ(server.quota(), 10000u) << "the administrator's limit was overwritten";
  EXPECT_EQ(record.GetPermQuota(), 10000u);
  EXPECT_EQ(server.refused(), 1);
  EXPECT_EQ(server.saves(), 1);
}

TEST_F(QuotaAdjustmentTest, ConcurrentRaisesOfOneEntryAreAllKept) {
  QuotaServerStub server(5000);
  ASSERT_TRUE(server.started());
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) {
    workers.emplace_back([this] {
      gv::GravonelDbRec record;
      EXPECT_EQ(Adjust(1000, &record), 0u);
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(server.saves(), 6);
  EXPECT_EQ(server.quota(), 11000u);
}

TEST_F(QuotaAdjustmentTest, TheSumSaturatesAndAFailedReadSavesNothing) {
  const uint64_t top = static_cast<uint64_t>(INT64_MAX);
  {
    QuotaServerStub server(top - 10);
    ASSERT_TRUE(server.started());
    gv::GravonelDbRec record;
    EXPECT_EQ(Adjust(UINT64_MAX - 5, &record), 0u);
    EXPECT_EQ(server.quota(), top);
  }
  QuotaServerStub server(5000);
  ASSERT_TRUE(server.started());
  server.set_get_status(2);
  gv::GravonelDbRec record;
  record.SetPermQuota(100);
  EXPECT_EQ(Adjust(1000, &record), 2u);
  EXPECT_EQ(server.saves(), 0);
  EXPECT_EQ(server.quota(), 5000u);
  EXPECT_EQ(record.GetPermQuota(), 100u);
}

}  // namespace
