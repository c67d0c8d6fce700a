// GVDBApi on a machine booted in a temporary root, against the real quota
// filter through the device socket: every request of this process runs in
// the kernel process under root's token, or under an ordinary user's when
// the thread acts for one.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MachineFixture.h"
#include "QuotaDriverIo.h"
#include "gv/GVDBApi.h"
#include "gv/PolicyStore.h"
#include "gvsvc/DosDevices.h"
#include "nt/Token.h"
#include "win32/Error.h"

namespace gvsystem {
namespace {

using gv::GravonelBaseDbRec;
using gv::GravonelDbRec;

// Both bits are wanted together: the test masks with this value and compares with it, so one mark
// alone does not pass.
constexpr uint32_t kCreatedMarks = GravonelBaseDbRec::eCreatedByServer | GravonelBaseDbRec::eForwardCreatedByServer;

// Acts for an account (its default privileges) while alive.
class ActingFor {
 public:
  // An unknown name leaves the thread under its own token, so callers make sure the account exists
  // first.
  explicit ActingFor(const std::string& name) {
    passwd* pw = getpwnam(name.c_str());
    if (pw != nullptr) GvImpersonate(GvTokenForAccount(pw->pw_uid, pw->pw_gid, {}));
  }
  ~ActingFor() { GvRevertToSelf(); }
};

// Each test gets a freshly booted machine, so the entry counts it asserts start from zero.
class DbapiMachineTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it has to be tested here
    // before the volumes are used.
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(FilterListed()) << "GvFilter.so is not built";
    c_ = NtName("C:");
    d_ = NtName("D:");
    ASSERT_FALSE(c_.empty());
    ASSERT_FALSE(d_.empty());
    for (const char* folder : {"C/data", "C/home", "C/shared", "D/proj"}) {
      std::filesystem::create_directories(Root() + "/volumes/" + folder);
    }
    gv::GVDBApi probe;
    GravonelDbRec r;
    ASSERT_EQ(probe.Get(&r), 259u) << "a fresh machine holds no quota";
  }

  // The buffer starts zeroed, so a lookup that writes nothing gives "", which SetUp rejects.
  static std::string NtName(const char* drive) {
    char device[gvsvc::kDeviceNameSize] = {};
    gvsvc::DosDeviceToNtName(drive, device, sizeof device);
    return device;
  }

  // A null owner makes the general quota of the folder, a name makes that account's. The overdraft
  // is a quarter of the limit in whole numbers: 4096 gives 1024, and 1 gives 0.
  static std::unique_ptr<GravonelDbRec> Quota(const std::string& device, const char* path, const char* owner,
                                              uint64_t limit) {
    auto r = std::make_unique<GravonelDbRec>();
    r->SetObjectName(device.c_str(), path);
    r->SetFileOwner(owner);
    r->SetPermQuota(limit);
    r->SetOverDraft(limit / 4);
    r->SetThreshPercent1(75);
    return r;
  }

  // Every entry of a machine-wide walk (from its start), 1332 results
  // counted in *removed.
  std::vector<GravonelDbRec> Walk(gv::GVDBApi& api, int* removed = nullptr) {
    std::vector<GravonelDbRec> out;
    // The api object keeps its place between Get calls; dropping it makes a second walk on the
    // same object start over.
    api.EndContext();
    GravonelDbRec r;
    // Bounds the walk at 1,000 results, the 1332 ones included, should 259 not come.
    for (int guard = 0; guard < 1000; ++guard) {
      uint32_t result = api.Get(&r);
      if (result == 259) break;
      if (result == 1332) {
        if (removed) ++*removed;
        continue;
      }
      EXPECT_EQ(result, 0u);
      // Any other result is recorded as a failure and ends the walk with what was gathered so far.
      if (result != 0) break;
      out.push_back(r);
    }
    return out;
  }

  std::string c_, d_;
};

