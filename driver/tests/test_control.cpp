// Control-device requests through both entry paths (the request path and the
// fast path), with and without SeIncreaseQuotaPrivilege.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nt/Io.h"
#include "nt/Token.h"

#include "gvfilter/QuotaBuffer.h"
#include "gvfilter/QuotaMessage.h"

#include "Control.h"
#include "Intercept.h"
#include "OwnerRename.h"
#include "TableFixture.h"

namespace gvfilter_test {
namespace {

const std::u16string kNtfsName = u"\\Device\\Harddisk0\\Partition1";
const std::u16string kFatName = u"\\Device\\Harddisk1\\Partition1";

// Builds a zeroed record; giving an owner also sets QB_OWNER, so the SID and its flag cannot
// disagree. QB_NO_SCAN is the default because these volumes have no files and a scan would fail;
// passing 0 as flags asks for the scan.
QUOTA_BUFFER Rec(int64_t perm, int64_t overdraft, uint32_t flags = QB_NO_SCAN, const Sid* owner = nullptr) {
  QUOTA_BUFFER r{};
  r.perm_quota = perm;
  r.overdraft = overdraft;
  r.flags = static_cast<uint16_t>(flags | (owner ? QB_OWNER : 0));
  if (owner) std::memcpy(r.owner_sid, owner->data(), owner->size());
  return r;
}

// Stops at the first zero or at the field's end, so a field with no closing zero is returned whole
// instead of being read past.
std::u16string FieldText(const char16_t* field, size_t chars) {
  size_t n = 0;
  while (n < chars && field[n]) ++n;
  return std::u16string(field, n);
}

// Parameter: true sends through the fast path, false as a request packet.
class ControlTest : public TableTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base comes first, since it prepares the driver object and the table that the following
  // lines fill. Each test starts as a privileged caller and drops the privilege itself where
  // needed.
  void SetUp() override {
    TableTest::SetUp();
    driver_.MajorFunction[IRP_MJ_DEVICE_CONTROL] = fsf_dev_control;
    ntfs_ = AddVolume(VOLUME_TYPE_NTFS, kNtfsName);
    fat_ = AddVolume(VOLUME_TYPE_FAT, kFatName);
    AsCaller(true);
  }

  void TearDown() override {
    // Impersonation belongs to the thread and not to the fixture, so it would carry over into the
    // next test if it were not reverted.
    GvRevertToSelf();
    TableTest::TearDown();
  }

  // The calling thread acts for an ordinary account, with or without the
  // privilege.
  void AsCaller(bool privileged) {
    // May be called again within a test: the new token takes the place of the earlier one, and the
    // account stays the same, so only the privilege differs.
    std::vector<LUID_AND_ATTRIBUTES> privileges;
    if (privileged) privileges.push_back({SE_INCREASE_QUOTA_PRIVILEGE, SE_PRIVILEGE_ENABLED});
    GvImpersonate(GvTokenFromCredentials(4242, 4242, {}, privileges));
  }

  // Sends one request on a handle of device opened as path ("" on the
  // control device). *info receives the reply length.
  NTSTATUS Send(DEVICE_OBJECT* device, const std::u16string& path, ULONG code, const void* in, ULONG in_len,
                void* out = nullptr, ULONG out_len = 0, ULONG_PTR* info = nullptr) {
    TestFileObject file(path);
    file.fo.DeviceObject = device;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status;
    if (GetParam()) {
      // The fast routine gets the caller's buffers as they are and takes a plain void pointer,
      // hence the cast; the input is not meant to be written.
      BOOLEAN handled = fast_dev_control(&file.fo, TRUE, const_cast<void*>(in), in_len, out, out_len, code, &iosb,
                                         device);
      // Every code sent through here must be answered on the fast path itself, unknown ones on the
      // control device included; the result is then in the status block, not in the return value.
      EXPECT_TRUE(handled);
      status = iosb.Status;
    } else {
      status = GvIoDeviceControl(device, &file.fo, code, in, in_len, out, out_len, &iosb);
    }
    if (info) *info = iosb.Information;
    return status;
  }

  // An add has no reply, so no output buffer is passed; a modify and a delete are sent the same
  // way.
  NTSTATUS Add(DEVICE_OBJECT* device, const std::u16string& path, const QUOTA_BUFFER& r) {
    return Send(device, path, IOCTL_QUOTA_ADD, &r, sizeof(r));
  }
  NTSTATUS Modify(DEVICE_OBJECT* device, const std::u16string& path, const QUOTA_BUFFER& r) {
    return Send(device, path, IOCTL_QUOTA_MODIFY, &r, sizeof(r));
  }
  // The record only selects what to delete: its owner names one entry, no owner the default entry,
  // and QB_DELETE_ALL all of them.
  NTSTATUS Delete(DEVICE_OBJECT* device, const std::u16string& path, const QUOTA_BUFFER& r) {
    return Send(device, path, IOCTL_QUOTA_DELETE, &r, sizeof(r));
  }
  // Get: the record is the request and receives the reply.
  NTSTATUS Get(DEVICE_OBJECT* device, const std::u16string& path, QUOTA_BUFFER* r) {
    // The request goes out from a copy, so writing the reply cannot disturb the input. Since the
    // reply lands in the caller's record, passing that record again continues a walk from where it
    // stopped.
    QUOTA_BUFFER in = *r;
    return Send(device, path, IOCTL_QUOTA_GET, &in, sizeof(in), r, sizeof(*r));
  }

  // Every entry of the object at path: (perm_quota, flags).
  std::vector<std::pair<int64_t, uint16_t>> Entries(DEVICE_OBJECT* device, const std::u16string& path) {
    // Reads the table directly through all nodes of the object, so it also shows disabled entries,
    // which a get never returns. It takes no lock and expects no other thread to be changing the
    // table.
    std::vector<std::pair<int64_t, uint16_t>> out;
    UNICODE_STRING p = View(path);
    FILE_QUOTA* q = find_file_quota(&p, &extension_of(device)->quota_objects);
    for (; q; q = q->next) {
      for (uint32_t i = 0; i < q->count; ++i) out.emplace_back(int64_t{q->entries[i].perm_quota}, uint16_t{q->entries[i].flags});
    }
    return out;
  }

