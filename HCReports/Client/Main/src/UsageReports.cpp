// The usage-by-user report ("UserUsage": the object's files totalled per
// owner) and the usage-by-account report ("account_usage": per group). One
// line per owner or group with the space, the number of files, the largest
// file and the number of directories, the biggest first, and a totals line.
//
// Every figure is 64-bit. An owner or group without an account shows as its
// numeric id, so two such owners are never added together under one text.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ReportOwnerText.h"
#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/ObjectManager.h"
#include "hc/PolicyRecords.h"
#include "hc/Reports.h"
#include "hc/list_mgr.h"
#include "hc/report_plot.h"

namespace hc {

namespace {


// One line of a usage report.
struct usage_record {
  uint64_t kb = 0;
  uint64_t files = 0;
  uint64_t largest = 0;  // Kb
  uint64_t dirs = 0;
  std::string name;

  void add(const usage_record& r) {
    kb += r.kb;
    files += r.files;
    largest = std::max(largest, r.largest);
    dirs += r.dirs;
  }
};

// What tells the two reports apart.
struct usage_kind {
  const char* short_name;
  const char* title;
  const char* last_heading;  // "User" or "Group"
  const char* chart_x;
  bool by_owner;             // owner id and object context; else group id
  const char* unnamed;       // the text of an id that names no account
};


const char* RunUsageReport(report_mgr_nt* m, policy_report_structure_nodef* b,
                           const usage_kind& k) {
  if (m->objects() == nullptr) return "REPMGR: no object manager";
  // The device figures are asked for as the report always has (a failure
  // ends it), then the files.
  void* pv = nullptr;
  if (const char* pc = m->objects()->get(m->servers(), m->entry(), 15, &pv, nullptr, 0)) {
    return pc;
  }
  pv = nullptr;
  if (const char* pc = m->objects()->get(m->servers(), m->entry(), 5, &pv, nullptr, 0)) return pc;
  auto* pclList = static_cast<list_mgr*>(pv);
  if (pclList == nullptr) return "No files found for this object";

  bool bCsv = b->flags.IsFlagOn(4096) != 0;
  bool bHtml = b->flags.IsFlagOn(16384) != 0;
  bool bChart = b->flags.IsFlagOn(8192) != 0;
  m->set_mail_flag(0);
  if (const char* pc = m->open_report(b, k.short_name)) return pc;
  std::string strPath = m->report_path();
  if (const char* pc = m->start_report(strPath.c_str())) return pc;
  if (bHtml) m->stream_html(0);
  if (bCsv) {
    if (const char* pc = m->open_csv(strPath.c_str())) return pc;
  }

  // Each owner's (or group's) files together; the user report keeps the
  // files of each object of the entry together first. An entry has few
  // trees and owners: each distinct tree (by its address) and id (its
  // whole record, byte for byte) gets its rank once, and the list is
  // sorted by the ranks, in the order comparing them would give.
  {
    auto fnId = [&k](const NT_ClientFileHeader& h) {
      const NT_SecurityId& id = k.by_owner ? h.GetOwner() : h.GetGroup();
      return std::string_view(reinterpret_cast<const char*>(&id), sizeof(KSID));
    };
    std::map<uintptr_t, uint64_t> mapTrees;
    std::map<std::string, uint64_t, std::less<>> mapIds;
    for (const char* p = pclList->first(); p == nullptr; p = pclList->next()) {
      void* pvHeader = nullptr;
      if (pclList->current(&pvHeader) != nullptr || pvHeader == nullptr) break;
      const auto* h = static_cast<const NT_ClientFileHeader*>(pvHeader);
      if (k.by_owner) mapTrees.emplace(reinterpret_cast<uintptr_t>(h->GetTree()), 0);
      std::string_view svId = fnId(*h);
      if (mapIds.find(svId) == mapIds.end()) mapIds.emplace(std::string(svId), 0);
    }
    uint64_t ullRank = 0;
    for (auto& [tree, rank] : mapTrees) rank = ullRank++;
    ullRank = 0;
    for (auto& [id, rank] : mapIds) rank = ullRank++;
    report_mgr_nt::sort_headers_by_key(
        pclList,
        [&](const NT_ClientFileHeader& h) {
          uint64_t ullTree = k.by_owner ? mapTrees.find(reinterpret_cast<uintptr_t>(h.GetTree()))->second : 0;
          return (ullTree << 32) | mapIds.find(fnId(h))->second;
        },
        nullptr);
  }

  int64_t llLimit = static_cast<int32_t>(b->entry_limit);
  m->reset_headers();
  m->set_header_line(0, k.title);
  std::string strObject = "Object: " + clean_name(m->entry() != nullptr ? m->entry()->name : "");
  m->set_header_line(1, strObject.c_str());
  if (llLimit > 0) {
    m->add_header_line(2, "");
    std::string s = "This report contains the first " + std::to_string(llLimit) + " entries";
    m->set_header_line(3, s.c_str());
  }
  m->add_header_line(4, "");
  char acHead[256];
  const char* const kHead1[] = {"Total", "Number", "Largest", "", ""};
  const char* const kHead2[] = {"Space", "of Files", "File", "Dirs", k.last_heading};
  for (const char* const* h : {kHead1, kHead2}) {
    std::snprintf(acHead, sizeof acHead, "%10s | %8s | %8s | %8s | %-20s", h[0], h[1], h[2], h[3],
                  h[4]);
    m->add_header_line(5, acHead);
  }
  std::unique_ptr<report_plot> pclChart;
  if (bChart) {
    pclChart = std::make_unique<report_plot>(10);
    std::string strSecond = std::string(m->header_line(1)) + "   " + m->header_line(2);
    pclChart->set_titles(m->header_line(0), strSecond.c_str(), k.chart_x, "Usage");
    pclChart->set_kind(report_plot::kKindSum);
  }
  if (bCsv) {
    for (const char* const* h : {kHead1, kHead2}) {
      std::snprintf(acHead, sizeof acHead, "\"%s\",\"%s\",\"%s\",\"%s\",\"%s\"", h[0], h[1], h[2],
                    h[3], h[4]);
      if (const char* pc = m->write_csv_line(acHead)) return pc;
    }
  }
  std::string strHead(b->head_text, strnlen(b->head_text, sizeof b->head_text));
  m->set_user_header(strHead.c_str());

  // Group sums: a group is a run of files with the same id (and, for
  // owners, the same object context).
  std::vector<usage_record> groups;
  const NT_ClientFileHeader* pclFirst = nullptr;
  usage_record cur;
  auto close_group = [&]() {
    if (pclFirst == nullptr) return;
    cur.name = report_owner_text(m, k.by_owner ? pclFirst->GetOwner() : pclFirst->GetGroup(),
                                 k.unnamed);
    groups.push_back(cur);
    cur = usage_record{};
  };
  for (const char* p = pclList->first(); p == nullptr; p = pclList->next()) {
    void* pvHeader = nullptr;
    if (pclList->current(&pvHeader) != nullptr || pvHeader == nullptr) break;
    const auto* h = static_cast<const NT_ClientFileHeader*>(pvHeader);
    if (pclFirst != nullptr) {
      bool bSame = k.by_owner ? (pclFirst->GetOwner().Compare(h->GetOwner()) == 0 &&
                                 pclFirst->GetTree() == h->GetTree())
                              : pclFirst->GetGroup().Compare(h->GetGroup()) == 0;
      if (!bSame) {
        close_group();
        pclFirst = nullptr;
      }
    }
    if (pclFirst == nullptr) pclFirst = h;
    uint64_t ullKb = SizeInKb(h->GetFileSize64());
    cur.kb += ullKb;
    cur.files += 1;
    cur.largest = std::max(cur.largest, ullKb);
    if (h->IsDirectory()) cur.dirs += 1;
  }
  close_group();

  // The user report adds up the groups of one name (an owner with files in
  // several objects of the entry gets one line); the account report keeps
  // each group.
  std::vector<usage_record> lines;
  if (k.by_owner) {
    std::map<std::string, usage_record> byName;
    for (const usage_record& g : groups) {
      usage_record& r = byName[g.name];
      r.name = g.name;
      r.add(g);
    }
    for (auto& [name, r] : byName) lines.push_back(std::move(r));
  } else {
    lines = std::move(groups);
  }
  // The largest total first, equal totals by name.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const usage_record& a, const usage_record& b2) { return a.name < b2.name; });
  std::stable_sort(lines.begin(), lines.end(),
                   [](const usage_record& a, const usage_record& b2) { return a.kb > b2.kb; });

  static const char* const kLabels[] = {"File Size Kb", "Files", "Largest File", "Dirs", nullptr};
  report_totals totals(kLabels);
  totals.reset(0);
  int64_t llWritten = 0;
  for (const usage_record& r : lines) {
    if (llLimit > 0 && llWritten >= llLimit) break;
    totals.add(0, r.kb);
    totals.add(1, r.files);
    totals.max(2, r.largest);
    totals.add(3, r.dirs);
    std::string strName = clean_name(r.name.c_str());
    std::vector<char> line(strName.size() + 128);
    std::snprintf(line.data(), line.size(), "%10llu | %8llu | %8llu | %8llu | %-20s",
                  static_cast<unsigned long long>(r.kb), static_cast<unsigned long long>(r.files),
                  static_cast<unsigned long long>(r.largest),
                  static_cast<unsigned long long>(r.dirs), strName.c_str());
    if (const char* pc = m->write_line(line.data(), true)) return pc;
    if (pclChart) {
      if (const char* pc = pclChart->add_point(static_cast<float>(llWritten),
                                               static_cast<float>(r.kb), strName.c_str())) {
        return pc;
      }
    }
    if (bCsv) {
      std::string s = std::to_string(r.kb) + "," + std::to_string(r.files) + "," +
                      std::to_string(r.largest) + "," + std::to_string(r.dirs) + "," +
                      csv_field(r.name.c_str());
      if (const char* pc = m->write_csv_line(s.c_str())) return pc;
    }
    ++llWritten;
  }
  if (pclChart) {
    pclChart->set_y_maximum(static_cast<float>(m->device_blocks(m->entry())));
    const char* pc = pclChart->write(strPath.c_str());
    pclChart.reset();
    if (pc != nullptr) return pc;
  }
  if (llWritten > 0) {
    if (const char* pc = m->write_separator('_')) return pc;
    std::string t = totals.format();
    if (const char* pc = m->write_line(t.c_str(), false)) return pc;
    if (const char* pc = m->close_report()) return pc;
    if (bHtml) {
      if (const char* pc = m->export_html(strPath.c_str(), 0)) return pc;
    }
  } else {
    if (const char* pc = m->close_report()) return pc;
  }
  return nullptr;
}

}  // namespace

const char* UserUsageReport(report_mgr_nt* m, int32_t) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "report_mgr_nt::userusage_report");
  if (m == nullptr || m->nt_form() == nullptr) return "REPMGR: no policy record";
  static const usage_kind k = {"UserUsage", "Usage by User Report", "User", "User", true,
                               report_formatter::kUnmappedOwner};
  return RunUsageReport(m, &m->nt_form()->common.user_usage, k);
}

const char* AccountUsageReport(report_mgr_nt* m, int32_t) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "report_mgr_nt::account_usage_report");
  if (m == nullptr || m->nt_form() == nullptr) return "REPMGR: no policy record";
  static const usage_kind k = {"account_usage", "Usage by Account Report", "Group", "ACCOUNT",
                               false, "<NONE>"};
  return RunUsageReport(m, &m->nt_form()->account_usage, k);
}

}  // namespace hc
