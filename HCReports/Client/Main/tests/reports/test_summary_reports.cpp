// The summary, analyze and file type reports. On a volume of its own (a
// tmpfs mounted at C:'s folder, so nothing else changes its free space) the
// summary's and analyze's figures equal statvfs of the volume and the
// summary's counts equal find over a generated tree; with a scripted server
// the worked figures of a 2,000,000-block volume, a volume past 4 TiB, type
// extensions in capitals and analyze's "NA" members; the file type report's
// rows equal find, grouped by type key.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "EngineMachine.h"
#include "FindFields.h"
#include "ListReportMachine.h"
#include "ScriptedServer.h"
#include "TestEntry.h"
#include "hc/PolicyEngine.h"
#include "hc/FileExtentionInfo.h"
#include "hc/NT_File.h"
#include "hc/NT_FileHeader.h"
#include "hc/ReportTexts.h"
#include "hc/ServerHeaderRecords.h"

namespace hc {
namespace {

using listreport::Lines;
using listreport::ListReportTest;
using listreport::Shell;
namespace fs = std::filesystem;

// Only extensions in this list count among the "Interesting Files" that the summary test expects.
// "txt" and "log" share one type, yet they stay two separate lines there. The generated tree also
// has extensions such as "doc" that are missing here and must get no line.
constexpr char kMimeTypes[] =
    "# test types\n"
    "text/plain\t\ttxt log\n"
    "image/jpeg\t\tjpg\n"
    "application/zip\t\tzip\n"
    "application/x-tar\ttar\n";

// One entry below the object's folder as find prints it.
struct Found {
  // The letter find prints for %y: 'f' for a regular file, 'd' for a folder.
  char type;
  uint64_t size;
  // Whole seconds since 1970. The fraction find prints is cut off, which does not matter because
  // the tests compare days.
  long long mtime, atime;
  // name is the last component alone, rel the path below the top folder without a leading "./".
  std::string name, rel;
};

// Lists the tree with an independent tool so that the reports are not checked against their own
// walk. NUL ends each of the six fields because a file name may hold spaces or line breaks but not
// NUL. -mindepth 1 leaves out the top folder itself. The path goes to the shell in single quotes,
// so it must not contain one.
std::vector<Found> FindAll(const fs::path& top) {
  std::string out = Shell("cd '" + top.string() + "' && find . -mindepth 1 -printf '%y\\0%s\\0%T@\\0%A@\\0%f\\0%P\\0'");
  std::vector<std::string> p = findfields::NulFields(out);
  std::vector<Found> v;
  // The bound i + 6 takes whole groups of six and ignores an incomplete tail, so p[i + 5] stays in
  // range.
  for (size_t i = 0; i + 6 <= p.size(); i += 6) {
    v.push_back({p[i][0], std::stoull(p[i + 1]), static_cast<long long>(std::stod(p[i + 2])),
                 static_cast<long long>(std::stod(p[i + 3])), p[i + 4], p[i + 5]});
  }
  return v;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 would give where char is signed.
std::string LowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns "" when the line is found and otherwise the missing line with the whole report, so
// EXPECT_EQ(..., "") prints both on failure. Only the end of the line is anchored, by CR LF. The
// start is not, so expected lines carry their full padding: a bare "4 Total Files" would also
// match "14 Total Files".
std::string Contains(const std::string& text, const std::string& line) {
  return text.find(line + "\r\n") != std::string::npos ? "" : "missing line: [" + line + "]\n" + text;
}

// The machine of ListReportTest with its volume C: on a tmpfs of its own
// and a known file types list.
class SummaryMachineTest : public ListReportTest {
 protected:
  // The base fixture may skip or fail, and its return does not end this method, hence the check
  // before mounting. The order after that matters: mount, then create the folders, then point
  // NT_File at the types file.
  void SetUp() override {
    ListReportTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // noatime: reading folders (the walk, find) leaves their access times.
    if (::mount("tmpfs", volume_.c_str(), "tmpfs", MS_NOATIME, "size=256m,mode=0755") != 0) {
      // GTEST_SKIP returns from here with mounted_ still false, so TearDown, which runs after a
      // skip too, does not unmount a folder that was not mounted.
      GTEST_SKIP() << "a tmpfs for the volume cannot be mounted here: " << std::strerror(errno);
    }
    mounted_ = true;
    // A new tmpfs is empty and hides whatever the folder held before, so folders on the volume
    // have to be created after the mount.
    fs::create_directories(out_);
    fs::create_directories(data_);
    reporttest::WriteAll(dir_.path() / "mime.types", kMimeTypes);
    // This setting belongs to the class and not to an object, so it outlives the test until
    // TearDown resets it.
    NT_File::SetMimeTypesFile((dir_.path() / "mime.types").c_str());
  }
  void TearDown() override {
    NT_File::SetMimeTypesFile(nullptr);
    ListReportTest::TearDown();
    // MNT_DETACH takes the mount out of the tree at once even if something still has a file open
    // on it; a plain unmount would fail as busy.
    if (mounted_) ::umount2(volume_.c_str(), MNT_DETACH);
  }

  // Kb of a statvfs count of the volume (4096-byte clusters).
  uint64_t Kb(fsblkcnt_t blocks, const struct statvfs& v) const {
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0.
    uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
    // Rounds down to whole clusters before turning bytes into Kb. Five blocks of 1,024 bytes are
    // 5,120 bytes, one whole cluster, and so 4 Kb rather than 5. The cast comes first so that the
    // product is formed in 64 bits.
    return static_cast<uint64_t>(blocks) * unit / 4096 * 4096 / 1024;
  }

  bool mounted_ = false;
};

TEST_F(SummaryMachineTest, SummaryFiguresEqualStatvfsAndFind) {
  gvtest::TreeShape s;
  s.seed = 114;
  s.dirs = 7;
  s.files = 90;
  // Up to 3 MiB, so some files can pass the 1,000 Kb limit for large files.
  s.max_size = 3 << 20;
  s.write_content = false;
  s.sparse_share = 0.05;
  // Dates after the clock, together with ages up to 800 days, put files on both sides of the aged
  // and access limits as well as in the future.
  s.future_share = 0.1;
  s.max_age_days = 800;
  // Mixes capitals, an empty extension and ones the types list lacks, so both the folding of case
  // and the leaving out of unknown types are exercised.
  s.extensions = {"txt", "TXT", "Log", "jpg", "zip", "tar.gz", "doc", "", "a.b.c"};
  Make(s);
  // Some space in use besides the sparse and truncated files.
  reporttest::WriteAll(data_ / "written.bin", std::string(3 << 20, 'w'));
  struct statvfs v{};
  // Taken after the last file is written and before the run, since a later write to the volume
  // would change its free space.
  ASSERT_EQ(::statvfs(volume_.c_str(), &v), 0);
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.summary);
              // The summary takes its access limit from the last-access report's parameter,
              // although that report is not enabled here. No aged or large limit is set, and the
              // expected lines below show 365 days and 1000KB.
              f.lastaccess.parameter = 30;
            }),
            "");
  std::string text = reporttest::ReadAll(Output("summary", ".rpt"));

  // Used space is derived as total minus available, so the two figures add up to the total, and
  // blocks reserved for privileged users would count as used.
  uint64_t total = Kb(v.f_blocks, v), free = Kb(v.f_bavail, v), used = total - free;
  // A megabyte is 1,000 Kb here and the division is done in integers, so the printed decimal is
  // ".0": 4,882,815 Kb gives 4882.0.
  auto mb = [](uint64_t kb) { return static_cast<double>(kb / 1000); };
  auto plural = [](double d) { return d == 1.0 ? "" : "s"; };
  EXPECT_EQ(Contains(text, FormatText("%10llu Kb Used %8.1f %%Disk Used %8.1f Megabyte%s Used",
                                      static_cast<unsigned long long>(used), 100.0 * used / total, mb(used),
                                      plural(mb(used)))),
            "");
  // The free line spells "MegaByte" where the used line has "Megabyte". The comparison is exact,
  // so both spellings must stay as they are.
  EXPECT_EQ(Contains(text, FormatText("%10llu Kb Free %8.1f %%Disk Free %8.1f MegaByte%s Free     (Device Based)",
                                      static_cast<unsigned long long>(free), 100.0 * free / total, mb(free),
                                      plural(mb(free)))),
            "");

  // The counts from find, with the pinned clock: aged 365 days, large
  // 1,000 Kb, not accessed in 30 days; a date after now is neither.
  long long today = now_ / 86400;
  uint64_t files = 0, dirs = 0, aged = 0, agedKb = 0, access = 0, accessKb = 0, large = 0, largeKb = 0;
  std::map<std::string, std::pair<uint64_t, uint64_t>> types;
  for (const Found& e : FindAll(data_)) {
    // Folders and other entries that are not regular files add to the counts but bring 0 Kb.
    uint64_t kb = e.type == 'f' ? SizeInKb(e.size) : 0;
    ++files;
    if (e.type == 'd') ++dirs;
    // Both dates are cut to whole days before they are subtracted. A file written at 23:59 is
    // therefore one day old two minutes later.
    long long wd = e.mtime / 86400, ad = e.atime / 86400;
    if (wd <= today && today - wd >= 365) ++aged, agedKb += kb;
    // An access time of 0 means there is no access date, so such an entry is left out instead of
    // being taken for one from 1970.
    if (e.atime != 0 && ad <= today && today - ad >= 30) ++access, accessKb += kb;
    // The limit is inclusive: a file of exactly 1,000 Kb is large.
    if (kb >= 1000) ++large, largeKb += kb;
    // Lowering the name first makes ".TXT" and ".txt" one key in the map.
    std::string ext = file_extension(LowerText(e.name).c_str());
    if (ext == ".txt" || ext == ".log" || ext == ".jpg" || ext == ".zip" || ext == ".tar") {
      ++types[ext].first;
      types[ext].second += kb;
    }
  }
  // Without at least one aged and one large file the comparisons below would only match zeros and
  // prove little.
  ASSERT_GT(aged, 0u);
  ASSERT_GT(large, 0u);
  EXPECT_EQ(Contains(text, FormatText("%10llu Total Files", static_cast<unsigned long long>(files))), "");
  auto u = [](uint64_t x) { return static_cast<unsigned long long>(x); };
  EXPECT_EQ(Contains(text, FormatText("%10llu Aged Files    %10llu Aged Kb    %10.1f Megabytes Aged, Files older "
                                      "than 365 Days",
                                      u(aged), u(agedKb), mb(agedKb))),
            "");
  EXPECT_EQ(Contains(text, FormatText("%10llu Access Files  %10llu Access Kb  %10.1f Megabytes Access, Not Accessed "
                                      "in 30 Days",
                                      u(access), u(accessKb), mb(accessKb))),
            "");
  EXPECT_EQ(Contains(text, FormatText("%10llu Large Files   %10llu Large Kb   %10.1f Megabytes Large, Files Larger "
                                      "than 1000KB",
                                      u(large), u(largeKb), mb(largeKb))),
            "");
  // The types in the list's order (by extension), capitals counted in.
  std::string typeLines;
  // The map's sort order is the order in which the report's lines are expected.
  const std::map<std::string, std::string> desc = {{".jpg", "image/jpeg"}, {".log", "text/plain"},
                                                   {".tar", "application/x-tar"}, {".txt", "text/plain"},
                                                   {".zip", "application/zip"}};
  for (const auto& [ext, d] : desc) {
    // A listed extension with no files gets no line in the report.
    if (types[ext].first == 0) continue;
    typeLines += FormatText("%10llu %6.6s files %10llu Kb %10.1f Megabytes %s\r\n", u(types[ext].first), ext.c_str(),
                            u(types[ext].second), mb(types[ext].second), d.c_str());
  }
  ASSERT_FALSE(typeLines.empty());
  // Heading, type lines and folder count are searched for as one unbroken string, so an extra
  // type, a missing one or another order makes the test fail.
  EXPECT_NE(text.find("Interesting Files:\r\n\r\n" + typeLines +
                      FormatText("%10llu Directory Files | \r\n", u(dirs))),
            std::string::npos)
      << text;
}

