// The file-list reports: aged files, files not accessed, new files, large
// files, zero-length files, all files and files by name. Each is the
// manager's file-list frame with its own test, sort keys, columns, chart and
// totals. Directories are not files: no list report shows them. Sizes,
// kilobytes and totals are 64-bit, and a file dated after the report time
// is never aged or unaccessed.
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "FileListCommon.h"
#include "hc/NT_FileHeader.h"
#include "hc/PolicyRecords.h"
#include "hc/Reports.h"

namespace hc {
namespace filelist {

std::string Format(const char* pcFormat, ...) {
  char ac[4096];
  va_list ap;
  va_start(ap, pcFormat);
  int n = std::vsnprintf(ac, sizeof ac, pcFormat, ap);
  va_end(ap);
  // The length vsnprintf gives (cut to the buffer) saves a second scan.
  if (n < 0) return ac;
  return std::string(ac, std::min(static_cast<size_t>(n), sizeof ac - 1));
}

namespace {

constexpr size_t kMaxLine = 4095;  // what Format's buffer keeps

// Appends value right-aligned in uiWidth bytes, as "%*" PRIu64 does.
template <typename T>
void AppendRight(std::string& s, T value, size_t uiWidth) {
  char ac[24];
  auto r = std::to_chars(ac, ac + sizeof ac, value);
  size_t n = static_cast<size_t>(r.ptr - ac);
  if (n < uiWidth) s.append(uiWidth - n, ' ');
  s.append(ac, n);
}

// Appends sv left-aligned in uiWidth bytes, as "%-*s" does.
void AppendLeft(std::string& s, std::string_view sv, size_t uiWidth) {
  s.append(sv);
  if (sv.size() < uiWidth) s.append(uiWidth - sv.size(), ' ');
}


// Appends "%10<Kb> | %-20s | %-32s | %s" of the four texts, as Format makes
// it (widths in bytes, nothing cut).
void AppendFourColumns(std::string& s, uint64_t ullKb, std::string_view svOwner, std::string_view svName,
                       std::string_view svDir) {
  s.reserve(s.size() + 10 + 60 + svOwner.size() + svName.size() + svDir.size());
  AppendRight(s, ullKb, 10);
  s += " | ";
  AppendLeft(s, svOwner, 20);
  s += " | ";
  AppendLeft(s, svName, 32);
  s += " | ";
  s.append(svDir);
}

// The age reports' line, "%*<age> | %10<Kb> | %-20s | %-32s | %s", exactly
// as Format makes it (widths in bytes, nothing cut but the whole line at
// 4095 bytes), put together without the printf machinery: it is made once
// for every file such a report lists.
std::string AgeLine(int iWidth, int64_t llAge, uint64_t ullKb, std::string_view svOwner, std::string_view svName,
                    std::string_view svDir) {
  if (iWidth < 0 || static_cast<size_t>(iWidth) > kMaxLine) {
    return Format("%*" PRId64 " | %10" PRIu64 " | %-20s | %-32s | %s", iWidth, llAge, ullKb,
                  std::string(svOwner).c_str(), std::string(svName).c_str(), std::string(svDir).c_str());
  }
  std::string s;
  s.reserve(static_cast<size_t>(iWidth) + 3);
  AppendRight(s, llAge, static_cast<size_t>(iWidth));
  s += " | ";
  AppendFourColumns(s, ullKb, svOwner, svName, svDir);
  if (s.size() > kMaxLine) s.resize(kMaxLine);
  return s;
}

}  // namespace

std::string Column(const std::string& s, size_t uiWidth) { return std::string(ColumnView(s, uiWidth)); }

std::string_view ColumnView(std::string_view s, size_t uiWidth) {
  if (s.size() <= uiWidth) return s;
  size_t n = uiWidth;
  // Never cut inside a UTF-8 sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string FourColumnLine(uint64_t ullKb, std::string_view svOwner, std::string_view svName,
                           std::string_view svDir) {
  std::string s;
  AppendFourColumns(s, ullKb, svOwner, svName, svDir);
  if (s.size() > kMaxLine) s.resize(kMaxLine);
  return s;
}

std::string CsvLine(std::initializer_list<int64_t> numbers, std::initializer_list<const char*> texts) {
  std::string s;
  char ac[24];
  for (int64_t n : numbers) {
    auto r = std::to_chars(ac, ac + sizeof ac, n);
    s.append(ac, static_cast<size_t>(r.ptr - ac));
    s += ',';
  }
  bool bFirst = true;
  for (const char* pc : texts) {
    if (!bFirst) s += ',';
    bFirst = false;
    append_csv_field(s, pc);
  }
  return s;
}

std::string ShownName(const NT_ClientFileHeader& h) { return clean_name(h.GetFileName()); }

bool NameLess(const NT_ClientFileHeader& a, const NT_ClientFileHeader& b) {
  const char* pa = a.GetFileName() ? a.GetFileName() : "";
  const char* pb = b.GetFileName() ? b.GetFileName() : "";
  // Byte-wise with unsigned bytes, as a sort on the longest name's width.
  return std::strcmp(pa, pb) < 0;
}

bool NamesEqual(const NT_ClientFileHeader& a, const NT_ClientFileHeader& b) {
  const char* pa = a.GetFileName() ? a.GetFileName() : "";
  const char* pb = b.GetFileName() ? b.GetFileName() : "";
  return std::strcmp(pa, pb) == 0;
}

std::string Totals(uint64_t ullFiles, uint64_t ullKb) {
  return Format("GRAND TOTALS: %" PRIu64 "-file%s %" PRIu64 "-Kb", ullFiles, ullFiles == 1 ? "" : "s", ullKb);
}

std::string TotalsWasted(uint64_t ullFiles, uint64_t ullKb, uint64_t ullWasted) {
  return Totals(ullFiles, ullKb) + Format(" %" PRIu64 "-wasted", ullWasted);
}

}  // namespace filelist

namespace {

using namespace filelist;

int64_t Day(int64_t t) { return t / 86400; }

// The age in days of time t against the report time.
int64_t AgeOf(report_mgr_nt* m, uint32_t t) {
  return Day(static_cast<int64_t>(m->report_time())) - Day(static_cast<int64_t>(t));
}

// A time that is not after the report time (a file dated in the future is
// never old).
bool NotFuture(report_mgr_nt* m, uint32_t t) { return static_cast<int64_t>(t) <= static_cast<int64_t>(m->report_time()); }

bool IsFile(const NT_ClientFileHeader& h) { return h.IsDirectory() == 0; }

struct Counters {
  uint64_t files = 0;
  uint64_t kb = 0;
};

// Fills the parts every list report shares: counters, totals, the line
// and comma-delimited forms of the four-column reports (large, zero, all,
// name).
void FourColumns(file_list_report& r, Counters& c) {
  static const std::string h0 = Format("%10s | %-20s | %-32s | %-32s", "File", "File", "File", "");
  static const std::string h1 = Format("%10s | %-20s | %-32s | %-32s", "Size Kb", "Owner", "Name", "Directory");
  r.headings[0] = h0.c_str();
  r.headings[1] = h1.c_str();
  r.csv_headings[0] = "\"File\",\"File\",\"File\",\"\"";
  r.csv_headings[1] = "\"Size Kb\",\"Owner\",\"Name\",\"Directory\"";
  r.line = [](const NT_ClientFileHeader& h, const std::string& dir, const std::string& owner) {
    std::string strScratch;
    return FourColumnLine(SizeInKb(h.GetFileSize64()), owner.c_str(),
                          ColumnView(clean_name_text(h.GetFileName(), strScratch), 32), ColumnView(dir, 64));
  };
  r.csv_line = [](const NT_ClientFileHeader& h, const std::string& dir, const std::string& owner) {
    return CsvLine({static_cast<int64_t>(SizeInKb(h.GetFileSize64()))},
                   {owner.c_str(), h.GetFileName(), dir.c_str()});
  };
  r.count = [&c](const NT_ClientFileHeader& h) {
    ++c.files;
    c.kb += SizeInKb(h.GetFileSize64());
  };
  r.reset_counters = [&c] { c = Counters{}; };
  r.totals_line = [&c] { return Totals(c.files, c.kb); };
}

// The three age reports (aged, last access, new files): age, Kb, owner,
// name, directory.
struct AgeReport {
  const char* short_name;
  const char* title;
  const char* first_heading;  // "Age", "Access", "Creation"
  int width;                  // of the age column
  bool cut_owner;             // %-20.20s rather than %-20s
  bool cut_names;             // name and directory cut to their columns, or only padded
  size_t dir_width;           // 64, or 32 for the last-access report
  const char* chart_y;
  uint32_t (NT_FileHeader::*time)() const;
  // Old files (age at least the days; a time after the report time never
  // counts), or new files (age at most the days).
  bool old;
  bool zero_is_none;  // a time of 0 means the file has none: never listed
};

const char* RunAgeReport(report_mgr_nt* m, policy_report_structure_nodef* b, const AgeReport& k,
                         const std::string& strSubtitle, uint32_t uiDays, int32_t iPass) {
  Counters c;
  file_list_report r;
  r.short_name = k.short_name;
  r.title = k.title;
  r.subtitle = strSubtitle.c_str();
  std::string h0 = Format("%*s | %10s | %-20s | %-32s | %-*s", k.width, k.first_heading, "File", "File", "File",
                          static_cast<int>(k.dir_width), "");
  std::string h1 = Format("%*s | %10s | %-20s | %-32s | %-*s", k.width, "(Days)", "Size Kb", "Owner", "Name",
                          static_cast<int>(k.dir_width), "Directory");
  std::string c0 = Format("\"%s\",\"File\",\"File\",\"File\",\"\"", k.first_heading);
  std::string c1 = "\"(Days)\",\"Size Kb\",\"Owner\",\"Name\",\"Directory\"";
  r.headings[0] = h0.c_str();
  r.headings[1] = h1.c_str();
  r.csv_headings[0] = c0.c_str();
  r.csv_headings[1] = c1.c_str();
  // By the day of the report's time (never negative: the times are
  // unsigned).
  auto time = k.time;
  r.sort_key = [time](const NT_ClientFileHeader& h) { return static_cast<uint64_t>(Day((h.*time)())); };
  // Name first, then the day: equal days stay in name order.
  if (std::strcmp(k.short_name, "aged") == 0) r.less = NameLess;
  const int64_t days = uiDays;
  if (k.old) {
    const bool zero_is_none = k.zero_is_none;
    r.test = [m, time, days, zero_is_none](const NT_ClientFileHeader& h) {
      const uint32_t t = (h.*time)();
      return IsFile(h) && (t != 0 || !zero_is_none) && NotFuture(m, t) && AgeOf(m, t) >= days;
    };
  } else {
    r.test = [m, time, days](const NT_ClientFileHeader& h) { return IsFile(h) && AgeOf(m, (h.*time)()) <= days; };
  }
  r.line = [m, k](const NT_ClientFileHeader& h, const std::string& dir, const std::string& owner) {
    std::string strScratch;
    std::string_view svName = clean_name_text(h.GetFileName(), strScratch);
    return AgeLine(k.width, AgeOf(m, (h.*k.time)()), SizeInKb(h.GetFileSize64()),
                   k.cut_owner ? ColumnView(owner, 20) : std::string_view(owner),
                   k.cut_names ? ColumnView(svName, 32) : svName,
                   k.cut_names ? ColumnView(dir, k.dir_width) : std::string_view(dir));
  };
  r.csv_line = [m, k](const NT_ClientFileHeader& h, const std::string& dir, const std::string& owner) {
    return CsvLine({AgeOf(m, (h.*k.time)()), static_cast<int64_t>(SizeInKb(h.GetFileSize64()))},
                   {owner.c_str(), h.GetFileName(), dir.c_str()});
  };
  r.count = [&c](const NT_ClientFileHeader& h) {
    ++c.files;
    c.kb += SizeInKb(h.GetFileSize64());
  };
  r.reset_counters = [&c] { c = Counters{}; };
  r.totals_line = [&c] { return Totals(c.files, c.kb); };
  r.chart_points = 5;
  r.chart_x = "Days";
  r.chart_y = k.chart_y;
  r.chart_device_maximum = true;
  r.chart_point = [m, k](const NT_ClientFileHeader& h, float* x, float* y, std::string* label) {
    *x = static_cast<float>(AgeOf(m, (h.*k.time)()));
    *y = static_cast<float>(SizeInKb(h.GetFileSize64()));
    *label = h.GetFileName() ? h.GetFileName() : "";
  };
  return m->run_file_list_report(b, r, iPass);
}

}  // namespace

const char* AgedReport(report_mgr_nt* m, int32_t iPass) {
  auto& blk = m->nt_form()->common.aged;
  static const AgeReport k{"aged", "Aged File Report", "Age", 6, true, true, 64, "File Size Kb",
                           &NT_FileHeader::GetLastWriteTime, true, false};
  return RunAgeReport(m, &blk.block, k, Format("Files not revised for at least %u Days", blk.parameter),
                      blk.parameter, iPass);
}

const char* LastAccessReport(report_mgr_nt* m, int32_t iPass) {
  auto& blk = m->nt_form()->lastaccess;
  static const AgeReport k{"lastaccess", "Last Access File Report", "Access", 8, false, false, 32, "File Size Kb",
                           &NT_FileHeader::GetLastAccessTime, true, true};
  return RunAgeReport(m, &blk.block, k, Format("Files Not Accessed For At Least %u Days", blk.parameter),
                      blk.parameter, iPass);
}

const char* NewFilesReport(report_mgr_nt* m, int32_t iPass) {
  auto& blk = m->nt_form()->common.newfiles;
  static const AgeReport k{"newfiles", "New File Report", "Creation", 10, true, true, 64, "File Size",
                           &NT_FileHeader::GetCreationTime, false, false};
  return RunAgeReport(m, &blk.block, k,
                      Format("Files less than or equal to %u day%s old", blk.parameter, blk.parameter == 1 ? "" : "s"),
                      blk.parameter, iPass);
}

const char* LargeReport(report_mgr_nt* m, int32_t iPass) {
  auto& blk = m->nt_form()->common.large;
  const uint64_t kb = blk.parameter;
  Counters c;
  file_list_report r;
  r.short_name = "large";
  r.title = "Large File Report";
  std::string sub = Format("Files at least %" PRIu64 " Kb large", kb);
  r.subtitle = sub.c_str();
  FourColumns(r, c);
  std::string h0 = Format("%10s | %-20s | %-32s | %-32s", "Used", "File", "File", "");
  r.headings[0] = h0.c_str();
  r.csv_headings[0] = "\"Used\",\"File\",\"File\",\"\"";
  // Largest first.
  r.sort_key = [](const NT_ClientFileHeader& h) { return UINT64_MAX - h.GetFileSize64(); };
  r.test = [kb](const NT_ClientFileHeader& h) { return IsFile(h) && SizeInKb(h.GetFileSize64()) >= kb; };
  r.chart_points = 5;
  r.chart_x = "File Size Kb";
  r.chart_y = "Number of Files";
  r.chart_point = [](const NT_ClientFileHeader& h, float* x, float* y, std::string* label) {
    *x = static_cast<float>(SizeInKb(h.GetFileSize64()));
    *y = 1.0f;
    *label = h.GetFileName() ? h.GetFileName() : "";
  };
  return m->run_file_list_report(&blk.block, r, iPass);
}

const char* ZeroReport(report_mgr_nt* m, int32_t iPass) {
  Counters c;
  file_list_report r;
  r.short_name = "zero";
  r.title = "Zero Length File Report";
  r.per_owner_pass = true;
  FourColumns(r, c);
  r.sort_key = [](const NT_ClientFileHeader& h) { return h.GetFileSize64(); };
  // Zero bytes, not zero Kb of a 32-bit figure: a 4 GiB file is not empty.
  r.test = [](const NT_ClientFileHeader& h) { return IsFile(h) && h.GetFileSize64() == 0; };
  if (iPass == 0) r.totals_line = [&c] { return TotalsWasted(c.files, c.kb, 0); };
  return m->run_file_list_report(&m->nt_form()->common.zero, r, iPass);
}

const char* AllReport(report_mgr_nt* m, int32_t iPass) {
  Counters c;
  file_list_report r;
  r.short_name = "all";
  r.title = "All Files Report";
  r.per_owner_pass = true;
  FourColumns(r, c);
  r.less = NameLess;
  r.test = IsFile;
  return m->run_file_list_report(&m->nt_form()->common.all, r, iPass);
}

const char* NameReport(report_mgr_nt* m, int32_t iPass) {
  auto& blk = m->nt_form()->common.name;
  const std::string pattern(blk.text, strnlen(blk.text, sizeof blk.text));
  Counters c;
  file_list_report r;
  r.short_name = "name";
  r.title = "Name File Report";
  std::string sub = "Files matching " + clean_name(pattern.c_str());
  r.subtitle = sub.c_str();
  r.per_owner_pass = true;
  FourColumns(r, c);
  r.less = NameLess;
  r.test = [pattern](const NT_ClientFileHeader& h) {
    return IsFile(h) && match_wildcard(pattern.c_str(), h.GetFileName() ? h.GetFileName() : "");
  };
  return m->run_file_list_report(&blk.block, r, iPass);
}

}  // namespace hc
