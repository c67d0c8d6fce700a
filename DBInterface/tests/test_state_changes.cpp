// The state-change lists of the sessions, in process: a pipe instance of a
// test pipe stands for a session's pipe, and the test reads what
// HandleStateChanged writes to it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Server.h"
#include "gv/ServerCommunication.h"
#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/NamedPipe.h"
#include "win32/Security.h"

namespace {

using gv::GVServerCommunicationStateChangedRec;

// In these tests kA makes the changes, while kB and kC are the sessions that should receive them.
constexpr uint32_t kA = 1001, kB = 1002, kC = 1003;

// Holds both ends of one pipe: HandleStateChanged writes to server_, and Fetch reads the records
// from client_.
class StateChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GvSetMachineRoot(dir_.path() / "m");
    std::filesystem::create_directories(dir_.path() / "m" / "run" / "pipe");
    std::filesystem::permissions(dir_.path() / "m" / "run" / "pipe", std::filesystem::perms(0755));
    GvSetPipeWaitLimit(20000);
    gvsrv::CreateProcessMutex();
    static SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    // A DACL that is present but null grants access to everyone.
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    // Message mode keeps each write separate, so one ReadFile in Fetch returns one record.
    server_ = CreateNamedPipeA("\\\\.\\pipe\\GvStateTest", PIPE_ACCESS_DUPLEX,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 8, 0, 0, &sa);
    ASSERT_NE(server_, INVALID_HANDLE_VALUE) << GetLastError();
    // ConnectNamedPipe waits for a client, so the client end is opened on a second thread. The
    // join comes before client_ is read.
    std::thread opener([&] {
      client_ = CreateFileA("\\\\.\\pipe\\GvStateTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    });
    BOOL connected = ConnectNamedPipe(server_, nullptr);
    opener.join();
    // When the client opens the pipe before ConnectNamedPipe is called, the call returns FALSE
    // with ERROR_PIPE_CONNECTED, which still means a working connection.
    ASSERT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
    ASSERT_NE(client_, INVALID_HANDLE_VALUE);
    for (uint32_t id : {kA, kB, kC}) ASSERT_EQ(gvsrv::CreateStateList(id), 0u);
  }

  void TearDown() override {
    // The lists are kept by gvsrv, not by the fixture, so they are cleared here to keep changes
    // from reaching the next test.
    for (uint32_t id : {kA, kB, kC}) gvsrv::ClearStateList(id, 1);
    if (client_ != INVALID_HANDLE_VALUE) CloseHandle(client_);
    if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
  }

  // One fetch of code 15 for the session: the records before the end, and
  // the end's status in *end.
  std::vector<GVServerCommunicationStateChangedRec> Fetch(uint32_t id, uint32_t* end) {
    std::vector<GVServerCommunicationStateChangedRec> records;
    // The handler writes on its own thread while this one reads, so a write that waits for the
    // reader cannot block the test.
    std::thread server([&] { gvsrv::HandleStateChanged(server_, id); });
    for (;;) {
      GVServerCommunicationStateChangedRec record;
      DWORD got = 0;
      // ADD_FAILURE is used because ASSERT macros cannot return from a function with a result. The
      // break still leads to the join below.
      if (!ReadFile(client_, &record, sizeof record, &got, nullptr) || got != sizeof record) {
        ADD_FAILURE() << "a reply of " << got << " bytes";
        *end = 0xFFFFFFFF;
        break;
      }
      // A nonzero status marks the closing record, which is reported through end and not added to
      // the result.
      if (record._uiStatus != 0) {
        *end = record._uiStatus;
        break;
      }
      records.push_back(record);
    }
    server.join();
    return records;
  }

  gvtest::TempDir dir_{"gvsrvstate"};
  HANDLE server_ = INVALID_HANDLE_VALUE;
  HANDLE client_ = INVALID_HANDLE_VALUE;
};

TEST_F(StateChangeTest, EveryOtherSessionGetsEachChangeOnceInOrder) {
  gvsrv::BroadcastStateChange(gv::GVSave, "C:\\data", "FILESRV\\ann", kA);
  uint32_t end = 0;
  for (uint32_t id : {kB, kC}) {
    auto records = Fetch(id, &end);
    ASSERT_EQ(records.size(), 1u);
    // The unary plus hands the macro a copy of the field instead of a reference to it.
    EXPECT_EQ(+records[0]._uiChange, static_cast<uint32_t>(gv::GVSave));
    EXPECT_STREQ(records[0]._acObject, "C:\\data");
    EXPECT_STREQ(records[0]._acText, "FILESRV\\ann");
    EXPECT_EQ(end, gv::kGVStatusNoMoreItems);
  }
  EXPECT_TRUE(Fetch(kA, &end).empty()) << "the session that made the change does not receive it";

  gvsrv::BroadcastStateChange(gv::GVDelete__1, "C:\\one", "", kA);
  gvsrv::BroadcastStateChange(gv::GVDelete__1, "C:\\two", "", kA);
  auto records = Fetch(kB, &end);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_STREQ(records[0]._acObject, "C:\\one");
  EXPECT_STREQ(records[1]._acObject, "C:\\two");
  // A fetch empties the list, so a second one brings only the closing record.
  EXPECT_TRUE(Fetch(kB, &end).empty());
  EXPECT_EQ(end, gv::kGVStatusNoMoreItems);

  // Texts are cut at 99 characters; a session that ended has no list.
  gvsrv::BroadcastStateChange(gv::GVRename, std::string(150, 'x').c_str(), std::string(150, 'y').c_str(), kA);
  records = Fetch(kB, &end);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::strlen(records[0]._acObject), 99u);
  EXPECT_EQ(std::strlen(records[0]._acText), 99u);
  gvsrv::ClearStateList(kC, 1);
  gvsrv::BroadcastStateChange(gv::GVSave, "C:\\data", "", kA);
  EXPECT_EQ(gvsrv::PendingChanges(kC), 0u);
  // The fetch above emptied kB's list, so only the last save is pending.
  EXPECT_EQ(gvsrv::PendingChanges(kB), 1u);
}

TEST_F(StateChangeTest, AFullListDropsTheOldestAndSaysSo) {
  const size_t extra = 5;
  // Changes 0 to 4 are pushed out by the five extra ones, so the oldest survivor is "C:\o5".
  for (size_t i = 0; i < gvsrv::kMaxPendingChanges + extra; ++i) {
    gvsrv::BroadcastStateChange(gv::GVSave, ("C:\\o" + std::to_string(i)).c_str(), "", kA);
  }
  EXPECT_EQ(gvsrv::PendingChanges(kB), gvsrv::kMaxPendingChanges);
  uint32_t end = 0;
  auto records = Fetch(kB, &end);
  // The extra record is the marker, which comes first and carries the number of dropped changes in
  // _uiReserved. PendingChanges does not count it.
  ASSERT_EQ(records.size(), gvsrv::kMaxPendingChanges + 1);
  EXPECT_EQ(+records[0]._uiChange, gvsrv::kChangesDropped);
  EXPECT_EQ(+records[0]._uiReserved, extra);
  EXPECT_STREQ(records[1]._acObject, ("C:\\o" + std::to_string(extra)).c_str());
  EXPECT_STREQ(records.back()._acObject, ("C:\\o" + std::to_string(gvsrv::kMaxPendingChanges + extra - 1)).c_str());
  EXPECT_TRUE(Fetch(kB, &end).empty()) << "the marker goes with the fetch that carried it";
}

TEST_F(StateChangeTest, ChangesQueuedDuringFetchesAreNeitherLostNorDuplicated) {
  constexpr int kChanges = 3000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    // The producer waits while more than half the limit is pending. As the only source of changes,
    // it thus never overflows kB's list, and a dropped change would be a real failure.
    for (int i = 0; i < kChanges; ++i) {
      while (gvsrv::PendingChanges(kB) > gvsrv::kMaxPendingChanges / 2) std::this_thread::yield();
      gvsrv::BroadcastStateChange(gv::GVSave, std::to_string(i).c_str(), "", kA);
    }
    done = true;
  });
  std::vector<int> seen;
  uint32_t end = 0;
  // done is set after the last broadcast, so once it is true an empty list means that nothing more
  // will come. Until then, empty fetches are normal.
  while (!done || gvsrv::PendingChanges(kB) > 0) {
    for (const auto& r : Fetch(kB, &end)) {
      ASSERT_NE(+r._uiChange, gvsrv::kChangesDropped);
      seen.push_back(std::atoi(r._acObject));
    }
  }
  producer.join();
  // With the producer joined, this takes whatever is left; a record delivered twice would make the
  // count below too high.
  for (const auto& r : Fetch(kB, &end)) seen.push_back(std::atoi(r._acObject));
  ASSERT_EQ(seen.size(), static_cast<size_t>(kChanges));
  // Each text is its sequence number, so comparing it with the position shows loss, repetition and
  // wrong order alike.
  for (int i = 0; i < kChanges; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
