// Event messages end to end: a reader process on the real event pipe socket
// receives them byte for byte; while it stalls the writer drops and goes on;
// after it reconnects messages arrive again.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include "nt/Clock.h"
#include "nt/Debug.h"
#include "nt/Pipe.h"
#include "nt/Sid.h"
#include "nt/Thread.h"
#include "nt/Token.h"

#include "WorkerFixture.h"

namespace gvfilter_test {
namespace {

constexpr size_t kMessageBytes = sizeof(QUOTA_SERVER_MESSAGE);

// The policy service's end, in a child process: accepts on
// run/pipe/GvDriverToServerConduit and relays every message it reads to the
// parent. Commands on the control pipe: 'S' stop reading, 'R' read again,
// 'C' close the connection and accept a new one.
class Reader {
 public:
  void Start() {
    int control[2], relay[2];
    ASSERT_EQ(pipe(control), 0);
    ASSERT_EQ(pipe(relay), 0);
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", GvPipeSocketPath("GvDriverToServerConduit").c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(control[1]);
      close(relay[0]);
      Serve(listener, control[0], relay[1]);
      _exit(0);
    }
    close(listener);
    close(control[0]);
    close(relay[1]);
    control_ = control[1];
    relay_ = relay[0];
  }

  ~Reader() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (control_ >= 0) close(control_);
    if (relay_ >= 0) close(relay_);
  }

  void Command(char c) { ASSERT_EQ(write(control_, &c, 1), 1); }

