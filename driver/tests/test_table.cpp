// The quota table: name building, path matching, lookups, appending entries
// and the applicable lists.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nt/Io.h"
#include "nt/Mutex.h"
#include "nt/Pool.h"

#include "QuotaTable.h"
#include "TableFixture.h"

namespace gvfilter_test {
namespace {

// UNICODE_STRING.Length counts bytes, two for each UTF-16 unit, so it is halved: a Length of 4
// gives two characters. The length is passed explicitly because such a buffer need not end in a
// zero.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer ? s.Buffer : u"", s.Length / 2); }

TEST(PathMatches, ObjectAppliesToItsTreeOnly) {
  struct Case {
    std::u16string object, file;
    bool match;
  } cases[] = {
      {u"\\", u"\\", true},
      {u"\\", u"\\a\\b", true},
      {u"\\users", u"\\users", true},
      {u"\\users", u"\\USERS\\bob\\x", true},
      {u"\\users", u"\\users2\\x", false},
      {u"\\a", u"\\ab\\c", false},
      {u"\\a", u"\\A\\b", true},
      {u"\\a\\b", u"\\a", false},
      {u"\\a\\b", u"\\a\\c", false},
  };
  for (const Case& c : cases) {
    UNICODE_STRING o = View(c.object);
    UNICODE_STRING f = View(c.file);
    // Narrowing unit by unit is enough for the failure message, since the paths in the table are
    // plain ASCII.
    EXPECT_EQ(path_matches(&o, &f), c.match) << std::string(c.object.begin(), c.object.end()) << " vs "
                                             << std::string(c.file.begin(), c.file.end());
  }
}

// A name is built through the chain of related file objects: `deep\` under `sub` under `\dir\`
// gives `\dir\sub\deep`. A trailing backslash is dropped except for the root itself. The related
// object is ignored when the name starts with a backslash or when that object's type is not a
// file.
TEST(FileName, JoinsRelatedNamesWithOneBackslash) {
  TestFileObject dir(u"\\dir\\");
  TestFileObject file(u"file", &dir);
  TestFileObject root(u"\\");
  TestFileObject sub(u"sub", &dir);
  TestFileObject deep(u"deep\\", &sub);
  TestFileObject absolute(u"\\abs\\x", &dir);
  TestFileObject not_a_file(u"\\ignored", nullptr, IO_TYPE_DEVICE);
  TestFileObject under_device(u"name", &not_a_file);
  struct Case {
    FILE_OBJECT* fo;
    std::u16string expected;
  } cases[] = {
      {&file.fo, u"\\dir\\file"},   {&root.fo, u"\\"},         {&deep.fo, u"\\dir\\sub\\deep"},
      {&absolute.fo, u"\\abs\\x"}, {&under_device.fo, u"name"}, {&dir.fo, u"\\dir"},
  };
  // Taken after the file objects exist, so the later comparison covers just the names allocated in
  // the loop.
  LONG before = GvPoolOutstanding();
  for (const Case& c : cases) {
    UNICODE_STRING name;
    ASSERT_EQ(get_file_name(c.fo, &name), STATUS_SUCCESS);
    EXPECT_EQ(Text(name), c.expected);
    EXPECT_LE(name.Length, name.MaximumLength);
    free_name(&name);
  }
  EXPECT_EQ(GvPoolOutstanding(), before);
}

TEST(FileName, NoFileObjectGivesEmptyNameAndShortPoolFails) {
  UNICODE_STRING name;
  // Having no file object counts as success, and the empty name that results may go to free_name
  // like any other.
  ASSERT_EQ(get_file_name(nullptr, &name), STATUS_SUCCESS);
  EXPECT_EQ(name.Length, 0);
  free_name(&name);
  TestFileObject file(u"\\x");
  // Armed after the file object is built, so the first allocation from here on is the one
  // get_file_name makes for the name.
  GvPoolFailNth(1);
  EXPECT_EQ(get_file_name(&file.fo, &name), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(name.Buffer, nullptr);
  GvPoolFailReset();
}

TEST(ListLinks, RemqueOfEmptyHeadGivesNone) {
  LIST_ENTRY head;
  LIST_ENTRY a;
  LIST_ENTRY b;
  InitializeListHead(&head);
  // An empty head links to itself, and REMQUE reports that as null instead of handing back the
  // head as if it were an entry.
  EXPECT_EQ(REMQUE(&head), nullptr);
  INSQUE(&a, &head);
  INSQUE(&b, &head);
  EXPECT_EQ(head.Flink, &b);  // front insertion
  // REMQUE unlinks the very entry it is given, not the one after it: head, b, a becomes head, a.
  EXPECT_EQ(REMQUE(&b), &b);
  EXPECT_EQ(head.Flink, &a);
  EXPECT_EQ(REMQUE(&a), &a);
  EXPECT_TRUE(IsListEmpty(&head));
}

TEST(Sid, ValidityAndEquality) {
  Sid a = MakeSid({21, 1, 2, 3, 1001});
  Sid b = a;
  b[60] = 0x55;  // beyond the meaningful bytes
  EXPECT_TRUE(sids_equal(a.data(), b.data()));
  Sid c = MakeSid({21, 1, 2, 3, 1002});
  EXPECT_FALSE(sids_equal(a.data(), c.data()));
  // The first four sub-authorities equal those of a, so the difference lies in the count. A
  // comparison over the shared part alone would wrongly call them equal.
  Sid d = MakeSid({21, 1, 2, 3});
  EXPECT_FALSE(sids_equal(a.data(), d.data()));
  // Eight fixed bytes plus four for each of the five sub-authorities: 8 + 5 * 4 = 28.
  EXPECT_EQ(sid_length(a.data()), 28u);
  Sid too_long = a;
  // Byte 1 holds the sub-authority count. The limit is 15, so 16 is the first invalid value, and
  // the check below accepts exactly 15.
  too_long[1] = 16;
  EXPECT_FALSE(sid_is_valid(too_long.data()));
  EXPECT_TRUE(sid_is_valid(MakeSid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}).data()));
}

TEST_F(TableTest, ThirteenthEntryGoesIntoAContinuationNode) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk0\\Partition1");
  acquire_global_mutex();
  FILE_QUOTA* first = Object(vol, u"\\users");
  std::vector<Sid> owners;
  // All owners are stored before any address is taken, because push_back may move the elements.
  for (uint32_t i = 0; i < 13; ++i) owners.push_back(MakeSid({21, i}));
  for (uint32_t i = 0; i < 13; ++i) AddEntry(first, 100, 0, 0, &owners[i]);
  ASSERT_NE(first->next, nullptr);
  FILE_QUOTA* cont = first->next;
  EXPECT_EQ(first->count, 12);
  EXPECT_EQ(cont->count, 1);
  EXPECT_EQ(cont->continuation, 1u);
  EXPECT_EQ(cont->record_number, -1);
  EXPECT_EQ(cont->first, first);
  // The pointers are equal, so the continuation shares the path buffer of the first node; the
  // buffer must be freed only once for the whole chain.
  EXPECT_EQ(cont->path.Buffer, first->path.Buffer);