TEST_F(SummaryMachineTest, AnalyzeFiguresEqualStatvfs) {
  gvtest::TreeShape s;
  s.files = 20;
  s.dirs = 2;
  Make(s);
  struct statvfs v{};
  ASSERT_EQ(::statvfs(volume_.c_str(), &v), 0);
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              f.common.analyze_flags.TurnFlagOn(1);
              f.common.analyze_flags.TurnFlagOn(4096);
              std::snprintf(f.common.analyze_folder, sizeof f.common.analyze_folder, "%s", "C:\\out");
            }),
            "");
  uint64_t total = Kb(v.f_blocks, v), free = Kb(v.f_bavail, v);
  // The free share is worked out from the Kb figures, not from the megabytes already cut to whole
  // numbers.
  std::string line = FormatText("%-20s | %-20s | %-20s | %12.1f | %12.1f | %12.1f | %12.1f", "C:\\data\\*.*", "",
                                "NTFS", static_cast<double>(total / 1000), static_cast<double>((total - free) / 1000),
                                static_cast<double>(free / 1000), 100.0 * free / total);
  std::string text = reporttest::ReadAll(Output("analyze", ".rpt"));
  EXPECT_EQ(Contains(text, line), "");
  // With a single object the totals line repeats the figures of its row.
  EXPECT_EQ(Contains(text, FormatText("1-Objects  %llu-Size(Mb)  %llu-Free(Mb)  %llu-Used(Mb)  ",
                                      static_cast<unsigned long long>(total / 1000),
                                      static_cast<unsigned long long>(free / 1000),
                                      static_cast<unsigned long long>((total - free) / 1000))),
            "");
  std::vector<std::string> csv = Lines(reporttest::ReadAll(Output("analyze", ".csv")));
  ASSERT_EQ(csv.size(), 2u);
  EXPECT_EQ(csv[0], "\"Name\",\"Name\",\"Name\",\"Size(Mb)\",\"Used\",\"Free\",\"Free\"");
  EXPECT_EQ(listreport::CsvFields(csv[1]).size(), 7u);
}

