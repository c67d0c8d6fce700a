// The report formatter and the report manager: golden text, comma-delimited
// and HTML reports (TZ=UTC, pinned clock), pages, file names in awkward
// folders, hostile names, the dispatcher's order and failures, sizes and
// totals beyond 32 bits, and the stable sort of file lists.
//
// Goldens live in tests/golden/report_formatter; GV_UPDATE_GOLDEN=1 rewrites
// them.
#include <arpa/inet.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ReportFiles.h"
#include "ScriptedServer.h"
#include "TestEntry.h"
#include "gvtest/FileSizeLimit.h"
#include "gvtest/TempDir.h"
#include "hc/EnginePaths.h"
#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/NT_Server.h"
#include "hc/OUTPUT.h"
#include "hc/ObjectManager.h"
#include "hc/PolicyRecords.h"
#include "hc/ReplyDispatcher.h"
#include "hc/ReportFormatter.h"
#include "hc/ReportManager.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/list_mgr.h"
#include "nt/Clock.h"
#include "nt/Machine.h"
#include "win32/Registry.h"

namespace hc {
namespace {

namespace fs = std::filesystem;
using scripted::Reply;
using scripted::ScriptedServer;
using scripted::TopOfTree;
using reporttest::ReadAll;
using reporttest::WriteAll;
using reporttest::CsvFields;
using reporttest::Lines;

constexpr long long kNow = 1772366400;  // 2026-03-01 12:00:00 UTC

struct FakeFile {
  std::string name;
  uint64_t size;
  uint32_t mtime;
  std::string owner;  // security id text; "" for none
};

std::vector<FakeFile> g_files;
std::map<std::string, std::string> g_names = {{"S-1-22-1-1000", "HOST\\alice"},
                                              {"S-1-22-1-1001", "HOST\\bob"}};

std::string Header(uint32_t id, uint32_t parent, const FakeFile& f) {
  NT_ServerFileHeader h;
  h.SetRecordId(id);
  h.SetParentId(parent);
  h.SetFileSize(f.size);
  h.SetLastWriteTime(f.mtime);
  h.SetCreationTime(f.mtime);
  h.SetLastAccessTime(f.mtime);
  h.SetFileName(f.name.c_str());
  h._clOwner.Set(f.owner.data(), static_cast<uint32_t>(f.owner.size()));
  h.ConvertHostToNetworkByteOrder();
  return std::string(reinterpret_cast<const char*>(&h), 476);
}

void InstallServer() {
  ScriptedServer::Install([](uint32_t code, const KOBJ_BUFFER& o, const std::string& data) {
    std::vector<Reply> r;
    std::string node = o.KOBJ_R_DATA.KOBJ_T_NODE;
    if (code == 5) {
      r.push_back({8, TopOfTree(1, "C:\\data.v2\\")});
      std::string dir = Header(2, 1, {"sub", 0, 0, ""});
      r.push_back({7, dir});
      uint32_t id = 3;
      for (const FakeFile& f : g_files) r.push_back({7, Header(id++, 2, f)});
    } else if (code == 9 && data.size() >= 4) {
      uint32_t len = 0;
      std::memcpy(&len, data.data(), 4);
      std::string sid = data.substr(4, std::min<size_t>(len, 80));
      auto it = g_names.find(sid);
      if (it != g_names.end()) r.push_back({9, it->second});
    }
    return r;
  });
}

std::string Golden(const std::string& name) {
  return (fs::path(GV_ENGINE_TESTS_DIR) / "golden" / "report_formatter" / name).string();
}

void CheckGolden(const std::string& name, const std::string& actual) {
  std::string path = Golden(name);
  if (const char* pc = std::getenv("GV_UPDATE_GOLDEN"); pc != nullptr && *pc == '1') {
    fs::create_directories(fs::path(path).parent_path());
    WriteAll(path, actual);
  }
  ASSERT_TRUE(fs::exists(path)) << "missing golden " << path;
  EXPECT_EQ(ReadAll(path), actual) << "differs from " << path;
}

bool XmllintOk(const fs::path& file) {
  std::string cmd = "xmllint --html --noout '" + file.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = pclose(p);
  if (!out.empty()) ADD_FAILURE() << out;
  return rc == 0 && out.empty();
}

// The test's columnar report (size, last write, owner, path), in the shape
// every file-list report has; it stands in the "large" slot.
uint64_t g_totalKb = 0;
int g_listed = 0;

const char* ColumnarOn(report_mgr_nt* m, policy_report_structure_nodef* b, const char* shortName,
                       int32_t iPass) {
  file_list_report r;
  r.short_name = shortName;
  r.title = "Large Files Report";
  r.subtitle = "files listed by size";
  r.headings[0] = "  Size (Kb) | Last Write          | Owner                | File";
  r.csv_headings[0] = "Size (Kb),Last Write,Owner,Directory,File";
  r.per_owner_pass = true;
  r.less = [](const NT_ClientFileHeader& a, const NT_ClientFileHeader& b) {
    return a.GetFileSize64() > b.GetFileSize64();
  };
  auto when = [](uint32_t t) {
    time_t tt = t;
    struct tm tmv {};
    gmtime_r(&tt, &tmv);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return std::string(buf);
  };
  r.line = [when](const NT_ClientFileHeader& h, const std::string& dir, const std::string& owner) {
    char buf[2048];
    std::snprintf(buf, sizeof buf, "%11llu | %s | %-20s | %s%s",
                  static_cast<unsigned long long>(SizeInKb(h.GetFileSize64())),
                  when(h.GetLastWriteTime()).c_str(), owner.c_str(), dir.c_str(),
                  clean_name(h.GetFileName()).c_str());
    return std::string(buf);
  };
  r.csv_line = [when](const NT_ClientFileHeader& h, const std::string& dir,
                      const std::string& owner) {
    return std::to_string(SizeInKb(h.GetFileSize64())) + "," + csv_field(when(h.GetLastWriteTime()).c_str()) +
           "," + csv_field(owner.c_str()) + "," + csv_field(dir.c_str()) + "," +
           csv_field(h.GetFileName());
  };
  r.chart_points = 4;
  r.chart_x = "Kb";
  r.chart_y = "Files";
  r.chart_point = [](const NT_ClientFileHeader& h, float* x, float* y, std::string*) {
    *x = static_cast<float>(SizeInKb(h.GetFileSize64()));
    *y = 1;
  };
  r.test = [](const NT_ClientFileHeader& h) { return !h.IsDirectory() && h.GetFileName() != nullptr && std::strcmp(h.GetFileName(), "sub") != 0; };
  r.count = [](const NT_ClientFileHeader& h) {
    g_totalKb += SizeInKb(h.GetFileSize64());
    ++g_listed;
  };
  r.reset_counters = [] {
    g_totalKb = 0;
    g_listed = 0;
  };
  r.totals_line = [] {
    return "GRAND TOTALS: " + std::to_string(g_listed) + " files, " + std::to_string(g_totalKb) + " Kb";
  };
  return m->run_file_list_report(b, r, iPass);
}

const char* ColumnarReport(report_mgr_nt* m, int32_t iPass) {
  return ColumnarOn(m, &m->nt_form()->common.large.block, "large", iPass);
}

const char* ColumnarAll(report_mgr_nt* m, int32_t iPass) {
  return ColumnarOn(m, &m->nt_form()->common.all, "all", iPass);
}

// A summary-style (text form) report: a few label lines and an HTML copy in
// the text form; stands in the "summary" slot.
const char* SummaryReport(report_mgr_nt* m, int32_t) {
  policy_report_structure_nodef* b = &m->nt_form()->common.summary;
  if (const char* pc = m->open_report(b, "summary")) return pc;
  std::string path = m->report_path();
  if (const char* pc = m->start_report(path.c_str())) return pc;
  bool csv = b->flags.IsFlagOn(4096) != 0;
  if (csv) {
    if (const char* pc = m->open_csv(path.c_str())) return pc;
    m->write_csv_line("Item,Value");
  }
  m->reset_headers();
  m->set_header_line(0, "Summary Report");
  std::string obj = "Object: " + clean_name(m->entry()->name);
  m->set_header_line(1, obj.c_str());
  m->add_header_line(2, "");
  void* pv = nullptr;
  if (const char* pc = m->objects()->get(m->servers(), m->entry(), 5, &pv, nullptr, 0)) return pc;
  auto* l = static_cast<list_mgr*>(pv);
  uint64_t bytes = 0;
  int files = 0;
  std::string firstOwner;
  for (const char* p = l->first(); p == nullptr; p = l->next()) {
    void* h = nullptr;
    l->current(&h);
    auto* fh = static_cast<NT_ClientFileHeader*>(h);
    if (std::strcmp(fh->GetFileName(), "sub") == 0) continue;
    if (files == 0) firstOwner = m->user_id_to_name(fh);
    bytes += fh->GetFileSize64();
    ++files;
  }
  std::vector<std::pair<std::string, std::string>> items = {
      {"Files", std::to_string(files)},
      {"Total size (bytes)", std::to_string(bytes)},
      {"Total size (Kb)", std::to_string(SizeInKb(bytes))},
      {"Owner of the first file", firstOwner}};
  for (auto& [k, v] : items) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-30s %s", k.c_str(), clean_name(v.c_str()).c_str());
    if (const char* pc = m->write_line(buf, true)) return pc;
    if (csv) m->write_csv_line((csv_field(k.c_str()) + "," + csv_field(v.c_str())).c_str());
  }
  if (const char* pc = m->close_report()) return pc;
  if (b->flags.IsFlagOn(16384)) return m->export_html(path.c_str(), 1);
  return nullptr;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    GvSetClock(GvTime(std::chrono::seconds(kNow)));
    InstallReplyDispatcher();
    ErrorState::Reset(GlobalErrorState());
    InstallServer();
    g_files.clear();
    entry = std::make_unique<testentry::TestEntry>(
        7, std::vector<std::pair<std::string, std::string>>{{"HOST", "C:\\data.v2"}});
    std::snprintf(entry->entry.name, sizeof entry->entry.name, "%s", "C:\\data.v2\\*.*");
    policy = std::make_unique<KPOLICY_BUFFER>();
    std::memset(static_cast<void*>(policy.get()), 0, sizeof(KPOLICY_BUFFER));
    saved_large = report_mgr_nt::register_generator(report_kind::large, ColumnarReport);
    saved_summary = report_mgr_nt::register_generator(report_kind::summary, SummaryReport);
  }
  void TearDown() override {
    report_mgr_nt::register_generator(report_kind::large, saved_large);
    report_mgr_nt::register_generator(report_kind::summary, saved_summary);
    NT_Server::Install();
    GvSetClock(std::nullopt);
  }

