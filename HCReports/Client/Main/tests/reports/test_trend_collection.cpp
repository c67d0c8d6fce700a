// Trend collection on real folders read by the in-process NT server: the
// records read back from the trend table (one for the object, one per
// owner) with the counts find gives, duplicates, last-access, large, aged
// and new figures, and the failures that end the run with no table left
// open.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "DirsReportFixture.h"
#include "gvtest/TreeGen.h"
#include "hc/FormatText.h"
#include "hc/ISAMBase.h"
#include "hc/TrendRecords.h"
#include "nt/Sid.h"

namespace dirsreport {
namespace {


class TrendTest : public DirsReportTest {
 protected:
  void SetUp() override {
    DirsReportTest::SetUp();
    if (IsSkipped()) return;
    WriteEngineConfiguration();
    form()->common.trend_flags.TurnFlagOn(1);
  }

  // Every record of the trend table.
  std::vector<hc::KTREND_BUFFER> Records() {
    std::vector<hc::KTREND_BUFFER> v;
    hc::DBMS db(hc::DBMgrTypeTrend);
    hc::list_mgr* l = nullptr;
    hc::ISAMListFilter f{};
    hc::DBMSStatus st = db.DBMS_List(&l, f);
    EXPECT_EQ(st.failed, 0) << (st.message ? st.message : "");
    if (l != nullptr) {
      for (const char* p = l->first(); p == nullptr; p = l->next()) {
        void* pv = nullptr;
        l->current(&pv);
        v.push_back(*static_cast<hc::KTREND_BUFFER*>(pv));
      }
      hc::FreeRecordList(l);
    }
    return v;
  }

  static const hc::KTND_R_NTSTRUCT& Values(const hc::KTREND_BUFFER& r) {
    return *reinterpret_cast<const hc::KTND_R_NTSTRUCT*>(r.payload);
  }

