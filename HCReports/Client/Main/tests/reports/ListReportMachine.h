// A temporary machine whose volume C: holds a generated tree in C:\data, on
// which the list reports run through the report manager, the object
// manager and the in-process server, writing to C:\out. Needs root (the
// machine's folders and the tree's owners).
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ReportFiles.h"
#include "gvtest/TempDir.h"
#include "gvtest/TreeGen.h"
#include "hc/ErrorState.h"
#include "hc/NT_Server.h"
#include "hc/ObjectManager.h"
#include "hc/ObjectRecords.h"
#include "hc/PolicyRecords.h"
#include "hc/ReplyDispatcher.h"
#include "hc/ReportManager.h"
#include "hc/EngineRequest.h"
#include "hc/list_mgr.h"
#include "machine/Command.h"
#include "nt/Clock.h"
#include "nt/Machine.h"

namespace listreport {

namespace fs = std::filesystem;

using reporttest::CsvFields;
using reporttest::Lines;

// Compares a report with its golden file tests/golden/<folder>/<name>;
// GV_UPDATE_GOLDEN=1 rewrites the golden instead.
inline void CheckGolden(const std::string& folder, const std::string& name, const std::string& actual) {
  std::string path = (fs::path(GV_ENGINE_TESTS_DIR) / "golden" / folder / name).string();
  if (const char* pc = std::getenv("GV_UPDATE_GOLDEN"); pc != nullptr && *pc == '1') {
    fs::create_directories(fs::path(path).parent_path());
    reporttest::WriteAll(path, actual);
  }
  ASSERT_TRUE(fs::exists(path)) << "missing golden " << path;
  EXPECT_EQ(reporttest::ReadAll(path), actual) << "differs from " << path;
}

// What a shell command prints.
inline std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Runs the calling thread without the capabilities that let root read any
// folder, so a mode-000 folder is unreadable to it; restores them at the end.
class NoDacOverride {
 public:
  NoDacOverride() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    hdr_.pid = 0;
    ok_ = syscall(SYS_capget, &hdr_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct d[2];
    std::memcpy(d, saved_, sizeof d);
    d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = syscall(SYS_capset, &hdr_, d) == 0;
  }
  ~NoDacOverride() {
    if (ok_) syscall(SYS_capset, &hdr_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

class ListReportTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the machine's folders and the tree's owners need root";
    setenv("TZ", "UTC", 1);
    tzset();
    root_ = dir_.path() / "m";
    std::ostringstream out, err;
    ASSERT_EQ(GvMachineMain({"init", "--root", root_.string(), "--volume", "C:"}, out, err), 0) << err.str();
    GvSetMachineRoot(root_);
    volume_ = root_ / "volumes" / "C";
    data_ = volume_ / "data";
    out_ = volume_ / "out";
    fs::create_directories(out_);
    fs::create_directories(root_ / "Program Files" / "Gravonel" / "bin");
    unsetenv("HALCREN_TMP");
    hc::ErrorState::Reset(hc::GlobalErrorState());
    hc::InstallReplyDispatcher();
    hc::NT_Server::Install();
    GvSetClock(GvTime(std::chrono::seconds(now_)));
  }
  void TearDown() override {
    GvSetClock(std::nullopt);
    for (const auto& t : trees_) gvtest::make_removable(t);
    hc::ErrorState::Reset(hc::GlobalErrorState());
  }

  // Builds the tree below C:\data (times against the pinned clock).
  const gvtest::Tree& Make(gvtest::TreeShape shape) {
    shape.now = now_;
    trees_.push_back(gvtest::make_tree(data_, shape));
    return trees_.back();
  }

  // Enables a block: run flag, output folder C:\out and the given codes.
  static void Enable(hc::policy_report_structure_nodef& b, std::initializer_list<int32_t> codes = {}) {
    b.TurnFlagOn(1);
    for (int32_t c : codes) b.TurnFlagOn(c);
    ASSERT_EQ(b.SetOutputFolder("C:\\out"), 0);
  }

  // Runs a report policy set up by fnSetup on C:\data; the manager's
  // result text ("" for none). With pclObjects the run uses that object
  // manager (and what it keeps from earlier runs), else one of its own.
  std::string Run(const std::function<void(hc::KPOL_NTREPORT_BUFFER&)>& fnSetup,
                  const std::string& object = "C:\\data\\*.*", hc::object_mgr* pclObjects = nullptr) {
    auto policy = std::make_unique<hc::KPOLICY_BUFFER>();
    std::memset(static_cast<void*>(policy.get()), 0, sizeof *policy);
    policy->KPOL_HEADER.type = hc::kPolicyNtReports;
    fnSetup(*reinterpret_cast<hc::KPOL_NTREPORT_BUFFER*>(policy.get()));
    hc::KOBJ_BUFFER obj;
    obj.Clear();
    std::snprintf(obj.KOBJ_T_NAME, sizeof obj.KOBJ_T_NAME, "%s", object.c_str());
    std::snprintf(obj.KOBJ_R_DATA.KOBJ_T_ENTRY, sizeof obj.KOBJ_R_DATA.KOBJ_T_ENTRY, "%s", object.c_str());
    obj.KOBJ_R_DATA.KOBJ_B_FLAGS.TurnFlagOn(hc::kObjClassWindowsNT);
    obj.KOBJ_L_OID = 1;
    hc::list_mgr members(1);
    members.append_key(1, &obj);
    hc::object_entry entry;
    std::snprintf(entry.name, sizeof entry.name, "%s", object.c_str());
    entry.record_id = 1;
    entry.obj_class = 4;
    entry.members = &members;
    hc::Server_Communication_interface sci;
    hc::object_mgr own;
    hc::object_mgr& om = pclObjects != nullptr ? *pclObjects : own;
    hc::list_mgr* outputs = nullptr;
    hc::list_mgr* scripts = nullptr;
    hc::list_mgr* automail = nullptr;
    std::string result;
    {
      hc::report_mgr_nt m;
      const char* pc = m.run_reports(&sci, &entry, &om, policy.get(), &outputs, &scripts, &automail);
      result = pc != nullptr ? pc : "";
    }
    return result;
  }

  // The report file of a short name with the given extension in C:\out
  // (empty path when there is none).
  fs::path Output(const std::string& shortName, const std::string& ext) const {
    for (const auto& e : fs::directory_iterator(out_)) {
      std::string n = e.path().filename().string();
      if (n.rfind(shortName + "_", 0) == 0 && e.path().extension() == ext) return e.path();
    }
    return {};
  }

  // The comma-delimited rows of a report (headings left out: rows whose
  // first field is a number).
  std::vector<std::vector<std::string>> CsvRows(const std::string& shortName) const {
    std::vector<std::vector<std::string>> rows;
    fs::path p = Output(shortName, ".csv");
    if (p.empty()) return rows;
    for (const std::string& l : Lines(reporttest::ReadAll(p))) {
      if (l.empty() || l[0] == '"') continue;
      rows.push_back(CsvFields(l));
    }
    return rows;
  }

  // The engine's directory text of a path below C:\data ("C:\data\a\b\").
  static std::string EngineDir(const std::string& rel) {
    std::string dir = "C:\\data\\";
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos) {
      std::string d = rel.substr(0, slash);
      for (char& c : d)
        if (c == '/') c = '\\';
      dir += d + "\\";
    }
    return dir;
  }

  // "dir|name" keys of the rows (name in field iName, directory in iDir).
  static std::multiset<std::string> Keys(const std::vector<std::vector<std::string>>& rows, size_t iName,
                                         size_t iDir) {
    std::multiset<std::string> s;
    for (const auto& r : rows)
      if (r.size() > std::max(iName, iDir)) s.insert(r[iDir] + "|" + r[iName]);
    return s;
  }

  // The same keys from `find` output of "%P\0" records.
  static std::multiset<std::string> FindKeys(const std::string& findArgs, const fs::path& top) {
    std::string out = Shell("cd '" + top.string() + "' && find . " + findArgs + " -printf '%P\\0'");
    std::multiset<std::string> s;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\0', start);
      std::string rel = out.substr(start, end - start);
      start = end + 1;
      size_t slash = rel.rfind('/');
      s.insert(EngineDir(rel) + "|" + (slash == std::string::npos ? rel : rel.substr(slash + 1)));
    }
    return s;
  }

  long long now_ = 1772366400;  // 2026-03-01 12:00:00 UTC
  gvtest::TempDir dir_{"listrpt"};
  fs::path root_, volume_, data_, out_;
  std::vector<gvtest::Tree> trees_;
};

}  // namespace listreport
