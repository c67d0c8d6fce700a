// The overview reports: the summary (an object's space, its aged,
// unaccessed and large files and its files by registered type), analyze
// (total, used and free space per member object) and file types (every
// file, grouped by extension, in the file-list frame).
//
// Figures are 64-bit and percentages floating point, so volumes past 4 TiB
// and files past 4 GiB keep their real figures. A device record's blocks
// count blk_size Kb each (DeviceKb).
#include "hc/Reports.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "FileListCommon.h"
#include "hc/ErrorState.h"
#include "hc/FileExtentionInfo.h"
#include "hc/NT_FileHeader.h"
#include "hc/ObjectManager.h"
#include "hc/PolicyRecords.h"
#include "hc/ReportTexts.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/list_mgr.h"
#include "hc/report_plot.h"

namespace hc {
namespace {

using ull = unsigned long long;

// A header without a name is treated as having an empty one, so the sorting, extension and
// printing code can hand the result straight to C string functions.
const char* NameOf(const NT_ClientFileHeader& h) {
  return h.GetFileName() != nullptr ? h.GetFileName() : "";
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a signed char gives for bytes above 127. A null pointer gives an empty string. In the summary
// both the registered extensions and the file extensions pass through here, so upper and lower
// case match each other.
std::string Lower(const char* pc) {
  std::string s = pc != nullptr ? pc : "";
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The record fields are fixed-size and may be filled to their last byte without a terminator.
// strnlen stops at n, where building a string from the pointer alone could read on into the next
// field.
std::string BlockText(const char* pc, size_t n) { return std::string(pc, strnlen(pc, n)); }

// Whole days since 1970 of a time in seconds.
int64_t Day(int64_t t) { return t / 86400; }

// The element pointers of a list, in order.
template <typename T>
std::vector<T*> Elements(list_mgr* pclList) {
  // The vector only borrows the pointers. Collecting them first lets a caller delete the elements
  // without disturbing a walk of the list that is still going on.
  std::vector<T*> v;
  if (pclList == nullptr) return v;
  // The list calls return nullptr for success and a message otherwise, so the loop runs while p is
  // null. It ends quietly at the first message, and callers cannot tell the end of the list from a
  // failed step.
  for (const char* p = pclList->first(); p == nullptr; p = pclList->next()) {
    void* pv = nullptr;
    if (pclList->current(&pv) != nullptr) break;
    // The list stores void pointers, so this cast is unchecked: T must be the type that was put in
    // the list. Null elements are dropped, so callers may dereference every entry they get.
    if (pv != nullptr) v.push_back(static_cast<T*>(pv));
  }
  return v;
}

// Frees a list that keeps its elements, with the elements.
template <typename T>
void DestroyWithRecords(list_mgr* pclList) {
  // The records go first, while the list can still be walked, then the list. A list that deletes
  // its own elements must not come here, or its records would be freed twice.
  if (pclList == nullptr) return;
  for (T* p : Elements<T>(pclList)) delete p;
  delete pclList;
}

// "Megabytes" as the reports show them: thousands of Kb, rounded down.
double Megabytes(uint64_t ullKb) { return static_cast<double>(ullKb / 1000); }

// Expects a figure already rounded down by Megabytes: 1999 Kb becomes 1.0 and gets no ending,
// while 999 Kb becomes 0.0 and gets an "s".
const char* Plural(double d) { return d == 1.0 ? "" : "s"; }

// One registered file type and what the summary found of it.
struct type_count {
  std::string description;
  // Kept in the registered spelling for printing; the lower-cased form exists only as the key of
  // the lookup map.
  std::string extension;
  uint64_t files = 0;
  uint64_t kb = 0;
};

}  // namespace

// ---------------------------------------------------------------- summary

const char* SummaryReport(report_mgr_nt* m, int32_t) {
  // All requests are made before the report is opened, so a failed one returns its message with no
  // report begun. One pass over the files then fills every counter, the text is gathered in
  // vecLines, and only at the end are the lines written, then the chart, then the HTML export. A
  // nullptr result means success.
  KPOL_NTREPORT_BUFFER* f = m->nt_form();
  if (f == nullptr || m->objects() == nullptr) return "REPMGR: no policy or object manager";
  policy_report_structure_nodef* b = &f->common.summary;
  // A limit of 0 in the policy is replaced here, by 365 days for aged files and by 1000 Kb for
  // large ones. The access limit is taken as it stands.
  uint32_t uiAgedDays = f->common.aged.parameter != 0 ? f->common.aged.parameter : 365;
  uint32_t uiLargeKb = f->common.large.parameter != 0 ? f->common.large.parameter : 1000;
  uint32_t uiAccessDays = f->lastaccess.parameter;
  m->set_mail_flag(b->flags.IsFlagOn(8) != 0 ? 1 : 0);
  bool bChart = b->flags.IsFlagOn(8192) != 0;
  bool bHtml = b->flags.IsFlagOn(16384) != 0;

  m->reset_headers();
  m->set_header_line(0, "Summary Report");
  std::string strObject = "Object: " + clean_name(m->entry() != nullptr ? m->entry()->name : "");
  m->set_header_line(1, strObject.c_str());

  // Device figures, the file list and the registered types.
  void* pv = nullptr;
  if (const char* pc = m->objects()->get(m->servers(), m->entry(), 15, &pv, nullptr, 0)) return pc;
  uint64_t ullTotal = 0, ullFree = 0;
  // An object can have several device records, and each carries its own block size. Blocks are
  // therefore turned into Kb record by record before they are added; summing raw blocks would mix
  // units.
  for (KCLI_DVI_INFO_HDR* r : Elements<KCLI_DVI_INFO_HDR>(static_cast<list_mgr*>(pv))) {
    ullTotal += DeviceKb(r->max_blks, r->blk_size);
    ullFree += DeviceKb(r->free_blks, r->blk_size);
  }
  pv = nullptr;
  if (const char* pc = m->objects()->get(m->servers(), m->entry(), 5, &pv, nullptr, 0)) return pc;
  auto* pclFiles = static_cast<list_mgr*>(pv);
  pv = nullptr;
  const char* pcTypes = m->objects()->get(m->servers(), m->entry(), 49, &pv, nullptr, 0);
  // Takes over the list before the request's result is tested, so each return from here on,
  // including the failure just below, frees the list and its records. A null list is fine, since
  // unique_ptr does not call its deleter for one.
  std::unique_ptr<list_mgr, void (*)(list_mgr*)> pclTypes(static_cast<list_mgr*>(pv),
                                                          DestroyWithRecords<FileExtentionInfo>);
  if (pcTypes != nullptr) return pcTypes;

  // One count per registered type, in the server's order; files reach
  // their counts through a map from the lower-cased extension.
  std::vector<type_count> vecCounts;
  // The value is a vector because two registered types may share an extension, and a file then
  // counts for both. It holds indexes rather than pointers because vecCounts moves its elements
  // when it grows.
  std::unordered_map<std::string, std::vector<size_t>> mapByExtension;
  for (FileExtentionInfo* r : Elements<FileExtentionInfo>(pclTypes.get())) {
    type_count c;
    c.extension = BlockText(r->Extention, sizeof r->Extention);
    c.description = BlockText(r->Description, sizeof r->Description);
    // The size before the push_back is the index the new entry will get, so the first type is
    // stored under 0. This line must stay ahead of the move, which empties c.
    mapByExtension[Lower(c.extension.c_str())].push_back(vecCounts.size());
    vecCounts.push_back(std::move(c));
  }

  if (const char* pc = m->open_report(b, "summary")) return pc;
  // A copy of the path, because the chart and the HTML export still need it after further calls on
  // the report manager.
  std::string strPath = m->report_path();
  if (const char* pc = m->start_report(strPath.c_str())) return pc;
  if (bHtml) m->stream_html(1);

  // Ages are differences of whole day numbers, not of elapsed seconds. A file written at 23:50 on
  // day 19999 is one day old for a report made at 00:10 on day 20000, although only 20 minutes
  // have passed.
  int64_t llToday = Day(static_cast<int64_t>(m->report_time()));
  uint64_t ullFiles = 0, ullDirs = 0;
  uint64_t ullAgedFiles = 0, ullAgedKb = 0, ullAccessFiles = 0, ullAccessKb = 0;
  uint64_t ullLargeFiles = 0, ullLargeKb = 0;
  for (NT_ClientFileHeader* h : Elements<NT_ClientFileHeader>(pclFiles)) {
    // The extension of the lower-case name is the lower-case extension.
    std::string strExtension = Lower(file_extension(NameOf(*h)));
    uint64_t ullKb = SizeInKb(h->GetFileSize64());
    ++ullFiles;
    // Files dated after the report time, even later on its day, are
    // neither aged nor unaccessed.
    const int64_t llNow = static_cast<int64_t>(m->report_time());
    int64_t llWritten = Day(h->GetLastWriteTime());
    // The first test has to come before the subtraction: a negative difference would become a huge
    // number in the unsigned cast and make a future file look aged. With a limit of 365 and a
    // report on day 20000, a file from day 19635 counts and one from day 19636 does not.
    if (static_cast<int64_t>(h->GetLastWriteTime()) <= llNow &&
        static_cast<uint64_t>(llToday - llWritten) >= uiAgedDays) {
      ++ullAgedFiles;
      ullAgedKb += ullKb;
    }
    int64_t llAccessed = Day(h->GetLastAccessTime());
    // An access time of 0 is left out. Otherwise it would count as day 0 and pass almost any
    // limit.
    if (h->GetLastAccessTime() != 0 && static_cast<int64_t>(h->GetLastAccessTime()) <= llNow &&
        static_cast<uint64_t>(llToday - llAccessed) >= uiAccessDays) {
      ++ullAccessFiles;
      ullAccessKb += ullKb;
    }
    // A file exactly at the limit counts. One file can be aged, unaccessed and large at once, so
    // the three Kb sums overlap and must not be added together.
    if (ullKb >= uiLargeKb) {
      ++ullLargeFiles;
      ullLargeKb += ullKb;
    }
    auto it = mapByExtension.find(strExtension);
    // A file whose extension is not registered adds to the general figures only and shows up in no
    // type line.
    if (it != mapByExtension.end()) {
      for (size_t i : it->second) {
        ++vecCounts[i].files;
        vecCounts[i].kb += ullKb;
      }
    }
    // Directories have already been counted in ullFiles, so the directory figure is a part of the
    // total and not an addition to it.
    if (h->IsDirectory()) ++ullDirs;
  }

  std::unique_ptr<report_plot> pclChart;
  if (bChart) {
    pclChart = std::make_unique<report_plot>(0);
    pclChart->set_titles(m->header_line(0), m->header_line(1), "Items", "Size Kb");
  }
  // Without a chart this returns nullptr, the same as success, so callers can test the result
  // either way. The value is narrowed to float, which is exact only up to 16777216; beyond that
  // the plotted height is approximate while the text line keeps the full figure.
  auto point = [&](float fX, uint64_t ullY, const std::string& strLabel) -> const char* {
    return pclChart ? pclChart->add_point(fX, static_cast<float>(ullY), strLabel.c_str()) : nullptr;
  };
  std::vector<std::string> vecLines;
  auto line = [&](std::string s) { vecLines.push_back(std::move(s)); };

  // The figures are unsigned, so a free figure above the total would wrap; used is held at 0
  // instead. A total of 8000 Kb with 2000 Kb free gives 6000 Kb used, 75.0 % used and 25.0 % free.
  // A total of 0 gives 0.0 for both percentages and avoids a division by zero.
  uint64_t ullUsed = ullTotal > ullFree ? ullTotal - ullFree : 0;
  double dUsedPercent = ullTotal != 0 ? 100.0 * static_cast<double>(ullUsed) / ullTotal : 0.0;
  double dFreePercent = ullTotal != 0 ? 100.0 * static_cast<double>(ullFree) / ullTotal : 0.0;
  line("Object Utilization:");
  line("");
  line(FormatText("%10llu Kb Used %8.1f %%Disk Used %8.1f Megabyte%s Used", static_cast<ull>(ullUsed),
                  dUsedPercent, Megabytes(ullUsed), Plural(Megabytes(ullUsed))));
  if (const char* pc = point(1.0f, ullUsed, "Used")) return pc;
  line(FormatText("%10llu Kb Free %8.1f %%Disk Free %8.1f MegaByte%s Free     (Device Based)",
                  static_cast<ull>(ullFree), dFreePercent, Megabytes(ullFree), Plural(Megabytes(ullFree))));
  line(FormatText("%10llu Total Files", static_cast<ull>(ullFiles)));
  line("");
  line("");
  line("Potential Wasted Space:");
  line("");
  line(FormatText("%10llu Aged Files    %10llu Aged Kb    %10.1f Megabytes Aged, Files older than %lu Days",
                  static_cast<ull>(ullAgedFiles), static_cast<ull>(ullAgedKb), Megabytes(ullAgedKb),
                  static_cast<unsigned long>(uiAgedDays)));
  if (const char* pc = point(2.0f, ullAgedKb, "Aged")) return pc;
  line(FormatText("%10llu Access Files  %10llu Access Kb  %10.1f Megabytes Access, Not Accessed in %lu Days",
                  static_cast<ull>(ullAccessFiles), static_cast<ull>(ullAccessKb), Megabytes(ullAccessKb),
                  static_cast<unsigned long>(uiAccessDays)));
  if (const char* pc = point(3.0f, ullAccessKb, "Access")) return pc;
  line(FormatText("%10llu Large Files   %10llu Large Kb   %10.1f Megabytes Large, Files Larger than %luKB",
                  static_cast<ull>(ullLargeFiles), static_cast<ull>(ullLargeKb), Megabytes(ullLargeKb),
                  static_cast<unsigned long>(uiLargeKb)));
  if (const char* pc = point(4.0f, ullLargeKb, "Large")) return pc;
  line("");
  line("");
  line("Interesting Files:");
  line("");
  for (const type_count& c : vecCounts) {
    if (c.files == 0) continue;
    // "%6.6s" both pads and cuts the extension to six characters, which keeps the columns aligned.
    // The strings made by clean_name live until the end of the whole statement, so their c_str
    // pointers are still valid while the line is formatted.
    line(FormatText("%10llu %6.6s files %10llu Kb %10.1f Megabytes %s", static_cast<ull>(c.files),
                    clean_name(c.extension.c_str()).c_str(), static_cast<ull>(c.kb), Megabytes(c.kb),
                    clean_name(c.description.c_str()).c_str()));
    // All types are plotted at position 5, so only the label tells them apart. The extension
    // stands in when a type has no description.
    if (const char* pc = point(5.0f, c.kb, c.description.empty() ? c.extension : c.description)) return pc;
  }
  line(FormatText("%10llu Directory Files | ", static_cast<ull>(ullDirs)));

  std::string strHead = BlockText(b->head_text, sizeof b->head_text);
  m->set_user_header(strHead.c_str());
  for (const std::string& s : vecLines) {
    if (const char* pc = m->write_line(s.c_str(), true)) return pc;
  }
  if (pclChart) {
    pclChart->set_y_maximum(static_cast<float>(m->device_blocks(m->entry())));
    const char* pc = pclChart->write(strPath.c_str());
    pclChart.reset();
    if (pc != nullptr) return pc;
  }
  if (const char* pc = m->close_report()) return pc;
  if (bHtml) return m->export_html(strPath.c_str(), 1);
  return nullptr;
}

// ---------------------------------------------------------------- analyze

const char* AnalyzeReport(report_mgr_nt* m, int32_t iPass) {
  // Works in stages: the members are put in name order, one device record is fetched for each, and
  // only then is the report opened and a line written per row. A failing record request therefore
  // returns before any output exists.
  KPOL_NTREPORT_BUFFER* f = m->nt_form();
  object_entry* pclEntry = m->entry();
  if (f == nullptr || m->objects() == nullptr || pclEntry == nullptr || pclEntry->members == nullptr) {
    return "REPMGR: no policy, object manager or object entry";
  }
  KPOL_REPORT_COMMON& c = f->common;
  static const char* const kLabels[] = {"Objects", "Size(Mb)", "Free(Mb)", "Used(Mb)", nullptr};
  // The order of the labels fixes the indexes given to clTotals.add: 0 objects, 1 size, 2 free, 3
  // used. The printed rows show used before free, so do not take an index from the column order.
  report_totals clTotals(kLabels);
  clTotals.reset(0);

  // The members by name; their keys travel with them.
  struct member {
    uint32_t key;
    KOBJ_BUFFER* object;
  };
  std::vector<member> vecMembers;
  list_mgr* pclMembers = pclEntry->members;
  for (const char* p = pclMembers->first(); p == nullptr; p = pclMembers->next()) {
    member e{};
    void* pv = nullptr;
    if (pclMembers->currentkey(&e.key, &pv) != nullptr) break;
    // A key without an object is left out of vecMembers, and so also out of the member list when
    // it is rebuilt from there.
    if (pv == nullptr) continue;
    e.object = static_cast<KOBJ_BUFFER*>(pv);
    vecMembers.push_back(e);
  }
  // The comparison is bounded by the field size because a full name field may lack a terminator.
  // The stable sort leaves members with equal names in the order the list had them.
  std::stable_sort(vecMembers.begin(), vecMembers.end(), [](const member& a, const member& b) {
    return std::strncmp(a.object->KOBJ_T_NAME, b.object->KOBJ_T_NAME,
                        sizeof a.object->KOBJ_T_NAME) < 0;
  });
  {
    // The object entry's own list is put in name order too, so whoever walks it afterwards sees
    // the new order. The sorted list is built completely before the old one is emptied.
    list_mgr clSorted(1);
    for (const member& e : vecMembers) {
      if (const char* pc = clSorted.append_key(e.key, e.object)) return pc;
    }
    uint8_t ucDelete = pclMembers->deletes_element_data();
    // Element deletion is switched off while the list is emptied, because the same objects are
    // already held by clSorted and vecMembers. The former setting is put back before the elements
    // return.
    pclMembers->set_delete_element_data(0);
    pclMembers->delete_all();
    pclMembers->set_delete_element_data(ucDelete);
    pclMembers->move_all(&clSorted);
  }

  // One device record per member, each asked for on its own so that a
  // record always stands beside its member.
  struct row {
    KOBJ_BUFFER* object;
    KCLI_DVI_INFO_HDR record;
  };
  std::vector<row> vecRows;
  for (const member& e : vecMembers) {
    void* pv = nullptr;
    const char* pc = m->objects()->scanobj(m->servers(), e.object, 2, &pv, nullptr, 0);
    auto* pclList = static_cast<list_mgr*>(pv);
    std::vector<KCLI_DVI_INFO_HDR*> vecRecords = Elements<KCLI_DVI_INFO_HDR>(pclList);
    // Only the first record is used. It is copied by value because the list and its records are
    // freed on the next line. A member whose answer holds no record gets no row.
    if (pc == nullptr && !vecRecords.empty()) vecRows.push_back({e.object, *vecRecords.front()});
    // Comes before the test of pc so that a failed request does not leave its list behind.
    DestroyWithRecords<KCLI_DVI_INFO_HDR>(pclList);
    if (pc != nullptr) return pc;
  }

  bool bCsv = false, bHtml = false;
  // open_report takes one settings structure, while the analyze settings lie as separate fields in
  // the common part, so a temporary structure is filled. The copy sizes are those of the target,
  // so the source fields must be at least as long.
  policy_report_structure_nodef clSettings;
  std::memcpy(clSettings.output_folder, c.analyze_folder, sizeof clSettings.output_folder);
  std::memcpy(clSettings.head_text, c.analyze_text, sizeof clSettings.head_text);
  clSettings.flags = c.analyze_flags;
  // Only pass 0 opens the outputs. In other passes bCsv and bHtml stay false, so no CSV lines are
  // written and no HTML is exported.
  if (iPass == 0) {
    m->set_mail_flag(c.analyze_flags.IsFlagOn(8) != 0 ? 1 : 0);
    bCsv = c.analyze_flags.IsFlagOn(4096) != 0;
    bHtml = c.analyze_flags.IsFlagOn(16384) != 0;
    if (const char* pc = m->open_report(&clSettings, "analyze")) return pc;
    if (const char* pc = m->start_report(m->report_path())) return pc;
    if (bHtml) m->stream_html(0);
    if (bCsv) {
      if (const char* pc = m->open_csv(m->report_path())) return pc;
    }
  }
  std::string strPath = m->report_path();

  // Shared by both heading lines. Its widths must match the row formats below, three names of 20
  // and four figures of 12, or the headings drift from their columns.
  static const char kHeading[] = "%-20s | %-20s | %-20s | %12s | %12s | %12s | %12s";
  m->reset_headers();
  m->set_header_line(0, "Analyze Report");
  m->add_header_line(1, "");
  std::string strHeading1 = FormatText(kHeading, "Object", "Alternate", "Media", "Total", "(Mb)", "(Mb)", "Percent");
  std::string strHeading2 = FormatText(kHeading, "Name", "Name", "Name", "Size(Mb)", "Used", "Free", "Free");
  m->add_header_line(2, strHeading1.c_str());
  m->add_header_line(3, strHeading2.c_str());
  if (bCsv) {
    std::string s = FormatText("\"%s\",\"%s\",\"%s\",\"%s\",\"%s\",\"%s\",\"%s\"", "Name", "Name", "Name",
                               "Size(Mb)", "Used", "Free", "Free");
    if (const char* pc = m->write_csv_line(s.c_str())) return pc;
  }
  m->set_user_header(BlockText(c.analyze_text, sizeof c.analyze_text).c_str());

  auto csv = [](const char* pc, size_t n) {
    return csv_field(FormatText("%-20s", BlockText(pc, n).c_str()).c_str());
  };
  for (const row& w : vecRows) {
    const KOBJ_DATA& o = w.object->KOBJ_R_DATA;
    std::string strName = clean_name(BlockText(w.object->KOBJ_T_NAME, sizeof w.object->KOBJ_T_NAME).c_str());
    std::string strAlt = clean_name(BlockText(o.KOBJ_T_ALTNAME, sizeof o.KOBJ_T_ALTNAME).c_str());
    std::string strMedia =
        clean_name(BlockText(w.record.media_name, sizeof w.record.media_name).c_str());
    const KCLI_DVI_INFO_HDR& r = w.record;
    std::string strLine, strCsv;
    // The CSV names are padded to 20 characters but not passed through clean_name. The third one
    // is the object's KOBJ_T_DEVICE, while the printed line shows media_name from the device
    // record.
    std::string strCsvNames = csv(w.object->KOBJ_T_NAME, sizeof w.object->KOBJ_T_NAME) + "," +
                              csv(o.KOBJ_T_ALTNAME, sizeof o.KOBJ_T_ALTNAME) + "," +
                              csv(o.KOBJ_T_DEVICE, sizeof o.KOBJ_T_DEVICE);
    if (r.max_blks != 0) {
      uint64_t ullMax = DeviceKb(r.max_blks, r.blk_size);
      uint64_t ullFreeKb = DeviceKb(r.free_blks, r.blk_size);
      // Each figure is rounded down on its own, so used and free need not add up to the total.
      // With 2500 Kb in all and 1600 Kb free, the row shows a total of 2, used 0 and free 1. The
      // grand totals add these rounded figures.
      uint64_t ullTotal = ullMax / 1000;
      uint64_t ullUsed = (ullMax > ullFreeKb ? ullMax - ullFreeKb : 0) / 1000;
      uint64_t ullFree = ullFreeKb / 1000;
      // Taken from the raw block counts: the block size cancels out and no rounding gets in, so
      // 250 free blocks of 1000 give 25.0. The branch guarantees that max_blks is not 0.
      double dPercent = 100.0 * static_cast<double>(r.free_blks) / r.max_blks;
      strLine = FormatText("%-20s | %-20s | %-20s | %12.1f | %12.1f | %12.1f | %12.1f", strName.c_str(),
                           strAlt.c_str(), strMedia.c_str(), static_cast<double>(ullTotal),
                           static_cast<double>(ullUsed), static_cast<double>(ullFree), dPercent);
      strCsv = strCsvNames + FormatText(",\"%12.1f\",\"%12.1f\",\"%12.1f\",\"%12.1f\"",
                                        static_cast<double>(ullTotal), static_cast<double>(ullUsed),
                                        static_cast<double>(ullFree), dPercent);
      clTotals.add(0, 1);
      clTotals.add(1, ullTotal);
      clTotals.add(2, ullFree);
      clTotals.add(3, ullUsed);
    } else {
      // A member without device figures: only its usage is known.
      uint64_t ullUsed = DeviceKb(r.used_blks, r.blk_size) / 1000;
      strLine = FormatText("%-20s | %-20s | %-20s | %12s | %12.1f | %12s | %12s", strName.c_str(),
                           strAlt.c_str(), strMedia.c_str(), "NA", static_cast<double>(ullUsed), "NA", "NA");
      strCsv = strCsvNames + FormatText(",\"%12s\",\"%12.1f\",\"%12s\",\"%12s\"", "NA",
                                        static_cast<double>(ullUsed), "NA", "NA");
      // The member still counts as an object, but only its usage is added. The size and free
      // totals therefore cover just the members that have device figures.
      clTotals.add(0, 1);
      clTotals.add(3, ullUsed);
    }
    if (const char* pc = m->write_line(strLine.c_str(), true)) return pc;
    if (bCsv) {
      if (const char* pc = m->write_csv_line(strCsv.c_str())) return pc;
    }
  }
  // With no rows the report is closed with its headings alone: no separator, no totals and no HTML
  // export.
  if (!vecRows.empty()) {
    // The separator and the totals stay on the page of the last line.
    if (m->line_count() > m->page_length() - 6 - 3) {
      if (const char* pc = m->page_header(true, true)) return pc;
    }
    if (const char* pc = m->write_separator('_')) return pc;
    std::string strTotals = clTotals.format();
    if (const char* pc = m->write_line(strTotals.c_str(), false)) return pc;
    if (const char* pc = m->close_report()) return pc;
    if (bHtml) return m->export_html(strPath.c_str(), 0);
  } else {
    if (const char* pc = m->close_report()) return pc;
  }
  return nullptr;
}

// --------------------------------------------------------------- file type

std::string FileTypeSortKey(const char* pcName) {
  // The key starts at the first dot, dot included, and is cut after 32 characters: "a.tar.gz"
  // gives ".tar.gz". A null name or one without a dot gives an empty key, which sorts ahead of the
  // others.
  const char* pcDot = pcName != nullptr ? std::strchr(pcName, '.') : nullptr;
  return pcDot != nullptr ? std::string(pcDot, strnlen(pcDot, 32)) : std::string();
}

// Supplies only what is particular to this report: headings, order, line formats and counters.
// run_file_list_report receives them as callbacks together with the policy's file type settings.
const char* FileTypeReport(report_mgr_nt* m, int32_t iPass) {
  uint64_t ullFiles = 0, ullKb = 0;
  file_list_report r;
  r.short_name = "filetype";
  r.title = "File Type Report";
  static const char kHeading[] = "%10s | %-20s | %-20s | %-32s | %-32s";
  // The headings are static because r keeps only the raw pointers from c_str, which must stay
  // valid for as long as r is used.
  static const std::string kHeading1 = FormatText(kHeading, "File", "File", "File", "File", "");
  static const std::string kHeading2 = FormatText(kHeading, "Size Kb", "Type", "Owner", "Name", "Directory");
  static const std::string kCsvHeading =
      FormatText("\"%s\",\"%s\",\"%s\",\"%s\",\"%s\"", "Size Kb", "Type", "Owner", "Name", "Directory");
  r.headings[0] = kHeading1.c_str();
  r.headings[1] = kHeading2.c_str();
  r.csv_headings[0] = kCsvHeading.c_str();
  r.per_owner_pass = true;
  // Files with one type key together, in name order.
  r.less = [](const NT_ClientFileHeader& a, const NT_ClientFileHeader& b) {
    // Both comparisons go byte by byte and respect case, so ".TXT" stands apart from ".txt" and
    // ahead of it. Equal files give false both ways, as a sort predicate must.
    int i = FileTypeSortKey(NameOf(a)).compare(FileTypeSortKey(NameOf(b)));
    if (i != 0) return i < 0;
    return std::strcmp(NameOf(a), NameOf(b)) < 0;
  };
  r.line = [](const NT_ClientFileHeader& h, const std::string& strDir, const std::string& strOwner) {
    return FormatText("%10llu | %-20s |%-20s | %-32s | %-64s",
                      static_cast<ull>(SizeInKb(h.GetFileSize64())),
                      clean_name(file_extension(NameOf(h))).c_str(), strOwner.c_str(),
                      filelist::Column(clean_name(NameOf(h)), 32).c_str(), filelist::Column(strDir, 64).c_str());
  };
  r.csv_line = [](const NT_ClientFileHeader& h, const std::string& strDir, const std::string& strOwner) {
    return std::to_string(SizeInKb(h.GetFileSize64())) + "," + csv_field(file_extension(NameOf(h))) + "," +
           csv_field(strOwner.c_str()) + "," + csv_field(NameOf(h)) + "," + csv_field(strDir.c_str());
  };
  // This and the two callbacks below capture the local counters by reference, so r must not be
  // kept or called after this function has returned.
  r.count = [&](const NT_ClientFileHeader& h) {
    ++ullFiles;
    ullKb += SizeInKb(h.GetFileSize64());
  };
  r.totals_line = [&] {
    return FormatText("GRAND TOTALS: %llu-files %llu-characters", static_cast<ull>(ullFiles),
                      static_cast<ull>(ullKb));
  };
  r.reset_counters = [&] { ullFiles = ullKb = 0; };
  return m->run_file_list_report(&m->nt_form()->filetype, r, iPass);
}

}  // namespace hc
