// The view of a Usage by Object window: the document's rows by computer and
// object, eight columns (object first) with widths kept under
// "ReportObject", an image on entry rows only, Save As and Print with the
// object first and a printed right margin of half an inch.
#pragma once

#include "RepObjDoc.h"
#include "ReportList.h"

namespace gvmgr {

// The list's sort callback: <0, 0 or >0 as a sorts before, with or after b
// (computer; object; an object's entries, then its total and separator;
// the general entry, then the owners).
int CompareObjectRows(const ObjectReportRow* a, const ObjectReportRow* b, long sortData = 0);

// The column table: titles, profile keys, default widths, alignment.
extern const ReportColumn kObjectReportColumns[CReportList::kColumns];

class CRepObjList : public CReportListOf<CRepObjDoc, ObjectReportRow, ObjectRowTexts> {
  Q_OBJECT
 public:
  explicit CRepObjList(ui::Document* document, QWidget* parent = nullptr);

 protected:
  std::vector<QIcon> MakeImages() const override;
};

}  // namespace gvmgr
