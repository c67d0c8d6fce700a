// report_mgr_nt: produces the storage reports that one NT report policy
// asks for, on one object entry. It is a report_formatter (pages, headers,
// output files) with one generator method per report kind and the
// dispatcher run_reports, which runs the policy's enabled reports in their
// fixed order over the object's one file list.
//
// The generators themselves are plugged in through report_mgr_nt::
// register_generator, one per report kind; a kind without a generator that
// a policy enables fails with a clear text (remembered; the run goes on).
// The frame that every file-list report shares is run_file_list_report.
//
// Results are null for success or an error text (the static error text or
// the error state's message). Not safe across threads: one manager serves
// one policy on one object, on the engine's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hc/ReportFormatter.h"

namespace hc {

struct KPOLICY_BUFFER;
struct KPOL_NTREPORT_BUFFER;

// The report kinds in the order the dispatcher runs them.
enum class report_kind : int32_t {
  aged = 0,
  lastaccess,
  newfiles,
  large,
  zero,
  duplicates,
  all,
  name,
  dirusage,
  tree,
  userusage,
  account_usage,
  protection,
  undefined_owner,
  summary,
  analyze,
  filetype,
  trend,
  acls,
  count
};

// The report's name as the dispatcher and the traces know it ("aged",
// "DirUsage", ...).
const char* report_kind_name(report_kind eKind);

// Kb of a byte count: (bytes + 512) / 1,024, and 1 for a non-empty file that
// rounds to 0. 64-bit, so files and totals of 4 GiB and more stay whole.
uint64_t SizeInKb(uint64_t ullBytes);

// Kb of a device record's block count: blocks × blk_size (a block is one
// Kb, or blk_size Kb on a volume past 4 TiB; 0 counts as 1), in 64 bits.
inline uint64_t DeviceKb(uint32_t uiBlocks, uint32_t uiBlockSize) {
  return static_cast<uint64_t>(uiBlocks) * (uiBlockSize == 0 ? 1u : uiBlockSize);
}

class report_mgr_nt;

// A report generator: (manager, pass) → null or an error text. Pass 0 is
// the report, pass 1 its per-owner pass (the trend collection's second
// pass); generators without passes ignore it.
using report_generator = const char* (*)(report_mgr_nt* pclManager, int32_t iPass);

// What a file-list report adds to the shared frame (see
// report_mgr_nt::run_file_list_report). Callbacks that are empty are skipped.
struct file_list_report {
  const char* short_name = "";     // file name prefix ("aged", ...)
  const char* title = "";          // centred header line
  const char* subtitle = nullptr;  // centred under the title, when given
  const char* headings[2] = {nullptr, nullptr};      // column headings
  const char* csv_headings[2] = {nullptr, nullptr};  // comma-delimited headings
  bool per_owner_pass = false;     // has a per-owner pass (code 1024)
  // Sort: stable, ties keep the order the list had; null keeps the order.
  std::function<bool(const NT_ClientFileHeader&, const NT_ClientFileHeader&)> less;
  // With sort_key set the list is ordered by that key (ascending), read
  // once per header, and `less` orders only headers with equal keys.
  std::function<uint64_t(const NT_ClientFileHeader&)> sort_key;
  // Whether a header is listed.
  std::function<bool(const NT_ClientFileHeader&)> test;
  // The text line, the comma-delimited line, the counters of one listed
  // header (directory path and owner name are given, cleaned for display).
  std::function<std::string(const NT_ClientFileHeader&, const std::string& strDir,
                            const std::string& strOwner)>
      line;
  std::function<std::string(const NT_ClientFileHeader&, const std::string& strDir,
                            const std::string& strOwner)>
      csv_line;
  // Lines written after the text line of a listed header (each paginated;
  // never in the comma-delimited copy). Texts from outside must be cleaned.
  std::function<std::vector<std::string>(const NT_ClientFileHeader&)> more_lines;
  std::function<void(const NT_ClientFileHeader&)> count;
  // The totals line, and resetting the counters for a new owner's part.
  std::function<std::string()> totals_line;
  std::function<void()> reset_counters;
  // Chart data (with the block's chart code): up to chart_points points
  // per series, one per listed header from chart_point (x, y, label); kind
  // 5 (buckets) unless chart_kind says otherwise; the Y maximum from the
  // object's device blocks when chart_device_maximum.
  int32_t chart_points = 0;
  int32_t chart_kind = 5;
  const char* chart_x = "";
  const char* chart_y = "";
  bool chart_device_maximum = false;
  std::function<void(const NT_ClientFileHeader&, float* pfX, float* pfY, std::string* pstrLabel)>
      chart_point;
  // Called with the sorted list (per-owner order included) before the
  // walk, for reports whose test depends on a header's neighbours.
  std::function<void(list_mgr* pclList, int32_t iPass)> prepare;
  // True when `test` applies the owner filters itself (the frame then
  // applies neither filter text).
  bool own_filters = false;
};

class report_mgr_nt : public report_formatter {
 public:
  report_mgr_nt();
  // Closes and releases what the run opened.
  ~report_mgr_nt() override;