  DEVICE_OBJECT* ntfs_ = nullptr;
  DEVICE_OBJECT* fat_ = nullptr;
};

using EntryList = std::vector<std::pair<int64_t, uint16_t>>;

TEST_P(ControlTest, AddGetDeleteAndAddAgain) {
  QUOTA_BUFFER r = Rec(1000, 100, QB_NO_SCAN | QB_ADVISORY | QB_DISK_FULL);
  r.user_flags = 0xBEEF;
  r.thresh_percent[0] = 50;
  ASSERT_EQ(Add(ntfs_, u"\\dir", r), STATUS_SUCCESS);
  ASSERT_EQ(saved_nodes.size(), 1u);
  // Same folder in other letters: names are compared without regard to case, so this is a
  // duplicate.
  EXPECT_EQ(Add(ntfs_, u"\\DIR", r), STATUS_OBJECT_NAME_COLLISION);

  QUOTA_BUFFER g{};
  g.flags = QB_FOUND;  // kept as the request had it
  ULONG_PTR info = 0;
  QUOTA_BUFFER in = g;
  ASSERT_EQ(Send(ntfs_, u"\\dir", IOCTL_QUOTA_GET, &in, sizeof(in), &g, sizeof(g), &info), STATUS_SUCCESS);
  EXPECT_EQ(info, sizeof(QUOTA_BUFFER));
  EXPECT_EQ(int64_t{g.perm_quota}, 1000);
  EXPECT_EQ(int64_t{g.overdraft}, 100);
  EXPECT_EQ(g.thresh_percent[0], 50);
  // The entry's stored options are added to the flags the request came with. QB_NO_SCAN was an
  // instruction to the add and is not stored, so it does not come back.
  EXPECT_EQ(g.flags, QB_FOUND | QB_ADVISORY | QB_DISK_FULL);
  EXPECT_EQ(g.user_flags, 0xBEEF);
  EXPECT_EQ(FieldText(g.object_path, QB_OBJECT_PATH_CHARS), u"\\dir");
  EXPECT_EQ(FieldText(g.volume_name, QB_VOLUME_NAME_CHARS), kNtfsName);
  // Node 0, entry 0: the place of the entry inside its object, which a walk uses as its cursor.
  EXPECT_EQ(g.continuation, 0u);
  EXPECT_EQ(g.entry_index, 0u);

  ASSERT_EQ(Delete(ntfs_, u"\\dir", Rec(0, 0)), STATUS_SUCCESS);
  QUOTA_BUFFER gone{};
  EXPECT_EQ(Get(ntfs_, u"\\dir", &gone), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(Add(ntfs_, u"\\dir", Rec(2000, 0)), STATUS_SUCCESS);
  // Delete only disables an entry, and the next add does not reuse its slot: the old 1000 stays
  // with QE_DISABLED and the new 2000 follows as a second entry.
  EXPECT_EQ(Entries(ntfs_, u"\\dir"),
            (EntryList{{1000, QE_ADVISORY | QE_DISK_FULL | QE_DISABLED}, {2000, 0}}));
}

// The policy record id travels verbatim: add and modify store a non-zero
// id, a modify with 0 keeps the entry's, and every get gives it back.
TEST_P(ControlTest, TheRecordIdIsKeptByTheEntryAndGivenBackByEveryGet) {
  struct Step {
    ULONG code;
    uint16_t sent;
    uint16_t kept;
  } steps[] = {
      {IOCTL_QUOTA_ADD, 0x1234, 0x1234},
      {IOCTL_QUOTA_MODIFY, 0, 0x1234},
      {IOCTL_QUOTA_MODIFY, 0x7FFF, 0x7FFF},
  };
  // The steps build on one another: the entry made by the first is changed by the other two, so
  // their order matters.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sent);
    QUOTA_BUFFER r = Rec(1000, 0, QB_NO_SCAN);
    r.record_id = step.sent;
    ASSERT_EQ(Send(ntfs_, u"\\ids", step.code, &r, sizeof r), STATUS_SUCCESS);
    QUOTA_BUFFER g{};
    ASSERT_EQ(Get(ntfs_, u"\\ids", &g), STATUS_SUCCESS);
    EXPECT_EQ(uint16_t{g.record_id}, step.kept);
    // A fresh record at each step starts the walk at the beginning, where the only entry of the
    // table is found.
    QUOTA_BUFFER wild{};
    wild.flags = QB_WILD;
    ASSERT_EQ(Get(control(), u"", &wild), STATUS_SUCCESS);
    EXPECT_EQ(uint16_t{wild.record_id}, step.kept);
  }
}

TEST_P(ControlTest, MalformedRequestsChangeNothing) {
  Sid owner = MakeSid({21, 1001});
  QUOTA_BUFFER too_many = Rec(1, 0, QB_NO_SCAN, &owner);
  // Byte 1 of a SID is its sub-authority count, and 15 is the most a SID may have. 16 would make
  // the SID longer than its largest valid size.
  too_many.owner_sid[1] = 16;
  QUOTA_BUFFER wild{};
  wild.flags = QB_WILD;
  struct Case {
    const char* what;
    DEVICE_OBJECT* device;
    ULONG code;
    QUOTA_BUFFER record;
    ULONG length;
  } cases[] = {
      {"owner on FAT", fat_, IOCTL_QUOTA_ADD, Rec(1, 0, QB_NO_SCAN, &owner), sizeof(QUOTA_BUFFER)},
      {"exclude-default alone", ntfs_, IOCTL_QUOTA_ADD, Rec(1, 0, QB_NO_SCAN | QB_EXCLUDE_DEFAULT), sizeof(QUOTA_BUFFER)},
      {"16 sub-authorities", ntfs_, IOCTL_QUOTA_ADD, too_many, sizeof(QUOTA_BUFFER)},
      {"16 sub-authorities, modify", ntfs_, IOCTL_QUOTA_MODIFY, too_many, sizeof(QUOTA_BUFFER)},
      {"16 sub-authorities, delete", ntfs_, IOCTL_QUOTA_DELETE, too_many, sizeof(QUOTA_BUFFER)},
      {"16 sub-authorities, get", ntfs_, IOCTL_QUOTA_GET, too_many, sizeof(QUOTA_BUFFER)},
      {"short record", ntfs_, IOCTL_QUOTA_ADD, Rec(1, 0), sizeof(QUOTA_BUFFER) - 1},
      {"short get", ntfs_, IOCTL_QUOTA_GET, Rec(1, 0), 100},
      {"wild on a volume", ntfs_, IOCTL_QUOTA_GET, wild, sizeof(QUOTA_BUFFER)},
      {"owner on FAT, delete", fat_, IOCTL_QUOTA_DELETE, Rec(1, 0, 0, &owner), sizeof(QUOTA_BUFFER)},
      {"owner on FAT, modify", fat_, IOCTL_QUOTA_MODIFY, Rec(1, 0, 0, &owner), sizeof(QUOTA_BUFFER)},
  };
  // Both volumes get an entry at the path used below, so that a refusal comes from the check of
  // the record and not from a missing object.
  ASSERT_EQ(Add(ntfs_, u"\\a", Rec(5, 0)), STATUS_SUCCESS);
  ASSERT_EQ(Add(fat_, u"\\a", Rec(5, 0)), STATUS_SUCCESS);
  // Drops the saves of the two adds, so any node listed afterwards was saved by a malformed
  // request.
  saved_nodes.clear();
  for (const Case& c : cases) {
    QUOTA_BUFFER out{};
    EXPECT_EQ(Send(c.device, u"\\a", c.code, &c.record, c.length, &out, sizeof(out)), STATUS_INVALID_PARAMETER)
        << c.what;
  }
  EXPECT_TRUE(saved_nodes.empty());
  EXPECT_EQ(Entries(ntfs_, u"\\a"), (EntryList{{5, 0}}));
  EXPECT_EQ(Entries(fat_, u"\\a"), (EntryList{{5, 0}}));
}

TEST_P(ControlTest, LongNamesAreRefusedNotCut) {
  // The backslash and 258 letters make 259 characters, the longest path accepted; one more is
  // refused below rather than shortened, since a shortened name would put the quota on another
  // folder.
  std::u16string longest = u"\\" + std::u16string(258, u'x');
  ASSERT_EQ(longest.size(), 259u);
  EXPECT_EQ(Add(ntfs_, longest, Rec(1, 0)), STATUS_SUCCESS);
  EXPECT_EQ(Add(ntfs_, longest + u"y", Rec(1, 0)), STATUS_INVALID_PARAMETER);
  // This name has 8 + 32 = 40 characters, which is too long for the record's volume field.
  DEVICE_OBJECT* long_volume = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\" + std::u16string(32, u'v'));
  EXPECT_EQ(Add(long_volume, u"\\a", Rec(1, 0)), STATUS_INVALID_PARAMETER);
  // The refusal comes before anything is created, so no empty object is left on the volume.
  EXPECT_TRUE(IsListEmpty(&extension_of(long_volume)->quota_objects));
}

TEST_P(ControlTest, PrivilegeIsTestedBeforeTheRecord) {
  ASSERT_EQ(Add(ntfs_, u"\\a", Rec(5, 0)), STATUS_SUCCESS);
  AsCaller(false);
  QUOTA_BUFFER r = Rec(7, 0);
  // A length of 10 would be an invalid parameter by itself; getting the privilege status shows
  // which check runs first.
  EXPECT_EQ(Send(ntfs_, u"\\a", IOCTL_QUOTA_ADD, &r, 10), STATUS_PRIVILEGE_NOT_HELD);
  // No object exists at this path either, and the caller learns nothing about that.
  EXPECT_EQ(Send(ntfs_, u"\\b", IOCTL_QUOTA_ADD, &r, sizeof(r)), STATUS_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(Send(ntfs_, u"\\a", IOCTL_QUOTA_MODIFY, &r, sizeof(r)), STATUS_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(Send(ntfs_, u"\\a", IOCTL_QUOTA_DELETE, &r, sizeof(r)), STATUS_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(Send(ntfs_, u"\\a", IOCTL_QUOTA_RESCAN, nullptr, 0), STATUS_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(Entries(ntfs_, u"\\a"), (EntryList{{5, 0}}));
  // Reading and the use-worker request need no privilege.
  QUOTA_BUFFER g{};
  EXPECT_EQ(Get(ntfs_, u"\\a", &g), STATUS_SUCCESS);
  EXPECT_EQ(int64_t{g.perm_quota}, 5);
  EXPECT_EQ(Send(control(), u"", IOCTL_QUOTA_USE_WORKER, nullptr, 0), STATUS_SUCCESS);
  EXPECT_TRUE(use_worker_thread);
}

TEST_P(ControlTest, ShortOutputGetsAsMuchOfTheReplyAsItHolds) {
  ASSERT_EQ(Add(ntfs_, u"\\a", Rec(5, 0)), STATUS_SUCCESS);
  QUOTA_BUFFER full{};
  ASSERT_EQ(Get(ntfs_, u"\\a", &full), STATUS_SUCCESS);
  // The lengths cover no buffer, a small one, one byte short, an exact fit and more than needed
  // for the 772-byte record.
  for (ULONG out_len : {0u, 100u, 771u, 772u, 2000u}) {
    // The 16 spare bytes keep the fill value and reveal a write past the stated length.
    std::vector<uint8_t> out(out_len + 16, 0xAA);
    QUOTA_BUFFER in{};
    ULONG_PTR info = 12345;
    ASSERT_EQ(Send(ntfs_, u"\\a", IOCTL_QUOTA_GET, &in, sizeof(in), out_len ? out.data() : nullptr, out_len, &info),
              STATUS_SUCCESS);
    // The smaller of the two lengths: 100 gives 100 bytes and byte 100 must be untouched, 2000
    // gives 772 and byte 772 must be untouched.
    size_t expected = out_len < sizeof(QUOTA_BUFFER) ? out_len : sizeof(QUOTA_BUFFER);
    EXPECT_EQ(info, expected) << out_len;
    EXPECT_EQ(std::memcmp(out.data(), &full, expected), 0);
    EXPECT_EQ(out[expected], 0xAA) << "written beyond the reply";
  }
}

// A removed folder's object keeps its name with its entries disabled; a
// folder renamed onto that name is another object of the same name. Reads
// by the name find the live one, and the machine-wide walk passes it once
// and ends, whichever of the two the table holds first.
TEST_P(ControlTest, AFolderRenamedOntoARemovedQuotasNameIsWalkedOnceAndReadByItsName) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(ntfs_);
  // An ordinary object beside the pair, so that the walk has to get past the shared name and still
  // reach it exactly once.
  ASSERT_EQ(Add(ntfs_, u"\\other", Rec(7000, 0, QB_NO_SCAN)), STATUS_SUCCESS);
  for (bool dead_first : {true, false}) {
    SCOPED_TRACE(dead_first ? "the removed quota's object first" : "the live object first");
    // Each pass has a name of its own, so the pair left by the first cannot be mistaken for that
    // of the second.
    const std::u16string name = dead_first ? u"\\b0" : u"\\b1";
    UNICODE_STRING view = View(name);
    // Creating an object does not link it into the volume's list; the loop below does, which lets
    // the test choose the order of the two.
    FILE_QUOTA* dead = create_quota_object(ntfs_, &view);
    FILE_QUOTA* live = create_quota_object(ntfs_, &view);
    ASSERT_TRUE(dead && live);
    for (FILE_QUOTA* q : dead_first ? std::vector<FILE_QUOTA*>{dead, live} : std::vector<FILE_QUOTA*>{live, dead})
      INSQUE(&q->links, &ext->quota_objects);
    AddEntry(dead, 64 << 20, 0, QE_DISABLED);
    AddEntry(live, 1 << 20, 0);

    QUOTA_BUFFER g = Rec(0, 0);
    ASSERT_EQ(Get(ntfs_, name, &g), STATUS_SUCCESS);
    // The lookup must not stop at the first object with a matching name, as that may be the one
    // whose entries are all disabled.
    EXPECT_EQ(int64_t{g.perm_quota}, 1 << 20);

    // A multiset, because meeting the same entry twice is one of the errors looked for.
    std::multiset<int64_t> walked;
    QUOTA_BUFFER w{};
    w.flags = QB_WILD;
    NTSTATUS status = STATUS_SUCCESS;
    // Limited to 20 rounds, so a cursor that keeps landing on the same name fails the status check
    // below instead of looping for ever.
    for (int i = 0; i < 20 && (status = Get(control(), u"", &w)) == STATUS_SUCCESS; ++i) walked.insert(w.perm_quota);
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES) << "the walk ends";
    EXPECT_EQ(walked.count(1 << 20), 1u);
    EXPECT_EQ(walked.count(7000), 1u);
    EXPECT_EQ(walked.count(64 << 20), 0u) << "a removed quota is never walked";
    // The next case's pair is walked without this one's live entry.
    acquire_global_mutex();
    // Otherwise the second pass would count two entries of 1 << 20. Table entries may be changed
    // only under the global mutex, so this takes it too.
    live->entries[0].flags |= QE_DISABLED;
    release_global_mutex();
  }
}

TEST_P(ControlTest, MachineWideObjectIsReadOnlyThroughItsOwnHandle) {
  QUOTA_BUFFER wild{};
  wild.flags = QB_WILD;
  QUOTA_BUFFER w = wild;
  // With no entry on any volume the walk ends at its first step instead of reporting an error.
  EXPECT_EQ(Get(control(), u"", &w), STATUS_NO_MORE_ENTRIES);
  Sid owner = MakeSid({21, 1001});
  // An add on the control device with an empty path goes to the machine-wide object, which holds a
  // default entry and owner entries like any folder's object.
  ASSERT_EQ(Add(control(), u"", Rec(1 << 20, 0)), STATUS_SUCCESS);
  ASSERT_EQ(Add(control(), u"", Rec(1 << 10, 0, QB_NO_SCAN, &owner)), STATUS_SUCCESS);
  w = wild;
  EXPECT_EQ(Get(control(), u"", &w), STATUS_NO_MORE_ENTRIES);  // never enumerated machine-wide
  QUOTA_BUFFER g = Rec(0, 0, 0, &owner);
  ASSERT_EQ(Get(control(), u"", &g), STATUS_SUCCESS);
  EXPECT_EQ(int64_t{g.perm_quota}, 1 << 10);
  EXPECT_EQ(g.flags & QB_OWNER, QB_OWNER);
  EXPECT_EQ(FieldText(g.volume_name, QB_VOLUME_NAME_CHARS), u"\\Device\\ZuZiDerurado");
  EXPECT_EQ(FieldText(g.object_path, QB_OBJECT_PATH_CHARS), u"");
  QUOTA_BUFFER e{};
  // Walks the entries of this one object, in the order they were added. Each get feeds the
  // previous reply back, so the three calls give the default entry, the owner's entry and then the
  // end.
  e.flags = QB_WILD_OWNER;
  ASSERT_EQ(Get(control(), u"", &e), STATUS_SUCCESS);
  EXPECT_EQ(int64_t{e.perm_quota}, 1 << 20);
  ASSERT_EQ(Get(control(), u"", &e), STATUS_SUCCESS);
  EXPECT_EQ(int64_t{e.perm_quota}, 1 << 10);
  // Only the SID's own length is compared; the field is larger than this SID.
  EXPECT_EQ(std::memcmp(e.owner_sid, owner.data(), sid_length(owner.data())), 0);
  EXPECT_EQ(Get(control(), u"", &e), STATUS_NO_MORE_ENTRIES);
}

TEST_P(ControlTest, ObjectEnumerationCrossesIntoTheContinuationNode) {
  std::vector<Sid> owners;
  // A node has room for 12 entries, so the 14 adds fill node 0 and put the last two into node 1 as
  // entries 0 and 1.
  for (uint32_t i = 0; i < 14; ++i) owners.push_back(MakeSid({21, 100 + i}));
  for (uint32_t i = 0; i < 14; ++i) ASSERT_EQ(Add(ntfs_, u"\\o", Rec(i, 0, QB_NO_SCAN, &owners[i])), STATUS_SUCCESS);
  // Entry 5 stays in its slot disabled. The walk must step over it without renumbering those
  // behind it.
  ASSERT_EQ(Delete(ntfs_, u"\\o", Rec(0, 0, QB_NO_SCAN, &owners[5])), STATUS_SUCCESS);
  std::vector<std::pair<uint32_t, uint32_t>> cursors;
  QUOTA_BUFFER e{};
  e.flags = QB_WILD_OWNER;
  while (Get(ntfs_, u"\\o", &e) == STATUS_SUCCESS) {
    // QB_FOUND in a reply marks the record as a cursor, so sending it back asks for the entry
    // after this one.
    EXPECT_EQ(e.flags & QB_FOUND, QB_FOUND);
    cursors.emplace_back(e.continuation, e.entry_index);
  }
  std::vector<std::pair<uint32_t, uint32_t>> expected;
  // Entries 0 to 11 without 5, then (1, 0) and (1, 1): 13 places for 14 adds and one delete.
  for (uint32_t i = 0; i < 12; ++i) {
    if (i != 5) expected.emplace_back(0, i);
  }
  expected.emplace_back(1, 0);
  expected.emplace_back(1, 1);
  EXPECT_EQ(cursors, expected);

  QUOTA_BUFFER bad{};
  bad.flags = QB_WILD_OWNER | QB_FOUND;
  // A node number the object does not have ends the walk instead of being searched for.
  bad.continuation = 7;
  EXPECT_EQ(Get(ntfs_, u"\\o", &bad), STATUS_NO_MORE_ENTRIES);
  // An index at the top of its range moves on to the next node, not back.
  bad.continuation = 0;
  // Adding 1 to this index would wrap to 0 and start node 0 again; the walk has to go on to (1,
  // 0).
  bad.entry_index = 0xFFFFFFFFu;
  ASSERT_EQ(Get(ntfs_, u"\\o", &bad), STATUS_SUCCESS);
  EXPECT_EQ(bad.continuation, 1u);
  EXPECT_EQ(bad.entry_index, 0u);
}

TEST_P(ControlTest, MachineWideEnumerationWalksActiveVolumesAndChecksItsCursor) {
  ASSERT_EQ(Add(ntfs_, u"\\a", Rec(1, 0)), STATUS_SUCCESS);
  ASSERT_EQ(Add(ntfs_, u"\\b", Rec(2, 0)), STATUS_SUCCESS);
  ASSERT_EQ(Add(fat_, u"\\c", Rec(3, 0)), STATUS_SUCCESS);
  ASSERT_EQ(Add(fat_, u"\\d", Rec(4, 0)), STATUS_SUCCESS);
  ASSERT_EQ(Delete(fat_, u"\\d", Rec(0, 0)), STATUS_SUCCESS);
  // The same partition mounted again: only the newer device is listed.
  DEVICE_OBJECT* again = AddVolume(VOLUME_TYPE_NTFS, kNtfsName);
  // \a and \b hang on the device that the second mount made inactive, so they drop out of the walk
  // although they are still in memory.
  ASSERT_EQ(Add(again, u"\\e", Rec(5, 0)), STATUS_SUCCESS);

  std::vector<int64_t> seen;
  QUOTA_BUFFER w{};
  w.flags = QB_WILD;
  while (Get(control(), u"", &w) == STATUS_SUCCESS) seen.push_back(int64_t{w.perm_quota});
  // 3 comes from FAT, whose 4 was deleted, and 5 from the newer NTFS device; volumes are walked in
  // the order in which they were added.
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 5}));