  KPOL_NTREPORT_BUFFER* form() { return reinterpret_cast<KPOL_NTREPORT_BUFFER*>(policy.get()); }

  // Enables a block with the given flag codes and folder.
  static void Enable(policy_report_structure_nodef* b, const std::string& folder,
                     std::initializer_list<int32_t> codes) {
    b->TurnFlagOn(1);
    for (int32_t c : codes) b->TurnFlagOn(c);
    ASSERT_EQ(b->SetOutputFolder(folder.c_str()), 0);
  }

  // Runs the policy; the outputs' file names in list order.
  const char* Run(report_mgr_nt* m, const std::string& wholeFolder = "") {
    outputs = scripts = automail = nullptr;
    if (!wholeFolder.empty()) m->set_output_folder(wholeFolder.c_str());
    return m->run_reports(&sci, &entry->entry, &om, policy.get(), &outputs, &scripts, &automail);
  }

  static std::vector<std::string> OutputNames(list_mgr* l, char kind) {
    std::vector<std::string> v;
    for (const char* p = l->first(); p == nullptr; p = l->next()) {
      void* pv = nullptr;
      l->current(&pv);
      auto* r = static_cast<report_output*>(pv);
      OUTPUT* o = kind == 't' ? r->text : kind == 'c' ? r->csv : r->html;
      if (o != nullptr) v.emplace_back(o->file_name());
    }
    return v;
  }

