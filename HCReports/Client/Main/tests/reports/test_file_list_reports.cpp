// The file-list reports (aged, last access, new files, large, zero, all,
// name) on generated trees: each report's file set equals the matching find
// command, a small tree matches golden files, and awkward trees (files over
// 4 GiB, files dated in the future, names with every legal byte, folders
// that cannot be read) give complete reports that say nothing false.
//
// Goldens live in tests/golden/file_list_reports; GV_UPDATE_GOLDEN=1
// rewrites them.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "ListReportMachine.h"
#include "hc/ReportFormatter.h"
#include "hc/Rpt2HTML.h"

namespace hc {
namespace {

namespace fs = std::filesystem;
using listreport::ListReportTest;
using listreport::Lines;
using reporttest::ReadAll;

void CheckGolden(const std::string& name, const std::string& actual) {
  listreport::CheckGolden("file_list_reports", name, actual);
}

// The day boundary (seconds / 86,400) at or before t.
long long DayStart(long long t) { return t / 86400 * 86400; }

gvtest::TreeShape Mixed(uint64_t seed, size_t files) {
  gvtest::TreeShape s;
  s.seed = seed;
  s.files = files;
  s.dirs = files / 20 + 2;
  s.max_size = 64 * 1024;
  s.zero_share = 0.06;
  s.sparse_share = 0.02;
  s.future_share = 0.05;
  s.atime_before_mtime_share = 0.05;
  s.duplicate_share = 0.15;
  s.uids = {0, 4000000, 4000001};
  s.gids = {0, 100, 4000000};
  s.acl_share = 0.05;
  return s;
}

// Every list report's file set equals the find command that asks the same.
TEST_F(ListReportTest, EveryListReportsFileSetEqualsTheMatchingFind) {
  Make(Mixed(7, 600));
  const uint32_t aged = 30, access = 10, fresh = 3, large = 8;
  ASSERT_EQ(Run([&](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.aged.block, {4096});
              f.common.aged.parameter = aged;
              Enable(f.lastaccess.block, {4096});
              f.lastaccess.parameter = access;
              Enable(f.common.newfiles.block, {4096});
              f.common.newfiles.parameter = fresh;
              Enable(f.common.large.block, {4096});
              f.common.large.parameter = large;
              Enable(f.common.zero, {4096});
              Enable(f.common.all, {4096});
              Enable(f.common.name.block, {4096});
              std::strcpy(f.common.name.text, "*.txt");
            }),
            "");
  const std::string now = "@" + std::to_string(now_);
  auto before = [&](uint32_t days) {  // the last second of day(now) - days
    return "@" + std::to_string(DayStart(now_) - 86400LL * (days - 1) - 1);
  };
  struct Case {
    const char* report;
    size_t name, dir;  // fields of the comma-delimited rows
    std::string find;
  } cases[] = {
      {"aged", 3, 4, "-type f ! -newermt " + before(aged) + " ! -newermt " + now},
      {"lastaccess", 3, 4, "-type f ! -newerat " + before(access) + " ! -newerat " + now},
      {"large", 2, 3, "-type f -size +" + std::to_string(1024 * large - 513) + "c"},
      {"zero", 2, 3, "-type f -empty"},
      {"all", 2, 3, "-type f"},
      {"name", 2, 3, "-type f -name '*.txt' ! -name '*.*.txt' ! -name '*;*.txt'"},
  };
  for (const Case& c : cases) {
    auto want = FindKeys(c.find, data_);
    auto got = Keys(CsvRows(c.report), c.name, c.dir);
    EXPECT_FALSE(want.empty()) << c.report << ": the fixture should give find something to list";
    EXPECT_EQ(got, want) << c.report << " against find " << c.find;
  }
  // New files: find cannot test birth times here, so stat gives them.
  std::string out = listreport::Shell("cd '" + data_.string() +
                                      "' && find . -type f -printf '%P\\0' | xargs -0 stat --printf '%W %n\\0'");
  std::multiset<std::string> want;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\0', start);
    std::string rec = out.substr(start, end - start);
    start = end + 1;
    long long born = std::stoll(rec.substr(0, rec.find(' ')));
    std::string rel = rec.substr(rec.find(' ') + 1);
    if (now_ / 86400 - born / 86400 <= fresh)
      want.insert(EngineDir(rel) + "|" + rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1));
  }
  EXPECT_EQ(Keys(CsvRows("newfiles"), 3, 4), want);
}