// Uses the plain fixture because no volume figure is compared, so this test needs no mount.
TEST_F(ListReportTest, FileTypeRowsAreEveryEntryGroupedByTypeKeyThenName) {
  gvtest::TreeShape s;
  s.seed = 7;
  s.files = 60;
  s.dirs = 5;
  s.uids = {0, 4000000};
  s.odd_names = true;
  Make(s);
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) { Enable(f.filetype, {4096}); }), "");
  std::vector<std::string> lines = Lines(reporttest::ReadAll(Output("filetype", ".csv")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "\"Size Kb\",\"Type\",\"Owner\",\"Name\",\"Directory\"");
  // A multiset, because two different odd names can look the same once cleaned, and both rows must
  // still be counted.
  std::multiset<std::string> listed;
  std::vector<std::pair<std::string, std::string>> order;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto r = listreport::CsvFields(lines[i]);
    // An assertion that stops the test, since r[3] and r[4] are read next.
    ASSERT_EQ(r.size(), 5u) << lines[i];
    listed.insert(r[4] + "|" + r[3]);
    order.push_back({FileTypeSortKey(r[3].c_str()), r[3]});
    EXPECT_EQ(r[1], file_extension(r[3].c_str())) << lines[i];
  }
  // Every entry find sees (names as the report shows them: cleaned).
  std::multiset<std::string> found;
  for (const Found& e : FindAll(data_)) {
    std::string dir = findfields::DirOf(e.rel);
    // As the copy carries them: cleaned, quoted and read back.
    auto shown = [](const std::string& t) { return listreport::CsvFields(csv_field(t.c_str()))[0]; };
    found.insert(shown(dir) + "|" + shown(e.name));
  }
  EXPECT_EQ(listed, found);
  // Pairs compare by type key first and by name within equal keys, which is the order the rows
  // must have.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  std::string text = reporttest::ReadAll(Output("filetype", ".rpt"));
  EXPECT_NE(text.find(FormatText("GRAND TOTALS: %zu-files ", found.size())), std::string::npos);
}

