// What the two usage report documents share: the scope a report window
// covers and how its scope text is read, the walk over a computer list, the
// list texts of the four numbers, the text of a failed fetch, and the
// document's scope texts, rows and the end of its new and open.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ReportFiles.h"
#include "ui/DocView.h"

namespace gv {
class GravonelBaseDbRec;
}

namespace gvmgr {

// What a report window covers.
enum class ReportScope { kAllComputers = 0, kComputer = 1, kObject = 2 };

// Reads a scope text: "\\computer" (a computer report) or
// "\\computer\object" (an object report; the object is everything after the
// first "\" that follows the computer). False, with nothing set, when the
// text does not start with "\\" or names no computer.
bool ParseReportScope(const std::string& scope, std::string* computer, std::string* object);

// The names of a computer list ("a;b;"), in order, empty names left out. A
// last name without its ";" is taken too.
std::vector<std::string> SplitComputerList(const std::string& computers);

// The list texts of a record's four numbers into columns 2 to 5: the
// kilobyte texts of PermQuota and OverDraft, the grouped byte texts
// ("1,024B") of UsedQuota and HighWaterMark.
void FillNumberColumns(const gv::GravonelBaseDbRec& record, std::string (&columns)[8]);

// Adds the four numbers (PermQuota, OverDraft, UsedQuota, HighWaterMark) of
// entry to total (unsigned 64-bit sums).
void AddRecordNumbers(gv::GravonelBaseDbRec& total, const gv::GravonelBaseDbRec& entry);

// The message of a fetch that failed with status on computer: the system's
// text of the status (ending with its line break), then "Unable to retrieve
// data from server <computer>.".
std::string FetchFailureText(uint32_t status, const std::string& computer);

// Runs a report's fetch; one that runs out of memory shows "Insufficient
// Memory." and gives false.
bool FetchWithMemoryGuard(const std::function<bool()>& fetch);

// A report document's rows (unique pointers to rows with an entry and a
// kind) as the report files take them, in order.
template <class Rows>
std::vector<ReportRow> AsReportRows(const Rows& rows) {
  std::vector<ReportRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(ReportRow{&row->entry, row->kind});
  return out;
}

// A usage report document whose rows are Row, in the order of Less: the
// texts of its scope, its rows, and what its new and open do once fetched.
template <class Row, bool (*Less)(const Row&, const Row&)>
class CReportDocOf : public ui::Document {
 public:
  void OnCloseDocument() override { rows.clear(); }

  std::string computerText;                // the computer, or the computer list
  std::string objectText;                  // empty unless an object report
  std::vector<std::unique_ptr<Row>> rows;  // in report order

 protected:
  // Puts the rows in report order (stable: rows alike keep their order).
  void SortRows() {
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return Less(*a, *b); });
  }

  // Runs fetch under FetchWithMemoryGuard. False, with the rows emptied,
  // when it fails; else the rows are put in report order and the title set
  // from the scope.
  bool LoadRows(const std::function<bool()>& fetch) {
    if (!FetchWithMemoryGuard(fetch)) {
      rows.clear();
      return false;
    }
    SortRows();
    SetTitle("");
    return true;
  }
};

}  // namespace gvmgr