// The generated tree's own list agrees too (sizes over 4 GiB whole, owners,
// Kb and totals from the same rows), for the all-files report.
TEST_F(ListReportTest, SizesOver4GiBAreListedWholeAndNeverAsEmpty) {
  gvtest::TreeShape s = Mixed(11, 80);
  s.sparse_share = 0.1;
  const gvtest::Tree& t = Make(s);
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.all, {4096});
              Enable(f.common.zero, {4096});
              Enable(f.common.large.block, {4096});
              f.common.large.parameter = 4u << 20;  // 4 GiB in Kb
            }),
            "");
  std::map<std::string, uint64_t> sizes;
  uint64_t bytes = 0, kb = 0, big = 0, empty = 0;
  for (const auto& e : t.entries) {
    if (e.is_dir) continue;
    sizes[EngineDir(e.rel) + "|" + e.name()] = e.size;
    bytes += e.size;
    kb += SizeInKb(e.size);
    if (e.size >= (4ull << 30)) ++big;
    if (e.size == 0) ++empty;
  }
  ASSERT_GT(big, 0u);
  uint64_t listedKb = 0;
  for (const auto& row : CsvRows("all")) {
    ASSERT_EQ(row.size(), 4u);
    auto it = sizes.find(row[3] + "|" + row[2]);
    ASSERT_NE(it, sizes.end()) << row[2];
    EXPECT_EQ(std::stoull(row[0]), SizeInKb(it->second)) << row[2];
    listedKb += std::stoull(row[0]);
  }
  EXPECT_EQ(listedKb, kb);
  EXPECT_EQ(CsvRows("large").size(), big);
  for (const auto& row : CsvRows("large")) EXPECT_EQ(std::stoull(row[0]), 5ull << 20);
  EXPECT_EQ(CsvRows("zero").size(), empty);
  std::vector<std::string> text = Lines(ReadAll(Output("all", ".rpt")));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), "GRAND TOTALS: " + std::to_string(sizes.size()) + "-files " + std::to_string(kb) + "-Kb");
  text = Lines(ReadAll(Output("zero", ".rpt")));
  EXPECT_EQ(text.back(), "GRAND TOTALS: " + std::to_string(empty) + "-file" + (empty == 1 ? "" : "s") + " 0-Kb 0-wasted");
}

// Files dated after the report time are never aged or unaccessed, not even
// with a parameter of 0, which lists every other file oldest first.
TEST_F(ListReportTest, FilesDatedInTheFutureAreNeverAgedOrUnaccessed) {
  gvtest::TreeShape s = Mixed(3, 120);
  s.future_share = 0.25;
  s.atime_before_mtime_share = 0;
  const gvtest::Tree& t = Make(s);
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.aged.block, {4096});
              Enable(f.lastaccess.block, {4096});
            }),
            "");
  size_t past = 0, future = 0;
  for (const auto& e : t.entries) {
    if (e.is_dir) continue;
    (e.mtime.tv_sec > now_ ? future : past)++;
  }
  ASSERT_GT(future, 10u);
  for (const char* report : {"aged", "lastaccess"}) {
    auto rows = CsvRows(report);
    EXPECT_EQ(rows.size(), past) << report;
    long long last = 1LL << 40;
    for (const auto& r : rows) {
      long long age = std::stoll(r[0]);
      EXPECT_GE(age, 0) << report << " " << r[3];
      EXPECT_LE(age, last) << report << ": oldest first";
      last = age;
    }
  }
}