  static void ManyFiles(int n) {
    for (int i = 0; i < n; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "file%03d.dat", i);
      g_files.push_back({name, static_cast<uint64_t>((i * 7919) % 50000) * 100,
                         static_cast<uint32_t>(kNow - 86400 * (i % 40)),
                         i % 3 == 0 ? "S-1-22-1-1000" : i % 3 == 1 ? "S-1-22-1-1001" : "S-1-5-99"});
    }
  }

  gvtest::TempDir tmp{"rptfmt"};
  std::unique_ptr<testentry::TestEntry> entry;
  std::unique_ptr<KPOLICY_BUFFER> policy;
  Server_Communication_interface sci;
  object_mgr om;
  list_mgr* outputs = nullptr;
  list_mgr* scripts = nullptr;
  list_mgr* automail = nullptr;
  report_generator saved_large = nullptr;
  report_generator saved_summary = nullptr;
};

TEST_F(ReportTest, ColumnarReportOf150LinesInTextCsvAndHtmlMatchesGoldens) {
  ManyFiles(150);
  std::string out = (tmp / "out").string();
  fs::create_directories(out);
  Enable(&form()->common.large.block, out, {4096, 16384, 8192});
  report_mgr_nt m;
  ASSERT_EQ(Run(&m), nullptr);
  std::string text = ReadAll(fs::path(out) / "large_Cdatav2.rpt");
  CheckGolden("large.rptXRT", ReadAll(fs::path(out) / "large_Cdatav2.rptXRT"));
  CheckGolden("large.rpt", text);
  CheckGolden("large.csv", ReadAll(fs::path(out) / "large_Cdatav2.csv"));
  CheckGolden("large.html", ReadAll(fs::path(out) / "large_Cdatav2.html"));
  EXPECT_TRUE(XmllintOk(fs::path(out) / "large_Cdatav2.html"));

  // 150 body lines: pages of 61, 61 and 28, each after a form feed, the
  // top margin, the header lines and 132 dashes.
  std::vector<std::string> lines = Lines(text);
  int pages = 0, rows = 0;
  for (const std::string& l : lines) {
    if (l == "\f") ++pages;
    if (l.find(" | ") != std::string::npos && l.find("Size (Kb)") == std::string::npos) ++rows;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(rows, 150);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(132, '-')), 3);
  // The 61st row is on page 1, the 62nd opens page 2.
  size_t p2 = std::find(lines.begin() + 1, lines.end(), "\f") - lines.begin();
  int before = 0;
  for (size_t i = 0; i < p2; ++i) before += lines[i].find(" | ") != std::string::npos && lines[i].find("Size (Kb)") == std::string::npos;
  EXPECT_EQ(before, 61);
  EXPECT_EQ(text.find("\n", 0), text.find("\r\n", 0) + 1) << "CR LF line ends";
}

TEST_F(ReportTest, SummaryStyleReportInTextCsvAndHtmlMatchesGoldens) {
  ManyFiles(5);
  g_files.push_back({"huge.iso", 6ull << 30, static_cast<uint32_t>(kNow), "S-1-5-99"});
  std::string out = (tmp / "out").string();
  fs::create_directories(out);
  Enable(&form()->common.summary, out, {4096, 16384});
  report_mgr_nt m;
  ASSERT_EQ(Run(&m), nullptr);
  std::string text = ReadAll(fs::path(out) / "summary_Cdatav2.rpt");
  CheckGolden("summary.rpt", text);
  CheckGolden("summary.csv", ReadAll(fs::path(out) / "summary_Cdatav2.csv"));
  CheckGolden("summary.html", ReadAll(fs::path(out) / "summary_Cdatav2.html"));
  EXPECT_TRUE(XmllintOk(fs::path(out) / "summary_Cdatav2.html"));
  // 64-bit totals: the 6 GiB file is counted whole.
  EXPECT_NE(text.find("Total size (bytes)             6450369944"), std::string::npos) << text;
}

// A report small enough to wait whole in the stream's buffer meets the full
// disk (here: a file size limit) only when it is closed: the run fails with
// the write error instead of leaving a cut report as if it were whole.
TEST_F(ReportTest, AReportThatCannotBeWrittenWholeFailsTheRun) {
  ManyFiles(5);
  std::string out = (tmp / "out").string();
  fs::create_directories(out);
  struct Case {
    const char* name;
    policy_report_structure_nodef* block;
  } cases[] = {{"summary", &form()->common.summary}, {"large", &form()->common.large.block}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine's own generators.
    report_mgr_nt::register_generator(report_kind::large, saved_large);
    report_mgr_nt::register_generator(report_kind::summary, saved_summary);
    std::memset(static_cast<void*>(policy.get()), 0, sizeof(KPOLICY_BUFFER));
    Enable(c.block, out, {});
    report_mgr_nt m;
    std::string result;
    {
      gvtest::FileSizeLimit full(200);
      ASSERT_TRUE(full.ok());
      const char* pc = Run(&m);
      result = pc != nullptr ? pc : "";
    }
    EXPECT_NE(result.find("Writing File"), std::string::npos) << "the run said: '" << result << "'";
    EXPECT_EQ(fs::file_size(fs::path(out) / (std::string(c.name) + "_Cdatav2.rpt")), 200u);
  }
}