  QUOTA_BUFFER c{};
  c.flags = QB_WILD;
  // c now holds the reply for the entry with 3 and is a valid cursor; each case below spoils one
  // field of a copy of it.
  ASSERT_EQ(Get(control(), u"", &c), STATUS_SUCCESS);
  // The expected status tells which part of the cursor failed: the volume, the object, or a
  // position or text that cannot be valid at all.
  struct Case {
    const char* what;
    void (*spoil)(QUOTA_BUFFER*);
    NTSTATUS expected;
  } cases[] = {
      {"unknown volume", [](QUOTA_BUFFER* r) { r->volume_name[3] = u'?'; }, STATUS_NO_SUCH_DEVICE},
      {"unknown object", [](QUOTA_BUFFER* r) { r->object_path[1] = u'?'; }, STATUS_NO_SUCH_FILE},
      {"index beyond the node", [](QUOTA_BUFFER* r) { r->entry_index = 12; }, STATUS_INVALID_PARAMETER},
      {"no such node", [](QUOTA_BUFFER* r) { r->continuation = 3; }, STATUS_INVALID_PARAMETER},
      {"unterminated volume name",
       [](QUOTA_BUFFER* r) { for (auto& ch : r->volume_name) ch = u'x'; }, STATUS_INVALID_PARAMETER},
      {"unterminated path",
       [](QUOTA_BUFFER* r) { for (auto& ch : r->object_path) ch = u'x'; }, STATUS_INVALID_PARAMETER},
  };
  for (const Case& k : cases) {
    QUOTA_BUFFER r = c;
    k.spoil(&r);
    EXPECT_EQ(Get(control(), u"", &r), k.expected) << k.what;
  }
  // Case does not matter for the cursor's names.
  QUOTA_BUFFER r = c;
  // Raises plain letters only: 'd' is 0x64, and 0x64 - 32 is 0x44, 'D'. Digits and backslashes
  // stay.
  for (auto& ch : r.volume_name) ch = (ch >= u'a' && ch <= u'z') ? ch - 32 : ch;
  ASSERT_EQ(Get(control(), u"", &r), STATUS_SUCCESS);
  EXPECT_EQ(int64_t{r.perm_quota}, 5);
}

