// The view of a Usage by User window: the document's rows by owner, eight
// columns (owner first) with widths kept under "ReportUser", an image by
// owner kind on entry rows, Save As and Print with the owner first and a
// printed right margin of one inch.
#pragma once

#include "RepUserDoc.h"
#include "ReportList.h"

namespace gvmgr {

// The list's sort callback: <0, 0 or >0 as a sorts before, with or after b
// (computer; general entries, global groups, local groups, users; owner;
// an owner's entries, then its total and separator; object).
int CompareUserRows(const UserReportRow* a, const UserReportRow* b, long sortData = 0);

// The column table: titles, profile keys, default widths, alignment.
extern const ReportColumn kUserReportColumns[CReportList::kColumns];

class CRepUserList : public CReportListOf<CRepUserDoc, UserReportRow, UserRowTexts> {
  Q_OBJECT
 public:
  explicit CRepUserList(ui::Document* document, QWidget* parent = nullptr);

 protected:
  std::vector<QIcon> MakeImages() const override;
};

}  // namespace gvmgr