TEST_F(ReportTest, AFolderWithADotGetsEveryFileUnderItsRightNameAndRecordsAgree) {
  ManyFiles(3);
  std::string out = (tmp / "reports.2026").string();
  fs::create_directories(out);
  Enable(&form()->common.large.block, out, {4096, 16384});
  Enable(&form()->common.summary, out, {4096, 16384});
  report_mgr_nt m;
  ASSERT_EQ(Run(&m), nullptr);
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(out)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"large_Cdatav2.csv", "large_Cdatav2.html",
                                             "large_Cdatav2.rpt", "summary_Cdatav2.csv",
                                             "summary_Cdatav2.html", "summary_Cdatav2.rpt"}));
  // Every output record names a file that exists (the HTML record names
  // the converter's file).
  for (char kind : {'t', 'c', 'h'}) {
    std::vector<std::string> names = OutputNames(outputs, kind);
    EXPECT_EQ(names.size(), 2u) << kind;
    for (const std::string& n : names) {
      EXPECT_TRUE(fs::exists(EngineHostPath(n.c_str()))) << n;
    }
  }
  // The block keeps the folder it was given.
  EXPECT_STREQ(form()->common.large.block.output_folder, out.c_str());
}

TEST_F(ReportTest, CsvOnlyRunWithSeveralReportsKeepsEveryCopy) {
  ManyFiles(4);
  std::string out = (tmp / "out").string();
  fs::create_directories(out);
  Enable(&form()->common.large.block, out, {4096});
  Enable(&form()->common.summary, out, {4096});
  report_mgr_nt m;
  ASSERT_EQ(Run(&m), nullptr);
  std::vector<std::string> csv = OutputNames(outputs, 'c');
  ASSERT_EQ(csv.size(), 2u);
  EXPECT_NE(csv[0], csv[1]);
  EXPECT_NE(ReadAll(EngineHostPath(csv[0].c_str())).find("Size (Kb)"), std::string::npos);
  EXPECT_NE(ReadAll(EngineHostPath(csv[1].c_str())).find("Item,Value"), std::string::npos);
}

TEST_F(ReportTest, AFolderOf200CharactersIsKeptWholeAndTheBlockIsUntouched) {
  ManyFiles(3);
  std::string base = tmp.str() + "/";
  std::string out = base + std::string(200 - base.size(), 'f');
  ASSERT_EQ(out.size(), 200u);
  fs::create_directories(out);
  // The block's 80-byte field cannot hold it: the run gets it whole.
  form()->common.large.block.TurnFlagOn(1);
  EXPECT_EQ(form()->common.large.block.SetOutputFolder(out.c_str()), -106);
  ErrorState::Reset(GlobalErrorState());
  std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(&form()->common.large.block),
                              reinterpret_cast<uint8_t*>(&form()->common.large.block) + 570);
  report_mgr_nt m;
  ASSERT_EQ(Run(&m, out), nullptr);
  EXPECT_TRUE(fs::exists(fs::path(out) / "large_Cdatav2.rpt"));
  std::vector<uint8_t> after(reinterpret_cast<uint8_t*>(&form()->common.large.block),
                             reinterpret_cast<uint8_t*>(&form()->common.large.block) + 570);
  EXPECT_EQ(before, after);

  // A folder whose report path passes 255 characters: a clear error, and
  // no file anywhere else.
  std::string deep = base + std::string(250 - base.size(), 'g');
  fs::create_directories(deep);
  report_mgr_nt m2;
  list_mgr* o2 = nullptr;
  m2.set_output_folder(deep.c_str());
  const char* pc = m2.run_reports(&sci, &entry->entry, &om, policy.get(), &o2, nullptr, nullptr);
  ASSERT_NE(pc, nullptr);
  EXPECT_NE(std::string(pc).find("255"), std::string::npos) << pc;
  EXPECT_TRUE(fs::is_empty(deep));
  // And one over the formatter's 1,023 bytes is refused when set.
  EXPECT_EQ(m2.set_output_folder(std::string(1100, 'x').c_str()), -106);
}