// ------------------------------------------------------- scripted server

struct FakeEntry {
  std::string name;
  uint64_t size;
};

// Gives one file header as the raw bytes a server would send. The fields are set first and
// converted to network order last, because the setters take host values. Both times equal the
// fixture's clock, so an entry's age is 0 and it is neither aged nor unaccessed.
std::string HeaderRecord(uint32_t id, uint32_t parent, const FakeEntry& f, uint32_t attributes = 0) {
  NT_ServerFileHeader h;
  h.SetRecordId(id);
  h.SetParentId(parent);
  h.SetFileSize(f.size);
  h.SetLastWriteTime(1772366400);
  h.SetLastAccessTime(1772366400);
  h.SetAttributes(attributes);
  h.SetFileName(f.name.c_str());
  h.ConvertHostToNetworkByteOrder();
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// blk is the block size in Kb, and the other counts are in such blocks. used is passed in rather
// than computed, so a test can send used space without a capacity. Clearing the record first
// leaves every field not named here at zero, and the conversion must come last.
std::string DeviceRecord(uint32_t blk, uint32_t max, uint32_t free, uint32_t used, const char* media) {
  KCLI_DVI_INFO_HDR r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.blk_size = blk;
  r.max_blks = max;
  r.free_blks = free;
  r.used_blks = used;
  std::snprintf(r.media_name, sizeof r.media_name, "%s", media);
  r.ConvertHostToNetworkByteOrder();
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// Several records go back to back in one reply body. Only text fields are filled, so nothing needs
// its byte order changed.
std::string TypeRecords() {
  std::string s;
  for (auto [ext, d] : {std::pair{".txt", "text/plain"}, std::pair{".zip", "application/zip"}}) {
    FileExtentionInfo r;
    std::snprintf(r.Extention, sizeof r.Extention, "%s", ext);
    std::snprintf(r.Description, sizeof r.Description, "%s", d);
    s.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  return s;
}

// Runs the reports against scripted replies instead of real folders. A test installs its script,
// fills in Form() and calls Run; Report then reads what was written to out_.
class ScriptedSummaryTest : public enginetest::EngineMachine {
 protected:
  void SetUp() override {
    EngineMachine::SetUp();
    // UTC, made effective by tzset, keeps dates independent of the machine's time zone.
    setenv("TZ", "UTC", 1);
    tzset();
    GvSetClock(GvTime(std::chrono::seconds(1772366400)));
    InstallReplyDispatcher();
    out_ = tmp_.path() / "out";
    fs::create_directories(out_);
    policy_ = std::make_unique<KPOLICY_BUFFER>();
    std::memset(static_cast<void*>(policy_.get()), 0, sizeof(KPOLICY_BUFFER));
  }
  void TearDown() override {
    // Puts the in-process server back in place of the script, whose captured references do not
    // outlive the test body.
    NT_Server::Install();
    GvSetClock(std::nullopt);
    EngineMachine::TearDown();
  }
  // A view of policy_, not a copy: what a test sets here is what Run passes on, and it stays set
  // for a second run in the same test.
  KPOL_NTREPORT_BUFFER& Form() { return *reinterpret_cast<KPOL_NTREPORT_BUFFER*>(policy_.get()); }

  // A null result means success and becomes "". Any other text is copied into the returned string
  // while the manager still exists.
  std::string Run(testentry::TestEntry& e) {
    report_mgr_nt m;
    m.set_output_folder(out_.c_str());
    Server_Communication_interface sci;
    object_mgr om;
    list_mgr* outputs = nullptr;
    const char* pc = m.run_reports(&sci, &e.entry, &om, policy_.get(), &outputs, nullptr, nullptr);
    return pc != nullptr ? pc : "";
  }
  // Returns the first match in directory order, which is unspecified, so out_ should hold one
  // run's files at a time. With no match the result is "", and a following Contains check then
  // fails.
  std::string Report(const std::string& shortName, const std::string& ext) {
    for (const auto& d : fs::directory_iterator(out_)) {
      std::string n = d.path().filename().string();
      if (n.rfind(shortName, 0) == 0 && d.path().extension() == ext) return reporttest::ReadAll(d.path());
    }
    return "";
  }

  fs::path out_;
  std::unique_ptr<KPOLICY_BUFFER> policy_;
};

TEST_F(ScriptedSummaryTest, DeviceFiguresOfTheWorkedVolumeAndOnePast4TiB) {
  struct Case {
    // Capacity is blk times max: 4 * 2,000,000,000 = 8,000,000,000 Kb, above the 4,294,967,296
    // that 32 bits can count, although the block count itself fits.
    uint32_t blk, max, free;
    const char* used_line;
    const char* free_line;
  } cases[] = {
      {1, 2000000, 500000, "   1500000 Kb Used     75.0 %Disk Used   1500.0 Megabytes Used",
       "    500000 Kb Free     25.0 %Disk Free    500.0 MegaBytes Free     (Device Based)"},
      // 8,000,000,000 Kb in blocks of 4 Kb: no figure wraps at 32 bits.
      {4, 2000000000, 500000000, "6000000000 Kb Used     75.0 %Disk Used 6000000.0 Megabytes Used",
       "2000000000 Kb Free     25.0 %Disk Free 2000000.0 MegaBytes Free     (Device Based)"},
  };
  for (const Case& c : cases) {
    scripted::ScriptedServer::Install([&c](uint32_t code, const KOBJ_BUFFER&, const std::string&) {
      std::vector<scripted::Reply> r;
      if (code == 15) r.push_back({15, DeviceRecord(c.blk, c.max, c.free, c.max - c.free, "NTFS")});
      // One request brings several replies: the top folder as record 1, then the entries that name
      // 1 as their parent.
      if (code == 5) {
        r.push_back({8, scripted::TopOfTree(1, "C:\\data\\")});
        r.push_back({7, HeaderRecord(2, 1, {"A.TXT", 1536})});
        r.push_back({7, HeaderRecord(3, 1, {"b.txt", 5000000000ull})});
        r.push_back({7, HeaderRecord(4, 1, {"c.Zip", 0})});
        r.push_back({7, HeaderRecord(5, 1, {"sub", 0}, NT_FileHeader::kDirectory)});
      }
      if (code == 49) r.push_back({49, TypeRecords()});
      return r;
    });
    // Clears the previous case's files, which Report could otherwise return.
    fs::remove_all(out_);
    fs::create_directories(out_);
    testentry::TestEntry e(3, {{"HOST", "C:\\data\\*.*"}});
    std::snprintf(e.entry.name, sizeof e.entry.name, "%s", "C:\\data\\*.*");
    Form().common.summary.TurnFlagOn(1);
    Form().common.summary.TurnFlagOn(8192);
    Form().common.summary.TurnFlagOn(16384);
    std::string result = Run(e);
    ASSERT_EQ(result, "");
    // The chart data beside the report, and the HTML copy of its text form.
    std::set<std::string> extensions;
    for (const auto& d : fs::directory_iterator(out_)) extensions.insert(d.path().extension().string());
    EXPECT_GE(extensions.size(), 3u);
    EXPECT_TRUE(extensions.count(".html"));
    EXPECT_NE(Report("summary", ".html").find("Object Utilization:"), std::string::npos);
    std::string text = Report("summary", ".rpt");
    EXPECT_EQ(Contains(text, c.used_line), "");
    EXPECT_EQ(Contains(text, c.free_line), "");
    // Three files and one folder: folders count in the total.
    EXPECT_EQ(Contains(text, "         4 Total Files"), "");
    // A file of 5,000,000,000 bytes is large with its whole size; "A.TXT"
    // counts as a text file.
    EXPECT_EQ(Contains(text, "         1 Large Files      4882813 Large Kb       4882.0 Megabytes Large, Files Larger "
                             "than 1000KB"),
              "");
    // Sizes round up to whole Kb for each file: 1,536 bytes give 2 and 5,000,000,000 bytes give
    // 4,882,813, together 4,882,815.
    EXPECT_EQ(Contains(text, "         2   .txt files    4882815 Kb     4882.0 Megabytes text/plain"), "");
    // An empty file still earns its type a line, with 0 Kb.
    EXPECT_EQ(Contains(text, "         1   .zip files          0 Kb        0.0 Megabytes application/zip"), "");
    EXPECT_EQ(Contains(text, "         1 Directory Files | "), "");
  }
}

// The threshold checks read the device figures in Kb, each record's blocks
// in its own block size, unsigned and in 64 bits: a capacity past 2 TiB is
// not negative, a volume counted in blocks of 4,096 Kb is not taken for
// one counted in Kb, and used space in blocks of 8 Kb against a capacity in
// Kb gives the share it is.
TEST_F(ScriptedSummaryTest, ThresholdChecksCountEachDevicesBlocksInItsOwnSize) {
  // Deriving from the engine gives access to the members its checks work on, so they can be called
  // without running a report. The pointers are borrowed and must outlive the engine.
  struct BoundEngine : PolicyEngineNT {
    void Bind(object_entry* e, object_mgr* o, Server_Communication_interface* s) {
      _pclEntry = e;
      _pclObjects = o;
      _pclServers = s;
    }
  };
  struct Case {
    std::vector<std::string> devices;  // replies to request 15
    std::string used;                  // reply to request 2
    // The first case sums to 8,796,094,022,208 Kb, well within the whole numbers a double holds
    // exactly, so comparing for equality is sound.
    double capacity_kb;
    // In the first case 1,000 Kb against that capacity is far below the limit. In the second,
    // 100,000 blocks of 8 Kb are 800,000 of 1,000,000 Kb, or 80 %; taken as Kb they would be 10 %
    // and the alarm would stay silent.
    bool fires;  // at a limit of 50 %
  } cases[] = {
      {{DeviceRecord(1, 1000000, 0, 1000000, "NTFS"), DeviceRecord(4096, 0x80000000u, 0, 0x80000000u, "NTFS")},
       DeviceRecord(1, 0, 0, 1000, "NTFS"), 1000000.0 + 4096.0 * 2147483648.0, false},
      {{DeviceRecord(1, 1000000, 0, 1000000, "NTFS")}, DeviceRecord(8, 0, 0, 100000, "NTFS"), 1000000.0, true},
  };
  for (const Case& c : cases) {
    scripted::ScriptedServer::Install([&c](uint32_t code, const KOBJ_BUFFER&, const std::string&) {
      std::vector<scripted::Reply> r;
      if (code == 15)
        for (const std::string& d : c.devices) r.push_back({15, d});
      if (code == 2) r.push_back({2, c.used});
      return r;
    });
    testentry::TestEntry e(3, {{"HOST", "C:\\data"}});
    object_mgr om;
    Server_Communication_interface sci;
    // A new engine for each case, so an alarm cannot carry over. It is declared last and so
    // destroyed before the objects it points to.
    BoundEngine engine;
    engine.Bind(&e.entry, &om, &sci);
    PolThresholdCheck def{};
    def.limit_percent = 50;
    def.check_flags = 1;
    EXPECT_EQ(engine.object_capacity(def), c.capacity_kb);
    // Null says the check itself ran without an error, whether or not the limit was passed; that
    // is read from alarm_fired().
    EXPECT_EQ(engine.check_space(def), nullptr);
    EXPECT_EQ(engine.alarm_fired(), c.fires) << c.capacity_kb;
  }
}

TEST_F(ScriptedSummaryTest, AnalyzeSortsMembersAndShowsNaForAMemberWithoutDeviceFigures) {
  scripted::ScriptedServer::Install([](uint32_t code, const KOBJ_BUFFER& o, const std::string&) {
    std::vector<scripted::Reply> r;
    std::string entry = o.KOBJ_R_DATA.KOBJ_T_ENTRY;
    if (code == 2 && entry == "C:\\b") r.push_back({2, DeviceRecord(1, 3000000, 1000000, 2000000, "NTFS")});
    // Zero blocks in all but 5,000,000 Kb used: this member has used space and no capacity.
    if (code == 2 && entry == "C:\\a") r.push_back({2, DeviceRecord(1, 0, 0, 5000000, "")});
    return r;
  });
  // The members are given as b, then a, so the expected order can only come from sorting.
  testentry::TestEntry e(4, {{"HOST", "C:\\b"}, {"HOST", "C:\\a"}});
  std::snprintf(e.objects[0]->KOBJ_T_NAME, sizeof e.objects[0]->KOBJ_T_NAME, "%s", "b-obj");
  std::snprintf(e.objects[1]->KOBJ_T_NAME, sizeof e.objects[1]->KOBJ_T_NAME, "%s", "a-obj");
  // A comma and quotes in the device name test the quoting of the CSV copy.
  std::snprintf(e.objects[1]->KOBJ_R_DATA.KOBJ_T_DEVICE, sizeof e.objects[1]->KOBJ_R_DATA.KOBJ_T_DEVICE, "%s",
                "dev, \"a\"");
  Form().common.analyze_flags.TurnFlagOn(1);
  Form().common.analyze_flags.TurnFlagOn(4096);
  ASSERT_EQ(Run(e), "");
  std::vector<std::string> lines = Lines(Report("analyze", ".rpt"));
  std::vector<std::string> body;
  for (const std::string& l : lines) {
    if (l.rfind("a-obj", 0) == 0 || l.rfind("b-obj", 0) == 0) body.push_back(l);
  }
  ASSERT_EQ(body.size(), 2u);
  // Without a capacity there is no size, free space or share to show, but the used figure is still
  // printed.
  EXPECT_EQ(body[0], FormatText("%-20s | %-20s | %-20s | %12s | %12.1f | %12s | %12s", "a-obj", "", "", "NA", 5000.0,
                                "NA", "NA"));
  EXPECT_EQ(body[1], FormatText("%-20s | %-20s | %-20s | %12.1f | %12.1f | %12.1f | %12.1f", "b-obj", "", "NTFS",
                                3000.0, 2000.0, 1000.0, 100.0 / 3));
  // The totals add what is known: size and free space come from b-obj alone, while used is 2,000 +
  // 5,000. Used and free therefore need not add up to the size.
  EXPECT_EQ(lines.back(), "2-Objects  3000-Size(Mb)  1000-Free(Mb)  7000-Used(Mb)  ");
  std::vector<std::string> csv = Lines(Report("analyze", ".csv"));
  ASSERT_EQ(csv.size(), 3u);
  // The fields keep the padding of the text columns inside their quotes, and the device name comes
  // back whole.
  EXPECT_EQ(listreport::CsvFields(csv[1]),
            (std::vector<std::string>{FormatText("%-20s", "a-obj"), FormatText("%-20s", ""),
                                      FormatText("%-20s", "dev, \"a\""), FormatText("%12s", "NA"),
                                      FormatText("%12.1f", 5000.0), FormatText("%12s", "NA"),
                                      FormatText("%12s", "NA")}));
}

}  // namespace
}  // namespace hc
