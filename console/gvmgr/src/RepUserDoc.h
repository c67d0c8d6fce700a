// The Usage by User report: its rows fetched once when the window opens,
// arranged by owner within each computer. Every owner of a computer gets,
// after its entries, a total row (the sums of its entries' four numbers) and
// a separator row. Row kinds are carried beside the entries, never inside
// their texts, so no owner or object name can be taken for a total.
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

// One row of the report: its kind, the owner text it belongs to (as stored:
// empty for the general quota) and its entry (computer and record).
struct UserReportRow {
  ReportRowKind kind = ReportRowKind::kEntry;
  std::string owner;
  ReportRecordEntry entry;
};

using UserReportRows = std::vector<std::unique_ptr<UserReportRow>>;

// The owner kind bits of a record: eNoFileOwner, else eOwnerIsGlobalGroup,
// else eOwnerIsLocalGroup, else none (a user).
uint32_t OwnerKindOf(const gv::GravonelBaseDbRec& record);

// Fetches one computer's entries through cli (already bound to computer)
// with the machine-wide walk, appending each owner's first entry, total and
// separator rows and its later entries. Returns 0 when the walk ended, else
// the failing status (the rows fetched so far stay).
uint32_t FetchComputerByOwner(gv::GVCli& cli, const std::string& computer, UserReportRows& rows);

// Fetches one object's entries (no total or separator rows). Returns 0 when
// the walk ended, else the failing status.
uint32_t FetchObjectEntries(gv::GVCli& cli, const std::string& computer, const std::string& object,
                            UserReportRows& rows);

// Sort order of the rows: computer (ignoring case); general entries, global
// groups, local groups, users; owner text (ignoring case); an owner's
// entries, then its total, then its separator; object name (ignoring case).
bool UserRowLess(const UserReportRow& a, const UserReportRow& b);

// The eight column texts of a row and its image (-1: none).
struct UserRowTexts {
  std::string columns[8];
  int image = -1;
};
UserRowTexts TextsOfUserRow(const UserReportRow& row);

// AsReportRows (ReportDocs.h) gives the rows as the report files take them.

class CRepUserDoc : public CReportDocOf<UserReportRow, &UserRowLess> {
 public:
  // All computers: the application's computer list.
  bool OnNewDocument() override;
  // "\\computer" or "\\computer\object".
  bool OnOpenDocument(const std::string& scope) override;
  void SetTitle(const std::string& proposed) override;

  // Fetches the all-computers report of a list ("a;b;"); a failing computer
  // shows its message and the others go on. False only when out of memory.
  bool FetchAll(const std::string& computers);
};

}  // namespace gvmgr