TEST_F(ReportTest, HostileNamesNeverAddColumnsForgeBreaksOrEscapeTheFolder) {
  g_files = {
      {"a|b|c.txt", 100, static_cast<uint32_t>(kNow), "S-1-22-1-1000"},
      {"quote\"and'<b>bold</b>&amp;", 200, static_cast<uint32_t>(kNow), "S-1-22-1-1000"},
      {"new\nline\r\fform.txt", 300, static_cast<uint32_t>(kNow), "S-1-22-1-1001"},
      {"bad\xff\xfeutf8\xc3.txt", 400, static_cast<uint32_t>(kNow), "S-1-22-1-1001"},
      {"__________footer", 500, static_cast<uint32_t>(kNow), ""},
      {"----------dash==========eq", 600, static_cast<uint32_t>(kNow), ""},
      {"..\\..\\escape", 700, static_cast<uint32_t>(kNow), ""},
  };
  g_names["S-1-22-1-1001"] = "HOST\\b|o\nb";
  std::string out = (tmp / "out").string();
  fs::create_directories(out);
  std::snprintf(entry->entry.name, sizeof entry->entry.name, "%s", "C:\\d|a\nta<x>\\..\\*.*");
  Enable(&form()->common.large.block, out, {4096, 16384});
  report_mgr_nt m;
  ASSERT_EQ(Run(&m), nullptr);
  g_names["S-1-22-1-1001"] = "HOST\\bob";
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(out)) files.push_back(e.path().filename().string());
  ASSERT_EQ(files.size(), 3u);
  std::string rpt;
  for (auto& f : files) {
    if (f.size() > 4 && f.substr(f.size() - 4) == ".rpt") rpt = f;
  }
  ASSERT_FALSE(rpt.empty());
  std::string text = ReadAll(fs::path(out) / rpt);
  int rows = 0;
  for (const std::string& l : Lines(text)) {
    if (l == "\f") continue;
    EXPECT_EQ(l.find('\f'), std::string::npos);
    EXPECT_EQ(l.find('\n'), std::string::npos);
    EXPECT_EQ(l.find('\r'), std::string::npos);
    if (l.rfind("__________", 0) == 0) EXPECT_EQ(l, std::string(132, '_'));
    if (l.find(" | ") != std::string::npos && l.find("Size (Kb)") == std::string::npos) {
      ++rows;
      EXPECT_EQ(std::count(l.begin(), l.end(), '|'), 3) << l;
    }
  }
  EXPECT_EQ(rows, 7);
  // The comma-delimited copy: every row has the heading's five fields.
  std::string csvName = rpt.substr(0, rpt.size() - 4) + ".csv";
  std::vector<std::string> csv = Lines(ReadAll(fs::path(out) / csvName));
  ASSERT_EQ(csv.size(), 8u);
  for (const std::string& l : csv) EXPECT_EQ(CsvFields(l).size(), 5u) << l;
  std::string htmlName = rpt.substr(0, rpt.size() - 4) + ".html";
  std::string html = ReadAll(fs::path(out) / htmlName);
  EXPECT_TRUE(XmllintOk(fs::path(out) / htmlName));
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("GRAND TOTALS: 7 files"), std::string::npos);
}

TEST_F(ReportTest, AnOwnerWithoutANameReadsTheSameEveryTime) {
  ManyFiles(3);
  report_mgr_nt m;
  m.set_context(&sci, &entry->entry, &om);
  NT_SecurityId unknown;
  unknown.Set("S-1-5-99", 8);
  std::string first = m.owner_name(unknown);
  std::string second = m.owner_name(unknown);  // from the name cache
  EXPECT_EQ(first, report_formatter::kUnmappedOwner);
  EXPECT_EQ(second, first);
  EXPECT_EQ(ScriptedServer::requests[9], 1);
  NT_SecurityId alice;
  alice.Set("S-1-22-1-1000", 13);
  EXPECT_STREQ(m.owner_name(alice), "HOST\\alice");
}

// Records the order the dispatcher calls generators in.
std::vector<std::string> g_calls;
std::map<report_kind, const char*> g_fail;
template <report_kind K>
const char* Recorder(report_mgr_nt*, int32_t iPass) {
  g_calls.push_back(std::string(report_kind_name(K)) + "/" + std::to_string(iPass));
  auto it = g_fail.find(K);
  return it != g_fail.end() && iPass == 0 ? it->second : nullptr;
}

class DispatchTest : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    g_calls.clear();
    g_fail.clear();
    Register<0>();
  }
  void TearDown() override {
    for (auto& [k, pf] : saved) report_mgr_nt::register_generator(k, pf);
    ReportTest::TearDown();
  }
  template <int I>
  void Register() {
    if constexpr (I < static_cast<int>(report_kind::count)) {
      constexpr auto k = static_cast<report_kind>(I);
      saved.emplace_back(k, report_mgr_nt::register_generator(k, Recorder<k>));
      Register<I + 1>();
    }
  }
  std::vector<std::pair<report_kind, report_generator>> saved;
};

TEST_F(DispatchTest, EnabledReportsRunInTheFixedOrderWithTheirPasses) {
  auto& c = form()->common;
  for (auto* b : {&c.aged.block, &c.large.block, &c.zero, &c.all, &c.tree.block, &c.summary,
                  &form()->acls.block, &form()->filetype}) {
    b->TurnFlagOn(1);
  }
  c.all.TurnFlagOn(1024);
  c.trend_flags.TurnFlagOn(1);
  c.analyze_flags.TurnFlagOn(1);
  // The reserved block at 11,026 starts nothing.
  c.reserved_11026.block.TurnFlagOn(1);
  report_mgr_nt m;
  EXPECT_EQ(Run(&m), nullptr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"aged/0", "large/0", "zero/0", "all/0", "all/1",
                                               "tree/0", "summary/0", "analyze/0", "filetype/0",
                                               "trend/0", "trend/1", "acls/0"}));
}

TEST_F(DispatchTest, RememberedFailuresLetTheRunGoOnAndEndingOnesStopIt) {
  auto& c = form()->common;
  for (auto* b : {&c.aged.block, &c.large.block, &c.all, &c.summary}) b->TurnFlagOn(1);
  g_fail[report_kind::aged] = "aged failed";
  {
    report_mgr_nt m;
    EXPECT_STREQ(Run(&m), "aged failed");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"aged/0", "large/0", "all/0", "summary/0"}));
  }
  g_calls.clear();
  g_fail[report_kind::all] = "all failed";
  {
    report_mgr_nt m;
    EXPECT_STREQ(Run(&m), "all failed");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"aged/0", "large/0", "all/0"}));
  }
}