  FILE_QUOTA* node = first;
  // The node argument is both input and output: the search starts there and leaves it at the node
  // that the returned index belongs to. It is therefore set back to first before each search. The
  // thirteenth owner is found at index 0 of the second node, not at 12.
  EXPECT_EQ(find_single_quota(owners[3].data(), &node), 3u);
  EXPECT_EQ(node, first);
  node = first;
  EXPECT_EQ(find_single_quota(owners[12].data(), &node), 0u);
  EXPECT_EQ(node, cont);
  // No general entry: the last node and its count, where a new one goes.
  node = first;
  EXPECT_EQ(find_single_quota(nullptr, &node), 1u);
  EXPECT_EQ(node, cont);
  release_global_mutex();
}

TEST_F(TableTest, DisabledEntryIsNeverFoundAndDoesNotBlockANewOne) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk0\\Partition1");
  Sid owner = MakeSid({21, 7});
  acquire_global_mutex();
  FILE_QUOTA* first = Object(vol, u"\\d");
  auto [node, index] = AddEntry(first, 100, 0, QE_DISABLED, &owner);
  FILE_QUOTA* n = first;
  // Index 1 equals the node's count here, which is how a miss is reported. After the next AddEntry
  // the same value is a real index, so a caller must compare the result with the count before
  // using it.
  EXPECT_EQ(find_single_quota(owner.data(), &n), 1u);  // not found
  AddEntry(first, 200, 0, 0, &owner);
  n = first;
  EXPECT_EQ(find_single_quota(owner.data(), &n), 1u);  // the new one
  EXPECT_EQ(int64_t{n->entries[1].perm_quota}, 200);
  release_global_mutex();
  QFCB* q = MakeQfcb(vol, u"\\d\\f", false, &owner);
  ASSERT_EQ(find_applicable_quotas(q), STATUS_SUCCESS);
  EXPECT_EQ(ListEntries(q), (std::vector<std::pair<FILE_QUOTA*, uint32_t>>{{first, 1}}));
  (void)node;
  (void)index;
}

