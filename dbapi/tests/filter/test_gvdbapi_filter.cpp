// GVDBApi over the filter's real control requests (run in this process):
// save, read, enumeration across volumes merged with policy records, the
// creation of missing policy records, delete, rename, rescan, the removed
// account path, the privilege checks and the mail passwords of readers.
#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChangeLock.h"
#include "FilterFixture.h"
#include "Intercept.h"
#include "OwnerRename.h"
#include "QuotaDriverIo.h"
#include "QuotaRecordMap.h"
#include "gv/GVDBApi.h"
#include "gv/PolicyStore.h"
#include "gv/ServerCommunication.h"
#include "gvtest/LargeGroup.h"
#include "hc/IsamFaultInjection.h"
#include "win32/Security.h"
#include "nt/Machine.h"
#include "nt/Sid.h"
#include "nt/Token.h"

namespace {

using gv::GravonelBaseDbRec;
using gv::GravonelDbRec;
using gvfilter_test::MakeSid;
using gvfilter_test::Sid;

constexpr uint32_t kCreatedMarks = GravonelBaseDbRec::eCreatedByServer | GravonelBaseDbRec::eForwardCreatedByServer;

Sid UserSid(uint32_t uid) { return MakeSid({1, uid}, 22); }

// A uid no account has.
uint32_t UnusedUid() {
  for (uint32_t uid = 4000123;; ++uid) {
    if (getpwuid(uid) == nullptr) return uid;
  }
}

// Acts for uid 65534 without any privilege while alive.
class AsOrdinaryUser {
 public:
  AsOrdinaryUser() { GvImpersonate(GvTokenFromCredentials(65534, 65534, {}, {})); }
  ~AsOrdinaryUser() { GvRevertToSelf(); }
};

class GVDBApiFilterTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    if (IsSkipped()) return;
    Mkdir("C:", "\\data");
    Mkdir("C:", "\\home");
    Mkdir("D:", "\\proj");
  }

  // A record for a save: object (device, path), owner (null: general entry).
  static std::unique_ptr<GravonelDbRec> Quota(const char* device, const char* path, const char* owner,
                                              uint64_t limit) {
    auto r = std::make_unique<GravonelDbRec>();
    r->SetObjectName(device, path);
    r->SetFileOwner(owner);
    r->SetPermQuota(limit);
    r->SetOverDraft(limit / 10);
    r->SetThreshPercent1(80);
    return r;
  }

  // The filter's entry of (volume i, path, owner) that is not disabled.
  const QUOTA_ENTRY* Entry(size_t i, const std::u16string& path, const Sid* owner = nullptr) {
    UNICODE_STRING p = gvfilter_test::View(path);
    FILE_QUOTA* node = find_file_quota(&p, &extension_of(volume(i))->quota_objects);
    for (; node; node = node->next) {
      for (uint32_t k = 0; k < node->count; ++k) {
        const QUOTA_ENTRY& e = node->entries[k];
        if (e.flags & QE_DISABLED) continue;
        bool is_owner = (e.flags & QE_OWNER) != 0;
        if (is_owner != (owner != nullptr)) continue;
        if (owner && std::memcmp(e.owner_sid, owner->data(), 8 + 4 * (*owner)[1]) != 0) continue;
        return &e;
      }
    }
    return nullptr;
  }

  // The policy record of (object name, owner): 0 or 259.
  uint32_t Policy(const std::string& object, const char* owner, GravonelDbRec* out = nullptr) {
    gv::PolicyStore store;
    GravonelDbRec scratch;
    return store.Find(object.c_str(), owner, out ? out : &scratch, 0);
  }

  static std::string C(const std::string& path) { return std::string(kVolume) + path; }
  static std::string D(const std::string& path) { return std::string(kVolumeD) + path; }
};

TEST_F(GVDBApiFilterTest, SaveAddsThenModifiesBothHalvesAndReadsThemBackMerged) {
  gv::GVDBApi api;
  ASSERT_TRUE(api.IsReady());
  auto q = Quota(kVolume, "\\data", nullptr, 100000);
  q->GetAction(0)->TurnPolicyFlagOn(0x1);
  ASSERT_EQ(api.Save(q.get(), 0), 0u);
  EXPECT_NE(q->GetRecordId(), 0u);
  EXPECT_STREQ(q->GetMappedName(), "C:\\data");
  EXPECT_EQ(channel.last_code, IOCTL_QUOTA_RESCAN) << "a new entry is counted before the save answers";
  const QUOTA_ENTRY* e = Entry(0, u"\\data");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(int64_t{e->perm_quota}, 100000);

  q->SetPermQuota(200000);
  q->TurnAttributeOn(GravonelBaseDbRec::eSendDiskFullError);
  uint32_t id = q->GetRecordId();
  ASSERT_EQ(api.Save(q.get(), 0), 0u);
  EXPECT_EQ(channel.last_code, IOCTL_QUOTA_MODIFY);
  EXPECT_EQ(q->GetRecordId(), id);
  e = Entry(0, u"\\data");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(int64_t{e->perm_quota}, 200000);

  GravonelDbRec read;
  ASSERT_EQ(api.Get(&read, kVolume, "\\data", "", 0), 0u);
  EXPECT_EQ(read.GetRecordId(), id);
  EXPECT_STREQ(read.GetObjectName(), C("\\data").c_str());
  EXPECT_EQ(read.GetPermQuota(), 200000u);
  EXPECT_TRUE(read.IsAttributeSet(GravonelBaseDbRec::eSendDiskFullError));
  EXPECT_TRUE(read.IsAttributeSet(GravonelBaseDbRec::eNoFileOwner));
  EXPECT_TRUE(read.GetAction(0)->IsPolicyFlagSet(0x1));

  // The filter half only: mode 1 and the base-record form.
  GravonelBaseDbRec base;
  ASSERT_EQ(api.Get(&base, kVolume, "\\data", ""), 0u);
  EXPECT_EQ(base.GetPermQuota(), 200000u);
  EXPECT_EQ(api.Get(&base, kVolume, "\\home", ""), 2u);
}

// A get of one object is answered from the filter's table: no open of the
// folder, which stays free to be renamed or removed, and the answer follows
// the table when it is. Names the table cannot answer for go through the
// folder, which gives the error its open gives.
TEST_F(GVDBApiFilterTest, AGetOfAnObjectOpensNoFolderAndFollowsItsRenameAndRemoval) {
  gv::GVDBApi api;
  auto general = Quota(kVolume, "\\home", nullptr, 1000);
  auto owner = Quota(kVolume, "\\home", "nobody", 500);
  ASSERT_EQ(api.Save(general.get(), 0), 0u);
  ASSERT_EQ(api.Save(owner.get(), 0), 0u);
  const int opens = channel.folder_opens;
  GravonelDbRec got;
  ASSERT_EQ(api.Get(&got, kVolume, "\\home", "", 0), 0u);
  EXPECT_EQ(got.GetPermQuota(), 1000u);
  EXPECT_EQ(got.GetRecordId(), general->GetRecordId());  // merged with its policy record
  EXPECT_STREQ(got.GetMappedName(), "C:\\home");
  ASSERT_EQ(api.Get(&got, kVolume, "\\home", "nobody", 1), 0u);
  EXPECT_EQ(got.GetPermQuota(), 500u);
  api.EndContext();
  std::vector<uint64_t> walked;
  uint32_t rc;
  while ((rc = api.Get(&got, kVolume, "\\home", 1)) == 0) walked.push_back(got.GetPermQuota());
  EXPECT_EQ(rc, 259u);
  EXPECT_EQ(walked, (std::vector<uint64_t>{1000, 500}));
  api.EndContext();
  EXPECT_EQ(channel.folder_opens, opens) << "a get opened the folder";

  // The folder renamed through the volume: the filter's objects follow it.
  std::u16string from = u"\\home", to = u"\\users";
  UNICODE_STRING old_name = gvfilter_test::View(from), new_name = gvfilter_test::View(to);
  rename_applicable_quotas(volume(0), &old_name, &new_name);
  Rmdir("C:", "\\home");
  Mkdir("C:", "\\users");
  ASSERT_EQ(api.Get(&got, kVolume, "\\users", "", 1), 0u);
  EXPECT_EQ(got.GetPermQuota(), 1000u);
  EXPECT_STREQ(got.GetObjectName(), C("\\users").c_str());
  EXPECT_EQ(api.Get(&got, kVolume, "\\home", "", 1), 2u);
  // Removed: its entries are gone with it.
  delete_applicable_quotas(volume(0), &new_name);
  Rmdir("C:", "\\users");
  EXPECT_EQ(api.Get(&got, kVolume, "\\users", "", 1), 2u);
  EXPECT_EQ(api.Get(&got, kVolume, "\\users", "nobody", 1), 2u);
  // What only the folder's open can tell still comes from it.
  EXPECT_EQ(api.Get(&got, kVolume, "\\gone\\sub", "", 1), 3u);
  EXPECT_EQ(api.Get(&got, kVolume, "\\data\\.", "", 1), 2u);
}