TEST_F(DispatchTest, NoRunFlagNoFileAndAMissingGeneratorIsAClearError) {
  report_mgr_nt m;
  EXPECT_EQ(Run(&m), nullptr);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(outputs->count(), 0);
  report_mgr_nt::register_generator(report_kind::tree, nullptr);
  form()->common.tree.block.TurnFlagOn(1);
  report_mgr_nt m2;
  list_mgr* o2 = nullptr;
  const char* pc = m2.run_reports(&sci, &entry->entry, &om, policy.get(), &o2, nullptr, nullptr);
  ASSERT_NE(pc, nullptr);
  EXPECT_NE(std::string(pc).find("\"tree\" report is not available"), std::string::npos);
}

TEST_F(ReportTest, EntryLimitAndPerOwnerPassCountPerOwner) {
  // An install directory without AutoMail files: every owner is mailed
  // under the name the report shows.
  GvSetMachineRoot(tmp.path());
  fs::path install = tmp / "Program Files" / "Gravonel";
  fs::create_directories(install / "bin");
  HKEY hk = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEngineProductKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &hk, nullptr),
            ERROR_SUCCESS);
  std::string dir = install.string();
  RegSetValueExA(hk, "GRAVONEL_DIR", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                 static_cast<DWORD>(dir.size() + 1));
  RegCloseKey(hk);
  report_generator saved_all = report_mgr_nt::register_generator(report_kind::all, ColumnarAll);
  ManyFiles(12);  // four files of each of three owners
  std::string out = (tmp / "out").string();
  fs::create_directories(out);
  Enable(&form()->common.all, out, {1024});
  form()->common.all.entry_limit = 3;
  report_mgr_nt m;
  ASSERT_EQ(Run(&m), nullptr);
  report_mgr_nt::register_generator(report_kind::all, saved_all);
  std::string text = ReadAll(fs::path(out) / "all_Cdatav2.rpt");
  EXPECT_NE(text.find("This report contains the first 3 entries"), std::string::npos);
  EXPECT_NE(text.find("GRAND TOTALS: 3 files"), std::string::npos);
  // One automatic-mail output per owner, each with three lines and its
  // own totals.
  ASSERT_EQ(automail->count(), 3);
  std::vector<std::string> owners;
  for (const char* p = automail->first(); p == nullptr; p = automail->next()) {
    void* pv = nullptr;
    automail->current(&pv);
    auto* a = static_cast<automail_record*>(pv);
    owners.emplace_back(a->owner);
    a->output->close_file();
    std::string body = ReadAll(EngineHostPath(a->output->file_name()));
    EXPECT_NE(body.find("GRAND TOTALS: 3 files"), std::string::npos) << body;
    EXPECT_EQ(std::count(body.begin(), body.end(), '|'), 3 * 4) << body;
    EXPECT_STREQ(a->mail._pcUserToMail, a->owner);
    a->output->delete_file();
  }
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, (std::vector<std::string>{"<User Id Could Not Be Mapped>", "HOST\\alice",
                                              "HOST\\bob"}));
  ErrorState::Reset(GlobalErrorState());
}

TEST(ReportSort, StableByUnsignedKeysWithTiesInTheirPreviousOrder) {
  list_mgr l(0, NT_ClientFileHeader::Deallocate);
  std::vector<std::pair<uint64_t, const char*>> in = {
      {5, "a"}, {0xFFFFFFFFull, "b"}, {5, "c"}, {1ull << 33, "d"}, {0, "e"}, {5, "f"}};
  for (auto& [size, name] : in) {
    auto* h = new NT_ClientFileHeader();
    h->SetFileSize(size);
    h->SetFileName(name);
    l.append_key(static_cast<uint32_t>(size & 0xFF), h);
  }
  ASSERT_EQ(report_mgr_nt::sort_headers(&l, [](const NT_ClientFileHeader& a,
                                                const NT_ClientFileHeader& b) {
              return a.GetFileSize64() < b.GetFileSize64();
            }, true),
            nullptr);
  auto order = [&l] {
    std::string s;
    for (const char* p = l.first(); p == nullptr; p = l.next()) {
      void* pv = nullptr;
      uint32_t key = 0;
      l.currentkey(&key, &pv);
      auto* h = static_cast<NT_ClientFileHeader*>(pv);
      s += h->GetFileName();
      EXPECT_EQ(key, static_cast<uint32_t>(h->GetFileSize64() & 0xFF));
    }
    return s;
  };
  EXPECT_EQ(order(), "dbacfe");
  // A list already in the order asked for stays as it is, ties included,
  // and is left at its first node; a keyed sort then reorders it.
  auto size_key = [](const NT_ClientFileHeader& h) { return h.GetFileSize64(); };
  auto name_less = [](const NT_ClientFileHeader& a, const NT_ClientFileHeader& b) {
    return std::strcmp(a.GetFileName(), b.GetFileName()) < 0;
  };
  l.last();
  ASSERT_EQ(report_mgr_nt::sort_headers(&l, [](const NT_ClientFileHeader& a, const NT_ClientFileHeader& b) {
              return a.GetFileSize64() < b.GetFileSize64();
            }, true),
            nullptr);
  void* pv = nullptr;
  ASSERT_EQ(l.current(&pv), nullptr);
  EXPECT_STREQ(static_cast<NT_ClientFileHeader*>(pv)->GetFileName(), "d");
  EXPECT_EQ(order(), "dbacfe");
  ASSERT_EQ(report_mgr_nt::sort_headers_by_key(&l, size_key, name_less), nullptr);
  EXPECT_EQ(order(), "eacfbd");
  l.last();
  ASSERT_EQ(report_mgr_nt::sort_headers_by_key(&l, size_key, name_less), nullptr);
  ASSERT_EQ(l.current(&pv), nullptr);
  EXPECT_STREQ(static_cast<NT_ClientFileHeader*>(pv)->GetFileName(), "e");
  EXPECT_EQ(order(), "eacfbd");
}