// The steps build on each other: three entries after the saves, two once \proj is deleted, and the
// rename needs the \home entry made here. Reordering them changes the expected counts.
TEST_F(DbapiMachineTest, SaveReadEnumerateRescanDeleteAndRename) {
  gv::GVDBApi api;
  auto data = Quota(c_, "\\data", nullptr, 1 << 20);
  ASSERT_EQ(api.Save(data.get(), 0), 0u);
  EXPECT_STREQ(data->GetMappedName(), "C:\\data");
  // Saving the same object again changes the entry in place: the read below finds 2 MiB under the
  // same record id.
  data->SetPermQuota(2 << 20);
  ASSERT_EQ(api.Save(data.get(), 0), 0u);
  auto proj = Quota(d_, "\\proj", nullptr, 4096);
  ASSERT_EQ(api.Save(proj.get(), 0), 0u);

  GravonelDbRec read;
  ASSERT_EQ(api.Get(&read, c_.c_str(), "\\data", "", 0), 0u);
  EXPECT_EQ(read.GetPermQuota(), uint64_t{2} << 20);
  EXPECT_EQ(read.GetRecordId(), data->GetRecordId());

  // An entry the filter holds without a policy record gets one when met.
  gv::QuotaDriverIo driver;
  auto home = Quota(c_, "\\home", nullptr, 777);
  // Goes straight to the filter, so no policy record exists until the walk below meets the entry.
  ASSERT_EQ(driver.Save(home.get(), 0), 0u);

  std::vector<GravonelDbRec> all = Walk(api);
  ASSERT_EQ(all.size(), 3u);
  std::string names;
  // The space after each name ends it, so a search for "C:\data " cannot match a longer name.
  for (const auto& r : all) names += std::string(r.GetMappedName()) + " ";
  EXPECT_NE(names.find("C:\\data "), std::string::npos) << names;
  EXPECT_NE(names.find("C:\\home "), std::string::npos) << names;
  EXPECT_NE(names.find("D:\\proj "), std::string::npos) << names;
  EXPECT_LT(names.find("C:\\"), names.find("D:\\")) << "C: comes before D:";
  for (const auto& r : all) {
    EXPECT_NE(r.GetRecordId(), 0u) << r.GetMappedName();
    if (std::string(r.GetMappedName()) == "C:\\home") {
      EXPECT_EQ(r.GetAttributes() & kCreatedMarks, kCreatedMarks);
    }
  }
  // Giving \home its record must not add an entry, so a second walk still counts three.
  EXPECT_EQ(Walk(api).size(), 3u);

  // Rescan: a file that reached the folder past the filter (written into
  // the volume's backing folder) is not charged until the object is counted
  // again; the recount takes it in. An object without quota is not found.
  {
    // The inner block closes the stream, so the bytes are written out before the scan starts.
    std::ofstream past(Backing('C') + "/data/past-the-filter.bin", std::ios::binary);
    past << std::string(10000, 'p');
  }
  ASSERT_EQ(api.Get(&read, c_.c_str(), "\\data", "", 0), 0u);
  const uint64_t before = read.GetUsedQuota();
  ASSERT_EQ(api.Scan(c_.c_str(), "\\data"), 0u);
  uint64_t after = before;
  // The recount may finish after Scan returns, so the usage is polled, 500 times 20 ms or about 10
  // s at most, until it changes.
  for (int i = 0; i < 500 && after == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(api.Get(&read, c_.c_str(), "\\data", "", 0), 0u);
    after = read.GetUsedQuota();
  }
  // 10,000 bytes need three clusters: 3 * 4096 = 12288.
  EXPECT_EQ(after, before + 12288) << "10,000 bytes in 4,096-byte clusters";
  EXPECT_EQ(api.Scan(c_.c_str(), "\\shared"), 2u);

  ASSERT_EQ(api.Delete(d_.c_str(), "\\proj"), 0u);
  EXPECT_EQ(api.Get(&read, d_.c_str(), "\\proj", "", 0), 2u);
  EXPECT_FALSE(api.DoesObjectExist((d_ + "\\proj").c_str()));
  EXPECT_EQ(Walk(api).size(), 2u);

  // The folder renamed through the volume (the filter's entries follow it
  // at once): the records follow where the filter has it now.
  EXPECT_EQ(api.Rename(c_.c_str(), "\\home", c_.c_str(), "\\users"), ERROR_NOT_FOUND) << "not renamed yet";
  std::filesystem::rename(Root() + "/volumes/C/home", Root() + "/volumes/C/users");
  // The same call failed before the folder itself moved; now it succeeds and the old name is gone
  // from the records.
  ASSERT_EQ(api.Rename(c_.c_str(), "\\home", c_.c_str(), "\\users"), 0u);
  EXPECT_FALSE(api.DoesObjectExist((c_ + "\\home").c_str()));
  EXPECT_TRUE(api.DoesObjectExist((c_ + "\\users").c_str()));

  // A folder removed with its quota: its policy records go too.
  std::filesystem::remove(Root() + "/volumes/C/shared");
  auto gone = Quota(c_, "\\shared", nullptr, 1);
  // Written to the store alone and after the folder is gone, so Delete has to succeed with just a
  // policy record to remove.
  ASSERT_EQ(gv::PolicyStore().Save(gone.get()), 0u);
  EXPECT_EQ(api.Delete(c_.c_str(), "\\shared"), 0u);
  EXPECT_FALSE(api.DoesObjectExist((c_ + "\\shared").c_str()));
}