// Day boundaries, the Kb rule at the large-file threshold, singular and
// plural subtitles, the entry limit.
TEST_F(ListReportTest, DayBoundariesThresholdsSubtitlesAndTheEntryLimit) {
  fs::create_directories(data_);
  auto file = [&](const std::string& name, uint64_t size, long long mtime) {
    std::string p = (data_ / name).string();
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  // now_ is 12:00; 23:30 yesterday is less than 24 hours ago but a day old.
  file("yesterday.txt", 100, DayStart(now_) - 1800);
  file("today.txt", 100, DayStart(now_) + 60);
  file("kb2048.bin", 2097152, now_ - 86400 * 400);
  file("kb2047.bin", 2096639, now_ - 86400 * 400);
  file("c.txt", 1, now_ - 86400 * 5);
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.aged.block, {4096});
              f.common.aged.parameter = 1;
              Enable(f.common.large.block, {4096});
              f.common.large.parameter = 2048;
              Enable(f.common.newfiles.block);
              f.common.newfiles.parameter = 1;
              Enable(f.common.all, {4096});
              f.common.all.entry_limit = 2;
            }),
            "");
  std::set<std::string> aged;
  for (const auto& r : CsvRows("aged")) aged.insert(r[3]);
  EXPECT_EQ(aged, (std::set<std::string>{"yesterday.txt", "kb2048.bin", "kb2047.bin", "c.txt"}));
  auto large = CsvRows("large");
  ASSERT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0][2], "kb2048.bin");
  EXPECT_EQ(large[0][0], "2048");
  std::string fresh = ReadAll(Output("newfiles", ".rpt"));
  EXPECT_NE(fresh.find("Files less than or equal to 1 day old"), std::string::npos);
  auto all = CsvRows("all");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0][2], "c.txt");  // by name
  EXPECT_EQ(all[1][2], "kb2047.bin");
  std::string allText = ReadAll(Output("all", ".rpt"));
  EXPECT_NE(allText.find("This report contains the first 2 entries"), std::string::npos);
  EXPECT_EQ(Lines(allText).back(), "GRAND TOTALS: 2-files 2048-Kb");
  // Plural with 2 days.
  fs::remove_all(out_);
  fs::create_directories(out_);
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.newfiles.block);
              f.common.newfiles.parameter = 2;
            }),
            "");
  EXPECT_NE(ReadAll(Output("newfiles", ".rpt")).find("Files less than or equal to 2 days old"), std::string::npos);
}

// A small generated tree in text and comma-delimited form (TZ=UTC, the
// clock pinned): every report but new files, whose ages come from birth
// times that cannot be set.
TEST_F(ListReportTest, SmallTreeMatchesGoldenFiles) {
  gvtest::TreeShape s;
  s.seed = 5;
  s.files = 24;
  s.dirs = 4;
  s.max_size = 40 * 1024;
  s.zero_share = 0.1;
  s.sparse_share = 0.05;
  s.future_share = 0.1;
  s.duplicate_share = 0.25;
  s.uids = {0, 4000000};
  s.extensions = {"txt", "log", "tar.gz", "c", "a;b", ""};
  Make(s);
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.aged.block, {4096});
              f.common.aged.parameter = 30;
              Enable(f.lastaccess.block, {4096});
              f.lastaccess.parameter = 7;
              Enable(f.common.large.block, {4096});
              f.common.large.parameter = 16;
              Enable(f.common.zero, {4096});
              Enable(f.common.all, {4096});
              Enable(f.common.name.block, {4096});
              std::strcpy(f.common.name.text, "*.txt");
            }),
            "");
  for (const char* r : {"aged", "lastaccess", "large", "zero", "all", "name"}) {
    for (const char* ext : {".rpt", ".csv"}) {
      fs::path p = Output(r, ext);
      ASSERT_FALSE(p.empty()) << r << ext;
      CheckGolden(std::string(r) + ext, ReadAll(p));
    }
  }
}