  static uid_t Uid(const hc::KTND_R_NTSTRUCT& v) {
    auto uid = GvSidToUid(v.owner._aucSid);
    return uid ? *uid : static_cast<uid_t>(-1);
  }
};

TEST_F(TrendTest, RecordsReadBackWithTheCountsFindGivesPerObjectAndPerOwner) {
  gvtest::TreeShape shape;
  shape.seed = 115;
  shape.dirs = 30;
  shape.files = 500;
  shape.sparse_share = 0.01;
  shape.write_content = false;
  shape.now = kNow;
  shape.future_share = 0.05;
  shape.uids = {0, 1, kNoAccountUid, kNoAccountUid + 1};
  gvtest::Tree tree = gvtest::make_tree(data_, shape);
  form()->common.large.parameter = 8;
  form()->common.aged.parameter = 90;
  form()->common.newfiles.parameter = 30;
  ASSERT_EQ(Run(), "");

  // Expected per owner (and for everything under uid -1): files and their
  // Kb from find, the rest from the generator's times.
  struct Want {
    uint64_t files = 0, kb = 0, large = 0, large_kb = 0, aged = 0, fresh = 0, accessed = 0;
  };
  std::map<uid_t, Want> want;
  std::map<std::string, uint64_t> sizes;
  for (const FoundEntry& e : FindListing(data_)) sizes[e.rel] = e.Kb();
  for (const gvtest::TreeEntry& e : tree.entries) {
    uint64_t kb = e.is_dir ? 0 : hc::SizeInKb(e.size);
    ASSERT_EQ(sizes.count(e.rel), 1u) << e.rel;
    long long age = kNow / 86400 - e.mtime.tv_sec / 86400;
    for (uid_t u : {e.uid, static_cast<uid_t>(-1)}) {
      Want& w = want[u];
      w.files += 1;
      w.kb += kb;
      if (kb >= 8) {
        w.large += 1;
        w.large_kb += kb;
      }
      if (age >= 90) w.aged += 1;
      if (age >= 0 && age <= 30) w.fresh += 1;
      if (e.atime.tv_sec != 0) w.accessed += 1;
    }
  }
  ASSERT_EQ(want[static_cast<uid_t>(-1)].files, sizes.size());

  std::vector<hc::KTREND_BUFFER> records = Records();
  ASSERT_EQ(records.size(), 1 + shape.uids.size());
  std::set<uint32_t> totals;
  int objects = 0;
  std::set<uid_t> owners;
  for (const hc::KTREND_BUFFER& r : records) {
    const hc::KTND_R_NTSTRUCT& v = Values(r);
    EXPECT_STREQ(r.header.KTND_T_NAME, "C:\\data\\*.*");
    uid_t u = static_cast<uid_t>(-1);
    if (r.header.KTND_L_TYPE == hc::kTrendWholeObject) {
      ++objects;
      EXPECT_EQ(v.owner._uiLength, 0u);
    } else {
      ASSERT_EQ(r.header.KTND_L_TYPE, hc::kTrendOwner);
      u = Uid(v);
      EXPECT_TRUE(owners.insert(u).second) << "two records for uid " << u;
    }
    SCOPED_TRACE(u);
    const Want& w = want[u];
    EXPECT_EQ(v.files, w.files);
    EXPECT_EQ(v.files_kb, hc::clamp_u32(w.kb));
    EXPECT_EQ(v.large_files, w.large);
    EXPECT_EQ(v.large_kb, hc::clamp_u32(w.large_kb));
    EXPECT_EQ(v.aged_files, w.aged);
    EXPECT_EQ(v.new_files, w.fresh);
    EXPECT_EQ(v.accessed_files, w.accessed);
    // Every record carries the same device figures.
    EXPECT_GT(v.total_blocks, 0u);
    EXPECT_EQ(v.used_blocks + v.free_blocks, v.total_blocks);
    totals.insert(v.total_blocks);
  }
  EXPECT_EQ(objects, 1);
  EXPECT_EQ(owners, (std::set<uid_t>(shape.uids.begin(), shape.uids.end())));
  EXPECT_EQ(totals.size(), 1u);
}

TEST_F(TrendTest, DuplicatesLastAccessAndFutureDatesCountAsTheyShould) {
  const time_t day = 86400;
  // The same name and size in two folders: one copy's Kb is duplicate
  // space; the same name with another size is not.
  MakeFile(data_ / "a" / "same.dat", 3000, kNoAccountUid, kNoAccountGid, kNow - 400 * day, kNow - 400 * day);
  MakeFile(data_ / "b" / "same.dat", 3000, kNoAccountUid, kNoAccountGid, kNow - 10 * day, kNow);
  MakeFile(data_ / "a" / "other.dat", 5000, kNoAccountUid, kNoAccountGid, kNow, kNow);
  MakeFile(data_ / "b" / "other.dat", 6000, kNoAccountUid, kNoAccountGid, kNow, kNow);
  // Never accessed (time 0), and one dated in the future.
  MakeFile(data_ / "never.txt", 100, kNoAccountUid, kNoAccountGid, kNow - 2 * day, 0);
  MakeFile(data_ / "future.txt", 2048, kNoAccountUid, kNoAccountGid, kNow + 5 * day, kNow + 5 * day);
  ASSERT_EQ(::lchown((data_ / "a").c_str(), kNoAccountUid, kNoAccountGid), 0);
  ASSERT_EQ(::lchown((data_ / "b").c_str(), kNoAccountUid, kNoAccountGid), 0);
  for (const char* d : {"a", "b"}) {
    struct timespec times[2] = {{kNow - day, 0}, {kNow - day, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (data_ / d).c_str(), times, 0), 0);
  }
  form()->common.aged.parameter = 365;
  form()->common.newfiles.parameter = 7;
  form()->common.large.parameter = 0;  // every file is large
  ASSERT_EQ(Run(), "");
  std::vector<hc::KTREND_BUFFER> records = Records();
  ASSERT_EQ(records.size(), 2u);
  for (const hc::KTREND_BUFFER& r : records) {
    const hc::KTND_R_NTSTRUCT& v = Values(r);
    SCOPED_TRACE(r.header.KTND_L_TYPE);
    EXPECT_EQ(v.files, 8u);  // six files and two folders
    EXPECT_EQ(v.files_kb, 3u + 3 + 5 + 6 + 1 + 2);
    EXPECT_EQ(v.duplicate_kb, 3u);
    EXPECT_EQ(v.accessed_files, 7u);
    EXPECT_EQ(v.accessed_kb, 3u + 3 + 5 + 6 + 2);
    EXPECT_EQ(v.large_files, 8u);
    EXPECT_EQ(v.aged_files, 1u);
    EXPECT_EQ(v.aged_kb, 3u);
    // Written within 7 days: both folders, both "other" files and
    // never.txt; the file dated in the future is neither new nor aged.
    EXPECT_EQ(v.new_files, 5u);
    EXPECT_EQ(v.new_kb, 5u + 6 + 1);
    EXPECT_EQ(Uid(v), r.header.KTND_L_TYPE == hc::kTrendOwner ? kNoAccountUid : static_cast<uid_t>(-1));
  }
}

// A file dated hours after the report time is never aged or unaccessed
// (nor new in the trend), not even with a parameter of 0 days: the aged and
// last-access lists, the summary's figures and the trend's leave it out and
// count the file of three days ago. Later on the report's own day its age
// is 0; on the next day its age is negative, which an unsigned count of
// days would take for a great age.
struct LaterFile {
  time_t after;       // seconds after the report time
  uint32_t days;      // the aged and last-access parameters
  uint32_t new_days;  // the trend's new-files parameter
  uint64_t new_files; // the trend's new files (the file of three days ago or none)
};

class LaterFileTest : public TrendTest, public ::testing::WithParamInterface<LaterFile> {};

TEST_P(LaterFileTest, AFileDatedHoursAfterTheReportTimeIsNeverAgedOrUnaccessed) {
  const LaterFile& c = GetParam();
  const time_t day = 86400;
  MakeFile(data_ / "past.txt", 2048, kNoAccountUid, kNoAccountGid, kNow - 3 * day, kNow - 3 * day);
  MakeFile(data_ / "later.txt", 4096, kNoAccountUid, kNoAccountGid, kNow + c.after, kNow + c.after);
  form()->common.aged.parameter = c.days;
  form()->lastaccess.parameter = c.days;
  form()->common.newfiles.parameter = c.new_days;
  Enable(&form()->common.aged.block, {4096});
  Enable(&form()->lastaccess.block, {4096});
  Enable(&form()->common.summary, {});
  ASSERT_EQ(Run(), "");
  for (const char* report : {"aged_Cdata.csv", "lastaccess_Cdata.csv"}) {
    std::vector<std::string> names;
    for (const auto& r : CsvRows(report)) names.push_back(r.size() > 3 ? r[3] : "?");
    EXPECT_EQ(names, std::vector<std::string>{"past.txt"}) << report;
  }
  const std::string summary = Report("summary_Cdata.rpt");
  // The summary takes 0 aged days for 365, so the file of three days ago is
  // aged there only with a parameter of its own.
  const unsigned long long aged = c.days == 0 ? 0 : 1;
  EXPECT_NE(summary.find(hc::FormatText("%10llu Aged Files    %10llu Aged Kb", aged, 2 * aged)), std::string::npos)
      << summary;
  EXPECT_NE(summary.find(hc::FormatText("%10llu Access Files  %10llu Access Kb", 1ull, 2ull)), std::string::npos)
      << summary;
  std::vector<hc::KTREND_BUFFER> records = Records();
  ASSERT_EQ(records.size(), 2u);
  for (const hc::KTREND_BUFFER& r : records) {
    const hc::KTND_R_NTSTRUCT& v = Values(r);
    EXPECT_EQ(v.aged_files, 1u) << r.header.KTND_L_TYPE;
    EXPECT_EQ(v.aged_kb, 2u) << r.header.KTND_L_TYPE;
    EXPECT_EQ(v.new_files, c.new_files) << r.header.KTND_L_TYPE;
  }
}

// kNow is noon: 3 hours after it is the report's day, 13 hours the next.
INSTANTIATE_TEST_SUITE_P(Dated, LaterFileTest,
                         ::testing::Values(LaterFile{3 * 3600, 0, 0, 0}, LaterFile{13 * 3600, 1, 5, 1}));

// A volume past 16 TiB (a tmpfs of 20 TiB mounted at C:'s folder): the
// server's figures are not cut at 16 TiB and the record keeps them whole in
// blocks of one size, which its header names; used and free blocks add up
// to the total.
TEST_F(TrendTest, AVolumePast16TiBIsRecordedWholeInBlocksOfOneSize) {
  const fs::path volume = data_.parent_path();
  if (::mount("tmpfs", volume.c_str(), "tmpfs", MS_NOATIME, "size=20t,mode=0755") != 0) {
    GTEST_SKIP() << "a tmpfs for the volume cannot be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume};
  fs::create_directories(data_);
  fs::create_directories(out_);
  MakeFile(data_ / "f", 10, kNoAccountUid, kNoAccountGid, kNow, kNow);
  ASSERT_EQ(Run(), "");
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(volume.c_str(), &vfs), 0);
  const uint64_t kb = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize / 1024;
  ASSERT_GT(kb, uint64_t{16} << 30) << "the volume is not past 16 TiB";
  std::vector<hc::KTREND_BUFFER> records = Records();
  ASSERT_EQ(records.size(), 2u);
  for (const hc::KTREND_BUFFER& r : records) {
    const hc::KTND_R_NTSTRUCT& v = Values(r);
    EXPECT_EQ(r.header.KTND_L_RESERVED, 8u) << "20 TiB in Kb needs blocks of 8 Kb";
    const uint64_t unit = r.header.KTND_L_RESERVED;
    ASSERT_GT(unit, 0u);
    EXPECT_EQ(v.total_blocks, kb / unit);
    EXPECT_EQ(uint64_t{v.used_blocks} + v.free_blocks, v.total_blocks);
    EXPECT_GT(v.free_blocks, v.total_blocks / 2);
  }
}

TEST_F(TrendTest, FailuresEndTheRunAndLeaveNoRecordAndNoTableOpen) {
  // An object without files: pass 0 ends with the server's text and no
  // record; the report after it in the run does not run.
  Enable(&form()->acls.block, {});
  EXPECT_EQ(Run(), "No files found for this object");
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(fs::exists(out_ / "acls_Cdata.rpt"));
  form()->acls.block.Clear();

  // A trend table that cannot be opened (no configuration) ends the run
  // with its text; the next run with a configuration works, so nothing was
  // left open.
  MakeFile(data_ / "f", 10, kNoAccountUid, kNoAccountGid, kNow, kNow);
  fs::remove(install_ / "bin" / "Configure.dat");
  fs::remove(install_ / "bin" / "Configure.idx");
  std::string text = Run();
  EXPECT_NE(text, "");
  EXPECT_NE(text, "No files found for this object");
  WriteEngineConfiguration();
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Records().size(), 2u);
}

}  // namespace
}  // namespace dirsreport
