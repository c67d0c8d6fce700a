// GVPolicy's workers against the real quota server and filter on a booted
// machine, each message handed to a worker in this process after the
// folders it names were renamed or swapped: a message is acted on by the
// policy record id it carries, never by the path it names, which by then
// may be another quota's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "PolicyService.h"
#include "QuotaServerMachine.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "gvpolicy/GVDriverMsgInterface.h"
#include "gvtest/TempDir.h"
#include "nt/UnicodeString.h"
#include "win32/Error.h"

namespace {

using gvsystem::Quote;
using gvsystem::Sh;

constexpr uint64_t kMiB = 1 << 20;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void PutText(char16_t* field, size_t chars, const std::string& text) {
  std::memset(field, 0, chars * 2);
  GvUtf8ToUtf16(text, field, chars);
}

class IdentityMachineTest : public gvsystem::QuotaServerMachineFixture {
 protected:
  void SetUp() override {
    gvsystem::QuotaServerMachineFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(admin_.ParseDeviceFile(device_, nullptr, "C:\\"), 0u);
    interface_ = std::make_unique<gvpolicy::GVDriverMsgInterface>(nullptr);
    ASSERT_EQ(interface_->ConstructionError(), 0u);
  }

  void TearDown() override {
    interface_.reset();
    gvsystem::QuotaServerMachineFixture::TearDown();
  }

  // A general quota of limit bytes on the new folder C:\<folder>, whose
  // threshold 1 (50 %) runs command and adds adjust bytes. Its record id.
  uint32_t SaveQuota(const std::string& folder, uint64_t limit, const std::string& command, uint64_t adjust) {
    EXPECT_EQ(Sh("mkdir -p " + Quote(MountPoint('C') + "/" + folder)), 0);
    gv::GravonelDbRec record;
    record.Clear();
    record.SetObjectName(device_, ("\\" + folder).c_str());
    record.SetFileOwner(nullptr);
    record.SetPermQuota(limit);
    record.SetThreshPercent1(50);
    gv::GravonelActionRec* action = record.GetAction(0);
    action->SetPolicyToExecute(command.c_str());
    action->SetAdjustQuota(adjust);
    EXPECT_EQ(admin_.Save(&record, 0), 0u) << folder;
    return record.GetRecordId();
  }

  // Hands a message of the filter about C:\<folder> (record id id) to a
  // worker, as the reader would, and waits for it to finish.
  void Deliver(uint16_t type, const std::string& folder, uint32_t id, uint8_t level = 0) {
    auto* item = new gvpolicy::WorkItem;
    item->owner = interface_.get();
    item->logging = 1;
    QUOTA_SERVER_MESSAGE m;
    std::memset(&m, 0, sizeof m);
    m.type = type;
    PutText(m.object_volume, QSM_VOLUME_CHARS, device_);
    PutText(m.object_path, QSM_PATH_CHARS, "\\" + folder);
    m.level = level;
    m.flags = (id << QSM_RECORD_ID_SHIFT) | (level != 0 ? 50u << QSM_PERCENT_SHIFT : 0);
    item->message.CopyFrom(&m);
    gvpolicy::ThreadDispatcher(item);
  }

  // The filter's limit on C:\<folder> and its record id (0, 0 when none).
  std::pair<uint64_t, uint32_t> FilterQuota(const std::string& folder) {
    gv::GravonelDbRec record;
    if (admin_.Get(&record, device_, ("\\" + folder).c_str(), "", 1) != 0) return {0, 0};
    gv::GravonelDbRec merged;
    if (admin_.Get(&merged, device_, ("\\" + folder).c_str(), "", 0) != 0) return {record.GetPermQuota(), 0};
    return {record.GetPermQuota(), merged.GetRecordId()};
  }

  std::string EventLog() const { return ReadAll(Root() + "/log/Application.evtlog"); }