TEST_F(GVDBApiFilterTest, OwnerEntriesCarryTheAccountAndDeleteOneOwner) {
  gv::GVDBApi api;
  auto general = Quota(kVolume, "\\home", nullptr, 5000);
  auto owner = Quota(kVolume, "\\home", "nobody", 1000);
  ASSERT_EQ(api.Save(general.get(), 0), 0u);
  ASSERT_EQ(api.Save(owner.get(), 0), 0u);
  Sid nobody = UserSid(65534);
  ASSERT_NE(Entry(0, u"\\home", &nobody), nullptr);

  GravonelDbRec read;
  ASSERT_EQ(api.Get(&read, kVolume, "\\home", "nobody", 0), 0u);
  EXPECT_STREQ(read.GetFileOwner(), "nobody");
  EXPECT_EQ(read.GetRecordId(), owner->GetRecordId());
  EXPECT_EQ(read.GetPermQuota(), 1000u);

  // An owner that does not resolve is sent nowhere.
  auto ghost = Quota(kVolume, "\\home", "no-such-account-here", 1);
  int before = channel.requests;
  EXPECT_EQ(api.Save(ghost.get(), 0), 1332u);
  EXPECT_EQ(channel.requests, before);

  ASSERT_EQ(api.Delete(kVolume, "\\home", "nobody"), 0u);
  EXPECT_EQ(Entry(0, u"\\home", &nobody), nullptr);
  EXPECT_NE(Entry(0, u"\\home"), nullptr);
  EXPECT_EQ(Policy(C("\\home"), "nobody"), 259u);
  EXPECT_EQ(Policy(C("\\home"), ""), 0u);
}

TEST_F(GVDBApiFilterTest, EnumerationCrossesVolumesAndCreatesMissingPolicyRecordsOnce) {
  gv::GVDBApi api;
  auto c = Quota(kVolume, "\\data", nullptr, 1000);
  ASSERT_EQ(api.Save(c.get(), 0), 0u);
  // An entry the filter holds without a policy record (made by hand).
  AddEntry(Object(volume(1), u"\\proj"), 7000, 0);

  GravonelDbRec first, second, end;
  ASSERT_EQ(api.Get(&first), 0u);
  EXPECT_STREQ(first.GetObjectName(), C("\\data").c_str());
  EXPECT_EQ(first.GetRecordId(), c->GetRecordId());
  EXPECT_FALSE(first.IsAttributeSet(kCreatedMarks));
  ASSERT_EQ(api.Get(&second), 0u);
  EXPECT_STREQ(second.GetObjectName(), D("\\proj").c_str());
  EXPECT_STREQ(second.GetMappedName(), "D:\\proj");
  EXPECT_EQ(second.GetPermQuota(), 7000u);
  EXPECT_NE(second.GetRecordId(), 0u);
  EXPECT_NE(second.GetCreationTime(), 0);
  EXPECT_EQ(second.GetAttributes() & kCreatedMarks, kCreatedMarks);
  EXPECT_EQ(api.Get(&end), 259u);
  // The filter got the created-by-server mark (user_flags bit 3) once.
  const QUOTA_ENTRY* e = Entry(1, u"\\proj");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->user_flags & 0x8);
  EXPECT_EQ(Policy(D("\\proj"), ""), 0u);

  // A new walk merges the record made above instead of making another.
  ASSERT_EQ(api.EndContext(), 0u);
  ASSERT_EQ(api.Get(&first), 0u);
  ASSERT_EQ(api.Get(&second), 0u);
  EXPECT_STREQ(second.GetObjectName(), D("\\proj").c_str());
  EXPECT_TRUE(second.IsAttributeSet(GravonelBaseDbRec::eCreatedByServer));
  EXPECT_EQ(api.Get(&end), 259u);

  // A client's save (no forwarding mark) drops the mark in the filter.
  second.TurnAttributeOff(GravonelBaseDbRec::eForwardCreatedByServer);
  ASSERT_EQ(api.Save(&second, 0), 0u);
  EXPECT_FALSE(second.IsAttributeSet(GravonelBaseDbRec::eCreatedByServer));
  e = Entry(1, u"\\proj");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->user_flags & 0x8);
}

TEST_F(GVDBApiFilterTest, AnEntryAddedByAnotherCallerMeanwhileIsModifiedNotDoubled) {
  gv::GVDBApi api;
  AddEntry(Object(volume(0), u"\\data"), 1, 0);  // the other caller's add
  channel.failing_gets = 1;                        // our look-up came before it
  auto q = Quota(kVolume, "\\data", nullptr, 777);
  ASSERT_EQ(api.Save(q.get(), 0), 0u);
  EXPECT_EQ(channel.last_code, IOCTL_QUOTA_MODIFY);
  const QUOTA_ENTRY* e = Entry(0, u"\\data");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(int64_t{e->perm_quota}, 777);
  std::u16string data = u"\\data";
  UNICODE_STRING p = gvfilter_test::View(data);
  EXPECT_EQ(find_file_quota(&p, &extension_of(volume(0))->quota_objects)->count, 1u);
}

