// The duplicate file report: files that exist more than once with the same
// name and the same size in bytes, grouped by size and name, with the Kb
// that every copy but the last of each run takes up. Directories are not
// files and never form a run.
#include <cinttypes>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "FileListCommon.h"
#include "hc/NT_FileHeader.h"
#include "hc/PolicyRecords.h"
#include "hc/Reports.h"
#include "hc/list_mgr.h"

namespace hc {

using namespace filelist;

namespace {

bool SameFile(const NT_ClientFileHeader& a, const NT_ClientFileHeader& b) {
  return a.GetRecordId() == b.GetRecordId() && a.GetParentId() == b.GetParentId() &&
         a.GetTree() == b.GetTree();
}

// What the walk decided for a listed header: listed as a copy that counts
// as wasted, or as the last member of its run.
enum : uint8_t { kListedWasted = 1, kListedLast = 2 };

}  // namespace

const char* DuplicatesReport(report_mgr_nt* m, int32_t iPass) {
  policy_report_structure_nodef* b = &m->nt_form()->common.duplicates.block;
  const std::string strFilter1(b->filter_text, strnlen(b->filter_text, sizeof b->filter_text));
  const std::string strFilter2(b->second_filter_text, strnlen(b->second_filter_text, sizeof b->second_filter_text));

  struct {
    uint64_t files = 0, kb = 0, wasted = 0;
  } c;
  std::unordered_map<const NT_ClientFileHeader*, uint8_t> mapListed;
  std::string strLastShown;

  file_list_report r;
  r.short_name = "duplicates";
  r.title = "Duplicate File Report";
  static const std::string h0 = Format("%10s | %-20s | %-32s | %-64s", "File", "File", "", "");
  static const std::string h1 = Format("%10s | %-20s | %-32s | %-64s", "Size Kb", "Owner", "Name", "Directory");
  r.headings[0] = h0.c_str();
  r.headings[1] = h1.c_str();
  r.csv_headings[0] = "\"Size\",\"Owner\",\"Name\",\"Directory\"";
  // Name, then size descending: the largest first, equal sizes by name.
  r.sort_key = [](const NT_ClientFileHeader& h) { return UINT64_MAX - h.GetFileSize64(); };
  r.less = NameLess;
  r.own_filters = true;
  // The run detection over the sorted list: a header is listed when it
  // equals the next one (and passes the owner filters), or when it closes a
  // run, whatever its owner.
  r.prepare = [&](list_mgr* pclList, int32_t iThisPass) {
    mapListed.clear();
    std::vector<const NT_ClientFileHeader*> vFiles;
    for (const char* p = pclList->first(); p == nullptr; p = pclList->next()) {
      void* pv = nullptr;
      if (pclList->current(&pv) != nullptr || pv == nullptr) break;
      auto* h = static_cast<const NT_ClientFileHeader*>(pv);
      if (h->IsDirectory() == 0) vFiles.push_back(h);
    }
    bool bRun = false;
    for (size_t i = 0; i < vFiles.size(); ++i) {
      const NT_ClientFileHeader* P = vFiles[i];
      const NT_ClientFileHeader* C = i + 1 < vFiles.size() ? vFiles[i + 1] : nullptr;
      if (C != nullptr && NamesEqual(*P, *C) && P->GetFileSize64() == C->GetFileSize64() && !SameFile(*P, *C) &&
          m->owner_matches(P, strFilter2.c_str()) &&
          (iThisPass == 0 || m->owner_matches(P, strFilter1.c_str()))) {
        mapListed[P] = kListedWasted;
        bRun = true;
      } else if (bRun) {
        mapListed[P] = kListedLast;
        bRun = false;
      }
    }
  };
  r.test = [&](const NT_ClientFileHeader& h) { return mapListed.count(&h) != 0; };
  r.line = [&](const NT_ClientFileHeader& h, const std::string& dir, const std::string& owner) {
    std::string strName = h.GetFileName() ? h.GetFileName() : "";
    std::string strShown;
    if (strName != strLastShown) {
      strLastShown = strName;
      strShown = Column(ShownName(h), 32);
    }
    return FourColumnLine(SizeInKb(h.GetFileSize64()), owner.c_str(), strShown.c_str(), ColumnView(dir, 64));
  };
  r.csv_line = [](const NT_ClientFileHeader& h, const std::string& dir, const std::string& owner) {
    return CsvLine({static_cast<int64_t>(SizeInKb(h.GetFileSize64()))},
                   {owner.c_str(), h.GetFileName(), dir.c_str()});
  };
  r.count = [&](const NT_ClientFileHeader& h) {
    const uint64_t kb = SizeInKb(h.GetFileSize64());
    ++c.files;
    c.kb += kb;
    auto it = mapListed.find(&h);
    if (it != mapListed.end() && it->second == kListedWasted) c.wasted += kb;
  };
  r.reset_counters = [&] { c.files = c.kb = c.wasted = 0; };
  r.totals_line = [&] { return TotalsWasted(c.files, c.kb, c.wasted); };
  r.chart_points = 5;
  r.chart_x = "File Size KB";
  r.chart_y = "Number of Files";
  r.chart_device_maximum = true;
  r.chart_point = [](const NT_ClientFileHeader& h, float* x, float* y, std::string* label) {
    *x = static_cast<float>(SizeInKb(h.GetFileSize64()));
    *y = 1.0f;
    *label = h.GetFileName() ? h.GetFileName() : "";
  };
  return m->run_file_list_report(b, r, iPass);
}

}  // namespace hc