// The keyed sort orders as a stable comparison sort by (key, tie order)
// does, whatever the keys: all alike, differing in the low bytes only, in
// the high bytes only, over the whole width; with and without a tie order.
TEST(ReportSort, KeyedSortEqualsAStableComparisonSort) {
  std::mt19937_64 rng(1216);
  const std::vector<std::function<uint64_t()>> keys = {
      [] { return uint64_t{7}; },
      [&rng] { return rng() % 3; },
      [&rng] { return rng() % 700; },
      [&rng] { return (rng() % 5) << 40; },
      [&rng] { return UINT64_MAX - (rng() % 70000); },
      [&rng] { return rng(); },
  };
  for (size_t k = 0; k < keys.size(); ++k) {
    for (bool ties : {false, true}) {
      SCOPED_TRACE("keys " + std::to_string(k) + (ties ? " with names" : ""));
      list_mgr l(0, NT_ClientFileHeader::Deallocate);
      std::vector<std::pair<uint64_t, std::string>> expected;
      for (int i = 0; i < 3000; ++i) {
        auto* h = new NT_ClientFileHeader();
        uint64_t key = keys[k]();
        std::string name = std::string(1, static_cast<char>('a' + rng() % 4)) + std::to_string(i);
        h->SetFileSize(key);
        h->SetFileName(name.c_str());
        l.append_key(static_cast<uint32_t>(i), h);
        expected.emplace_back(key, name);
      }
      std::stable_sort(expected.begin(), expected.end(), [ties](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return ties && a.second.substr(0, 1) < b.second.substr(0, 1);
      });
      auto first_letter_less = [](const NT_ClientFileHeader& a, const NT_ClientFileHeader& b) {
        return a.GetFileName()[0] < b.GetFileName()[0];
      };
      ASSERT_EQ(report_mgr_nt::sort_headers_by_key(
                    &l, [](const NT_ClientFileHeader& h) { return h.GetFileSize64(); },
                    ties ? std::function<bool(const NT_ClientFileHeader&, const NT_ClientFileHeader&)>(first_letter_less)
                         : nullptr),
                nullptr);
      size_t i = 0;
      for (const char* p = l.first(); p == nullptr; p = l.next(), ++i) {
        void* pv = nullptr;
        ASSERT_EQ(l.current(&pv), nullptr);
        auto* h = static_cast<NT_ClientFileHeader*>(pv);
        ASSERT_LT(i, expected.size());
        ASSERT_EQ(h->GetFileSize64(), expected[i].first) << i;
        ASSERT_EQ(std::string(h->GetFileName()), expected[i].second) << i;
      }
      EXPECT_EQ(i, expected.size());
    }
  }
}

TEST(ReportFigures, KilobytesTotalsAndClampsAreWide) {
  struct {
    uint64_t bytes, kb;
  } cases[] = {{0, 0}, {1, 1}, {511, 1}, {512, 1}, {1535, 1}, {1536, 2},
               {5ull << 30, 5ull << 20}, {(1ull << 42) + 600, (1ull << 32) + 1}};
  for (auto& c : cases) EXPECT_EQ(SizeInKb(c.bytes), c.kb) << c.bytes;
  const char* labels[] = {"Files", "Kb", "Largest", nullptr};
  report_totals t(labels);
  t.add(0, 3);
  t.add(1, 3ull << 32);
  t.add(1, 5);
  t.max(2, 7);
  t.max(2, 1ull << 40);
  t.set_suffix(1, " Kb");
  EXPECT_EQ(t.format(), "3-Files  12884901893-Kb Kb  1099511627776-Largest  ");
  t.average(1, 3);
  EXPECT_EQ(t.value(1), (3ull << 32) / 3 + 1);
  t.reset();
  EXPECT_EQ(t.value(1), 0u);
  EXPECT_EQ(clamp_u32(1ull << 40), 0xFFFFFFFFu);
  EXPECT_EQ(clamp_u32(12), 12u);
}

TEST(ReportText, NamesWildcardsAndExportNames) {
  EXPECT_EQ(clean_name("a|b\nc\x01\xff"), "a!b?c??");
  // Runs of markers are counted across plain text and broken by any other
  // character, a multi-byte one included; bars and control characters are
  // replaced wherever they stand among plain text.
  struct {
    const char* in;
    const char* name;  // clean_name
    const char* csv;   // csv_field
  } texts[] = {
      {"ab----------\xc3\xa9----------cd", "ab---------.-\xc3\xa9---------.-cd",
       "\"ab----------\xc3\xa9----------cd\""},
      {"x=========y==========z|w", "x=========y=========.=z!w", "\"x=========y==========z|w\""},
      {"\xe2\x82\xac|ok\x7f\xc3(tail________________", "\xe2\x82\xac!ok??(tail_________._______",
       "\"\xe2\x82\xac|ok??(tail________________\""},
      {"plain text with | bar", "plain text with ! bar", "\"plain text with | bar\""},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(clean_name(t.in), t.name) << t.in;
    EXPECT_EQ(csv_field(t.in), t.csv) << t.in;
  }
  EXPECT_EQ(clean_name("ok-é"), "ok-é");
  EXPECT_EQ(clean_name(std::string(12, '_').c_str()), "_________.___");
  EXPECT_EQ(csv_field("say \"hi\", ok"), "\"say \"\"hi\"\", ok\"");
  EXPECT_EQ(export_file_name("C:\\out.d\\large_C.rpt", "csv"), "C:\\out.d\\large_C.csv");
  EXPECT_EQ(export_file_name("C:\\out.d\\large_C", "html"), "C:\\out.d\\large_C.html");
  EXPECT_EQ(export_file_name("C:\\out\\x.rpt;3", "csv"), "C:\\out\\x.csv");
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } w[] = {{"*.txt", "a.txt", true}, {"*.txt", "a.doc", false}, {"a%c.*", "abc.x", true},
           {"a%c.*", "ac.x", false}, {"*", "abc", true}, {"*.*", "abc.def", true}};
  for (auto& c : w) EXPECT_EQ(match_wildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  char buf[] = "C:\\da-ta.v2";
  EXPECT_STREQ(keep_alphanumerics(buf), "Cdatav2");
  EXPECT_STREQ(file_extension("a.b.txt"), ".txt");
  EXPECT_STREQ(file_extension("abc"), "");
}

