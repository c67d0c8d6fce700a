// The policy database through PolicyStore on real files in a private
// machine root: saving, finding, walking, deleting, renaming, the index
// file's rebuild and the table's own members.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "PolicyFixture.h"
#include "gv/PolicyDatabase.h"
#include "gv/PolicyStore.h"
#include "hc/IsamFaultInjection.h"
#include "win32/Error.h"

namespace {

using gv::GravonelDbRec;
using gv::PolicyStore;

using PolicyStoreTest = PolicyTest;

// Exercises the policy store from end to end against real data and index files. Records are
// identified to callers by the pair of object name and owner, while a record id assigned by the
// first save decides whether a later save is an update. The tests save records, then look them up,
// walk, delete or rename them and check what is left, including after a lost index file, a failed
// write or a missing install directory. A walk keeps its position inside the store between calls,
// so EndWalk is needed before the same object is walked again from its start. The last tests go
// below the store to the table, its key layout and its open modes.
TEST_F(PolicyStoreTest, SaveAddsThenUpdatesAndRefusesASecondRecordOfThePair) {
  PolicyStore store;
  ASSERT_TRUE(store.IsOpen());
  GravonelDbRec r = Make("\\Users", "DOM\\u1");
  ASSERT_EQ(store.Save(&r), 0u);
  EXPECT_GE(r.GetRecordId(), 1u);
  EXPECT_LE(r.GetRecordId(), 32767u);
  EXPECT_EQ(r.GetCreationTime(), 875902463);
  EXPECT_EQ(r.GetModifiedTime(), 875902463);

  // The clock moves on 37 seconds, from 875902463 to 875902500, so the update must show the new
  // modified time while the creation time keeps the old one.
  PinClock(875902500);
  r.SetPermQuota(2000);
  r.GetAction(2)->SetMessage("over 90%");
  ASSERT_EQ(store.Save(&r), 0u);
  EXPECT_EQ(r.GetModifiedTime(), 875902500);

  GravonelDbRec found;
  ASSERT_EQ(store.Find(Object("\\Users").c_str(), "DOM\\u1", &found, 0), 0u);
  // A comparison of all bytes: Save has to write back into the caller's record whatever it stored,
  // the id and both times included, or the two copies would differ.
  EXPECT_EQ(std::memcmp(&found, &r, sizeof r), 0);
  EXPECT_EQ(found.GetCreationTime(), 875902463);

  // Made from scratch for the same pair: another record id (0 included).
  GravonelDbRec again = Make("\\USERS", "dom\\U1");
  EXPECT_EQ(store.Save(&again), ERROR_DUP_NAME);
  // Picks a nonzero id that differs from the stored one: if r has 1 this uses 2, otherwise 1. An
  // equal id would turn the save into an update instead of a refusal.
  again.SetRecordId(r.GetRecordId() == 1 ? 2 : 1);
  EXPECT_EQ(store.Save(&again), ERROR_DUP_NAME);
  ASSERT_EQ(store.Find(Object("\\Users").c_str(), "DOM\\u1", &found, 0), 0u);
  EXPECT_EQ(found.GetPermQuota(), 2000u);

  // The general entry of the object is a pair of its own.
  GravonelDbRec general = Make("\\Users", nullptr);
  ASSERT_EQ(store.Save(&general), 0u);
  EXPECT_NE(general.GetRecordId(), r.GetRecordId());
  // The record made with a null owner is found under an empty owner text, so the general entry is
  // looked up like any other pair.
  ASSERT_EQ(store.Find(Object("\\Users").c_str(), "", &found, 1), 0u);
  EXPECT_EQ(found.GetRecordId(), general.GetRecordId());
}

TEST_F(PolicyStoreTest, FindByObjectAndByOwnerIgnoresCase) {
  PolicyStore store;
  std::vector<GravonelDbRec> saved;
  for (const char* owner : {"DOM\\u1", "DOM\\u2", "DOM\\u3"}) {
    saved.push_back(Make("\\Data", owner));
    ASSERT_EQ(store.Save(&saved.back()), 0u);
  }
  GravonelDbRec other = Make("\\Other", "DOM\\u2");
  ASSERT_EQ(store.Save(&other), 0u);

  GravonelDbRec found;
  for (int by_object : {0, 1}) {
    ASSERT_EQ(store.Find((std::string("\\device\\HARDDISK0\\partition1") + "\\DATA").c_str(), "dom\\U2", &found,
                         by_object),
              0u)
        << by_object;
    EXPECT_EQ(found.GetRecordId(), saved[1].GetRecordId());
    ASSERT_EQ(store.Find(Object("\\Other").c_str(), "DOM\\u2", &found, by_object), 0u);
    EXPECT_EQ(found.GetRecordId(), other.GetRecordId());
    found.SetRecordId(4242);
    EXPECT_EQ(store.Find(Object("\\Data").c_str(), "DOM\\u9", &found, by_object), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(found.GetRecordId(), 4242u);  // left as it was
    EXPECT_EQ(store.Find(Object("\\Nothing").c_str(), "DOM\\u1", &found, by_object), ERROR_NO_MORE_ITEMS);
  }
}

// Sessions reading one record at once (every Get of a quota reads its
// policy record) never wait for each other: while another reader holds the
// record (a shared lock of the data file here), a find still reads it at
// once, and leaves no lock behind for the writers.
TEST_F(PolicyStoreTest, ReadersOfOneRecordDoNotWaitForEachOther) {
  PolicyStore store;
  GravonelDbRec saved = Make("\\Data", "DOM\\u1");
  ASSERT_EQ(store.Save(&saved), 0u);
  // These locks belong to the open file, not to the process, so a second open can conflict with
  // the store's own locks within this one process. Ordinary POSIX record locks of a single process
  // would not conflict with each other.
  int reader = ::open(data().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // A lock of the whole file by another open of it; l_type F_UNLCK ends it.
  auto set = [&](short type) {
    // The zeroed start and length, counted from SEEK_SET, cover the file from its first byte to
    // its end however far it grows. F_OFD_SETLK also requires the zero that this leaves in l_pid.
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    // This form of the call does not wait: on a conflict it fails at once, which lets the test use
    // the result as a probe.
    return ::fcntl(reader, F_OFD_SETLK, &range);
  };
  ASSERT_EQ(set(F_RDLCK), 0);
  for (int by_object : {0, 1}) {
    SCOPED_TRACE(by_object);
    // The find runs on its own thread so that this one can stop waiting after the time limit and
    // release the lock.
    auto find = std::async(std::launch::async, [&] {
      GravonelDbRec found;
      uint32_t rc = store.Find(Object("\\Data").c_str(), "DOM\\u1", &found, by_object);
      // Zero can stand for a failed find because assigned record ids start at 1.
      return rc == 0 ? found.GetRecordId() : 0u;
    });
    // A find that waited for the other reader would wait for ever: bounded
    // here, and let go after a failure so the test ends.
    bool done = find.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // This must not be an ASSERT: leaving the test here would destroy the future, which waits for
    // its thread, while the lock blocking that thread was still held.
    EXPECT_TRUE(done);
    if (!done) set(F_UNLCK);
    EXPECT_EQ(find.get(), saved.GetRecordId());
  }
  // The finds left nothing held: a writer's lock of the whole file goes through.
  ASSERT_EQ(set(F_UNLCK), 0);
  // A write lock is granted only if no other open of the file holds a lock on any part of it, so
  // even a shared lock left by a find would make this fail.
  EXPECT_EQ(set(F_WRLCK), 0);
  ::close(reader);
}

TEST_F(PolicyStoreTest, ExistsMatchesWholeNamesOnly) {
  PolicyStore store;
  GravonelDbRec r = Make("\\Users\\alice", "DOM\\u1");
  ASSERT_EQ(store.Save(&r), 0u);
  EXPECT_EQ(store.Exists(Object("\\Users\\alice").c_str()), 1);
  EXPECT_EQ(store.Exists(Object("\\USERS\\ALICE").c_str()), 1);
  EXPECT_EQ(store.Exists(Object("\\Users").c_str()), 0);
  EXPECT_EQ(store.Exists(Object("\\Users\\alicea").c_str()), 0);
  // This name is longer than the 99 characters an object name can hold. The answer has to be a
  // plain no, not a match on a shortened name.
  EXPECT_EQ(store.Exists((Object("\\Users\\alice") + std::string(100, 'x')).c_str()), 0);
}

TEST_F(PolicyStoreTest, WalkOneObject) {
  PolicyStore store;
  std::set<std::string> owners = {"DOM\\a", "DOM\\b", "DOM\\c"};
  for (const std::string& owner : owners) {
    GravonelDbRec r = Make("\\Walk", owner.c_str());
    ASSERT_EQ(store.Save(&r), 0u);
  }
  // Neighbours in name order: \Walj sorts just before \Walk, while \Walk2 and \Walkz begin with
  // it. The walk has to start and stop on the whole name, not on a prefix.
  for (const char* path : {"\\Walj", "\\Walk2", "\\Walkz"}) {
    GravonelDbRec r = Make(path, "DOM\\a");
    ASSERT_EQ(store.Save(&r), 0u);
  }
  // The second round shows that EndWalk lets a walk of the same object begin again and return the
  // full set.
  for (int round = 0; round < 2; ++round) {
    std::set<std::string> seen;
    GravonelDbRec r;
    uint32_t rc;
    while ((rc = store.NextOfObject(Object("\\walk").c_str(), &r)) == 0) seen.insert(r.GetFileOwner());
    EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(seen, owners);
    // Asking again after the end repeats the same answer; the walk does not wrap round to the
    // first record by itself.
    EXPECT_EQ(store.NextOfObject(Object("\\walk").c_str(), &r), ERROR_NO_MORE_ITEMS);
    store.EndWalk();
  }
  GravonelDbRec r;
  EXPECT_EQ(store.NextOfObject(Object("\\None").c_str(), &r), ERROR_NO_MORE_ITEMS);
}

TEST_F(PolicyStoreTest, DeleteObjectsOneAfterTheOther) {
  PolicyStore store;
  for (const char* path : {"\\A", "\\B", "\\C"})
    for (const char* owner : {"DOM\\1", "DOM\\2", "DOM\\3"}) {
      GravonelDbRec r = Make(path, owner);
      ASSERT_EQ(store.Save(&r), 0u);
    }
  // One call removes the records of all three owners, and the name is matched without regard to
  // case. The second delete follows on the same store, so the first must leave no position or
  // state behind that disturbs it.
  EXPECT_EQ(store.DeleteObject(Object("\\a").c_str()), 0u);
  EXPECT_EQ(store.DeleteObject(Object("\\B").c_str()), 0u);
  EXPECT_EQ(store.Exists(Object("\\A").c_str()), 0);
  EXPECT_EQ(store.Exists(Object("\\B").c_str()), 0);
  EXPECT_EQ(store.Exists(Object("\\C").c_str()), 1);
  // Deleting an object that has no records left is reported as ERROR_NO_MORE_ITEMS, not as
  // success.
  EXPECT_EQ(store.DeleteObject(Object("\\A").c_str()), ERROR_NO_MORE_ITEMS);
  GravonelDbRec r;
  int left = 0;
  while (store.NextOfObject(Object("\\C").c_str(), &r) == 0) ++left;
  EXPECT_EQ(left, 3);
}

TEST_F(PolicyStoreTest, DeleteOneOwner) {
  PolicyStore store;
  for (const char* owner : {"DOM\\1", "DOM\\2"}) {
    GravonelDbRec r = Make("\\D", owner);
    ASSERT_EQ(store.Save(&r), 0u);
  }
  // DOM\3 exists only on \E. Deleting it from \D must therefore find nothing, and the record on \E
  // has to survive, as the find further down confirms.
  GravonelDbRec elsewhere = Make("\\E", "DOM\\3");
  ASSERT_EQ(store.Save(&elsewhere), 0u);
  EXPECT_EQ(store.DeleteOwner(Object("\\D").c_str(), "DOM\\3"), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(store.DeleteOwner(Object("\\Nothing").c_str(), "DOM\\1"), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(store.DeleteOwner(Object("\\D").c_str(), "dom\\2"), 0u);
  GravonelDbRec r;
  EXPECT_EQ(store.Find(Object("\\D").c_str(), "DOM\\1", &r, 0), 0u);
  EXPECT_EQ(store.Find(Object("\\D").c_str(), "DOM\\2", &r, 0), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(store.Find(Object("\\E").c_str(), "DOM\\3", &r, 0), 0u);
  EXPECT_EQ(store.DeleteOwner(Object("\\D").c_str(), "DOM\\2"), ERROR_NO_MORE_ITEMS);
}

TEST_F(PolicyStoreTest, RenameMovesEveryRecordOfTheObject) {
  PolicyStore store;
  // Names between the old and the new one, so the renamed items move
  // across the name index.
  for (char c = 'b'; c <= 'y'; ++c) {
    GravonelDbRec r = Make(std::string("\\") + c, "DOM\\x");
    ASSERT_EQ(store.Save(&r), 0u);
  }
  std::set<uint32_t> ids;
  // The list type is spelled out because it can't be deduced from string literals mixed with
  // nullptr. The null owner adds the general entry, which has to move with the others.
  for (const char* owner : std::initializer_list<const char*>{"DOM\\1", "DOM\\2", nullptr}) {
    GravonelDbRec r = Make("\\zzz", owner);
    ASSERT_EQ(store.Save(&r), 0u);
    ids.insert(r.GetRecordId());
  }
  const char* other_volume = "\\Device\\Harddisk1\\Partition1";
  // The arguments are the full old name, the new path without its volume, and the new volume. The
  // stored object name becomes volume plus path, and the device and mapped names are rewritten to
  // agree with it.
  ASSERT_EQ(store.Rename(Object("\\ZZZ").c_str(), "\\aaa", kVolume), 0u);
  EXPECT_EQ(store.Exists(Object("\\zzz").c_str()), 0);
  std::set<uint32_t> renamed;
  GravonelDbRec r;
  while (store.NextOfObject(Object("\\aaa").c_str(), &r) == 0) {
    renamed.insert(r.GetRecordId());
    EXPECT_STREQ(r.GetObjectName(), Object("\\aaa").c_str());
    EXPECT_STREQ(r.GetDeviceName(), kVolume);
    EXPECT_STREQ(r.GetMappedName(), "C:\\aaa");
  }
  store.EndWalk();
  // The ids are unchanged, so a rename rewrites the existing records instead of deleting and
  // adding them.
  EXPECT_EQ(renamed, ids);

  // To another volume and back onto a name at the far end of the index.
  ASSERT_EQ(store.Rename(Object("\\aaa").c_str(), "\\~last", other_volume), 0u);
  EXPECT_EQ(store.Exists((std::string(other_volume) + "\\~last").c_str()), 1);
  ASSERT_EQ(store.Find((std::string(other_volume) + "\\~last").c_str(), "DOM\\2", &r, 0), 0u);
  EXPECT_STREQ(r.GetDeviceName(), other_volume);
  EXPECT_STREQ(r.GetMappedName(), "\\~last");  // no DOS name for that device

  // Every other record stayed where it was.
  for (char c = 'b'; c <= 'y'; ++c) EXPECT_EQ(store.Exists(Object(std::string("\\") + c).c_str()), 1) << c;

  // Renaming an object without records succeeds and does nothing, unlike a delete, which reports
  // ERROR_NO_MORE_ITEMS.
  EXPECT_EQ(store.Rename(Object("\\nothing").c_str(), "\\new", kVolume), 0u);
  // An 80-character path, a 64-character device name and a null old name are all refused as
  // invalid parameters, and \b is still there under its old name afterwards.
  EXPECT_EQ(store.Rename(Object("\\b").c_str(), std::string(80, 'p').c_str(), kVolume), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(store.Rename(Object("\\b").c_str(), "\\p", std::string(64, 'd').c_str()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(store.Rename(nullptr, "\\p", kVolume), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(store.Exists(Object("\\b").c_str()), 1);
}

TEST_F(PolicyStoreTest, FreshInstallWithoutIndexFileRebuildsIt) {
  std::vector<GravonelDbRec> saved;
  {
    // The inner scope closes the store before its index file is removed, so the next store has to
    // open the files anew.
    PolicyStore store;
    for (int i = 0; i < 12; ++i) {
      saved.push_back(Make("\\obj" + std::to_string(i % 4), ("DOM\\u" + std::to_string(i)).c_str()));
      ASSERT_EQ(store.Save(&saved.back()), 0u);
    }
  }
  ASSERT_TRUE(std::filesystem::remove(index()));
  PolicyStore store;
  ASSERT_TRUE(store.IsOpen());
  EXPECT_TRUE(std::filesystem::exists(index()));
  // Each record is looked up in both directions and then updated by its id, so a rebuild that lost
  // one of these ways in would show here.
  for (GravonelDbRec& r : saved) {
    GravonelDbRec found;
    ASSERT_EQ(store.Find(r.GetObjectName(), r.GetFileOwner(), &found, 0), 0u);
    EXPECT_EQ(found.GetRecordId(), r.GetRecordId());
    ASSERT_EQ(store.Find(r.GetObjectName(), r.GetFileOwner(), &found, 1), 0u);
    EXPECT_EQ(found.GetRecordId(), r.GetRecordId());
    r.SetUsedQuota(7);
    EXPECT_EQ(store.Save(&r), 0u);  // found again by record id
  }
}

TEST_F(PolicyStoreTest, OverlongTextsAreClosedInTheirFields) {
  PolicyStore store;
  GravonelDbRec r = Make("\\x", "DOM\\u1");
  // Fills the whole field and leaves no terminating zero. Save closes the text in the caller's own
  // record, which is why r itself reads back as 99 characters; the message is likewise cut to
  // 1023.
  std::memset(r._acObjectName, 'n', sizeof r._acObjectName);
  std::memset(r.GetAction(0)->_acMessage, 'm', sizeof r.GetAction(0)->_acMessage);
  ASSERT_EQ(store.Save(&r), 0u);
  std::string name(99, 'n');
  EXPECT_STREQ(r.GetObjectName(), name.c_str());
  GravonelDbRec found;
  ASSERT_EQ(store.Find(name.c_str(), "DOM\\u1", &found, 1), 0u);
  EXPECT_EQ(std::strlen(found.GetAction(0)->GetMessageA()), 1023u);
}

TEST_F(PolicyStoreTest, FailedWriteLeavesTheRecordAndTheTable) {
  // The code says why: a full disk (or a spent disk quota) is not damage.
  struct Case {
    int error;
    uint32_t code;
  } cases[] = {{EIO, ERROR_BADDB}, {ENOSPC, ERROR_DISK_FULL}, {EDQUOT, ERROR_DISK_FULL}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string path = "\\w" + std::to_string(n++);
    PolicyStore store;
    GravonelDbRec r = Make(path.c_str(), "DOM\\u1");
    // Id 0 marks a record that has not been stored yet, so the save below is an add.
    r.SetRecordId(0);
    // Makes the first write from here on fail with the given errno. It is reset straight after the
    // save so that the later calls run on a working file.
    hc::IsamFaultInjection::FailAtWrite(1, c.error);
    EXPECT_EQ(store.Save(&r), c.code);
    hc::IsamFaultInjection::Reset();
    // A failed add leaves the caller's record without an id or a creation time, so the same record
    // can simply be saved again, as happens below.
    EXPECT_EQ(r.GetRecordId(), 0u);
    EXPECT_EQ(r.GetCreationTime(), 0);
    GravonelDbRec found;
    EXPECT_EQ(store.Find(Object(path.c_str()).c_str(), "DOM\\u1", &found, 0), ERROR_NO_MORE_ITEMS);

    ASSERT_EQ(store.Save(&r), 0u);
    r.SetPermQuota(5);
    int32_t modified = r.GetModifiedTime();
    PinClock(875909999);
    hc::IsamFaultInjection::FailAtWrite(1, c.error);
    EXPECT_EQ(store.Save(&r), c.code);
    hc::IsamFaultInjection::Reset();
    EXPECT_EQ(r.GetModifiedTime(), modified);
    ASSERT_EQ(store.Find(Object(path.c_str()).c_str(), "DOM\\u1", &found, 0), 0u);
    // The file still holds the 1000 of the first save, not the 5 of the failed update, although
    // the caller's record keeps its 5.
    EXPECT_EQ(found.GetPermQuota(), 1000u);
  }
}

TEST_F(PolicyStoreTest, NoInstallDirectoryMeansNoDatabase) {
  // Points the install directory at a folder that does not exist, so the store has nowhere to open
  // or create its files.
  SetText(gvsvc::kProductKey, "GRAVONEL_DIR", (machine() / "missing").string());
  auto before = std::filesystem::current_path();
  {
    PolicyStore store;
    EXPECT_FALSE(store.IsOpen());
    GravonelDbRec r = Make("\\x", "DOM\\u1");
    EXPECT_EQ(store.Save(&r), ERROR_BADDB);
    EXPECT_EQ(store.Find(Object("\\x").c_str(), "DOM\\u1", &r, 0), ERROR_BADDB);
    EXPECT_EQ(store.NextOfObject(Object("\\x").c_str(), &r), ERROR_BADDB);
    EXPECT_EQ(store.DeleteObject(Object("\\x").c_str()), ERROR_BADDB);
    EXPECT_EQ(store.DeleteOwner(Object("\\x").c_str(), "DOM\\u1"), ERROR_BADDB);
    // Rename reports the absent database with a code of its own, while the other calls give
    // ERROR_BADDB. Exists can only answer 0, so its callers can't tell a closed database from an
    // unknown object.
    EXPECT_EQ(store.Rename(Object("\\x").c_str(), "\\y", kVolume), ERROR_KEY_DELETED);
    EXPECT_EQ(store.Exists(Object("\\x").c_str()), 0);
  }
  // The value missing altogether: the error message is no file name.
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, gvsvc::kProductKey, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  RegDeleteValueA(h, "GRAVONEL_DIR");
  RegCloseKey(h);
  gvsvc::ProgramErrorState().Reset();
  {
    PolicyStore store;
    EXPECT_FALSE(store.IsOpen());
  }
  // A file opened under a relative name would land in the working directory, so its entries are
  // searched for the name of the registry value.
  for (const auto& entry : std::filesystem::directory_iterator(before))
    EXPECT_EQ(entry.path().filename().string().find("GRAVONEL_DIR"), std::string::npos) << entry.path();
  EXPECT_FALSE(std::filesystem::exists(data()));
}

TEST_F(PolicyStoreTest, TableMembers) {
  gv::PolicyDatabase db(gv::PolicyDatabase::kKeepOpen);
  ASSERT_TRUE(db.IsUsable());
  db.set_idx_number(gv::PolicyDatabase::kFileOwnerIndex);
  // SetIndex accepts 0 for the object name and 1 for the owner. Any other number, such as 2 here,
  // returns 0 and leaves the current index as it was.
  EXPECT_EQ(db.SetIndex(2), 0);
  EXPECT_EQ(db.current_index(), gv::PolicyDatabase::kFileOwnerIndex);
  EXPECT_EQ(db.SetIndex(0), 1);
  EXPECT_EQ(db.current_index(), gv::PolicyDatabase::kObjectNameIndex);
  EXPECT_EQ(db.SetIndex(1), 1);
  EXPECT_EQ(db.current_index(), gv::PolicyDatabase::kFileOwnerIndex);

  // From here the setters fill the table's own record buffer, which Matches, Print and MakeKey
  // then read.
  db.ClearBuffer();
  db.SetObjectName("\\Device\\V\\x");
  db.SetFileOwner("DOM\\u1");
  db.SetRecordId(9);
  EXPECT_EQ(db.GetRecordId(), 9u);
  EXPECT_EQ(db.Matches("\\DEVICE\\V\\X", "dom\\u1"), 1);
  EXPECT_EQ(db.Matches("\\Device\\V\\x", "DOM\\u2"), 0);
  EXPECT_EQ(db.Matches("\\Device\\V\\y", "DOM\\u1"), 0);
  testing::internal::CaptureStdout();
  db.Print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n   Name:\t\t\\Device\\V\\x\n   File Owner:DOM\\u1\n");

  GravonelDbRec* fresh = nullptr;
  // The new record belongs to the caller, who has to delete it.
  ASSERT_EQ(db.AllocateDbBuffer(&fresh), 1);
  EXPECT_EQ(fresh->GetRecordId(), 0u);
  delete fresh;

  // Keys: record id big-endian; texts zero-padded with the flipped record
  // number behind them.
  db.MakeKey(0, 5);
  // The 9 is the record id set above. The record number 5 passed in does not appear, since the id
  // alone tells records apart. With the high byte first, comparing bytes gives numeric order.
  EXPECT_EQ(std::vector<uint8_t>(db.key_buffer(), db.key_buffer() + 4), (std::vector<uint8_t>{0, 0, 0, 9}));
  db.MakeKey(1, 5);
  // MakeKey numbers its keys differently from SetIndex: 0 is the record id, 1 the object name and
  // 2 the owner. The text goes in with its case unchanged.
  EXPECT_STREQ(reinterpret_cast<const char*>(db.key_buffer()), "\\Device\\V\\x");
  EXPECT_EQ(db.key_buffer()[99], 0);
  // The number keeps keys with equal names distinct. Flipping the top bit turns 5 into 0x80000005,
  // so signed numbers sort correctly as bytes: -1 becomes 0x7FFFFFFF and comes before 0, which
  // becomes 0x80000000.
  EXPECT_EQ(std::vector<uint8_t>(db.key_buffer() + 100, db.key_buffer() + 104),
            (std::vector<uint8_t>{0x80, 0, 0, 5}));
  db.MakeKey(2, 7);
  EXPECT_STREQ(reinterpret_cast<const char*>(db.key_buffer()), "DOM\\u1");
  // The owner text takes 80 bytes instead of 100, so the record number starts at offset 80.
  EXPECT_EQ(std::vector<uint8_t>(db.key_buffer() + 80, db.key_buffer() + 84),
            (std::vector<uint8_t>{0x80, 0, 0, 7}));

  GravonelDbRec r = Make("\\t", "DOM\\u1");
  ASSERT_EQ(db.Add(&r), 1);
  // Add leaves the stored record in the table's buffer and gives its id to the caller's record
  // too.
  EXPECT_EQ(db.GetRecordId(), r.GetRecordId());
  EXPECT_EQ(r.GetCreationTime(), 875902463);
  ASSERT_EQ(db.insert(), 0);
}

TEST_F(PolicyStoreTest, CloseAfterOpenMode) {
  gv::PolicyDatabase db(gv::PolicyDatabase::kCloseAfterOpen);
  // In this mode the table counts as usable although its files are closed again: the constructor
  // has created both of them and let them go.
  EXPECT_TRUE(db.IsUsable());
  EXPECT_FALSE(db.is_open());
  EXPECT_TRUE(std::filesystem::exists(data()));
  EXPECT_TRUE(std::filesystem::exists(index()));
}

}  // namespace