// A general and an owner entry share one folder, so the test can tell that only the removed
// account's entry goes.
TEST_F(DbapiMachineTest, AnEntryOfARemovedAccountComesBackOnceAs1332) {
  TestUser user;
  ASSERT_TRUE(user.ok());
  gv::GVDBApi api;
  auto general = Quota(c_, "\\home", nullptr, 1 << 20);
  auto owner = Quota(c_, "\\home", user.name().c_str(), 1 << 16);
  ASSERT_EQ(api.Save(general.get(), 0), 0u);
  ASSERT_EQ(api.Save(owner.get(), 0), 0u);
  GravonelDbRec read;
  ASSERT_EQ(api.Get(&read, c_.c_str(), "\\home", user.name().c_str(), 0), 0u);
  EXPECT_STREQ(read.GetFileOwner(), user.name().c_str());

  ASSERT_EQ(Sh("userdel " + user.name()), 0);
  int removed = 0;
  std::vector<GravonelDbRec> first = Walk(api, &removed);
  EXPECT_EQ(removed, 1);
  ASSERT_EQ(first.size(), 1u);
  // The entry left over is the general one, as its missing owner shows.
  EXPECT_TRUE(first[0].IsAttributeSet(GravonelBaseDbRec::eNoFileOwner));
  removed = 0;
  // The first walk used up the 1332 result; the second finds just the general entry, and the store
  // no longer has the owner's record.
  EXPECT_EQ(Walk(api, &removed).size(), 1u);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(gv::PolicyStore().Find((c_ + "\\home").c_str(), user.name().c_str(), &read, 0), 259u);
}

TEST_F(DbapiMachineTest, TwoProcessesSavingTheSameNewPairLeaveOneRecord) {
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it does not run the fixture's TearDown and stop the
    // machine under its parent.
    if (pid == 0) {
      gv::GVDBApi api;
      auto q = Quota(c_, "\\shared", nullptr, 5000 + i);
      uint32_t result = api.Save(q.get(), 0);
      // An exit status keeps only 8 bits, so 1314 would arrive as 34; results other than 0 and 52
      // are folded into 1.
      _exit(result == 0 ? 0 : result == 52 ? 52 : 1);
    }
    children.push_back(pid);
  }
  int succeeded = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 52) << WEXITSTATUS(status);
    if (WEXITSTATUS(status) == 0) ++succeeded;
  }
  // Both may succeed or one may get 52; what must hold either way is one entry and one policy
  // record.
  EXPECT_GE(succeeded, 1);
  gv::GVDBApi api;
  std::vector<GravonelDbRec> all = Walk(api);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_STREQ(all[0].GetMappedName(), "C:\\shared");
  gv::PolicyStore store;
  GravonelDbRec r;
  int records = 0;
  while (store.NextOfObject((c_ + "\\shared").c_str(), &r) == 0) ++records;
  EXPECT_EQ(records, 1);
}

TEST_F(DbapiMachineTest, AnOrdinaryUserReadsButChangesNothing) {
  TestUser user;
  ASSERT_TRUE(user.ok());
  gv::GVDBApi api;
  auto data = Quota(c_, "\\data", nullptr, 1 << 20);
  // A marker byte: the ordinary user must read it as 0, while root must still find 's' at the end.
  data->GetAction(0)->GetMailInfo()->_aucMailPassword[0] = 's';
  ASSERT_EQ(api.Save(data.get(), 0), 0u);
  {
    // The block bounds the impersonation, so the closing reads run as root again.
    ActingFor client(user.name());
    GravonelDbRec read;
    ASSERT_EQ(api.Get(&read, c_.c_str(), "\\data", "", 0), 0u);
    EXPECT_EQ(read.GetPermQuota(), uint64_t{1} << 20);
    EXPECT_EQ(read.GetAction(0)->GetMailInfo()->_aucMailPassword[0], 0);
    EXPECT_EQ(Walk(api).size(), 1u);

    auto change = Quota(c_, "\\data", nullptr, 1);
    // With the id of the stored record this save is a change to it; the next one, for \home, is an
    // addition. Both must be refused.
    change->SetRecordId(data->GetRecordId());
    EXPECT_EQ(api.Save(change.get(), 0), 1314u);
    auto added = Quota(c_, "\\home", nullptr, 1);
    EXPECT_EQ(api.Save(added.get(), 0), 1314u);
    EXPECT_EQ(api.Delete(c_.c_str(), "\\data"), 1314u);
    EXPECT_EQ(api.Rename(c_.c_str(), "\\data", c_.c_str(), "\\x"), 1314u);
    uint32_t scan = api.Scan(c_.c_str(), "\\data");
    EXPECT_EQ(scan, 1314u);
  }
  // Read again as root to show the refused calls left no trace: the limit is still 1 MiB, the
  // password byte is kept and \home has no entry.
  GravonelDbRec read;
  ASSERT_EQ(api.Get(&read, c_.c_str(), "\\data", "", 0), 0u);
  EXPECT_EQ(read.GetPermQuota(), uint64_t{1} << 20);
  EXPECT_EQ(read.GetAction(0)->GetMailInfo()->_aucMailPassword[0], 's');
  EXPECT_EQ(api.Get(&read, c_.c_str(), "\\home", "", 0), 2u);
}

}  // namespace
}  // namespace gvsystem
