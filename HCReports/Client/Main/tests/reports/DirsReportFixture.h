// The fixture of the directory, usage and trend report tests: a temporary
// machine (gvmachine init) whose volume C: is a plain folder read by the
// in-process NT server, a report policy run by report_mgr_nt on the object
// "C:\data\*.*", the clock pinned and TZ=UTC, and `find -printf` as the
// reference for what the reports must count.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EngineMachine.h"
#include "ReportFiles.h"
#include "TestEntry.h"
#include "gvtest/TempDir.h"
#include "hc/CustomRecords.h"
#include "hc/DBMS.h"
#include "hc/EngineRequest.h"
#include "hc/EnginePaths.h"
#include "hc/ErrorState.h"
#include "hc/NT_Server.h"
#include "hc/ObjectManager.h"
#include "hc/PolicyRecords.h"
#include "hc/ReplyDispatcher.h"
#include "hc/ReportManager.h"
#include "hc/list_mgr.h"
#include "machine/Command.h"
#include "nt/Clock.h"
#include "nt/Machine.h"

namespace dirsreport {

namespace fs = std::filesystem;

constexpr long long kNow = 1772366400;  // 2026-03-01 12:00:00 UTC
// A uid and gid that no account has.
constexpr uid_t kNoAccountUid = 54321;
constexpr gid_t kNoAccountGid = 54322;

// A file of `size` bytes (sparse, so sizes past 4 GiB cost no disk) with
// its owner and group and, when given (not -1), its modification and
// access times. Folders on the way are made as needed.
inline void MakeFile(const fs::path& p, uint64_t size, uid_t uid = kNoAccountUid,
                     gid_t gid = kNoAccountGid, time_t mtime = -1, time_t atime = -1) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::fchown(fd, uid, gid), 0);
  if (mtime != -1) {
    struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
  }
  ::close(fd);
}

// One entry below the object's folder as find lists it.
struct FoundEntry {
  std::string rel;  // '/'-separated
  char type;        // 'd', 'f', 'l', ...
  uint64_t size;    // apparent size
  std::string user, group;
  // Kb as the reports count it: folders and links are listed with size 0.
  uint64_t Kb() const { return type == 'f' ? hc::SizeInKb(size) : 0; }
};

// find's listing of every entry below top (NUL-separated fields, so any
// name survives).
inline std::vector<FoundEntry> FindListing(const fs::path& top) {
  std::string cmd = "find '" + top.string() + "' -mindepth 1 -printf '%P\\0%y\\0%s\\0%u\\0%g\\0'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::vector<std::string> f;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\0', at);
    if (end == std::string::npos) break;
    f.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  std::vector<FoundEntry> v;
  for (size_t i = 0; i + 5 <= f.size(); i += 5) {
    v.push_back({f[i], f[i + 1].empty() ? '?' : f[i + 1][0], std::stoull(f[i + 2]), f[i + 3], f[i + 4]});
  }
  return v;
}

// The engine's path of a folder below "C:\data\" ("" is the object's own
// folder), with its closing backslash.
inline std::string EngineDir(const std::string& rel) {
  std::string s = "C:\\data\\";
  for (char c : rel) s += c == '/' ? '\\' : c;
  if (!rel.empty()) s += '\\';
  return s;
}

using reporttest::CsvFields;
using reporttest::Lines;

// The account part of a name the server gives ("HOST\alice" → "alice").
inline std::string Account(const std::string& name) {
  size_t k = name.rfind('\\');
  return k == std::string::npos ? name : name.substr(k + 1);
}

inline std::string Golden(const std::string& name) {
  return (fs::path(GV_ENGINE_TESTS_DIR) / "golden" / "dirs_reports" / name).string();
}

// Compares with a golden file; GV_UPDATE_GOLDEN=1 rewrites it.
inline void CheckGolden(const std::string& name, const std::string& actual) {
  std::string path = Golden(name);
  if (const char* pc = std::getenv("GV_UPDATE_GOLDEN"); pc != nullptr && *pc == '1') {
    fs::create_directories(fs::path(path).parent_path());
    reporttest::WriteAll(path, actual);
  }
  ASSERT_TRUE(fs::exists(path)) << "missing golden " << path;
  EXPECT_EQ(reporttest::ReadAll(path), actual) << "differs from " << path;
}

class DirsReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "gvmachine init makes root-owned folders and needs root";
    setenv("TZ", "UTC", 1);
    tzset();
    root_ = dir_.path() / "m";
    std::ostringstream out, err;
    ASSERT_EQ(GvMachineMain({"init", "--root", root_.string(), "--volume", "C:"}, out, err), 0) << err.str();
    GvSetMachineRoot(root_);
    data_ = root_ / "volumes" / "C" / "data";
    out_ = root_ / "volumes" / "C" / "out";
    fs::create_directories(data_);
    fs::create_directories(out_);
    install_ = root_ / "Program Files" / "Gravonel";
    fs::create_directories(install_ / "bin");
    enginetest::SetRegText(hc::kEngineProductKey, "GRAVONEL_DIR", install_.string());
    unsetenv("HALCREN_TMP");
    GvSetClock(GvTime(std::chrono::seconds(kNow)));
    hc::ErrorState::Reset(hc::GlobalErrorState());
    hc::InstallReplyDispatcher();
    hc::NT_Server::Install();
    entry_ = std::make_unique<hc::testentry::TestEntry>(
        7, std::vector<std::pair<std::string, std::string>>{{"", "C:\\data\\*.*"}});
    std::snprintf(entry_->entry.name, sizeof entry_->entry.name, "%s", "C:\\data\\*.*");
    policy_ = std::make_unique<hc::KPOLICY_BUFFER>();
    std::memset(static_cast<void*>(policy_.get()), 0, sizeof(hc::KPOLICY_BUFFER));
  }
  void TearDown() override {
    GvSetClock(std::nullopt);
    hc::ErrorState::Reset(hc::GlobalErrorState());
  }

  hc::KPOL_NTREPORT_BUFFER* form() { return reinterpret_cast<hc::KPOL_NTREPORT_BUFFER*>(policy_.get()); }

  // Turns a block on with the given flag codes (reports go to out_).
  static void Enable(hc::policy_report_structure_nodef* b, std::initializer_list<int32_t> codes) {
    b->TurnFlagOn(1);
    for (int32_t c : codes) b->TurnFlagOn(c);
  }

  // Runs the policy on C:\data\*.* with a new manager and object manager.
  std::string Run() {
    hc::report_mgr_nt m;
    hc::object_mgr om;
    hc::Server_Communication_interface sci;
    hc::list_mgr* outputs = nullptr;
    hc::list_mgr* scripts = nullptr;
    hc::list_mgr* automail = nullptr;
    m.set_output_folder(out_.string().c_str());
    const char* pc = m.run_reports(&sci, &entry_->entry, &om, policy_.get(), &outputs, &scripts, &automail);
    return pc != nullptr ? pc : "";
  }

  std::string Report(const std::string& file) { return reporttest::ReadAll(out_ / file); }

  // The comma-delimited copy's rows after its iHeadings heading lines.
  std::vector<std::vector<std::string>> CsvRows(const std::string& file, size_t iHeadings = 2) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> lines = Lines(Report(file));
    for (size_t i = iHeadings; i < lines.size(); ++i) {
      if (!lines[i].empty()) rows.push_back(CsvFields(lines[i]));
    }
    return rows;
  }

  // A general configuration naming the engine's tables in the install
  // directory's "bin" folder, so the trend table can be opened.
  void WriteEngineConfiguration() {
    auto cfg = std::make_unique<hc::KCUS_MSG_BUFFER>();
    std::memset(static_cast<void*>(cfg.get()), 0, sizeof *cfg);
    cfg->KCUS_HEADER.type = hc::kConfigurationGeneral;
    auto put = [](char* pc, const char* file) {
      std::string s = std::string("%HALCREN_DBDIR%\\") + file;
      std::strncpy(pc, s.c_str(), hc::KCUST_DATA::kPathSize - 1);
    };
    put(cfg->KCUS_DATA.object_path, "Objects.dat");
    put(cfg->KCUS_DATA.policy_path, "Policies.dat");
    put(cfg->KCUS_DATA.schedule_path, "Schedules.dat");
    put(cfg->KCUS_DATA.trend_path, "Trends.dat");
    put(cfg->KCUS_DATA.audit_path, "Audit.dat");
    put(cfg->KCUS_DATA.object2_path, "Objects2.dat");
    auto rec = std::make_unique<hc::KCUSDB_BUFFER>();
    std::memcpy(static_cast<void*>(rec.get()), cfg.get(), sizeof *cfg);
    rec->SetName("General");
    rec->SetRecordId(0);
    hc::DBMS db(hc::DBMgrTypeCustomize);
    hc::DBMSStatus st = db.DBMS_Add(rec.get());
    ASSERT_EQ(st.failed, 0) << (st.message ? st.message : "");
  }

  gvtest::TempDir dir_{"dirsrpt"};
  fs::path root_, data_, out_, install_;
  std::unique_ptr<hc::testentry::TestEntry> entry_;
  std::unique_ptr<hc::KPOLICY_BUFFER> policy_;
};

}  // namespace dirsreport