  // Plugs in the generator of a report kind for every manager of the
  // process (null removes it). Returns the one it replaced.
  static report_generator register_generator(report_kind eKind, report_generator pfGenerator);

  // Runs the policy's enabled reports on pclEntry in their fixed order. A
  // list pointer that points to null gets a new empty list for the run,
  // handed back through the pointer and owned by the manager (valid until
  // the manager is destroyed); a null pointer gets one the caller never
  // sees. Returns null, or the text of the last remembered
  // failure or of the failure that ended the run.
  const char* run_reports(Server_Communication_interface* pclServers, object_entry* pclEntry,
                          object_mgr* pclObjects, KPOLICY_BUFFER* pclPolicy,
                          list_mgr** ppclOutputs, list_mgr** ppclScripts,
                          list_mgr** ppclAutoMail);

  // The generator methods, one per kind (each dispatches to the registered
  // generator).
  const char* aged_report(int32_t iPass);
  const char* lastaccess_report(int32_t iPass);
  const char* newfiles_report(int32_t iPass);
  const char* large_report(int32_t iPass);
  const char* zero_report(int32_t iPass);
  const char* duplicates_report(int32_t iPass);
  const char* all_report(int32_t iPass);
  const char* name_report(int32_t iPass);
  const char* dirusage_report(int32_t iPass);
  const char* tree_report(int32_t iPass);
  const char* userusage_report(int32_t iPass);
  const char* account_usage_report(int32_t iPass);
  const char* protection_report(int32_t iPass);
  const char* undefined_owner_report(int32_t iPass);
  const char* summary_report(int32_t iPass);
  const char* analyze_report(int32_t iPass);
  const char* filetype_report(int32_t iPass);
  const char* collect_trend(int32_t iPass);
  const char* acls_report(int32_t iPass);
  const char* run_generator(report_kind eKind, int32_t iPass);

  // The sum of the max_blks figures of the entry's device records
  // (request 15), in Kb (DeviceKb); 0 when the request fails (its text
  // stays in result()).
  uint64_t device_blocks(object_entry* pclEntry);

  // The frame of a file-list report on block pclBlock, pass iPass: fetches
  // the file list (request 5), opens the outputs the block asks for, sorts,
  // writes the header, the lines, the per-owner parts, the totals and the
  // HTML copy. Null or the first failure.
  const char* run_file_list_report(policy_report_structure_nodef* pclBlock,
                                   const file_list_report& rclReport, int32_t iPass);

  // Sorts the NT client file headers of pclList stably by rclLess (a
  // comparison sort over a vector; ties keep their previous order), in
  // descending order when bDescending. Node keys travel with their
  // elements. Null or an error text.
  static const char* sort_headers(
      list_mgr* pclList,
      const std::function<bool(const NT_ClientFileHeader&, const NT_ClientFileHeader&)>& rclLess,
      bool bDescending = false);
  // The same stable sort by a key read once per header (ascending); equal
  // keys are ordered by rclTieLess when given, else keep their order.
  static const char* sort_headers_by_key(
      list_mgr* pclList, const std::function<uint64_t(const NT_ClientFileHeader&)>& rclKey,
      const std::function<bool(const NT_ClientFileHeader&, const NT_ClientFileHeader&)>& rclTieLess);

  // The policy record and its NT report form during a run.
  KPOLICY_BUFFER* policy() const { return _pclPolicy; }
  KPOL_NTREPORT_BUFFER* nt_form() const;
  // The per-report switches set by the frame.
  bool csv_switch() const { return _bCsv; }
  bool chart_switch() const { return _bChart; }
  bool html_switch() const { return _bHtml; }
  // The visited-directory list of a directory report (none otherwise).
  list_mgr* visited() const { return _pclVisited; }
  void set_visited(list_mgr* pclList) { _pclVisited = pclList; }

 private:
  // The block of a kind in the policy record and whether it runs.
  policy_report_structure_nodef* BlockOf(report_kind eKind) const;
  bool RunFlag(report_kind eKind) const;
  // The separator and totals line that end a report or an owner's part
  // (nothing when no output is open).
  const char* EndOwnerPart(const file_list_report& rclReport);

  list_mgr* _pclVisited;
  KPOLICY_BUFFER* _pclPolicy;
  bool _bCsv;
  bool _bChart;
  bool _bHtml;
  bool _bNamed;
  list_mgr* _apclOwnLists[3];  // lists made for a run that had none
};

}  // namespace hc