TEST_F(ReportTest, FileNamesFollowTheObjectAndTheClock) {
  report_mgr_nt m;
  m.set_context(&sci, &entry->entry, &om);
  char out[1024];
  ASSERT_EQ(m.build_file_name(out, sizeof out, "C:\\o.d", "aged", &entry->entry, true), nullptr);
  EXPECT_STREQ(out, "C:\\o.d\\aged_Cdatav2_2026-03-01-12-00-00");
  ASSERT_EQ(m.build_file_name(out, sizeof out, "C:\\o\\", "aged", &entry->entry, false), nullptr);
  EXPECT_STREQ(out, "C:\\o\\aged_Cdatav2");
  object_entry plain;
  std::snprintf(plain.name, sizeof plain.name, "%s", "nobackslash");
  ASSERT_EQ(m.build_file_name(out, sizeof out, "C:\\o", "aged", &plain, false), nullptr);
  EXPECT_STREQ(out, "C:\\o\\aged");
  EXPECT_NE(m.build_file_name(out, 10, "C:\\o", "aged", &entry->entry, false), nullptr);
  EXPECT_STREQ(out, "");
  policy_report_structure_nodef b;
  ASSERT_EQ(b.SetOutputFolder("C:\\o.d"), 0);
  ASSERT_EQ(m.open_report(&b, "x.y"), nullptr);
  EXPECT_STREQ(m.report_path(), "C:\\o.d\\x.y_Cdatav2");
  ASSERT_EQ(m.open_report(&b, "large"), nullptr);
  EXPECT_STREQ(m.report_path(), "C:\\o.d\\large_Cdatav2.rpt");
  EXPECT_STREQ(b.output_folder, "C:\\o.d");
}

// Starts report out on m, its headers reset to the one line "T".
void StartHeaderedReport(report_mgr_nt* m, list_mgr* outs, const std::string& out) {
  m->set_lists(outs, nullptr, nullptr);
  ASSERT_EQ(m->start_report(out.c_str()), nullptr);
  m->reset_headers();
  m->set_header_line(0, "T");
}

TEST_F(ReportTest, UserHeaderFromAFileReadsLfAndCrLfAlikeAndCutsLongWords) {
  std::string out = (tmp / "u.rpt").string();
  WriteAll(tmp / "lf.txt", "one two\nthree\n");
  WriteAll(tmp / "crlf.txt", "one two\r\nthree\r\n" + std::string(3000, 'w') + "\r\n");
  report_mgr_nt m;
  list_mgr outs(0);
  StartHeaderedReport(&m, &outs, out);
  ASSERT_EQ(m.read_user_header(("!" + (tmp / "lf.txt").string()).c_str()), nullptr);
  ASSERT_EQ(m.read_user_header(("!" + (tmp / "crlf.txt").string()).c_str()), nullptr);
  EXPECT_NE(m.read_user_header(("!" + (tmp / "missing.txt").string()).c_str()), nullptr);
  m.close_report();
  std::vector<std::string> lines = Lines(ReadAll(out));
  std::vector<std::string> words;
  for (auto& l : lines) {
    if (l == "one" || l == "two" || l == "three") words.push_back(l);
    if (!l.empty() && l[0] == 'w') EXPECT_EQ(l.size(), 1024u);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"one", "two", "three", "one", "two", "three"}));
  ErrorState::Reset(GlobalErrorState());
}

// The header file is reached as a report is: another user's link on its
// path, or a link at its name, is refused, never followed to a file whose
// words would then stand in a report its user may read.
TEST_F(ReportTest, AUserHeaderFileIsNeverReadThroughAnotherUsersLink) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  std::filesystem::create_directories(tmp / "secret");
  std::filesystem::create_directories(tmp / "headers");
  WriteAll(tmp / "secret" / "head.txt", "rootsecret\n");
  WriteAll(tmp / "headers" / "head.txt", "ownheader\n");
  std::filesystem::create_directory_symlink(tmp / "secret", tmp / "theirs");
  ASSERT_EQ(::lchown((tmp / "theirs").c_str(), 65534, 65534), 0);
  std::filesystem::create_symlink(tmp / "secret" / "head.txt", tmp / "headers" / "link.txt");
  std::string out = (tmp / "h.rpt").string();
  report_mgr_nt m;
  list_mgr outs(0);
  StartHeaderedReport(&m, &outs, out);
  ASSERT_EQ(m.read_user_header(("!" + (tmp / "headers" / "head.txt").string()).c_str()), nullptr);
  EXPECT_NE(m.read_user_header(("!" + (tmp / "theirs" / "head.txt").string()).c_str()), nullptr);
  EXPECT_NE(m.read_user_header(("!" + (tmp / "headers" / "link.txt").string()).c_str()), nullptr);
  m.close_report();
  const std::string text = ReadAll(out);
  EXPECT_NE(text.find("ownheader"), std::string::npos) << text;
  EXPECT_EQ(text.find("rootsecret"), std::string::npos) << text;
  ErrorState::Reset(GlobalErrorState());
}

}  // namespace
}  // namespace hc