TEST_F(GVDBApiFilterTest, SessionsEnumeratingAtOnceMakeEachMissingPolicyRecordOnce) {
  const std::u16string paths[] = {u"\\a", u"\\b", u"\\c"};
  for (const auto& p : paths) {
    Mkdir("C:", GvUtf16ToUtf8(p));
    Mkdir("D:", GvUtf16ToUtf8(p));
    AddEntry(Object(volume(0), p), 10, 0);
    AddEntry(Object(volume(1), p), 20, 0);
  }
  Sid nobody = UserSid(65534);
  AddEntry(Object(volume(0), u"\\a"), 30, 0, 0, &nobody);
  constexpr int kSessions = 4;
  std::vector<std::vector<uint32_t>> results(kSessions);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessions; ++t) {
    threads.emplace_back([&, t] {
      gv::GVDBApi api;
      GravonelDbRec r;
      for (int round = 0; round < 5; ++round) {
        api.EndContext();
        uint32_t result;
        int seen = 0;
        while ((result = api.Get(&r)) == 0) ++seen;
        results[t].push_back(result);
        results[t].push_back(static_cast<uint32_t>(seen));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& session : results) {
    for (size_t i = 0; i < session.size(); i += 2) {
      EXPECT_EQ(session[i], 259u);
      EXPECT_EQ(session[i + 1], 7u);
    }
  }
  gv::PolicyStore store;
  GravonelDbRec r;
  for (const char* path : {"\\a", "\\b", "\\c"}) {
    for (const std::string& object : {C(path), D(path)}) {
      int records = 0;
      store.EndWalk();
      while (store.NextOfObject(object.c_str(), &r) == 0) ++records;
      EXPECT_EQ(records, object == C("\\a") ? 2 : 1) << object;
    }
  }
}

TEST_F(GVDBApiFilterTest, ObjectWalkAndASaveInTheMiddleOfIt) {
  gv::GVDBApi api;
  FILE_QUOTA* object = Object(volume(0), u"\\data");
  Sid nobody = UserSid(65534), root_sid = MakeSid({18});
  AddEntry(object, 100, 0);
  AddEntry(object, 200, 0, 0, &nobody);
  AddEntry(object, 300, 0, 0, &root_sid);
  Sid admins = MakeSid({32, 544});
  AddEntry(object, 400, 0, 0, &admins);
  GravonelDbRec r;
  ASSERT_EQ(api.Get(&r, kVolume, "\\data", 0), 0u);
  EXPECT_EQ(r.GetPermQuota(), 100u);
  // A save elsewhere leaves the cursor where it was.
  auto other = Quota(kVolumeD, "\\proj", nullptr, 5);
  ASSERT_EQ(api.Save(other.get(), 0), 0u);
  ASSERT_EQ(api.Get(&r, kVolume, "\\data", 0), 0u);
  EXPECT_EQ(r.GetPermQuota(), 200u);
  EXPECT_STREQ(r.GetFileOwner(), "nobody");
  ASSERT_EQ(api.Get(&r, kVolume, "\\data", 1), 0u);
  EXPECT_EQ(r.GetPermQuota(), 300u);
  EXPECT_STREQ(r.GetFileOwner(), "NT AUTHORITY\\SYSTEM");
  ASSERT_EQ(api.Get(&r, kVolume, "\\data", 1), 0u);
  EXPECT_STREQ(r.GetFileOwner(), "Administrators");  // a BUILTIN group by its name alone
  EXPECT_EQ(api.Get(&r, kVolume, "\\data", 0), 259u);
  // Policy records were made for the two walked in mode 0, not for mode 1.
  EXPECT_EQ(Policy(C("\\data"), ""), 0u);
  EXPECT_EQ(Policy(C("\\data"), "nobody"), 0u);
  EXPECT_EQ(Policy(C("\\data"), "NT AUTHORITY\\SYSTEM"), 259u);
}

TEST_F(GVDBApiFilterTest, RemovedAccountComesBackOnceAs1332AndIsThenGone) {
  gv::GVDBApi api;
  uint32_t uid = UnusedUid();
  Sid gone = UserSid(uid);
  FILE_QUOTA* object = Object(volume(0), u"\\home");
  AddEntry(object, 100, 0);
  AddEntry(object, 200, 0, 0, &gone);
  AddEntry(object, 300, 0, 0, &gone);  // a second entry of the account (another walk position)
  AddEntry(Object(volume(1), u"\\proj"), 400, 0);
  // A policy record whose owner no longer resolves, and one that does.
  auto stale = Quota(kVolume, "\\home", "nobody", 1);
  ASSERT_EQ(gv::PolicyStore().Save(stale.get()), 0u);
  // Owners with a domain part are looked up by their account name.
  for (const char* owner : {"removed-user-name", "CORP\\nobody", "CORP\\removed-user-name", "NT AUTHORITY\\SYSTEM"}) {
    stale->SetFileOwner(owner);
    stale->SetRecordId(0);
    ASSERT_EQ(gv::PolicyStore().Save(stale.get()), 0u);
  }

  GravonelDbRec r;
  ASSERT_EQ(api.Get(&r), 0u);
  EXPECT_EQ(r.GetPermQuota(), 100u);
  EXPECT_EQ(api.Get(&r), 1332u);
  EXPECT_EQ(api.Get(&r), 1332u);
  ASSERT_EQ(api.Get(&r), 0u);
  EXPECT_EQ(r.GetPermQuota(), 400u);
  EXPECT_EQ(api.Get(&r), 259u);
  EXPECT_EQ(Entry(0, u"\\home", &gone), nullptr) << "the removed account's entries stay in the filter";
  EXPECT_EQ(Policy(C("\\home"), "removed-user-name"), 259u);
  EXPECT_EQ(Policy(C("\\home"), "CORP\\removed-user-name"), 259u);
  EXPECT_EQ(Policy(C("\\home"), "nobody"), 0u);
  EXPECT_EQ(Policy(C("\\home"), "CORP\\nobody"), 0u);
  EXPECT_EQ(Policy(C("\\home"), "NT AUTHORITY\\SYSTEM"), 0u);

  ASSERT_EQ(api.EndContext(), 0u);
  int seen = 0;
  while (api.Get(&r) == 0) ++seen;
  EXPECT_EQ(seen, 2);
}

// An owner whose account the name service could not look up keeps its
// filter entry and its policy records: only an account the name service
// says is gone loses them.
TEST_F(GVDBApiFilterTest, AFailedAccountLookUpDeletesNothing) {
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Sid user = UserSid(nobody->pw_uid);
  FILE_QUOTA* object = Object(volume(0), u"\\home");
  AddEntry(object, 100, 0);  // no policy record yet: meeting it cleans the object
  AddEntry(object, 200, 0, 0, &user);
  auto record = Quota(kVolume, "\\home", "nobody", 200);
  ASSERT_EQ(gv::PolicyStore().Save(record.get()), 0u);

  GvSetAccountLookupFault(EIO);
  {
    gv::GVDBApi api;
    GravonelDbRec r;
    EXPECT_EQ(api.Get(&r), 0u);
    EXPECT_EQ(r.GetPermQuota(), 100u);
    uint32_t rc = api.Get(&r);
    EXPECT_NE(rc, 0u);
    EXPECT_NE(rc, 1332u) << "a failed look-up was taken for a removed account";
    EXPECT_EQ(api.Get(&r), 259u);
  }
  GvSetAccountLookupFault(0);
  EXPECT_NE(Entry(0, u"\\home", &user), nullptr) << "the owner's filter entry was deleted";
  EXPECT_EQ(Policy(C("\\home"), "nobody"), 0u) << "the owner's policy record was deleted";

  gv::GVDBApi api;
  GravonelDbRec r;
  ASSERT_EQ(api.Get(&r, kVolume, "\\home", "nobody", 0), 0u);
  EXPECT_EQ(r.GetPermQuota(), 200u);
}

// A group whose entry does not fit a 16 KiB look-up buffer is an account
// like any other: its entry reads back with its name and nothing of it is
// deleted.
TEST_F(GVDBApiFilterTest, AGroupWithALongMemberListKeepsItsQuota) {
  gvtest::LargeGroup big;
  ASSERT_TRUE(big.ok());
  Sid group = MakeSid({2, big.gid()}, 22);
  FILE_QUOTA* object = Object(volume(0), u"\\proj");
  AddEntry(object, 100, 0);
  AddEntry(object, 300, 0, 0, &group);
  auto general = Quota(kVolume, "\\proj", nullptr, 100);
  ASSERT_EQ(gv::PolicyStore().Save(general.get()), 0u);
  auto record = Quota(kVolume, "\\proj", big.name().c_str(), 300);
  ASSERT_EQ(gv::PolicyStore().Save(record.get()), 0u);

  gv::GVDBApi api;
  GravonelDbRec r;
  ASSERT_EQ(api.Get(&r), 0u);
  EXPECT_EQ(r.GetPermQuota(), 100u);
  ASSERT_EQ(api.Get(&r), 0u);
  EXPECT_STREQ(r.GetFileOwner(), big.name().c_str());
  EXPECT_EQ(r.GetRecordId(), record->GetRecordId());
  EXPECT_EQ(api.Get(&r), 259u);
  EXPECT_NE(Entry(0, u"\\proj", &group), nullptr) << "the group's filter entry was deleted";
  EXPECT_EQ(Policy(C("\\proj"), big.name().c_str()), 0u) << "the group's policy record was deleted";
}

TEST_F(GVDBApiFilterTest, DeleteRemovesBothHalvesAlsoOfAVanishedFolder) {
  gv::GVDBApi api;
  auto a = Quota(kVolume, "\\data", nullptr, 10);
  auto b = Quota(kVolume, "\\data", "nobody", 10);
  ASSERT_EQ(api.Save(a.get(), 0), 0u);
  ASSERT_EQ(api.Save(b.get(), 0), 0u);
  ASSERT_EQ(api.Delete(kVolume, "\\data"), 0u);
  EXPECT_EQ(Entry(0, u"\\data"), nullptr);
  EXPECT_FALSE(api.DoesObjectExist(C("\\data").c_str()));

  auto h = Quota(kVolume, "\\home", nullptr, 10);
  ASSERT_EQ(api.Save(h.get(), 0), 0u);
  Rmdir("C:", "\\home");
  {
    AsOrdinaryUser user;
    EXPECT_EQ(api.Delete(kVolume, "\\home"), 1314u);
  }
  EXPECT_TRUE(api.DoesObjectExist(C("\\home").c_str()));
  EXPECT_EQ(api.Delete(kVolume, "\\home"), 0u);
  EXPECT_FALSE(api.DoesObjectExist(C("\\home").c_str()));

  // A folder whose parent is gone as well.
  auto deep = Quota(kVolume, "\\gone\\sub", nullptr, 10);
  ASSERT_EQ(gv::PolicyStore().Save(deep.get()), 0u);
  EXPECT_EQ(api.Delete(kVolume, "\\gone\\sub"), 0u);
  EXPECT_FALSE(api.DoesObjectExist(C("\\gone\\sub").c_str()));

  EXPECT_EQ(api.Delete(kVolume, ("\\" + std::string(99 - std::strlen(kVolume), 'x')).c_str()), 87u);
  EXPECT_EQ(api.Delete(nullptr, "\\data"), 87u);
}

TEST_F(GVDBApiFilterTest, RenameMovesPolicyRecordsOnlyForCallersWhoMayChangeQuotas) {
  gv::GVDBApi api;
  auto a = Quota(kVolume, "\\data", nullptr, 10);
  ASSERT_EQ(api.Save(a.get(), 0), 0u);
  RenameFolder("\\data", "\\moved");
  {
    AsOrdinaryUser user;
    EXPECT_EQ(api.Rename(kVolume, "\\data", kVolume, "\\moved"), 1314u);
  }
  EXPECT_TRUE(api.DoesObjectExist(C("\\data").c_str()));
  ASSERT_EQ(api.Rename(kVolume, "\\data", kVolume, "\\moved"), 0u);
  EXPECT_FALSE(api.DoesObjectExist(C("\\data").c_str()));
  GravonelDbRec moved;
  ASSERT_EQ(Policy(C("\\moved"), "", &moved), 0u);
  EXPECT_STREQ(moved.GetMappedName(), "C:\\moved");
  EXPECT_EQ(moved.GetRecordId(), a->GetRecordId());
  // No object at the new name (it moved on, or was removed): not done.
  EXPECT_EQ(api.Rename(kVolume, "\\nothing", kVolume, "\\x"), 1168u);
}

// One folder's renames reach the server in any order, again, or not at all
// (no policy service): the records end at the folders' present names, each
// quota with its own limit, because every party asks the filter where the
// entry with the record's id is now.
TEST_F(GVDBApiFilterTest, RenamesInAnyOrderLeaveEveryRecordAtItsFoldersName) {
  struct Case {
    std::string what;
    std::vector<std::string> folders;                          // made, each with its own limit
    std::vector<std::pair<std::string, std::string>> renames;  // as the filter applied them
    std::vector<size_t> delivered;                             // the renames' messages, in this order
  };
  std::vector<Case> cases = {
      {"r0 to r1 to r2, in order", {"\\r0"}, {{"\\r0", "\\r1"}, {"\\r1", "\\r2"}}, {0, 1}},
      {"r0 to r1 to r2, reversed", {"\\r0"}, {{"\\r0", "\\r1"}, {"\\r1", "\\r2"}}, {1, 0}},
      {"r0 to r1 to r2, none delivered", {"\\r0"}, {{"\\r0", "\\r1"}, {"\\r1", "\\r2"}}, {}},
  };
  const std::vector<std::pair<std::string, std::string>> swap = {{"\\a", "\\t"}, {"\\b", "\\a"}, {"\\t", "\\b"}};
  std::vector<size_t> order = {0, 1, 2};
  do {
    cases.push_back({"swap delivered " + std::to_string(order[0]) + std::to_string(order[1]) +
                         std::to_string(order[2]),
                     {"\\a", "\\b"}, swap, order});
  } while (std::next_permutation(order.begin(), order.end()));
  cases.push_back({"swap, none delivered", {"\\a", "\\b"}, swap, {}});
  Case burst{"a burst of 100, reversed", {"\\r0"}, {}, {}};
  for (int i = 0; i < 100; ++i) {
    burst.renames.push_back({"\\r" + std::to_string(i), "\\r" + std::to_string(i + 1)});
    burst.delivered.insert(burst.delivered.begin(), static_cast<size_t>(i));
  }
  cases.push_back(burst);
  Case twice = burst;
  twice.what = "a burst of 100, each delivered twice, shuffled";
  twice.delivered.insert(twice.delivered.end(), burst.delivered.begin(), burst.delivered.end());
  std::mt19937 shuffle(55);
  std::shuffle(twice.delivered.begin(), twice.delivered.end(), shuffle);
  cases.push_back(twice);

  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string top = "\\c" + std::to_string(round++);
    Mkdir("C:", top);
    gv::GVDBApi api;
    std::map<uint32_t, uint64_t> limit_of;  // record id -> the limit set on its folder
    std::map<std::string, uint32_t> id_at;  // folder -> record id of its quota
    uint64_t limit = 1000;
    for (const std::string& folder : c.folders) {
      Mkdir("C:", top + folder);
      auto q = Quota(kVolume, (top + folder).c_str(), nullptr, limit);
      ASSERT_EQ(api.Save(q.get(), 0), 0u);
      limit_of[q->GetRecordId()] = limit;
      id_at[folder] = q->GetRecordId();
      limit *= 64;
    }
    for (const auto& [from, to] : c.renames) {
      RenameFolder(top + from, top + to);
      auto node = id_at.extract(from);
      node.key() = to;
      id_at.insert(std::move(node));
    }
    for (size_t i : c.delivered) {
      const auto& [from, to] = c.renames[i];
      uint32_t rc = api.Rename(kVolume, (top + from).c_str(), kVolume, (top + to).c_str());
      EXPECT_TRUE(rc == 0 || rc == 1168) << from << " -> " << to << ": " << rc;
    }
    if (c.delivered.empty()) {
      // Nobody told the records: the start-up alignment makes them follow.
      ASSERT_EQ(api.AlignFilter(nullptr), 0u);
    }
    for (const auto& [folder, id] : id_at) {
      SCOPED_TRACE(folder);
      GravonelDbRec stored;
      ASSERT_EQ(gv::PolicyStore().FindById(id, &stored), 0u);
      EXPECT_STREQ(stored.GetObjectName(), C(top + folder).c_str());
      GravonelDbRec read;
      ASSERT_EQ(api.Get(&read, kVolume, (top + folder).c_str(), "", 0), 0u);
      EXPECT_EQ(read.GetRecordId(), id);
      EXPECT_EQ(read.GetPermQuota(), limit_of[id]);
      const QUOTA_ENTRY* e = Entry(0, GvUtf8ToUtf16(top + folder));
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(uint64_t(e->perm_quota), limit_of[id]) << "the filter enforces the folder's own limit";
      EXPECT_EQ(uint32_t{e->record_id}, id);
    }
  }
}

// A record that no entry of the filter holds (its quota file was lost, or
// its folder renamed or removed unseen) goes back into the filter only on
// the folder it was set on: never on a folder made since at its name, nor
// on another quota's folder now there.
TEST_F(GVDBApiFilterTest, TheAlignmentPutsARecordBackOnlyOnItsOwnFolder) {
  using Kind = gv::GVDBApi::FilterAlignment::Kind;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> meanwhile;  // on the folder, its entry gone
    std::vector<Kind> said;
    bool entry_after;  // the folder at the record's name has a quota afterwards
    bool lose_entry = true;  // the filter loses the entry first
    bool unproven = false;   // lost because its folder cannot be shown to be its own
  } cases[] = {
      {"the folder is still there", [](const std::string&) {}, {Kind::kAdded}, true},
      {"another folder made at its name",
       [this](const std::string& f) {
         Rmdir("C:", f);
         Mkdir("C:", f);
       },
       {Kind::kLost}, false},
      {"no folder at its name", [this](const std::string& f) { Rmdir("C:", f); }, {Kind::kStale}, false},
      {"renamed away unseen, another folder made at its name",
       [this](const std::string& f) {
         RenameFolder(f, f + "x");
         Mkdir("C:", f);
       },
       {Kind::kRenamed}, false, false},
      // The file system keeps no generation or birth time (or no longer
      // answers for them): the inode number alone proves nothing.
      {"the folder is still there, its file system keeps only its inode number",
       [this](const std::string&) { channel.kept_parts = 0; }, {Kind::kLost}, false, true, true},
  };
  channel.while_counting = [] {};  // the in-process volumes have no files to count
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    channel.kept_parts = kGvIdentityGeneration;
    const std::string folder = "\\g" + std::to_string(round++);
    Mkdir("C:", folder);
    gv::GVDBApi api;
    auto q = Quota(kVolume, folder.c_str(), nullptr, 1000);
    ASSERT_EQ(api.Save(q.get(), 0), 0u);
    // The filter loses the entry (as with a lost quota file).
    if (c.lose_entry) ASSERT_EQ(gv::QuotaDriverIo().DeleteObject(kVolume, folder.c_str()), 0u);
    c.meanwhile(folder);
    std::vector<Kind> said;
    bool unproven = false;
    ASSERT_EQ(api.AlignFilter([&](const gv::GVDBApi::FilterAlignment& a) {
      if (a.record_id != q->GetRecordId()) return;
      said.push_back(a.kind);
      unproven = unproven || a.unproven;
    }), 0u);
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(unproven, c.unproven);
    EXPECT_EQ(Entry(0, GvUtf8ToUtf16(folder)) != nullptr, c.entry_after);
  }
}