TEST_F(TableTest, FindFileQuotaIgnoresCase) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk0\\Partition1");
  acquire_global_mutex();
  FILE_QUOTA* a = Object(vol, u"\\Users\\Bob");
  Object(vol, u"\\other");
  std::u16string lower = u"\\users\\bob";
  UNICODE_STRING l = View(lower);
  EXPECT_EQ(find_file_quota(&l, &extension_of(vol)->quota_objects), a);
  std::u16string missing = u"\\users";
  UNICODE_STRING m = View(missing);
  // The lookup wants the whole path, unlike path_matches: an object on `\Users\Bob` does not
  // answer for its parent.
  EXPECT_EQ(find_file_quota(&m, &extension_of(vol)->quota_objects), nullptr);
  release_global_mutex();
}

TEST_F(TableTest, ExcludeDefaultOwnerKeepsGeneralEntryOffFilesOnly) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk0\\Partition1");
  Sid alice = MakeSid({21, 1001});
  Sid bob = MakeSid({21, 1002});
  acquire_global_mutex();
  FILE_QUOTA* obj = Object(vol, u"\\home");
  AddEntry(obj, 1000, 0);                            // 0: general
  AddEntry(obj, 500, 0, QE_EXCLUDE_DEFAULT, &alice);  // 1
  AddEntry(obj, 500, 0, 0, &bob);                     // 2
  release_global_mutex();

  QFCB* alice_file = MakeQfcb(vol, u"\\home\\a.txt", false, &alice);
  ASSERT_EQ(find_applicable_quotas(alice_file), STATUS_SUCCESS);
  // The flag sits on Alice's own entry and drops the general entry 0 from her files. Bob's entry
  // lacks it, so his file gets both.
  EXPECT_EQ(ListEntries(alice_file), (std::vector<std::pair<FILE_QUOTA*, uint32_t>>{{obj, 1}}));

  QFCB* bob_file = MakeQfcb(vol, u"\\home\\b.txt", false, &bob);
  ASSERT_EQ(find_applicable_quotas(bob_file), STATUS_SUCCESS);
  EXPECT_EQ(ListEntries(bob_file), (std::vector<std::pair<FILE_QUOTA*, uint32_t>>{{obj, 0}, {obj, 2}}));

  QFCB* dir = MakeQfcb(vol, u"\\home\\sub", true, &alice);
  ASSERT_EQ(find_applicable_quotas(dir), STATUS_SUCCESS);
  // A directory takes the entries of every owner, and the exclude flag has no effect on it.
  // Entries go in at the front, the general one last: 1, 2, then 0 reads back as 0, 2, 1.
  EXPECT_EQ(ListEntries(dir), (std::vector<std::pair<FILE_QUOTA*, uint32_t>>{{obj, 0}, {obj, 2}, {obj, 1}}));
}

TEST_F(TableTest, FatListsHoldGeneralEntriesOnlyAlsoOfMachineWideObject) {
  DEVICE_OBJECT* fat = AddVolume(VOLUME_TYPE_FAT, u"\\Device\\Harddisk1\\Partition1");
  Sid owner = MakeSid({21, 5});
  acquire_global_mutex();
  // The machine-wide object hangs off the control device with an empty path, and it applies to
  // files on this volume too.
  FILE_QUOTA* machine = Object(control(), u"");
  AddEntry(machine, 1 << 20, 0, 0, &owner);
  AddEntry(machine, 1 << 30, 0);
  FILE_QUOTA* root = Object(fat, u"\\");
  AddEntry(root, 4096, 0);
  release_global_mutex();
  // The file is given the owner of machine entry 0, yet that entry stays out of the list: on FAT
  // only entries without an owner count.
  QFCB* q = MakeQfcb(fat, u"\\x.bin", false, &owner);
  ASSERT_EQ(find_applicable_quotas(q), STATUS_SUCCESS);
  // Built machine-wide first, each at the front: the volume's entry leads.
  EXPECT_EQ(ListEntries(q), (std::vector<std::pair<FILE_QUOTA*, uint32_t>>{{root, 0}, {machine, 1}}));
}

