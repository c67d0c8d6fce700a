// The Usage by Object report: its rows fetched once when the window opens,
// grouped by computer and object. Every object gets, after its entries, a
// total row (the number of its entries and the sums of their four numbers)
// and, except in an object report, a separator row. Row kinds and the
// object a row belongs to are carried beside the entries, never inside
// their texts, so no object or owner name can be taken for a total and an
// object name of any length keeps its total.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ReportDocs.h"
#include "ReportFiles.h"
#include "console/ConsoleHelpers.h"
#include "ui/DocView.h"

namespace gv {
class GVCli;
}

namespace gvmgr {

// One row of the report: its kind, the object it belongs to (the entries'
// MappedName; in an object report the object text of the scope for every
// row), the entry count (total rows only) and its entry (computer and
// record; a total row's record holds the sums, a separator row's is
// cleared).
struct ObjectReportRow {
  ReportRowKind kind = ReportRowKind::kEntry;
  std::string object;
  uint32_t count = 0;
  ReportRecordEntry entry;
};

using ObjectReportRows = std::vector<std::unique_ptr<ObjectReportRow>>;

// Fetches one computer's entries through cli (already connected to
// computer) with the machine-wide walk, appending each object's first
// entry, its total and separator rows, then the object's later entries
// (the totals counting them). Entries whose owner account is gone (1332)
// are skipped. Returns 0 when the walk ended, else the failing status (the
// rows fetched so far stay).
uint32_t FetchComputerObjects(gv::GVCli& cli, const std::string& computer, ObjectReportRows& rows);

// Fetches one object's entries, then appends one total row for them (also
// for none: count 0, zero sums) and no separator. Returns 0 or the failing
// status as FetchComputerObjects (the total is appended only on 0).
uint32_t FetchObjectWithTotal(gv::GVCli& cli, const std::string& computer, const std::string& object,
                              ObjectReportRows& rows);

// Sort order of the rows: computer (ignoring case); object (ignoring case,
// objects differing only in case kept as two whole groups); an object's
// entries, then its total, then its separator; among the entries the
// general entry first, then the owners (ignoring case).
bool ObjectRowLess(const ObjectReportRow& a, const ObjectReportRow& b);

// The eight column texts of a row and its image (0 for entry rows, -1: no
// icon for total and separator rows).
struct ObjectRowTexts {
  std::string columns[8];
  int image = -1;
};
ObjectRowTexts TextsOfObjectRow(const ObjectReportRow& row);

// AsReportRows (ReportDocs.h) gives the rows as the report files take them.

class CRepObjDoc : public CReportDocOf<ObjectReportRow, &ObjectRowLess> {
 public:
  // All computers: the application's computer list as it is now. A computer
  // that fails ends the report: its message is shown and the window does
  // not open.
  bool OnNewDocument() override;
  // "\\computer" or "\\computer\object"; false (no window) for another text
  // or when the fetch fails (after its message).
  bool OnOpenDocument(const std::string& scope) override;
  // Ignores the proposal: the title names the scope.
  void SetTitle(const std::string& proposed) override;

  // Fetches the all-computers report of a list ("a;b;") into rows, sorted.
  // False after the message of the first failing computer (rows emptied).
  bool FetchAll(const std::string& computers);

  ReportScope scope = ReportScope::kAllComputers;
};

}  // namespace gvmgr