// The start-up alignment takes a filter's entry and a policy record for one
// quota only where the record id and the folder agree (as after a quota
// file or policy database restored from an older copy, whose ids were drawn
// again): where they disagree, both are named and neither is changed,
// renamed or put on the other's folder; each folder goes on enforcing the
// limit its own entry holds.
TEST_F(GVDBApiFilterTest, TheAlignmentTakesAnEntryAndARecordForOneQuotaOnlyWhereIdAndFolderAgree) {
  using Kind = gv::GVDBApi::FilterAlignment::Kind;
  // Two quota folders x (1,000 bytes) and y (64,000 bytes), then what
  // happened while the server was down.
  struct Ids {
    std::string top;
    uint32_t x = 0, y = 0;
  };
  struct Said {
    Kind kind;
    std::string entry;  // kDisagrees: the folder of the entry named with the record
    uint32_t entry_id_of = 0;  // kDisagrees: 'x' or 'y', whose record id the entry keeps
    bool operator==(const Said&) const = default;
  };
  struct Case {
    const char* what;
    std::function<void(const Ids&)> meanwhile;
    std::map<char, Said> said;               // by record: what the start says of it
    std::map<std::string, int64_t> limits;   // folder -> limit its entry enforces (-1: no entry)
    std::map<char, std::string> record_at;   // record -> the folder it names ("": no record)
  } cases[] = {
      {"id and folder agree", [](const Ids&) {}, {}, {{"x", 1000}, {"y", 64000}}, {{'x', "x"}, {'y', "y"}}},
      {"id and folder agree, the folder renamed unseen",
       [this](const Ids& at) { RenameFolder(at.top + "\\x", at.top + "\\x2"); },
       {{'x', {Kind::kRenamed}}},
       {{"x2", 1000}, {"x", -1}, {"y", 64000}},
       {{'x', "x2"}, {'y', "y"}}},
      {"id agrees, the folder differs (removed and made again at its name, same inode number)",
       [this](const Ids& at) {
         const std::string x = at.top + "\\x";
         ASSERT_EQ(gv::QuotaDriverIo().DeleteObject(kVolume, x.c_str()), 0u);
         const uint64_t inode = channel.identities["C:" + x].inode;
         Rmdir("C:", x);
         Mkdir("C:", x);
         ASSERT_EQ(channel.identities["C:" + x].inode, inode) << "the new folder took the old inode number";
         auto restored = Quota(kVolume, x.c_str(), nullptr, 5000);
         ASSERT_EQ(gv::QuotaDriverIo().Save(restored.get(), 0, nullptr, static_cast<uint16_t>(at.x)), 0u);
       },
       {{'x', {Kind::kDisagrees, "x", 'x'}}},
       {{"x", 5000}, {"y", 64000}},
       {{'x', "x"}, {'y', "y"}}},
      {"id names another record's folder",
       [](const Ids& at) {
         ASSERT_EQ(gv::QuotaDriverIo().DeleteObject(kVolume, (at.top + "\\x").c_str()), 0u);
         auto y = Quota(kVolume, (at.top + "\\y").c_str(), nullptr, 0);
         ASSERT_EQ(gv::QuotaDriverIo().StampRecordId(*y, static_cast<uint16_t>(at.x)), 0u);
       },
       {{'x', {Kind::kDisagrees, "y", 'x'}}, {'y', {Kind::kDisagrees, "y", 'x'}}},
       {{"x", -1}, {"y", 64000}},
       {{'x', "x"}, {'y', "y"}}},
      {"no record", [](const Ids& at) { ASSERT_EQ(gv::PolicyStore().DeleteById(at.y), 0u); }, {},
       {{"x", 1000}, {"y", 64000}},
       {{'x', "x"}, {'y', ""}}},
  };
  channel.while_counting = [] {};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ids at;
    at.top = "\\al" + std::to_string(round++);
    Mkdir("C:", at.top);
    Mkdir("C:", at.top + "\\x");
    Mkdir("C:", at.top + "\\y");
    gv::GVDBApi api;
    auto x = Quota(kVolume, (at.top + "\\x").c_str(), nullptr, 1000);
    auto y = Quota(kVolume, (at.top + "\\y").c_str(), nullptr, 64000);
    ASSERT_EQ(api.Save(x.get(), 0), 0u);
    ASSERT_EQ(api.Save(y.get(), 0), 0u);
    at.x = x->GetRecordId();
    at.y = y->GetRecordId();
    c.meanwhile(at);
    if (HasFatalFailure()) return;
    // The folder of this round an object names ("C:\\..." or the device's name).
    auto folder_of = [&](const std::string& object) {
      for (const std::string prefix : {"C:" + at.top + "\\", C(at.top) + "\\"})
        if (object.compare(0, prefix.size(), prefix) == 0) return object.substr(prefix.size());
      return object;
    };
    std::map<char, Said> said;
    ASSERT_EQ(api.AlignFilter([&](const gv::GVDBApi::FilterAlignment& a) {
      if (a.record_id != at.x && a.record_id != at.y) return;  // an earlier round's
      const char whose = a.record_id == at.x ? 'x' : 'y';
      Said s{a.kind};
      if (a.kind == Kind::kDisagrees) {
        s.entry = folder_of(a.entry_object);
        s.entry_id_of = a.entry_id == at.x ? 'x' : a.entry_id == at.y ? 'y' : '?';
      }
      EXPECT_FALSE(said.count(whose)) << "said twice of record " << whose;
      said[whose] = s;
    }), 0u);
    for (const auto& [record, s] : said) {
      auto expected = c.said.find(record);
      EXPECT_TRUE(expected != c.said.end() && expected->second == s)
          << "of record " << record << " it said kind " << s.kind << " entry " << s.entry;
    }
    for (const auto& [record, s] : c.said) EXPECT_TRUE(said.count(record)) << "nothing said of record " << record;
    for (const auto& [folder, limit] : c.limits) {
      const QUOTA_ENTRY* e = Entry(0, GvUtf8ToUtf16(at.top + "\\" + folder));
      if (limit < 0) {
        EXPECT_EQ(e, nullptr) << folder << " got a quota";
      } else {
        ASSERT_NE(e, nullptr) << folder << " lost its quota";
        EXPECT_EQ(int64_t{e->perm_quota}, limit) << folder;
      }
    }
    // Reads of the folders (a console's) move no record either.
    for (const auto& [folder, limit] : c.limits) {
      if (limit < 0) continue;
      GravonelDbRec read;
      ASSERT_EQ(api.Get(&read, kVolume, (at.top + "\\" + folder).c_str(), "", 0), 0u) << folder;
      EXPECT_EQ(int64_t(read.GetPermQuota()), limit) << folder;
    }
    api.EndContext();
    for (const auto& [record, folder] : c.record_at) {
      GravonelDbRec stored;
      const uint32_t found = gv::PolicyStore().FindById(record == 'x' ? at.x : at.y, &stored);
      if (folder.empty()) {
        EXPECT_EQ(found, 259u) << record;
        continue;
      }
      ASSERT_EQ(found, 0u) << record;
      EXPECT_EQ(folder_of(stored.GetObjectName()), folder) << "record " << record;
    }
    // A second start finds the same, and changes nothing either.
    std::map<char, Said> again;
    ASSERT_EQ(api.AlignFilter([&](const gv::GVDBApi::FilterAlignment& a) {
      if (a.kind == Kind::kDisagrees && (a.record_id == at.x || a.record_id == at.y))
        again[a.record_id == at.x ? 'x' : 'y'] = Said{a.kind};
    }), 0u);
    for (const auto& [record, s] : c.said)
      if (s.kind == Kind::kDisagrees) EXPECT_TRUE(again.count(record)) << "the second start forgot " << record;
    for (const auto& [folder, limit] : c.limits) {
      const QUOTA_ENTRY* e = Entry(0, GvUtf8ToUtf16(at.top + "\\" + folder));
      if (limit >= 0 && e != nullptr) EXPECT_EQ(int64_t{e->perm_quota}, limit) << folder << " after the second start";
    }
  }
}