// A get by name on the control device answers what a get on a handle of the
// object answers, without any handle of it, and follows the table as the
// folder is renamed or removed.
TEST_P(ControlTest, GetByNameOnTheControlDeviceAnswersAsAHandleOfTheObject) {
  const Sid owner = MakeSid({21, 1, 2, 3, 1001});
  ASSERT_EQ(Add(ntfs_, u"\\Home\\Ann", Rec(1000, 10)), STATUS_SUCCESS);
  ASSERT_EQ(Add(ntfs_, u"\\Home\\Ann", Rec(500, 0, QB_NO_SCAN, &owner)), STATUS_SUCCESS);
  ASSERT_EQ(Add(fat_, u"\\Home\\Ann", Rec(7, 0)), STATUS_SUCCESS);
  // Builds a request that carries its own names. The lengths are doubled because the copies count
  // bytes, and the zeros that Rec left behind the text end each name.
  auto named = [](const std::u16string& volume, const std::u16string& path, uint32_t flags,
                  const Sid* who = nullptr) {
    QUOTA_BUFFER r = Rec(0, 0, flags | QB_BY_NAME, who);
    std::memcpy(r.volume_name, volume.data(), volume.size() * 2);
    std::memcpy(r.object_path, path.data(), path.size() * 2);
    return r;
  };
  std::u16string upper = kNtfsName;
  for (char16_t& ch : upper) ch = (ch >= u'a' && ch <= u'z') ? ch - 32 : ch;
  // First without an owner, which reads the default entry of 1000, then with one, which reads the
  // owner's 500.
  for (const Sid* who : {static_cast<const Sid*>(nullptr), &owner}) {
    QUOTA_BUFFER by_handle = Rec(0, 0, 0, who);
    QUOTA_BUFFER by_name = named(upper, u"\\HOME\\ann", 0, who);
    ASSERT_EQ(Get(ntfs_, u"\\Home\\Ann", &by_handle), STATUS_SUCCESS);
    ASSERT_EQ(Get(control(), u"", &by_name), STATUS_SUCCESS);
    EXPECT_EQ(int64_t{by_name.perm_quota}, who ? 500 : 1000);
    EXPECT_EQ(by_name.flags, by_handle.flags | QB_BY_NAME);
    // The reply gives the names as the table spells them, not as the request did: the request had
    // both in other letter cases.
    EXPECT_EQ(FieldText(by_name.volume_name, QB_VOLUME_NAME_CHARS), kNtfsName);
    EXPECT_EQ(FieldText(by_name.object_path, QB_OBJECT_PATH_CHARS), u"\\Home\\Ann");
    // Once this one expected difference is evened out, all 772 bytes must agree, including the
    // fields no other check here looks at.
    by_name.flags = by_handle.flags;
    EXPECT_EQ(std::memcmp(&by_name, &by_handle, sizeof by_name), 0);
  }
  QUOTA_BUFFER fat = named(kFatName, u"\\Home\\Ann", 0);
  ASSERT_EQ(Get(control(), u"", &fat), STATUS_SUCCESS);
  // The same path exists on both volumes, so only the volume name in the record can have led to 7.
  EXPECT_EQ(int64_t{fat.perm_quota}, 7);

  // The walk of one object's entries.
  std::vector<int64_t> walked;
  // Both flags together walk the entries of the named object; the reply keeps the names, so the
  // record can be sent again unchanged.
  QUOTA_BUFFER w = named(kNtfsName, u"\\Home\\Ann", QB_WILD_OWNER);
  NTSTATUS status;
  while ((status = Get(control(), u"", &w)) == STATUS_SUCCESS) walked.push_back(int64_t{w.perm_quota});
  EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(walked, (std::vector<int64_t>{1000, 500}));

  const Sid stranger = MakeSid({21, 1, 2, 3, 1002});
  // A well-formed request that matches nothing gives a not-found status; one that can never be
  // answered, such as an owner on FAT or a name sent on a volume's handle, gives an invalid
  // parameter.
  struct Case {
    const char* what;
    DEVICE_OBJECT* device;
    QUOTA_BUFFER request;
    NTSTATUS expected;
  } cases[] = {
      {"unknown volume", control(), named(u"\\Device\\Harddisk9\\Partition1", u"\\Home\\Ann", 0),
       STATUS_OBJECT_NAME_NOT_FOUND},
      {"the control device's own name", control(), named(u"\\Device\\ZuZiDerurado", u"", 0),
       STATUS_OBJECT_NAME_NOT_FOUND},
      {"unknown folder", control(), named(kNtfsName, u"\\Home", 0), STATUS_OBJECT_NAME_NOT_FOUND},
      {"no entry of that owner", control(), named(kNtfsName, u"\\Home\\Ann", 0, &stranger),
       STATUS_OBJECT_NAME_NOT_FOUND},
      {"an owner on FAT", control(), named(kFatName, u"\\Home\\Ann", 0, &owner), STATUS_INVALID_PARAMETER},
      {"on a volume's handle", ntfs_, named(kNtfsName, u"\\Home\\Ann", 0), STATUS_INVALID_PARAMETER},
      {"no volume name", control(), named(u"", u"\\Home\\Ann", 0), STATUS_INVALID_PARAMETER},
  };
  for (Case& k : cases) EXPECT_EQ(Get(k.device, u"", &k.request), k.expected) << k.what;
  QUOTA_BUFFER open_ended = named(kNtfsName, u"\\Home\\Ann", 0);
  // Fills the path to its last character, leaving no closing zero; such a name is refused and not
  // read on into the next field.
  for (auto& ch : open_ended.object_path) ch = u'x';
  EXPECT_EQ(Get(control(), u"", &open_ended), STATUS_INVALID_PARAMETER);

  // The folder renamed: found at its new name only. Removed: not found.
  std::u16string from = u"\\Home", to = u"\\Users", gone = u"\\Users\\Ann";
  UNICODE_STRING old_name = View(from), new_name = View(to), removed = View(gone);
  // The rename is of the parent folder, and the object below it follows: \Home\Ann becomes
  // \Users\Ann.
  rename_applicable_quotas(ntfs_, &old_name, &new_name);
  QUOTA_BUFFER moved = named(kNtfsName, u"\\Users\\Ann", 0), left = named(kNtfsName, u"\\Home\\Ann", 0);
  ASSERT_EQ(Get(control(), u"", &moved), STATUS_SUCCESS);
  EXPECT_EQ(int64_t{moved.perm_quota}, 1000);
  EXPECT_EQ(Get(control(), u"", &left), STATUS_OBJECT_NAME_NOT_FOUND);
  delete_applicable_quotas(ntfs_, &removed);
  // Built anew because the earlier get wrote its reply over the request.
  moved = named(kNtfsName, u"\\Users\\Ann", 0);
  EXPECT_EQ(Get(control(), u"", &moved), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_P(ControlTest, ModifyRerunsMarksOnlyWhenTheLimitChanges) {
  ASSERT_EQ(Add(ntfs_, u"\\m", Rec(1000, 0)), STATUS_SUCCESS);
  {
    acquire_global_mutex();
    std::u16string path = u"\\m";
    UNICODE_STRING p = View(path);
    // Usage is set by hand under the mutex, since no file is written in this test; the checks
    // below compare the limits with these 800 bytes.
    find_file_quota(&p, &extension_of(ntfs_)->quota_objects)->entries[0].used_quota = 800;
    release_global_mutex();
  }
  saved_nodes.clear();
  // The limit falls from 1000 to 500: 800 is now over the quota but still within the overdraft of
  // 1000, so one message goes out.
  ASSERT_EQ(Modify(ntfs_, u"\\m", Rec(500, 1000)), STATUS_SUCCESS);
  ASSERT_EQ(sent_messages.size(), 1u);
  EXPECT_EQ(sent_messages[0].type, eGVMsgPermQuotaExceeded);
  EXPECT_EQ(saved_nodes.size(), 1u);
  sent_messages.clear();
  // The same limits again leave the marks as they are, so the message is not repeated.
  ASSERT_EQ(Modify(ntfs_, u"\\m", Rec(500, 1000)), STATUS_SUCCESS);
  EXPECT_TRUE(sent_messages.empty());
  // The quota has been exceeded since the earlier modify and is not reported again; only the
  // overdraft message is new.
  ASSERT_EQ(Modify(ntfs_, u"\\m", Rec(400, 0)), STATUS_SUCCESS);  // overdraft now crossed too
  ASSERT_EQ(sent_messages.size(), 1u);
  EXPECT_EQ(sent_messages[0].type, eGVMsgOverDraftExceeded);
  // 900 is above the 800 in use, so the marks are cleared and a later crossing could be reported
  // afresh.
  ASSERT_EQ(Modify(ntfs_, u"\\m", Rec(900, 0)), STATUS_SUCCESS);
  EXPECT_EQ(Entries(ntfs_, u"\\m")[0].second & QE_MARKS, 0);
  QUOTA_BUFFER g{};
  ASSERT_EQ(Get(ntfs_, u"\\m", &g), STATUS_SUCCESS);
  EXPECT_EQ(int64_t{g.used_quota}, 800);  // usage is never touched by modify
  EXPECT_EQ(Modify(ntfs_, u"\\none", Rec(1, 0)), STATUS_OBJECT_NAME_NOT_FOUND);
  Sid owner = MakeSid({21, 9});
  // The object exists here but has no entry for this owner, and a modify does not create one.
  EXPECT_EQ(Modify(ntfs_, u"\\m", Rec(1, 0, QB_NO_SCAN, &owner)), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_P(ControlTest, ScanFailuresAndSaveFailuresAreReported) {
  Sid owner = MakeSid({21, 77});
  // The volume here has no files: the scan an add asks for cannot open the
  // object's path; the add fails with that status, keeps the entry in
  // memory and does not save it.
  EXPECT_EQ(Add(ntfs_, u"\\s", Rec(10, 0, 0)), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_TRUE(saved_nodes.empty());
  EXPECT_EQ(Entries(ntfs_, u"\\s"), (EntryList{{10, 0}}));
  ASSERT_EQ(Add(ntfs_, u"\\s", Rec(20, 0, QB_NO_SCAN, &owner)), STATUS_SUCCESS);
  // A modify that changes exclude-default scans, and fails the same way.
  EXPECT_EQ(Modify(ntfs_, u"\\s", Rec(20, 0, QB_EXCLUDE_DEFAULT, &owner)), STATUS_OBJECT_PATH_NOT_FOUND);
  // The one save is that of the owner's add above; the failed modify added none.
  EXPECT_EQ(saved_nodes.size(), 1u);
  // Delete and rescan ignore the scan's result and report the save's.
  saved_nodes.clear();
  EXPECT_EQ(Delete(ntfs_, u"\\s", Rec(0, 0, 0, &owner)), STATUS_SUCCESS);
  EXPECT_EQ(saved_nodes.size(), 1u);
  EXPECT_EQ(Send(ntfs_, u"\\s", IOCTL_QUOTA_RESCAN, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(Send(ntfs_, u"\\nothing", IOCTL_QUOTA_RESCAN, nullptr, 0), STATUS_OBJECT_NAME_NOT_FOUND);
  // The fixture's save callout returns this status from here on, so the following add gets as far
  // as saving and fails there.
  save_result = STATUS_DISK_FULL;
  EXPECT_EQ(Add(ntfs_, u"\\t", Rec(30, 0)), STATUS_DISK_FULL);
  EXPECT_EQ(Entries(ntfs_, u"\\t"), (EntryList{{30, 0}}));  // kept in memory
}

TEST_P(ControlTest, DeleteAllDisablesEveryEntryAndSavesTheFirstNode) {
  std::vector<Sid> owners;
  // 13 owners need a second node, 12 entries in the first and 1 in the next, so the delete has to
  // follow the chain.
  for (uint32_t i = 0; i < 13; ++i) owners.push_back(MakeSid({21, i}));
  for (uint32_t i = 0; i < 13; ++i) ASSERT_EQ(Add(ntfs_, u"\\x", Rec(i, 0, QB_NO_SCAN, &owners[i])), STATUS_SUCCESS);
  saved_nodes.clear();
  ASSERT_EQ(Delete(ntfs_, u"\\x", Rec(0, 0, QB_DELETE_ALL)), STATUS_SUCCESS);
  for (auto [perm, flags] : Entries(ntfs_, u"\\x")) EXPECT_TRUE(flags & QE_DISABLED) << perm;
  // One save for the whole object although entries in two nodes changed, and the node handed over
  // is the head of the chain.
  ASSERT_EQ(saved_nodes.size(), 1u);
  EXPECT_EQ(saved_nodes[0]->continuation, 0u);
  QUOTA_BUFFER e{};
  e.flags = QB_WILD_OWNER;
  EXPECT_EQ(Get(ntfs_, u"\\x", &e), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(Delete(ntfs_, u"\\nothing", Rec(0, 0, QB_DELETE_ALL)), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_P(ControlTest, ShortPoolRefusesAddWithoutChange) {
  // Fails the first allocation of the add, then the second. In the second round the first has
  // already succeeded and must be given back, as the empty list and the later successful add show.
  for (ULONG n = 1; n <= 2; ++n) {
    GvPoolFailNth(n, true);
    EXPECT_EQ(Add(ntfs_, u"\\p", Rec(1, 0)), STATUS_INSUFFICIENT_RESOURCES) << n;
    GvPoolFailReset();
    EXPECT_TRUE(IsListEmpty(&extension_of(ntfs_)->quota_objects)) << n;
  }
  EXPECT_EQ(Add(ntfs_, u"\\p", Rec(1, 0)), STATUS_SUCCESS);
}

TEST_P(ControlTest, ReplyNamesAreCutAtWholeCharacters) {
  // The backslash and 257 letters are 258 characters; the emoji then takes two UTF-16 units, so a
  // plain cut could fall between them and leave half a character.
  std::u16string path = u"\\" + std::u16string(257, u'a') + u"\U0001F600" + std::u16string(40, u'b');
  acquire_global_mutex();
  // Put into the table directly, since an add refuses a path of this length. The mutex is held as
  // for any change to the table.
  FILE_QUOTA* q = Object(ntfs_, path);
  AddEntry(q, 1, 0);
  release_global_mutex();
  QUOTA_BUFFER w{};
  w.flags = QB_WILD;
  ASSERT_EQ(Get(control(), u"", &w), STATUS_SUCCESS);
  // 258 characters fit before the pair, which would need 260 with its zero.
  EXPECT_EQ(FieldText(w.object_path, QB_OBJECT_PATH_CHARS), path.substr(0, 258));
  // The rest of the field is zero, so no first half of the pair and no old data follow the name.
  for (size_t i = 258; i < QB_OBJECT_PATH_CHARS; ++i) EXPECT_EQ(w.object_path[i], 0) << i;
}

TEST_P(ControlTest, UnknownCodeFailsOnTheControlDevice) {
  constexpr ULONG kOtherCode = 0x90028;
  // The control device has no device below it to pass the code to, so the filter answers itself,
  // on both paths.
  EXPECT_EQ(Send(control(), u"", kOtherCode, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
}

// Runs each test of the suite twice and ends its name in Fast or Irp, so a failure tells which
// entry path it came from.
INSTANTIATE_TEST_SUITE_P(BothPaths, ControlTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Fast" : "Irp"; });

// Unknown codes on a volume: the request path hands them to the device
// below; the fast path to the lower driver's fast routine, or, without one,
// declines so the request comes again as a packet.
class PassDownTest : public TableTest {
 protected:
  // Completes the packet itself, as the lowest driver must, and returns the same status that it
  // stored. STATUS_NOT_SUPPORTED differs from the filter's own answers to unknown codes, so seeing
  // it proves the request came this far.
  static NTSTATUS LowerDispatch(DEVICE_OBJECT*, IRP* irp) {
    ++lower_requests;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_SUPPORTED;
  }
  // Returning TRUE means the request was handled and the status block holds the result, even
  // though that result is a failure.
  static BOOLEAN LowerFast(FILE_OBJECT*, BOOLEAN, void*, ULONG, void*, ULONG, ULONG, IO_STATUS_BLOCK* iosb,
                           DEVICE_OBJECT*) {
    ++lower_requests;
    iosb->Status = STATUS_NOT_SUPPORTED;
    return TRUE;
  }
  // Static because the two routines are plain functions without a fixture object; the test sets it
  // to 0 before counting.
  static inline int lower_requests = 0;
};

TEST_F(PassDownTest, UnknownCodeReachesTheDeviceBelow) {
  constexpr ULONG kOtherCode = 0x90028;
  driver_.MajorFunction[IRP_MJ_DEVICE_CONTROL] = fsf_dev_control;
  // Has no fast table at first, so the same lower device can be tried without and then with a fast
  // routine.
  DRIVER_OBJECT lower_driver{};
  lower_driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = LowerDispatch;
  DEVICE_OBJECT lower{};
  lower.Type = IO_TYPE_DEVICE;
  lower.DriverObject = &lower_driver;
  // One stack location is enough, because this device passes nothing further down.
  lower.StackSize = 1;
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kNtfsName, &lower);
  TestFileObject file(u"\\a");
  lower_requests = 0;
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(GvIoDeviceControl(vol, &file.fo, kOtherCode, nullptr, 0, nullptr, 0, &iosb), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(lower_requests, 1);

  // FALSE makes the I/O manager send the request again as a packet. The lower driver must not have
  // been called, or the final count would be 3.
  EXPECT_FALSE(fast_dev_control(&file.fo, TRUE, nullptr, 0, nullptr, 0, kOtherCode, &iosb, vol));
  EXPECT_EQ(iosb.Status, STATUS_NOT_IMPLEMENTED);
  FAST_IO_DISPATCH table{};
  // Entries beyond the stated size count as absent, so without this line the routine set next
  // would not be found.
  table.SizeOfFastIoDispatch = sizeof(table);
  table.FastIoDeviceControl = LowerFast;
  lower_driver.FastIoDispatch = &table;
  EXPECT_TRUE(fast_dev_control(&file.fo, TRUE, nullptr, 0, nullptr, 0, kOtherCode, &iosb, vol));
  EXPECT_EQ(iosb.Status, STATUS_NOT_SUPPORTED);
  // One request by packet and one by the fast routine.
  EXPECT_EQ(lower_requests, 2);
}

}  // namespace
}  // namespace gvfilter_test