  gv::GVCli admin_;
  char device_[100] = "";
  std::unique_ptr<gvpolicy::GVDriverMsgInterface> interface_;
};

// A program removes b and renames a to b; the filter's word that b (record
// B) was removed comes after that: A's entry and record stay on the folder
// now named b, and only B's record goes.
TEST_F(IdentityMachineTest, ARemovedFoldersMessageDeletesOnlyItsOwnRecord) {
  const uint32_t a = SaveQuota("a", kMiB, "", 0);
  const uint32_t b = SaveQuota("b", 64 * kMiB, "", 0);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_NE(a, b);
  const std::string c = MountPoint('C');
  ASSERT_EQ(Sh("rmdir " + Quote(c + "/b") + " && mv " + Quote(c + "/a") + " " + Quote(c + "/b")), 0);

  Deliver(eGVMsgObjectDeleted, "b", b);
  Deliver(eGVMsgObjectDeleted, "b", b);  // told twice: nothing more goes

  auto [limit, id] = FilterQuota("b");
  EXPECT_EQ(limit, kMiB) << "a's entry, now at b, is enforced\n" << EventLog();
  EXPECT_EQ(id, a) << "with a's own record";
  gv::GravonelDbRec record;
  ASSERT_EQ(admin_.GetById(&record, a), 0u);
  EXPECT_EQ(record.GetPermQuota(), kMiB);
  EXPECT_STREQ(record.GetMappedName(), "C:\\b");
  EXPECT_EQ(admin_.GetById(&record, b), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND)) << "b's quota went with it";
  EXPECT_EQ(Count(EventLog(), "Deleted Record C:\\b, User <Default>"), 1u) << EventLog();

  // A's own removal message while its entry still lives on (the message
  // came late, or was sent for another folder): nothing is deleted.
  Deliver(eGVMsgObjectDeleted, "a", a);
  EXPECT_EQ(FilterQuota("b").first, kMiB);
  ASSERT_EQ(admin_.GetById(&record, a), 0u);
  EXPECT_EQ(Count(EventLog(), "Record " + std::to_string(a) + " of the removed folder C:\\a was kept"), 1u)
      << EventLog();
}

// a (1 MiB) crosses its threshold; before the worker reads it the names of
// a and b (64 MiB) are swapped: a's actions run on a's quota, b's never.
// A crossing of a quota that is gone is said once and runs nothing.
TEST_F(IdentityMachineTest, ACrossingRunsItsOwnQuotasActionsAfterASwap) {
  gvtest::TempDir work("gvpolid");
  const std::string dir = work.str();
  const uint32_t a = SaveQuota("a", kMiB, "echo A >> '" + dir + "/ran'", kMiB);
  const uint32_t b = SaveQuota("b", 64 * kMiB, "echo B >> '" + dir + "/ran'", 8 * kMiB);
  const std::string c = MountPoint('C');
  ASSERT_EQ(Sh("mv " + Quote(c + "/a") + " " + Quote(c + "/t") + " && mv " + Quote(c + "/b") + " " +
               Quote(c + "/a") + " && mv " + Quote(c + "/t") + " " + Quote(c + "/b")),
            0);

  Deliver(eGVMsgThresholdExceeded, "a", a, 1);

  EXPECT_EQ(ReadAll(dir + "/ran"), "A\n") << EventLog();
  EXPECT_EQ(FilterQuota("b"), std::make_pair(2 * kMiB, a)) << "the adjustment landed on a's quota, now at b";
  EXPECT_EQ(FilterQuota("a"), std::make_pair(64 * kMiB, b)) << "b's quota, now at a, is untouched";
  EXPECT_EQ(Count(EventLog(), "Adjusted Quota for object C:\\b,"), 1u) << EventLog();

  // The quota is removed with its folder; its crossing comes after.
  ASSERT_EQ(Sh("rmdir " + Quote(c + "/a")), 0);
  Deliver(eGVMsgObjectDeleted, "a", b);
  for (int i = 0; i < 2; ++i) Deliver(eGVMsgThresholdExceeded, "a", b, 1);
  EXPECT_EQ(ReadAll(dir + "/ran"), "A\n") << "nothing ran for the quota that is gone";
  EXPECT_EQ(Count(EventLog(), "Threshold 1 (50 %) of C:\\a, User <Default> was crossed, but its quota (policy record " +
                                  std::to_string(b) + ") is gone: its actions did not run (said once for this quota)"),
            1u)
      << EventLog();
  EXPECT_EQ(FilterQuota("b"), std::make_pair(2 * kMiB, a));
}

}  // namespace