// Records kept before folder identities held generations keep the inode
// number alone: the start gives a record whose entry holds it its folder's
// whole identity; one whose entry was lost is not put back on the strength of
// an inode number that a later folder may have too.
TEST_F(GVDBApiFilterTest, ARecordOfBeforeGenerationsLearnsItsFoldersAndIsNotPutBackByItsInodeNumber) {
  using Kind = gv::GVDBApi::FilterAlignment::Kind;
  channel.while_counting = [] {};
  gv::GVDBApi api;
  std::map<std::string, uint32_t> id_of;
  for (const char* name : {"\\old_kept", "\\old_lost"}) {
    Mkdir("C:", name);
    auto q = Quota(kVolume, name, nullptr, 1000);
    ASSERT_EQ(api.Save(q.get(), 0), 0u);
    id_of[name] = q->GetRecordId();
    // As a record of before generations keeps it: the inode number only.
    gv::PolicyStore store;
    GravonelDbRec stored;
    ASSERT_EQ(store.FindById(q->GetRecordId(), &stored), 0u);
    GvFolderIdentity inode_only;
    inode_only.inode = channel.identities[std::string("C:") + name].inode;
    gv::PolicyStore::SetFolderId(&stored, inode_only);
    ASSERT_EQ(store.Save(&stored), 0u);
  }
  ASSERT_EQ(gv::QuotaDriverIo().DeleteObject(kVolume, "\\old_lost"), 0u);
  std::map<uint32_t, Kind> said;
  ASSERT_EQ(api.AlignFilter([&](const gv::GVDBApi::FilterAlignment& a) { said[a.record_id] = a.kind; }), 0u);
  EXPECT_FALSE(said.count(id_of["\\old_kept"])) << "in line: nothing to say";
  GravonelDbRec stored;
  ASSERT_EQ(gv::PolicyStore().FindById(id_of["\\old_kept"], &stored), 0u);
  const GvFolderIdentity learnt = gv::PolicyStore::FolderIdOf(stored);
  EXPECT_EQ(learnt.known, kGvIdentityGeneration);
  EXPECT_EQ(learnt.generation, channel.identities["C:\\old_kept"].generation);
  ASSERT_TRUE(said.count(id_of["\\old_lost"]));
  EXPECT_EQ(said[id_of["\\old_lost"]], Kind::kLost);
  EXPECT_EQ(Entry(0, u"\\old_lost"), nullptr) << "put back by its inode number alone";
}

TEST_F(GVDBApiFilterTest, OrdinaryUsersReadButChangeNothing) {
  gv::GVDBApi api;
  auto a = Quota(kVolume, "\\data", nullptr, 10);
  a->GetAction(2)->GetMailInfo()->_aucMailPassword[0] = 'p';
  a->GetAction(2)->GetMailInfo()->_aucMailPassword[1] = 'w';
  ASSERT_EQ(api.Save(a.get(), 0), 0u);
  AddEntry(Object(volume(1), u"\\proj"), 400, 0);  // no policy record yet

  {
    AsOrdinaryUser user;
    gv::GVDBApi reader;
    GravonelDbRec r;
    ASSERT_EQ(reader.Get(&r), 0u);
    EXPECT_EQ(r.GetRecordId(), a->GetRecordId());
    EXPECT_EQ(r.GetAction(2)->GetMailInfo()->_aucMailPassword[0], 0) << "a reader saw a mail password";
    ASSERT_EQ(reader.Get(&r), 0u);
    EXPECT_EQ(r.GetPermQuota(), 400u);
    EXPECT_EQ(r.GetRecordId(), 0u);
    EXPECT_FALSE(r.IsAttributeSet(kCreatedMarks));
    EXPECT_EQ(reader.Get(&r), 259u);

    auto change = Quota(kVolume, "\\data", nullptr, 99);
    change->SetRecordId(a->GetRecordId());
    EXPECT_EQ(reader.Save(change.get(), 0), 1314u);
    auto added = Quota(kVolume, "\\home", nullptr, 99);
    EXPECT_EQ(reader.Save(added.get(), 0), 1314u);
    EXPECT_EQ(reader.Delete(kVolume, "\\data"), 1314u);
    EXPECT_EQ(reader.Delete(kVolume, "\\data", ""), 1314u);
  }
  EXPECT_EQ(int64_t{Entry(0, u"\\data")->perm_quota}, 10);
  EXPECT_EQ(Entry(0, u"\\home"), nullptr);
  EXPECT_FALSE(api.DoesObjectExist(C("\\home").c_str()));
  EXPECT_EQ(Policy(D("\\proj"), ""), 259u);

  GravonelDbRec r;
  ASSERT_EQ(api.Get(&r, kVolume, "\\data", "", 0), 0u);
  EXPECT_EQ(r.GetAction(2)->GetMailInfo()->_aucMailPassword[0], 'p');
}