  // The next relayed message, or none within the bound.
  std::optional<std::string> Next(int timeout_ms = 10000) {
    std::string bytes(kMessageBytes, '\0');
    size_t got = 0;
    while (got < kMessageBytes) {
      pollfd p{relay_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
      ssize_t n = read(relay_, bytes.data() + got, kMessageBytes - got);
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
    return bytes;
  }

 private:
  static void Serve(int listener, int control, int relay) {
    int conn = accept(listener, nullptr, nullptr);
    bool reading = true;
    char buffer[4096];
    for (;;) {
      pollfd p[2] = {{control, POLLIN, 0}, {conn, static_cast<short>(reading ? POLLIN : 0), 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[0].revents & POLLIN) {
        char c;
        if (read(control, &c, 1) != 1) return;
        if (c == 'S') reading = false;
        if (c == 'R') reading = true;
        if (c == 'C') {
          close(conn);
          conn = accept(listener, nullptr, nullptr);
          // Tell the parent the new connection is up: an empty relay is not
          // possible, so the next message relayed proves it.
        }
        continue;
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close(conn);
          conn = accept(listener, nullptr, nullptr);
          continue;
        }
        if (write(relay, buffer, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int relay_ = -1;
};

template <typename T>
T At(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::u16string NameAt(const std::string& bytes, size_t offset, size_t chars) {
  std::u16string out;
  for (size_t i = 0; i < chars; ++i) {
    char16_t c = At<char16_t>(bytes, offset + 2 * i);
    if (!c) break;
    out += c;
  }
  return out;
}

std::string SidBytes(const uint8_t* sid) { return std::string(reinterpret_cast<const char*>(sid), sid[1] * 4 + 8); }

// The filter's events while it lives, as the machine's event log would
// receive them ("source type text").
class EventRecorder {
 public:
  EventRecorder()
      : previous_(GvSetKernelEventWriter([this](const char* source, int type, const std::string& text) {
          std::lock_guard<std::mutex> lock(mutex_);
          events_.push_back(std::string(source) + " " + std::to_string(type) + " " + text);
        })) {}
  ~EventRecorder() { GvSetKernelEventWriter(std::move(previous_)); }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  GvKernelEventWriter previous_;
};

class MessageTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the event pipe trusts only a root server; run as root";
    // The notes of dropped messages count by the clock: pinned, and moved
    // by the tests.
    GvSetClock(now_);
  }
  void TearDown() override {
    GvSetClock(std::nullopt);
    WorkerTest::TearDown();
  }
  void Advance(int seconds) {
    now_ += std::chrono::seconds(seconds);
    GvSetClock(now_);
  }
  GvTime now_ = GvTime(std::chrono::seconds(1700000000));
  // Waits until everything queued so far has run.
  void Drain() { ASSERT_EQ(queue_work_and_wait(allocate_work_item(WORK_OP_NOTHING, nullptr, 0)), STATUS_SUCCESS); }
};

TEST_F(MessageTest, ReaderReceivesByteExactMessages) {
  Reader reader;
  reader.Start();
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\HarddiskVolume1");
  Sid owner = MakeSid({21, 1, 2, 3, 1001});
  Sid file_owner = MakeSid({21, 1, 2, 3, 1002});
  FILE_QUOTA* object = Object(vol, u"\\users\\bob");
  auto [node, index] = AddEntry(object, 1000, 100, 0, &owner, 950);
  QFCB* qfcb = MakeQfcb(vol, u"\\users\\bob\\big.iso", false, &file_owner);
  // The I/O came from a thread acting for uid 1000.
  GvImpersonate(GvTokenForAccount(1000, 1000, {}));
  qfcb->requestor_thread = KeGetCurrentThread();
  qfcb->requestor_process = PsGetCurrentProcess();
  acquire_global_mutex();
  EXPECT_EQ(quota_server_message(eGVMsgThresholdExceeded, qfcb, node, index, 3), STATUS_SUCCESS);
  release_global_mutex();
  GvRevertToSelf();

  auto m = reader.Next();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1527u);
  EXPECT_EQ(At<uint16_t>(*m, 0), eGVMsgThresholdExceeded);
  EXPECT_EQ(NameAt(*m, 2, 64), u"\\Device\\HarddiskVolume1");
  EXPECT_EQ(NameAt(*m, 130, 260), u"\\users\\bob");
  EXPECT_EQ(m->substr(650, owner[1] * 4 + 8), SidBytes(owner.data()));
  EXPECT_EQ(NameAt(*m, 722, 64), u"\\Device\\HarddiskVolume1");
  EXPECT_EQ(NameAt(*m, 850, 260), u"\\users\\bob\\big.iso");
  EXPECT_EQ(m->substr(1370, file_owner[1] * 4 + 8), SidBytes(file_owner.data()));
  SID user = GvUserSid(1000);
  EXPECT_EQ(m->substr(1442, 16), SidBytes(reinterpret_cast<const uint8_t*>(&user)));
  EXPECT_EQ(At<int64_t>(*m, 1514), 950);
  EXPECT_EQ(At<uint8_t>(*m, 1522), 3);
  EXPECT_EQ(At<uint32_t>(*m, 1523), QSM_OWNER_ENTRY);
  // Everything after each SID and name is zero.
  EXPECT_EQ(m->substr(650 + 28, 72 - 28), std::string(72 - 28, '\0'));
  // The whole record, byte for byte: nothing but the fields above is set.
  std::string expected(kMessageBytes, '\0');
  auto put = [&](size_t offset, const void* bytes, size_t n) {
    expected.replace(offset, n, static_cast<const char*>(bytes), n);
  };
  const uint16_t type = eGVMsgThresholdExceeded;
  const std::u16string volume = u"\\Device\\HarddiskVolume1";
  const std::u16string object_path = u"\\users\\bob";
  const std::u16string file_path = u"\\users\\bob\\big.iso";
  const int64_t used = 950;
  const uint8_t level = 3;
  const uint32_t flags = QSM_OWNER_ENTRY;
  put(0, &type, 2);
  put(2, volume.data(), volume.size() * 2);
  put(130, object_path.data(), object_path.size() * 2);
  put(650, owner.data(), owner[1] * 4 + 8);
  put(722, volume.data(), volume.size() * 2);
  put(850, file_path.data(), file_path.size() * 2);
  put(1370, file_owner.data(), file_owner[1] * 4 + 8);
  put(1442, &user, reinterpret_cast<const uint8_t*>(&user)[1] * 4 + 8);
  put(1514, &used, 8);
  put(1522, &level, 1);
  put(1523, &flags, 4);
  EXPECT_EQ(*m, expected);

  // A write by the system for a client names the opener; a general entry
  // leaves owner_sid empty and flags 0.
  auto [gnode, gindex] = AddEntry(object, 500, 0, 0, nullptr, 600);
  FILE_OBJECT_ENTRY opener{};
  Sid client = MakeSid({21, 9, 9, 9, 4242});
  std::copy(client.begin(), client.end(), opener.opener_sid);
  qfcb->current = &opener;
  qfcb->requestor_thread = KeGetCurrentThread();  // no impersonation: the system's own token
  acquire_global_mutex();
  EXPECT_EQ(quota_server_message(eGVMsgWriteRefused, qfcb, gnode, gindex, 0), STATUS_SUCCESS);
  release_global_mutex();
  m = reader.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(At<uint16_t>(*m, 0), eGVMsgWriteRefused);
  EXPECT_EQ(m->substr(650, 72), std::string(72, '\0'));
  EXPECT_EQ(m->substr(1442, client[1] * 4 + 8), SidBytes(client.data()));
  EXPECT_EQ(At<uint32_t>(*m, 1523), 0u);
  EXPECT_EQ(At<int64_t>(*m, 1514), 600);
}

TEST_F(MessageTest, LongPathsAreCutWithATerminatorAndRenamesCarryTheOldPath) {
  Reader reader;
  reader.Start();
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\HarddiskVolume1");
  std::u16string long_path = u"\\" + std::u16string(299, u'p');
  FILE_QUOTA* object = Object(vol, long_path);
  std::u16string new_path = u"\\moved";
  UNICODE_STRING np = View(new_path);
  acquire_global_mutex();
  EXPECT_EQ(send_delete_message(object), STATUS_SUCCESS);
  EXPECT_EQ(send_rename_message(object, &np), STATUS_SUCCESS);
  release_global_mutex();
  auto deleted = reader.Next();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(At<uint16_t>(*deleted, 0), eGVMsgObjectDeleted);
  EXPECT_EQ(NameAt(*deleted, 130, 260), long_path.substr(0, 259));
  EXPECT_EQ(At<char16_t>(*deleted, 130 + 2 * 259), 0);
  EXPECT_EQ(deleted->substr(650), std::string(1527 - 650, '\0'));
  auto renamed = reader.Next();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(At<uint16_t>(*renamed, 0), eGVMsgObjectRenamed);
  EXPECT_EQ(NameAt(*renamed, 130, 260), u"\\moved");
  EXPECT_EQ(NameAt(*renamed, 650, 260), long_path.substr(0, 259));
}

// Every message names the quota's policy record id in flags bits 8-31: a
// crossing its entry's, a rename or removal the object's first live entry
// that has one.
TEST_F(MessageTest, MessagesCarryTheEntrysRecordId) {
  Reader reader;
  reader.Start();
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\HarddiskVolume1");
  FILE_QUOTA* object = Object(vol, u"\\ids");
  Sid owner = MakeSid({21, 1, 2, 3, 1000});
  auto [gone, gone_index] = AddEntry(object, 1000, 0, QE_DISABLED);
  auto [general, general_index] = AddEntry(object, 1000, 0);
  auto [own, own_index] = AddEntry(object, 1000, 0, 0, &owner);
  acquire_global_mutex();
  gone->entries[gone_index].record_id = 11;
  general->entries[general_index].record_id = 0x7FFF;
  own->entries[own_index].record_id = 42;
  std::u16string new_path = u"\\moved";
  UNICODE_STRING np = View(new_path);
  EXPECT_EQ(quota_server_message(eGVMsgThresholdExceeded, nullptr, own, own_index, 1), STATUS_SUCCESS);
  EXPECT_EQ(quota_server_message(eGVMsgThresholdExceeded, nullptr, general, general_index, 1), STATUS_SUCCESS);
  EXPECT_EQ(send_rename_message(object, &np), STATUS_SUCCESS);
  EXPECT_EQ(send_delete_message(object), STATUS_SUCCESS);
  release_global_mutex();
  const uint32_t expected[] = {QSM_OWNER_ENTRY | (42u << 8), 0x7FFFu << 8, 0x7FFFu << 8, 0x7FFFu << 8};
  for (uint32_t flags : expected) {
    auto m = reader.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(At<uint32_t>(*m, 1523), flags);
    EXPECT_EQ(qsm_record_id(At<uint32_t>(*m, 1523)), flags >> 8);
  }
}

// While the service reads nothing, one object's flood of threshold
// crossings fills at most half the pipe: another object's crossing still
// finds room and arrives once the service reads again, and the flood's
// drops are said and counted.
TEST_F(MessageTest, OneObjectsThresholdMessagesLeaveRoomInThePipeForAnother) {
  EventRecorder recorder;

  Reader reader;
  reader.Start();
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\HarddiskVolume1");
  auto [flood_node, flood_index] = AddEntry(Object(vol, u"\\fl"), 1000, 0);
  auto [other_node, other_index] = AddEntry(Object(vol, u"\\vic"), 1000, 0);
  auto cross = [&](FILE_QUOTA* node, uint32_t index, int64_t used) {
    acquire_global_mutex();
    node->entries[index].used_quota = used;
    NTSTATUS s = quota_server_message(eGVMsgThresholdExceeded, nullptr, node, index, 1);
    release_global_mutex();
    return s;
  };
  // The connection is up before the reader stalls.
  ASSERT_EQ(cross(other_node, other_index, 1), STATUS_SUCCESS);
  ASSERT_TRUE(reader.Next());

  // Three bursts of the flooding object within one minute, each while the
  // reader stalls, each followed by the other object's crossing.
  constexpr int kFlood = 400;
  std::vector<int> dropped;  // of each burst
  for (int burst = 0; burst < 3; ++burst) {
    reader.Command('S');
    for (int i = 0; i < kFlood; ++i) ASSERT_EQ(cross(flood_node, flood_index, 100 + i), STATUS_SUCCESS);
    ASSERT_EQ(cross(other_node, other_index, 7), STATUS_SUCCESS);
    Drain();
    reader.Command('R');
    bool other_arrived = false;
    int flood_arrived = 0;
    for (auto m = reader.Next(2000); m; m = reader.Next(2000)) {
      if (NameAt(*m, 130, 260) == u"\\vic") {
        other_arrived = true;
        EXPECT_EQ(At<int64_t>(*m, 1514), 7);
      } else {
        ++flood_arrived;
      }
    }
    EXPECT_TRUE(other_arrived) << "the flood took the whole pipe in burst " << burst;
    EXPECT_GT(flood_arrived, 0);
    EXPECT_LT(flood_arrived, kFlood);
    dropped.push_back(kFlood - flood_arrived);
    Advance(10);
  }
  const std::string first =
      "GvFilter 2 One quota object's threshold messages fill its share of the policy service's pipe; its "
      "further threshold messages are dropped until the service reads them.";
  auto counted = [](int n) {
    return "GvFilter 2 " + std::to_string(n) +
           " threshold message(s) were dropped while their object held its share of the policy service's pipe.";
  };
  // Within the minute the object's drops were said when they began and
  // counted when the first burst ended; the later bursts only counted.
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{first, counted(dropped[0])}));
  // Once the minute has passed, the next crossing that goes through brings
  // one line with the later bursts' drops.
  Advance(60);
  ASSERT_EQ(cross(other_node, other_index, 8), STATUS_SUCCESS);
  Drain();
  EXPECT_EQ(recorder.Events(),
            (std::vector<std::string>{first, counted(dropped[0]), counted(dropped[1] + dropped[2])}));
}

TEST_F(MessageTest, AStalledReaderLosesMessagesButTheWriterGoesOnAndReconnects) {
  // The filter's events, as the machine's event log would receive them.
  EventRecorder recorder;
  auto events_now = [&] { return recorder.Events(); };

  Reader reader;
  reader.Start();
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\HarddiskVolume1");
  FILE_QUOTA* object = Object(vol, u"\\data");
  auto [node, index] = AddEntry(object, 1000, 0);
  int sent = 0;
  auto send = [&, node = node, index = index](int64_t used) {
    acquire_global_mutex();
    node->entries[index].used_quota = used;
    NTSTATUS s = quota_server_message(eGVMsgPermQuotaExceeded, nullptr, node, index, 0);
    release_global_mutex();
    ++sent;
    return s;
  };
  ASSERT_EQ(send(1), STATUS_SUCCESS);
  ASSERT_TRUE(reader.Next());

  reader.Command('S');
  for (int i = 0; i < 300; ++i) ASSERT_EQ(send(100 + i), STATUS_SUCCESS);
  Drain();  // the worker went through all of them without blocking
  // A save queued behind the messages is not held up by the pipe.
  EXPECT_EQ(save_quota(object), STATUS_SUCCESS);
  // The first drop is said at once, and only once.
  EXPECT_EQ(events_now(),
            std::vector<std::string>{
                "GvFilter 2 The policy service's pipe is full; event messages are dropped until it reads again."});
  reader.Command('R');
  // Send a marker (negative usage) after every message read, so one of them
  // finds room once the reader has caught up.
  int arrived = 0;
  int64_t last = 0;
  for (int64_t marker = -1;; --marker) {
    ASSERT_EQ(send(marker), STATUS_SUCCESS);
    auto m = reader.Next();
    ASSERT_TRUE(m) << "the reader never caught up";
    int64_t used = At<int64_t>(*m, 1514);
    if (used < 0) break;
    EXPECT_GT(used, last);  // in order, none duplicated
    last = used;
    ++arrived;
  }
  EXPECT_GT(arrived, 0);
  EXPECT_LT(arrived, 300);
  // Markers that found room after the first one are still on their way.
  int late = 0;
  while (reader.Next(200)) ++late;
  // One more message, taken by a pipe with room.
  ASSERT_EQ(send(9999), STATUS_SUCCESS);
  ASSERT_TRUE(reader.Next());
  ++late;
  Drain();
  // The drops were said when they began and counted when the first message
  // went through again; later runs within the minute are only counted.
  const std::string full =
      "GvFilter 2 The policy service's pipe is full; event messages are dropped until it reads again.";
  const std::string prefix = "GvFilter 2 ";
  const std::string suffix = " event message(s) were dropped while the policy service's pipe was full.";
  EXPECT_EQ(events_now().size(), 2u);
  // Once the minute has passed, the next message through brings the count
  // of any later runs; every count adds up to what never arrived.
  Advance(60);
  ASSERT_EQ(send(10000), STATUS_SUCCESS);
  ASSERT_TRUE(reader.Next());
  ++late;
  Drain();
  const int dropped = sent - (1 + arrived + 1 + late);
  EXPECT_GT(dropped, 0);
  std::vector<std::string> said = events_now();
  ASSERT_GE(said.size(), 2u);
  ASSERT_LE(said.size(), 3u);
  EXPECT_EQ(said[0], full);
  int counted = 0;
  for (size_t i = 1; i < said.size(); ++i) {
    ASSERT_EQ(said[i].rfind(prefix, 0), 0u) << said[i];
    ASSERT_GT(said[i].size(), prefix.size() + suffix.size()) << said[i];
    ASSERT_EQ(said[i].substr(said[i].size() - suffix.size()), suffix) << said[i];
    counted += std::stoi(said[i].substr(prefix.size()));
  }
  EXPECT_EQ(counted, dropped);

  // The reader drops the connection and takes a new one: the writer finds
  // the pipe broken, reopens it and writes again.
  reader.Command('C');
  bool reconnected = false;
  for (int64_t used = 5000; used < 5100 && !reconnected; ++used) {
    ASSERT_EQ(send(used), STATUS_SUCCESS);
    // A message written before the reader closed its old connection is lost
    // with it; try again with the next one.
    for (auto m = reader.Next(200); m && !reconnected; m = reader.Next(200))
      reconnected = At<int64_t>(*m, 1514) >= 5000;
  }
  EXPECT_TRUE(reconnected) << "nothing arrived after the reconnection";
}

TEST_F(MessageTest, WithoutAReaderMessagesAreDroppedAndSavesGoOn) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\HarddiskVolume1");
  FILE_QUOTA* object = Object(vol, u"\\data");
  auto [node, index] = AddEntry(object, 1000, 0);
  acquire_global_mutex();
  EXPECT_EQ(quota_server_message(eGVMsgPermQuotaExceeded, nullptr, node, index, 0), STATUS_SUCCESS);
  release_global_mutex();
  EXPECT_EQ(save_quota(object), STATUS_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(QuotaFilePath()), 1996u);
  // Allocation failure: nothing sent, the caller told.
  GvPoolFailNth(1, true);
  acquire_global_mutex();
  EXPECT_EQ(quota_server_message(eGVMsgPermQuotaExceeded, nullptr, node, index, 0), STATUS_INSUFFICIENT_RESOURCES);
  release_global_mutex();
  GvPoolFailReset();
}

}  // namespace
}  // namespace gvfilter_test