// Whether a text is whole UTF-8 (no sequence cut or stray).
bool IsWholeUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Long names and folder paths: the last-access report pads its name and
// directory columns but never cuts them, in its text and HTML copies; the
// reports whose columns are cut (aged, all, protection, undefined owner,
// access lists, file types) cut them between characters, never inside a
// UTF-8 sequence, and show no "?" for a cut character.
TEST_F(ListReportTest, LongNamesAreWholeInTheLastAccessReportAndCutBetweenCharactersElsewhere) {
  // "é" stands at bytes 31-32 of the name and at bytes 63-64 of the
  // directory text "C:\data\ddd...\", where a 32- and a 64-byte cut fall.
  const std::string dirName = std::string(55, 'd') + "\xC3\xA9" + "dd";
  const std::string name = std::string(31, 'n') + "\xC3\xA9" + std::string(10, 'm') + ".txt";
  const std::string engineDir = "C:\\data\\" + dirName + "\\";
  ASSERT_EQ(engineDir.substr(63, 2), "\xC3\xA9");
  fs::create_directories(data_ / dirName);
  const fs::path file = data_ / dirName / name;
  std::ofstream(file) << "long";
  const long long old = now_ - 86400 * 100;
  timespec ts[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
  ASSERT_EQ(::chown(file.c_str(), 4000000, 4000000), 0);  // an owner without an account
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.aged.block, {4096});
              Enable(f.lastaccess.block, {4096, 16384});
              Enable(f.common.all, {4096});
              Enable(f.common.protection.block, {4096});
              Enable(f.common.undefined_o, {4096});
              Enable(f.acls.block, {4096});
              Enable(f.filetype, {4096});
            }),
            "");
  // The last-access line holds the name and the directory whole; so does
  // the HTML copy.
  const std::string access = ReadAll(Output("lastaccess", ".rpt"));
  bool whole = false;
  for (const std::string& l : Lines(access))
    whole |= l.find(" | " + name + " | " + engineDir) != std::string::npos;
  EXPECT_TRUE(whole) << access;
  const fs::path html = Output("lastaccess", ".html");
  ASSERT_FALSE(html.empty());
  const std::string htmlText = ReadAll(html);
  EXPECT_NE(htmlText.find(name), std::string::npos) << htmlText;
  EXPECT_NE(htmlText.find(engineDir), std::string::npos) << htmlText;
  // Every other report cuts between characters: the name's first 31 bytes
  // stand on the line, and nothing of a cut sequence or a "?" does.
  for (const char* report : {"aged", "all", "protection", "undefined_o", "acls", "filetype"}) {
    const fs::path p = Output(report, ".rpt");
    ASSERT_FALSE(p.empty()) << report;
    bool listed = false;
    for (const std::string& l : Lines(ReadAll(p))) {
      EXPECT_TRUE(IsWholeUtf8(l)) << report << ": " << l;
      if (l.find(std::string(31, 'n')) == std::string::npos) continue;
      listed = true;
      EXPECT_EQ(l.find('?'), std::string::npos) << report << ": " << l;
    }
    EXPECT_TRUE(listed) << report;
  }
}

// The HTML copies a run makes while its reports are written are the copies
// made from the finished report files; a report that lists nothing leaves
// no copy, not even an unfinished one.
TEST_F(ListReportTest, HtmlCopiesOfARunAreTheCopiesOfTheirFiles) {
  gvtest::TreeShape s;
  s.seed = 7;
  s.dirs = 30;
  s.files = 1500;
  s.max_size = 64 * 1024;
  s.duplicate_share = 0.1;
  s.uids = {0, 4000000};
  Make(s);
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.aged.block, {16384});
              f.common.aged.parameter = 30;
              Enable(f.lastaccess.block, {16384});
              Enable(f.common.newfiles.block, {16384});
              f.common.newfiles.parameter = 400;
              Enable(f.common.large.block, {16384});
              f.common.large.parameter = 1u << 30;  // nothing is that large
              Enable(f.common.duplicates.block, {16384});
              Enable(f.common.dir_usage.block, {16384});
              Enable(f.common.user_usage, {16384});
              Enable(f.common.summary, {16384});
            }),
            "");
  int copies = 0;
  for (const char* report : {"aged", "lastaccess", "newfiles", "duplicates", "DirUsage", "UserUsage", "summary"}) {
    SCOPED_TRACE(report);
    const fs::path rpt = Output(report, ".rpt");
    const fs::path html = Output(report, ".html");
    ASSERT_FALSE(rpt.empty());
    ASSERT_FALSE(html.empty());
    const std::string streamed = ReadAll(html);
    fs::remove(html);
    hc::Rpt2HTML converter;
    ASSERT_EQ(converter.GenerateHTML(rpt.string().c_str(), std::string(report) == "summary" ? 1 : 0), nullptr);
    EXPECT_EQ(ReadAll(html), streamed);
    ++copies;
  }
  EXPECT_EQ(copies, 7);
  // The large report listed nothing: its file is empty and it has no copy.
  EXPECT_TRUE(Output("large", ".html").empty());
  for (const auto& e : fs::directory_iterator(out_)) {
    EXPECT_EQ(e.path().string().find(".html."), std::string::npos) << e.path();
  }
}