// A save the policy database refuses leaves the filter's entry as it was:
// refusals known beforehand never reach the filter, later ones put the
// entry back (modified settings restored, an added entry deleted).
TEST_F(GVDBApiFilterTest, ARefusedSaveLeavesTheFilterAsItWas) {
  enum class Way { kNameInUse, kDatabaseUnusable, kDatabaseFailsMeanwhile };
  struct Case {
    const char* what;
    Way way;
    bool entry_exists;
    const char* owner;
    uint32_t result;  // 0: any failure
  };
  const Case cases[] = {
      {"name in use, existing entry", Way::kNameInUse, true, nullptr, 52},
      {"name in use, owner entry", Way::kNameInUse, true, "nobody", 52},
      {"database unusable, existing entry", Way::kDatabaseUnusable, true, nullptr, 1009},
      {"database unusable, new owner entry", Way::kDatabaseUnusable, false, "nobody", 1009},
      {"database fails meanwhile, existing entry", Way::kDatabaseFailsMeanwhile, true, nullptr, 0},
      {"database fails meanwhile, existing owner entry", Way::kDatabaseFailsMeanwhile, true, "nobody", 0},
      {"database fails meanwhile, new entry", Way::kDatabaseFailsMeanwhile, false, nullptr, 0},
      {"database fails meanwhile, new owner entry", Way::kDatabaseFailsMeanwhile, false, "nobody", 0},
  };
  const std::filesystem::path data = dir_.path() / "machine" / "Program Files" / "Gravonel" / "bin" / "Policy.dat";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = "\\case" + std::to_string(n++);
    Mkdir("C:", path);
    std::optional<Sid> owner_sid;
    if (c.owner) owner_sid = UserSid(getpwnam(c.owner)->pw_uid);
    const Sid* sid = owner_sid ? &*owner_sid : nullptr;
    std::u16string path16(path.begin(), path.end());

    auto first = Quota(kVolume, path.c_str(), c.owner, 1000);
    if (c.entry_exists) {
      gv::GVDBApi api;
      ASSERT_EQ(api.Save(first.get(), 0), 0u);
    }
    // The change: the existing record with another limit, or a new one.
    auto change = Quota(kVolume, path.c_str(), c.owner, 5000);
    change->SetRecordId(first->GetRecordId());
    int changes_before = 0;

    auto taken = [&] {
      // Another session's record of the pair with another record id.
      gv::PolicyStore other;
      other.DeleteOwner(C(path).c_str(), c.owner ? c.owner : "");
      auto theirs = Quota(kVolume, path.c_str(), c.owner, 7);
      ASSERT_EQ(other.Save(theirs.get()), 0u);
    };
    uint32_t result = 0;
    switch (c.way) {
      case Way::kNameInUse: {
        if (!c.entry_exists) taken();
        change->SetRecordId(0);
        if (c.entry_exists) change->SetRecordId(first->GetRecordId() + 1000);
        gv::GVDBApi api;
        changes_before = channel.changes;
        result = api.Save(change.get(), 0);
        break;
      }
      case Way::kDatabaseUnusable: {
        std::filesystem::rename(data, data.string() + ".kept");
        std::filesystem::create_directory(data);
        {
          gv::GVDBApi api;
          changes_before = channel.changes;
          result = api.Save(change.get(), 0);
        }
        std::filesystem::remove(data);
        std::filesystem::rename(data.string() + ".kept", data);
        break;
      }
      case Way::kDatabaseFailsMeanwhile: {
        gv::GVDBApi api;
        channel.before_next_change = [] { hc::IsamFaultInjection::FailAtWrite(1); };
        result = api.Save(change.get(), 0);
        hc::IsamFaultInjection::Reset();
        gvsvc::ProgramErrorState().Reset();
        hc::GlobalErrorState()->Reset();
        break;
      }
    }
    EXPECT_FALSE(channel.before_next_change) << "the save never reached the filter";
    if (c.result != 0) {
      EXPECT_EQ(result, c.result);
    } else {
      EXPECT_NE(result, 0u);
    }
    if (c.way == Way::kNameInUse || c.way == Way::kDatabaseUnusable) {
      // Refused before the filter was asked to change anything.
      EXPECT_EQ(channel.changes, changes_before);
    }
    const QUOTA_ENTRY* e = Entry(0, path16, sid);
    if (c.entry_exists) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(int64_t{e->perm_quota}, 1000) << "the filter kept the refused limit";
      EXPECT_EQ(int64_t{e->overdraft}, 100);
    } else {
      EXPECT_EQ(e, nullptr) << "the filter kept the refused entry";
    }
  }
}

// The other session of a change that runs between two halves of a change:
// it is started there and let run until it is done or waits for the change
// lock, whichever comes first.
struct OtherSession {
  static inline std::mutex lock;
  static inline std::condition_variable changed;
  static inline bool waiting = false;
  static inline bool done = false;

  static void Reset() {
    std::lock_guard<std::mutex> hold(lock);
    waiting = done = false;
  }
  static void Waits() {
    std::lock_guard<std::mutex> hold(lock);
    waiting = true;
    changed.notify_all();
  }
  static void Done() {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
    changed.notify_all();
  }
  // Returns whether it finished (else it waits for the lock).
  static bool RunsUntilDoneOrWaiting() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [] { return done || waiting; });
    return done;
  }
};

// Another session's save of the same quota waits until both halves of a
// save in progress are written, so the filter and the policy database end
// with the same limit.
TEST_F(GVDBApiFilterTest, ASaveWaitsForBothHalvesOfAnotherSave) {
  auto mine = Quota(kVolume, "\\data", nullptr, 1000);
  ASSERT_EQ(gv::GVDBApi().Save(mine.get(), 0), 0u);
  bool done_during_mine = true;
  std::thread theirs;
  uint32_t theirs_result = 1;
  OtherSession::Reset();
  gv::change_lock_wait_hook = OtherSession::Waits;
  channel.before_next_change = [&] {
    theirs = std::thread([&] {
      gv::GVDBApi other;
      auto change = Quota(kVolume, "\\data", nullptr, 7000);
      change->SetRecordId(mine->GetRecordId());
      theirs_result = other.Save(change.get(), 0);
      OtherSession::Done();
    });
    done_during_mine = OtherSession::RunsUntilDoneOrWaiting();
  };
  mine->SetPermQuota(5000);
  EXPECT_EQ(gv::GVDBApi().Save(mine.get(), 0), 0u);
  theirs.join();
  gv::change_lock_wait_hook = nullptr;
  EXPECT_FALSE(done_during_mine) << "another save ran between the two halves of this one";
  EXPECT_EQ(theirs_result, 0u);
  EXPECT_EQ(int64_t{Entry(0, u"\\data")->perm_quota}, 7000);
  GravonelDbRec stored;
  ASSERT_EQ(Policy(C("\\data"), "", &stored), 0u);
  EXPECT_EQ(stored.GetPermQuota(), 7000u);
}

// A delete and a save of one quota at once: the save, let run between the
// filter's delete and the policy record's, waits for the lock until both
// halves of the delete are done, so the filter and the policy database
// agree afterwards (both hold the quota, or neither does), whichever answers
// success. The same for the delete of one owner's entry.
TEST_F(GVDBApiFilterTest, ADeleteAndASaveOfOneQuotaAtOnceLeaveTheFilterAndTheDatabaseAgreeing) {
  struct Case {
    const char* what;
    const char* path;
    const char* owner;  // null: the general entry
  } cases[] = {
      {"the object deleted", "\\data", nullptr},
      {"one owner's entry deleted", "\\home", "nobody"},
  };
  Sid nobody = UserSid(65534);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto quota = Quota(kVolume, c.path, c.owner, 1000);
    ASSERT_EQ(gv::GVDBApi().Save(quota.get(), 0), 0u);
    OtherSession::Reset();
    std::thread theirs;
    uint32_t theirs_result = 1;
    bool done_during_delete = false;
    gv::change_lock_wait_hook = OtherSession::Waits;
    channel.after_next_delete = [&] {
      theirs = std::thread([&] {
        gv::GVDBApi other;
        auto change = Quota(kVolume, c.path, c.owner, 7000);
        change->SetRecordId(quota->GetRecordId());
        theirs_result = other.Save(change.get(), 0);
        OtherSession::Done();
      });
      done_during_delete = OtherSession::RunsUntilDoneOrWaiting();
    };
    gv::GVDBApi api;
    uint32_t mine = c.owner ? api.Delete(kVolume, c.path, c.owner) : api.Delete(kVolume, c.path);
    ASSERT_TRUE(theirs.joinable()) << "the delete never reached the filter";
    theirs.join();
    gv::change_lock_wait_hook = nullptr;
    EXPECT_FALSE(done_during_delete) << "a save ran between the two halves of a delete";
    EXPECT_EQ(mine, 0u);
    std::u16string path16(c.path, c.path + std::strlen(c.path));
    bool in_filter = Entry(0, path16, c.owner ? &nobody : nullptr) != nullptr;
    bool in_database = Policy(C(c.path), c.owner ? c.owner : "") == 0;
    EXPECT_EQ(in_filter, in_database) << "save " << theirs_result << ", the filter "
                                      << (in_filter ? "holds" : "lacks") << " the quota";
    if (theirs_result == 0) EXPECT_TRUE(in_filter);
  }
}