TEST_F(TableTest, RootObjectAppliesToRootDirectoryAndOverLimitEntriesAreMarked) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk0\\Partition1");
  acquire_global_mutex();
  FILE_QUOTA* root = Object(vol, u"\\");
  // The limit is 1000 plus an overdraft of 100, so a usage of 1101 is the first value marked as
  // over; 1100 is still within it.
  AddEntry(root, 1000, 100, 0, nullptr, 1101);  // over limit + overdraft
  FILE_QUOTA* other = Object(vol, u"\\elsewhere");
  AddEntry(other, 1000, 100, 0, nullptr, 1100);  // at it, not over
  release_global_mutex();
  QFCB* rootdir = MakeQfcb(vol, u"\\", true);
  ASSERT_EQ(find_applicable_quotas(rootdir), STATUS_SUCCESS);
  // An ASSERT, because the next check dereferences the head of the list.
  ASSERT_EQ(ListEntries(rootdir), (std::vector<std::pair<FILE_QUOTA*, uint32_t>>{{root, 0}}));
  EXPECT_EQ(rootdir->quota_list->flags & QL_OVER_LIMIT, QL_OVER_LIMIT);
  QFCB* f = MakeQfcb(vol, u"\\elsewhere\\f");
  ASSERT_EQ(find_applicable_quotas(f), STATUS_SUCCESS);
  // Objects are walked in list order (newest first), each put at the front.
  ASSERT_EQ(ListEntries(f), (std::vector<std::pair<FILE_QUOTA*, uint32_t>>{{root, 0}, {other, 0}}));
  EXPECT_EQ(f->quota_list->flags & QL_OVER_LIMIT, QL_OVER_LIMIT);
  // The mark belongs to each list element separately, so one object being over its limit does not
  // mark the others.
  EXPECT_EQ(f->quota_list->next->flags & QL_OVER_LIMIT, 0u);
}

TEST_F(TableTest, ShortPoolKeepsPartialListAndReleasesTheMutex) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk0\\Partition1");
  acquire_global_mutex();
  FILE_QUOTA* root = Object(vol, u"\\");
  AddEntry(root, 1000, 0);
  FILE_QUOTA* sub = Object(vol, u"\\a");
  AddEntry(sub, 1000, 0);
  release_global_mutex();
  QFCB* q = MakeQfcb(vol, u"\\a\\f");
  // The file falls under both `\` and `\a`, which takes two list elements. Failing the second
  // allocation leaves one already linked.
  GvPoolFailNth(2);
  EXPECT_EQ(find_applicable_quotas(q), STATUS_INSUFFICIENT_RESOURCES);
  GvPoolFailReset();
  EXPECT_EQ(ListEntries(q).size(), 1u);
  // A state of 1 means that nobody owns the mutex, so the failure path has released it as well.
  EXPECT_EQ(KeReadStateMutex(&global_mutex), 1);
  // The partial list stays with the QFCB after the error, and zap_quota_list frees it and clears
  // the head pointer.
  zap_quota_list(&q->quota_list);
  EXPECT_EQ(q->quota_list, nullptr);
}

TEST_F(TableTest, NewerExtensionOfSameNameTakesOverActiveFlag) {
  DEVICE_OBJECT* old_vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk0\\Partition1");
  DEVICE_OBJECT* other = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk0\\Partition2");
  DEVICE_OBJECT* new_vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk0\\Partition1");
  // The older extension loses only its active flag and stays linked, so two extensions can carry
  // one name and the flag tells which is current.
  EXPECT_FALSE(extension_of(old_vol)->flags & EXT_ACTIVE);
  EXPECT_TRUE(extension_of(other)->flags & EXT_ACTIVE);
  EXPECT_TRUE(extension_of(new_vol)->flags & EXT_ACTIVE);
  EXPECT_EQ(control_extension()->next, extension_of(old_vol));
  // Extensions are appended in the order they were added: control, old, other, new. Unlinking the
  // middle one must join old directly to new.
  EXPECT_EQ(extension_of(other)->next, extension_of(new_vol));
  unlink_extension(extension_of(other));
  EXPECT_EQ(extension_of(old_vol)->next, extension_of(new_vol));
}

}  // namespace
}  // namespace gvfilter_test