// Names with every legal byte: the report completes; each row names a file
// that is there, in its folder; only names the volume cannot present are
// left out.
TEST_F(ListReportTest, NamesWithEveryLegalByteGiveACompleteReportThatSaysNothingFalse) {
  gvtest::TreeShape s = Mixed(21, 60);
  s.odd_names = true;
  const gvtest::Tree& t = Make(s);
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.all, {4096});
              Enable(f.common.name.block, {4096});
              std::strcpy(f.common.name.text, "*");
            }),
            "");
  // The names as a report shows them, per folder.
  std::multiset<std::string> real;
  size_t plain = 0;
  for (const auto& e : t.entries) {
    if (e.is_dir) continue;
    real.insert(EngineDir(e.rel) + "|" + listreport::CsvFields(csv_field(e.name().c_str()))[0]);
    bool ordinary = e.name().find_first_of("\\:*?\"<>|") == std::string::npos;
    for (unsigned char c : e.name()) ordinary = ordinary && c >= 0x20 && c < 0x7f;
    plain += ordinary;
  }
  auto got = Keys(CsvRows("all"), 2, 3);
  EXPECT_GE(got.size(), plain);
  for (const std::string& k : got) EXPECT_EQ(real.count(k), got.count(k)) << k;
  // The text report has three column bars on every body line.
  for (const std::string& l : Lines(ReadAll(Output("all", ".rpt")))) {
    if (l.find(" | ") == std::string::npos) continue;
    EXPECT_EQ(std::count(l.begin(), l.end(), '|'), 3) << l;
  }
}

// A folder the reading thread may not open: the report completes with
// everything else, and nothing of the folder's contents appears.
TEST_F(ListReportTest, AnUnreadableFolderLeavesTheRestOfTheReportWhole) {
  gvtest::TreeShape s = Mixed(9, 50);
  s.unreadable_dirs = 1;
  const gvtest::Tree& t = Make(s);
  std::string result;
  {
    listreport::NoDacOverride guard;
    ASSERT_TRUE(guard.ok());
    result = Run([](KPOL_NTREPORT_BUFFER& f) { Enable(f.common.all, {4096}); });
  }
  EXPECT_EQ(result, "");
  std::multiset<std::string> want;
  for (const auto& e : t.entries)
    if (!e.is_dir && !e.unreadable) want.insert(EngineDir(e.rel) + "|" + e.name());
  EXPECT_EQ(Keys(CsvRows("all"), 2, 3), want);
}

TEST(NamePattern, MatchesAsTheNameReportGivesIt) {
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {{"*.txt", "notes.txt", true}, {"*.txt", ".txt", true},    {"%%%.*", "abc.d", true},
               {"*", "readme", true},        {"*", "readme.txt", false}, {"abc*", "abc", false},
               {"a*", "abc.txt", false},     {"a*.*", "abc.txt", true},  {"", "", true},
               {"", "a", false},             {"A*", "abc", false},       {"*.txt", "a.b.txt", false},
               {"*.txt", "a;b.txt", false},  {"*", "", false}};
  for (auto& c : cases) EXPECT_EQ(match_wildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace hc