// The start-up alignment asks the filter's move journal before it calls a
// record stale: a record whose folder is gone because a noted move carries
// it (the folder itself or one above it) is said to be moving, and one whose
// folder no note carries is stale. A note of another volume, or a slot that
// is free, carries nothing.
TEST_F(GVDBApiFilterTest, TheAlignmentLooksARecordUpInTheMoveJournalBeforeCallingItStale) {
  struct Case {
    const char* path;
    gv::GVDBApi::FilterAlignment::Kind kind;
  } cases[] = {
      {"\\moved", gv::GVDBApi::FilterAlignment::kMoving},
      {"\\above\\below", gv::GVDBApi::FilterAlignment::kMoving},
      {"\\movedx", gv::GVDBApi::FilterAlignment::kStale},
      {"\\elsewhere", gv::GVDBApi::FilterAlignment::kStale},
      {"\\freed", gv::GVDBApi::FilterAlignment::kStale},
      {"\\gone", gv::GVDBApi::FilterAlignment::kStale},
  };
  for (const Case& c : cases) {
    auto record = Quota(kVolume, c.path, nullptr, 1000);
    ASSERT_EQ(gv::PolicyStore().Save(record.get()), 0u) << c.path;
  }
  auto slot = [](const std::u16string& volume, const std::u16string& from, const std::u16string& to, bool used) {
    std::vector<char16_t> s(562, 0);
    const uint32_t magic = used ? 0x764D7647 : 0;
    std::memcpy(s.data(), &magic, sizeof magic);
    std::copy(volume.begin(), volume.end(), s.begin() + 2);
    std::copy(from.begin(), from.end(), s.begin() + 42);
    std::copy(to.begin(), to.end(), s.begin() + 302);
    return std::string(reinterpret_cast<const char*>(s.data()), 1124);
  };
  const std::u16string c16 = GvUtf8ToUtf16(kVolume), d16 = GvUtf8ToUtf16(kVolumeD);
  std::filesystem::path drivers = GvMachinePath("SystemRoot/system32/drivers");
  std::filesystem::create_directories(drivers);
  {
    std::ofstream journal(drivers / "GvMoves.dat", std::ios::binary | std::ios::trunc);
    journal << slot(c16, u"\\freed", u"\\x", false) << slot(c16, u"\\MOVED", u"\\new", true)
            << slot(c16, u"\\above", u"\\new2", true) << slot(d16, u"\\elsewhere", u"\\x", true);
  }
  std::map<std::string, gv::GVDBApi::FilterAlignment::Kind> said;
  ASSERT_EQ(gv::GVDBApi().AlignFilter([&](const gv::GVDBApi::FilterAlignment& a) { said[a.object] = a.kind; }), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string object = std::string("C:") + c.path;
    ASSERT_EQ(said.count(object), 1u);
    EXPECT_EQ(said[object], c.kind);
  }
  std::filesystem::remove(drivers / "GvMoves.dat");
}

