// The conversions between quota records and the filter's request record:
// attribute bits both ways, the created-by-server rule, counts, and names
// that do not fit (206) or would not come back unchanged (123).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "PolicyFixture.h"
#include "QuotaRecordMap.h"
#include "nt/UnicodeString.h"

namespace {

using gv::GravonelBaseDbRec;
using namespace gv::quota_map;

struct FlagCase {
  uint32_t attribute;
  uint32_t word;  // request flags word (user_flags in the high half)
};

// Every attribute with its place in the request's flags word.
constexpr FlagCase kSentFlags[] = {
    {GravonelBaseDbRec::eCompleteIORegardlessOfQuota, QB_COMPLETE_IO},
    {GravonelBaseDbRec::eDoNotEnforceQuota, QB_ADVISORY},
    {GravonelBaseDbRec::eExcludeFromDefaultQuota, QB_EXCLUDE_DEFAULT},
    {GravonelBaseDbRec::eSendDiskFullError, QB_DISK_FULL},
    {GravonelBaseDbRec::eOwnerIsLocalGroup, 0x10000},
    {0x010, 0x20000},
    {GravonelBaseDbRec::eOwnerIsGlobalGroup, 0x40000},
};

TEST(QuotaMapSave, EachAttributeSetsItsOwnRequestBitAndNoOther) {
  for (const FlagCase& c : kSentFlags) {
    GravonelBaseDbRec r;
    r.TurnAttributeOn(c.attribute);
    QUOTA_BUFFER qb{};
    ASSERT_EQ(WriteSaveSettings(&r, 1, &qb), 0u);
    EXPECT_EQ(FlagsWord(qb), c.word) << "attribute " << std::hex << c.attribute;
  }
  // eNoFileOwner and eForwardCreatedByServer alone send nothing.
  GravonelBaseDbRec r;
  r.TurnAttributeOn(GravonelBaseDbRec::eNoFileOwner | GravonelBaseDbRec::eForwardCreatedByServer);
  QUOTA_BUFFER qb{};
  ASSERT_EQ(WriteSaveSettings(&r, 1, &qb), 0u);
  EXPECT_EQ(FlagsWord(qb), 0u);
}

TEST(QuotaMapSave, ClearedAttributesClearTheBitsOfAnExistingEntryAndKeepTheOthers) {
  QUOTA_BUFFER qb{};
  // The reply of the exact get: every mapped bit, user_flags 0-15, QB_OWNER,
  // the reserved bits.
  SetFlagsWord(&qb, 0xFFFF0000u | QB_OWNER | QB_COMPLETE_IO | QB_ADVISORY | QB_EXCLUDE_DEFAULT | QB_DISK_FULL |
                        QB_RESERVED_200 | QB_RESERVED_400 | QB_NO_SCAN);
  GravonelBaseDbRec r;
  ASSERT_EQ(WriteSaveSettings(&r, 1, &qb), 0u);
  EXPECT_EQ(FlagsWord(qb), 0xFFF00000u | QB_OWNER | QB_RESERVED_200 | QB_RESERVED_400);
}

TEST(QuotaMapSave, CreatedByServerReachesTheFilterOnlyWhileForwarded) {
  struct Case {
    uint32_t attributes;
    bool bit3;
    uint32_t after;  // the record's marks afterwards
  } cases[] = {
      {0x040 | 0x100, true, 0x040 | 0x100},
      {0x040, false, 0},
      {0x100, false, 0x100},
      {0, false, 0},
  };
  for (const Case& c : cases) {
    GravonelBaseDbRec r;
    r.TurnAttributeOn(c.attributes);
    QUOTA_BUFFER qb{};
    SetFlagsWord(&qb, kUserFlagCreatedByServer);  // an existing entry's bit is rewritten too
    ASSERT_EQ(WriteSaveSettings(&r, 1, &qb), 0u);
    EXPECT_EQ((FlagsWord(qb) & kUserFlagCreatedByServer) != 0, c.bit3) << std::hex << c.attributes;
    EXPECT_EQ(r.GetAttributes() & 0x140u, c.after) << std::hex << c.attributes;
  }
}

TEST(QuotaMapSave, ScanZeroAsksForNoRecount) {
  GravonelBaseDbRec r;
  QUOTA_BUFFER qb{};
  ASSERT_EQ(WriteSaveSettings(&r, 0, &qb), 0u);
  EXPECT_TRUE(qb.flags & QB_NO_SCAN);
  ASSERT_EQ(WriteSaveSettings(&r, 7, &qb), 0u);
  EXPECT_FALSE(qb.flags & QB_NO_SCAN);
}

TEST(QuotaMapSave, CountsAndPercentagesAndTheirRange) {
  GravonelBaseDbRec r;
  r.SetPermQuota(uint64_t{1} << 40);
  r.SetOverDraft(4096);
  r.SetHighWaterMark(77);  // not sent
  r.SetUsedQuota(88);      // not sent
  uint8_t percents[] = {10, 50, 90, 100, 255};
  std::memcpy(r._aucThreshPercent, percents, 5);
  QUOTA_BUFFER qb{};
  ASSERT_EQ(WriteSaveSettings(&r, 1, &qb), 0u);
  EXPECT_EQ(qb.perm_quota, int64_t{1} << 40);
  EXPECT_EQ(qb.overdraft, 4096);
  EXPECT_EQ(qb.high_water_mark, 0);
  EXPECT_EQ(qb.used_quota, 0);
  EXPECT_EQ(std::memcmp(qb.thresh_percent, percents, 5), 0);

  // The filter keeps signed counts: a larger one would turn negative there.
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  for (auto [perm, over] : {std::pair{kMax + 1, uint64_t{0}}, std::pair{uint64_t{0}, ~uint64_t{0}}}) {
    GravonelBaseDbRec big;
    big.SetPermQuota(perm);
    big.SetOverDraft(over);
    QUOTA_BUFFER untouched{};
    EXPECT_EQ(WriteSaveSettings(&big, 1, &untouched), 87u);
    EXPECT_EQ(untouched.perm_quota, 0);
  }
  GravonelBaseDbRec edge;
  edge.SetPermQuota(kMax);
  edge.SetOverDraft(kMax);
  EXPECT_EQ(WriteSaveSettings(&edge, 1, &qb), 0u);
  EXPECT_EQ(qb.perm_quota, static_cast<int64_t>(kMax));
}

TEST(QuotaMapReply, MappedBitsAreSetAndClearedUserBitsOnlySet) {
  for (const FlagCase& c : kSentFlags) {
    QUOTA_BUFFER qb{};
    SetFlagsWord(&qb, c.word);
    GravonelBaseDbRec r;
    ApplyReply(qb, &r);
    EXPECT_EQ(r.GetAttributes(), c.attribute) << std::hex << c.word;
  }
  QUOTA_BUFFER qb{};
  SetFlagsWord(&qb, kUserFlagCreatedByServer);
  GravonelBaseDbRec r;
  ApplyReply(qb, &r);
  EXPECT_EQ(r.GetAttributes(), uint32_t{GravonelBaseDbRec::eCreatedByServer});

  // A reply without any bit clears the four mapped attributes and leaves
  // the group marks, 0x010, created-by-server and the rest as they were.
  GravonelBaseDbRec all;
  all.TurnAttributeOn(0x3FF);
  ApplyReply(QUOTA_BUFFER{}, &all);
  EXPECT_EQ(all.GetAttributes(), 0x3FFu & ~uint32_t{0x001 | 0x004 | 0x080 | 0x200});
}

TEST(QuotaMapReply, CountsCopiedNegativeOnesBecomeZero) {
  QUOTA_BUFFER qb{};
  qb.perm_quota = 5000;
  qb.overdraft = 100;
  qb.high_water_mark = 4000;
  qb.used_quota = -1;
  uint8_t percents[] = {1, 2, 3, 4, 5};
  std::memcpy(qb.thresh_percent, percents, 5);
  GravonelBaseDbRec r;
  ApplyReply(qb, &r);
  EXPECT_EQ(r.GetPermQuota(), 5000u);
  EXPECT_EQ(r.GetOverDraft(), 100u);
  EXPECT_EQ(r.GetHighWaterMark(), 4000u);
  EXPECT_EQ(r.GetUsedQuota(), 0u);
  EXPECT_EQ(std::memcmp(r._aucThreshPercent, percents, 5), 0);
}

TEST(QuotaMapReply, AttributesSurviveTheWayToTheFilterAndBack) {
  for (uint32_t attributes = 0; attributes < 0x400; ++attributes) {
    GravonelBaseDbRec sent;
    sent.TurnAttributeOn(attributes);
    QUOTA_BUFFER qb{};
    ASSERT_EQ(WriteSaveSettings(&sent, 1, &qb), 0u);
    GravonelBaseDbRec back;
    ApplyReply(qb, &back);
    // What a save keeps: the four mapped bits, the group marks and 0x010,
    // created-by-server only while forwarded; never forwarded or the owner
    // mark (the reply's owner decides that one).
    uint32_t kept = attributes & (0x001 | 0x004 | 0x080 | 0x200 | 0x008 | 0x010 | 0x020);
    if ((attributes & 0x140) == 0x140) kept |= 0x040;
    EXPECT_EQ(back.GetAttributes(), kept) << std::hex << attributes;
  }
}

// A reply whose names are set from UTF-8 texts.
QUOTA_BUFFER Reply(const std::string& device, const std::string& path) {
  QUOTA_BUFFER qb{};
  std::u16string d = GvUtf8ToUtf16(device), p = GvUtf8ToUtf16(path);
  std::memcpy(qb.volume_name, d.data(), std::min(d.size(), QB_VOLUME_NAME_CHARS) * 2);
  std::memcpy(qb.object_path, p.data(), std::min(p.size(), QB_OBJECT_PATH_CHARS) * 2);
  return qb;
}

TEST(QuotaMapReply, NamesThatDoNotFitTheRecordAreReportedNotCut) {
  const std::string dev = kVolume;  // 28 bytes
  struct Case {
    std::string device, path;
    uint32_t result;
  } cases[] = {
      {dev, "\\data", 0},
      {dev, "", 0},
      {dev, "\\" + std::string(99 - dev.size() - 1, 'a'), 0},         // object name of 99 bytes
      {dev, "\\" + std::string(99 - dev.size(), 'a'), 206},           // 100 bytes
      {dev, "\\" + std::string(258, 'a'), 206},                       // longest path the filter sends
      {dev, "\\" + std::string(259, 'a'), 206},                       // path field without terminator
      {dev, "\\" + std::string(66, 'a') + "\xc3\xa9\xc3\xa9", 0},     // 28 + 67 + 2 x 2 = 99 bytes
      {dev, "\\" + std::string(67, 'a') + "\xc3\xa9\xc3\xa9", 206},   // 98 characters, 100 bytes
      {std::string(63, 'd'), "", 0},
      {std::string(64, 'd'), "", 206},  // device field without terminator
      {std::string(62, 'd') + "\xc3\xa9", "", 206},  // 62 characters, 64 bytes
  };
  for (const Case& c : cases) {
    std::string device = "unchanged", path = "unchanged";
    EXPECT_EQ(ReplyNames(Reply(c.device, c.path), &device, &path), c.result) << c.device << c.path;
    if (c.result == 0) {
      EXPECT_EQ(device, c.device);
      EXPECT_EQ(path, c.path);
    } else {
      EXPECT_EQ(device, "unchanged");
    }
  }
  QUOTA_BUFFER lone = Reply(dev, "\\x");
  lone.object_path[1] = 0xD800;  // a lone surrogate has no UTF-8 form
  std::string device, path;
  EXPECT_EQ(ReplyNames(lone, &device, &path), 123u);
}

TEST(QuotaMap, OwnerTextDropsTheLocalDomainsOnly) {
  struct Case {
    const char *account, *domain, *text;
  } cases[] = {
      {"alice", "FILESRV", "alice"},       {"alice", "filesrv", "alice"},
      {"Administrators", "BUILTIN", "Administrators"}, {"Users", "builtin", "Users"},
      {"bob", "CORP", "CORP\\bob"},        {"SYSTEM", "NT AUTHORITY", "NT AUTHORITY\\SYSTEM"},
      {"carol", "", "carol"},              {"dave", "FILESRV2", "FILESRV2\\dave"},
  };
  for (const Case& c : cases) EXPECT_EQ(OwnerText(c.account, c.domain, "FILESRV"), c.text) << c.domain;
}

TEST(QuotaMap, ObjectPathsThatComeBackUnchanged) {
  struct Case {
    const char* device;
    std::string path;
    uint32_t result;
  } cases[] = {
      {kVolume, "\\", 0},
      {kVolume, "\\data", 0},
      {kVolume, "\\data\\sub dir\\x.y", 0},
      {kVolume, "\\d\xc3\xa9j\xc3\xa0", 0},
      {kControlDevice, "", 0},
      {"\\device\\zuziderurado", "", 0},
      {kVolume, "", 123},
      {kVolume, "data", 123},
      {kVolume, "\\data\\", 123},
      {kVolume, "\\\\data", 123},
      {kVolume, "\\data\\\\x", 123},
      {kVolume, "\\data/x", 123},
      {kVolume, "\\.", 123},
      {kVolume, "\\data\\..\\x", 123},
      {kVolume, "\\da\tta", 123},
      {kVolume, "\\d\xc3", 123},  // cut inside a character
      {kVolume, "\\d\xff", 123},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckObjectPath(c.device, c.path), c.result) << c.path;
}

class QuotaMapMachine : public PolicyTest {};

TEST_F(QuotaMapMachine, SaveTargetAndHandleNames) {
  gv::GravonelBaseDbRec r;
  r.SetObjectName(kVolume, "\\data\\x");
  SaveTarget t;
  ASSERT_EQ(FindSaveTarget(r, &t), 0u);
  EXPECT_EQ(t.device, kVolume);
  EXPECT_EQ(t.path, "\\data\\x");
  EXPECT_EQ(t.mapped_name, "C:\\data\\x");

  gv::GravonelBaseDbRec machine;
  machine.SetObjectName(kControlDevice, "");
  ASSERT_EQ(FindSaveTarget(machine, &t), 0u);
  EXPECT_EQ(t.mapped_name, "\\\\.\\ZuZiDerurado");

  // An object name that does not begin with the device, a device without a
  // DOS name, a path the filter would give back otherwise.
  gv::GravonelBaseDbRec other;
  other.SetObjectName(kVolume, "\\data");
  other.SetDeviceName("\\Device\\Other");
  EXPECT_EQ(FindSaveTarget(other, &t), 87u);
  other.SetObjectName("X\\Device\\Harddisk0\\Partition1\\data");
  other.SetDeviceName(kVolume);
  EXPECT_EQ(FindSaveTarget(other, &t), 87u);
  gv::GravonelBaseDbRec unknown;
  unknown.SetObjectName("\\Device\\Harddisk7\\Partition1", "\\data");
  EXPECT_EQ(FindSaveTarget(unknown, &t), 3u);
  gv::GravonelBaseDbRec trailing;
  trailing.SetObjectName(kVolume, "\\data\\");
  EXPECT_EQ(FindSaveTarget(trailing, &t), 123u);
  gv::GravonelBaseDbRec empty;
  EXPECT_EQ(FindSaveTarget(empty, &t), 87u);

  std::string name;
  EXPECT_EQ(HandleName(kVolume, "\\data", &name), 0u);
  EXPECT_EQ(name, "C:\\data");
  EXPECT_EQ(HandleName(kControlDevice, "", &name), 0u);
  EXPECT_EQ(name, "\\\\.\\ZuZiDerurado");
  EXPECT_EQ(HandleName(kVolume, ("\\" + std::string(256, 'a')).c_str(), &name), 0u);  // 259 characters
  EXPECT_EQ(HandleName(kVolume, ("\\" + std::string(257, 'a')).c_str(), &name), 87u);
  EXPECT_EQ(HandleName(nullptr, "\\data", &name), 87u);
  EXPECT_EQ(HandleName(kVolume, nullptr, &name), 87u);
  EXPECT_EQ(HandleName("", "\\data", &name), 87u);
  EXPECT_EQ(HandleName("\\Device\\Harddisk7\\Partition1", "\\data", &name), 3u);
}

class QuotaMapNames : public PolicyTest {};

TEST_F(QuotaMapNames, DosNamesFollowTheRegistryAsItChanges) {
  const char kNew[] = "\\Device\\Harddisk9\\Partition1";
  EXPECT_EQ(DosNameOf(kVolume), "C:");
  EXPECT_EQ(DosNameOf(kNew), "") << "no volume has that device yet";
  // A volume added after the names were asked for is seen at once, as is a
  // device name changed for an existing drive.
  SetText(std::string(kGvVolumesKey) + "\\E:", "Device", kNew);
  EXPECT_EQ(DosNameOf(kNew), "E:");
  SetText(std::string(kGvVolumesKey) + "\\C:", "Device", "\\Device\\Harddisk8\\Partition1");
  EXPECT_EQ(DosNameOf(kVolume), "");
  EXPECT_EQ(DosNameOf("\\Device\\Harddisk8\\Partition1"), "C:");
  // Another machine root has its own table.
  gvtest::TempDir other("qm");
  PreparePolicyMachine(other.path());
  EXPECT_EQ(DosNameOf(kNew), "");
  EXPECT_EQ(DosNameOf(kVolume), "C:");
}

}  // namespace