// A save that asks for its object's usage to be counted holds other saves
// back only while its two halves are written: the count runs afterwards,
// and another session's save of another quota goes through meanwhile. A
// save that adds no entry and leaves exclude-default as it was asks for no
// count; one that changes exclude-default does.
TEST_F(GVDBApiFilterTest, ASaveOfAnotherQuotaDoesNotWaitForTheCountAnotherSaveAskedFor) {
  Mkdir("C:", "\\big");
  std::atomic<bool> theirs_done{false};
  bool done_during_count = false;
  std::thread theirs;
  uint32_t theirs_result = 1;
  bool started = false;
  channel.while_counting = [&] {
    if (started) return;  // the first count only
    started = true;
    theirs = std::thread([&] {
      gv::GVDBApi other;
      auto q = Quota(kVolume, "\\data", nullptr, 5000);
      theirs_result = other.Save(q.get(), 0);
      theirs_done = true;
    });
    // Bounded: a save kept waiting for the count fails here, not hangs.
    for (int i = 0; i < 10000 && !theirs_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done_during_count = theirs_done;
  };
  auto mine = Quota(kVolume, "\\big", nullptr, 1000);
  EXPECT_EQ(gv::GVDBApi().Save(mine.get(), 1), 0u);
  if (theirs.joinable()) theirs.join();
  EXPECT_EQ(channel.counts, 2) << "each new entry is counted";
  EXPECT_TRUE(done_during_count) << "another save waited for this save's count";
  EXPECT_EQ(theirs_result, 0u);
  ASSERT_NE(Entry(0, u"\\big"), nullptr);
  ASSERT_NE(Entry(0, u"\\data"), nullptr);
  EXPECT_EQ(int64_t{Entry(0, u"\\big")->perm_quota}, 1000);
  EXPECT_EQ(int64_t{Entry(0, u"\\data")->perm_quota}, 5000);
  GravonelDbRec stored;
  ASSERT_EQ(Policy(C("\\big"), "", &stored), 0u);
  EXPECT_EQ(stored.GetPermQuota(), 1000u);
  ASSERT_EQ(Policy(C("\\data"), "", &stored), 0u);
  EXPECT_EQ(stored.GetPermQuota(), 5000u);

  // Which saves count.
  Sid owner = UserSid(65534);
  auto owned = Quota(kVolume, "\\big", "nobody", 500);
  struct Step {
    const char* what;
    std::function<void()> change;
    int counts;
  };
  const Step steps[] = {
      {"a new owner entry", [] {}, 1},
      {"a new limit only", [&] { owned->SetPermQuota(600); }, 0},
      {"exclude-default turned on", [&] { owned->TurnAttributeOn(GravonelBaseDbRec::eExcludeFromDefaultQuota); }, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    int before = channel.counts;
    EXPECT_EQ(gv::GVDBApi().Save(owned.get(), 1), 0u);
    EXPECT_EQ(channel.counts - before, step.counts);
  }
  ASSERT_NE(Entry(0, u"\\big", &owner), nullptr);
  EXPECT_EQ(int64_t{Entry(0, u"\\big", &owner)->perm_quota}, 600);

  // A new entry starts from what its folder holds: it is counted even when
  // the save asks for no count (as the console and gvquota ask).
  auto fresh = Quota(kVolume, "\\big", "daemon", 500);
  int before = channel.counts;
  EXPECT_EQ(gv::GVDBApi().Save(fresh.get(), 0), 0u);
  EXPECT_EQ(channel.counts - before, 1);
  before = channel.counts;
  fresh->SetPermQuota(700);
  EXPECT_EQ(gv::GVDBApi().Save(fresh.get(), 0), 0u);
  EXPECT_EQ(channel.counts - before, 0) << "a changed limit asked for no count";
}

// A policy record of a pair whose entry the filter does not hold (the
// folder was removed with its quota and made again) is stale: a new save
// of the pair replaces it, while a save of a record read earlier
// (kSaveIfUnchanged) is still refused.
TEST_F(GVDBApiFilterTest, AStaleRecordOfAPairTheFilterLacksIsReplacedByANewSave) {
  Mkdir("C:", "\\again");
  {
    gv::PolicyStore store;
    auto stale = Quota(kVolume, "\\again", nullptr, 7);
    ASSERT_EQ(store.Save(stale.get()), 0u);
  }
  auto adjusted = Quota(kVolume, "\\again", nullptr, 9);
  adjusted->SetRecordId(31000);
  EXPECT_EQ(gv::GVDBApi().Save(adjusted.get(), static_cast<int32_t>(gv::kSaveIfUnchanged)), 52u);
  EXPECT_EQ(Entry(0, u"\\again"), nullptr);

  auto fresh = Quota(kVolume, "\\again", nullptr, 5000);
  fresh->SetRecordId(4242);  // a template's
  ASSERT_EQ(gv::GVDBApi().Save(fresh.get(), 0), 0u);
  ASSERT_NE(Entry(0, u"\\again"), nullptr);
  EXPECT_EQ(int64_t{Entry(0, u"\\again")->perm_quota}, 5000);
  gv::PolicyStore store;
  GravonelDbRec record;
  int records = 0;
  while (store.NextOfObject(C("\\again").c_str(), &record) == 0) {
    ++records;
    EXPECT_EQ(record.GetPermQuota(), 5000u);
    EXPECT_EQ(record.GetRecordId(), fresh->GetRecordId());
  }
  EXPECT_EQ(records, 1);

  // Once the filter holds the entry, a record made from scratch is refused.
  auto again = Quota(kVolume, "\\again", nullptr, 1);
  EXPECT_EQ(gv::GVDBApi().Save(again.get(), 0), 52u);
}

// Two quotas' folders swap names (through a third name), the renames told
// to the server. A save of the record read before the swap, carrying its id
// at its old name, where the other quota's entry now is, is refused as a
// record that is not the quota at that name: neither quota changes, in the
// filter or in the database.
TEST_F(GVDBApiFilterTest, ASaveCarryingAStaleRecordsIdAtAnotherQuotasEntryIsRefused) {
  int round = 0;
  for (bool told : {true, false}) {
    SCOPED_TRACE(told ? "the renames told to the server" : "the renames not told");
    const std::string top = "\\swap" + std::to_string(round++);
    const std::string at_a = top + "\\a", at_b = top + "\\b", at_t = top + "\\t";
    Mkdir("C:", top);
    Mkdir("C:", at_a);
    Mkdir("C:", at_b);
    gv::GVDBApi api;
    auto a = Quota(kVolume, at_a.c_str(), nullptr, 1000);
    ASSERT_EQ(api.Save(a.get(), 0), 0u);
    auto b = Quota(kVolume, at_b.c_str(), nullptr, 64000);
    ASSERT_EQ(api.Save(b.get(), 0), 0u);
    const uint32_t id_a = a->GetRecordId(), id_b = b->GetRecordId();
    ASSERT_NE(id_a, id_b);
    GravonelDbRec stale;
    ASSERT_EQ(api.Get(&stale, kVolume, at_a.c_str(), "", 0), 0u);
    ASSERT_EQ(stale.GetRecordId(), id_a);
    for (const auto& [from, to] : {std::pair{at_a, at_t}, std::pair{at_b, at_a}, std::pair{at_t, at_b}}) {
      RenameFolder(from, to);
      if (told) ASSERT_EQ(api.Rename(kVolume, from.c_str(), kVolume, to.c_str()), 0u) << from << " -> " << to;
    }

    for (int32_t option : {0, static_cast<int32_t>(gv::kSaveIfUnchanged)}) {
      GravonelDbRec changed = stale;
      changed.SetPermQuota(5000);
      EXPECT_EQ(api.Save(&changed, option), 52u) << "save option " << option;
    }

    struct Held {
      std::string folder;
      uint32_t id;
      uint64_t limit;
    };
    for (const Held& h : {Held{at_a, id_b, 64000}, Held{at_b, id_a, 1000}}) {
      SCOPED_TRACE(h.folder);
      const QUOTA_ENTRY* e = Entry(0, GvUtf8ToUtf16(h.folder));
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(uint32_t{e->record_id}, h.id);
      EXPECT_EQ(uint64_t(e->perm_quota), h.limit);
      GravonelDbRec stored;
      ASSERT_EQ(gv::PolicyStore().FindById(h.id, &stored), 0u);
      if (told) EXPECT_STREQ(stored.GetObjectName(), C(h.folder).c_str());
      EXPECT_EQ(stored.GetPermQuota(), h.limit);
    }
  }
}

// A save asked to store only an unchanged record is refused, changing
// nothing, once another save has changed the record since it was read
// (also within the same second), or the quota was deleted meanwhile.
TEST_F(GVDBApiFilterTest, ASaveIfUnchangedIsRefusedForARecordChangedSinceItWasRead) {
  gv::GVDBApi api;
  auto first = Quota(kVolume, "\\data", nullptr, 1000);
  ASSERT_EQ(api.Save(first.get(), 0), 0u);
  GravonelDbRec read;
  ASSERT_EQ(api.Get(&read, kVolume, "\\data", "", 0), 0u);

  // The console saves meanwhile, in the same second.
  GravonelDbRec console;
  ASSERT_EQ(api.Get(&console, kVolume, "\\data", "", 0), 0u);
  console.SetPermQuota(9000);
  ASSERT_EQ(api.Save(&console, 0), 0u);
  EXPECT_GT(console.GetModifiedTime(), read.GetModifiedTime());

  read.SetPermQuota(2000);
  const int changes = channel.changes;
  EXPECT_EQ(api.Save(&read, 1 | int32_t(gv::kSaveIfUnchanged)), 52u);
  EXPECT_EQ(channel.changes, changes) << "the filter was asked to change";
  EXPECT_EQ(int64_t{Entry(0, u"\\data")->perm_quota}, 9000);
  GravonelDbRec now;
  ASSERT_EQ(Policy(C("\\data"), "", &now), 0u);
  EXPECT_EQ(now.GetPermQuota(), 9000u);

  // Read again: the save goes through.
  ASSERT_EQ(api.Get(&read, kVolume, "\\data", "", 0), 0u);
  read.SetPermQuota(read.GetPermQuota() + 1000);
  ASSERT_EQ(api.Save(&read, 1 | int32_t(gv::kSaveIfUnchanged)), 0u);
  EXPECT_EQ(int64_t{Entry(0, u"\\data")->perm_quota}, 10000);

  // Deleted meanwhile: not made again.
  ASSERT_EQ(api.Get(&read, kVolume, "\\data", "", 0), 0u);
  ASSERT_EQ(api.Delete(kVolume, "\\data"), 0u);
  EXPECT_EQ(api.Save(&read, 1 | int32_t(gv::kSaveIfUnchanged)), 52u);
  EXPECT_EQ(Entry(0, u"\\data"), nullptr);
  EXPECT_EQ(Policy(C("\\data"), ""), 259u);
}

TEST_F(GVDBApiFilterTest, SaveRefusesNamesThatWouldNotComeBackAndSendsNothing) {
  gv::GVDBApi api;
  struct Case {
    std::string path;
    uint32_t result;
  } cases[] = {
      {"\\data\\", 123}, {"data", 123}, {"\\data/x", 123}, {"\\..\\data", 123}, {"", 123},
  };
  for (const Case& c : cases) {
    auto q = Quota(kVolume, c.path.c_str(), nullptr, 1);
    EXPECT_EQ(api.Save(q.get(), 0), c.result) << c.path;
  }
  EXPECT_EQ(channel.requests, 0);
  auto limit = Quota(kVolume, "\\data", nullptr, 1);
  limit->SetPermQuota(~uint64_t{0});
  EXPECT_EQ(api.Save(limit.get(), 0), 87u);
  EXPECT_FALSE(api.DoesObjectExist(C("\\data").c_str()));
}

TEST_F(GVDBApiFilterTest, ReplyPathTooLongForTheRecordIsReportedAndTheWalkGoesOn) {
  gv::GVDBApi api;
  std::u16string longer = u"\\" + std::u16string(90, u'p');  // 28 + 91 characters: no room in 99
  std::u16string longest = u"\\" + std::u16string(150, u'q');
  AddEntry(Object(volume(0), longer), 1, 0);
  AddEntry(Object(volume(0), longest), 1, 0);
  AddEntry(Object(volume(1), u"\\proj"), 2, 0);
  // Each is named (cut with "..." where the mapped name has no room) for
  // the listing to say which it passes over, and the walk goes on.
  std::set<std::string> passed_over;
  std::vector<uint64_t> listed;
  GravonelDbRec r;
  uint32_t rc;
  while ((rc = api.Get(&r)) != 259u) {
    if (rc == 206u) passed_over.insert(r.GetMappedName());
    else if (rc == 0u) listed.push_back(r.GetPermQuota());
    else ADD_FAILURE() << rc;
  }
  EXPECT_EQ(passed_over, (std::set<std::string>{"C:\\" + std::string(90, 'p'), "C:\\" + std::string(93, 'q') + "..."}));
  EXPECT_EQ(listed, std::vector<uint64_t>{2});
}

TEST_F(GVDBApiFilterTest, RescanGoesToTheObjectAndTextsAreChecked) {
  gv::GVDBApi api;
  EXPECT_EQ(api.Scan(kVolume, "\\data"), 2u);  // no quota there
  EXPECT_EQ(channel.last_code, IOCTL_QUOTA_RESCAN);
  EXPECT_EQ(channel.last_name, "C:\\data");
  EXPECT_EQ(api.Scan(kVolume, "\\gone"), 2u);
  {
    AsOrdinaryUser user;
    EXPECT_EQ(api.Scan(kVolume, "\\data"), 1314u);
  }
  std::string long_device(64, 'd');
  EXPECT_EQ(api.Scan(long_device.c_str(), "\\data"), 87u);
  std::string long_path = "\\" + std::string(99, 'p');
  GravonelDbRec r;
  EXPECT_EQ(api.Get(&r, kVolume, long_path.c_str(), 0), 87u);
  EXPECT_EQ(api.Get(&r, kVolume, "\\data", std::string(80, 'o').c_str(), 0), 87u);
  EXPECT_EQ(api.Get(static_cast<GravonelDbRec*>(nullptr)), 8u);
}

TEST_F(GVDBApiFilterTest, MachineWideObjectThroughTheControlDevice) {
  gv::GVDBApi api;
  auto m = Quota(gv::quota_map::kControlDevice, "", nullptr, 123456);
  ASSERT_EQ(api.Save(m.get(), 0), 0u);
  EXPECT_STREQ(m->GetMappedName(), "\\\\.\\ZuZiDerurado");
  // Not part of the machine-wide enumeration, read through its object.
  GravonelDbRec r;
  EXPECT_EQ(api.Get(&r), 259u);
  ASSERT_EQ(api.EndContext(), 0u);
  ASSERT_EQ(api.Get(&r, gv::quota_map::kControlDevice, "", 0), 0u);
  EXPECT_EQ(r.GetPermQuota(), 123456u);
  EXPECT_EQ(r.GetRecordId(), m->GetRecordId());
}

TEST_F(GVDBApiFilterTest, ErrorTexts) {
  gv::GVDBApi api;
  char text[256];
  uint32_t n = api.CvtErrorCodeToMsg(1314, text, sizeof text);
  EXPECT_GT(n, 0u);
  EXPECT_EQ(std::strlen(text), n);
  EXPECT_EQ(api.CvtErrorCodeToMsg(1314, nullptr, 10), 87u);
}

}  // namespace
