// The Usage by Object window's view.
#include "RepObjList.h"

#include <QApplication>
#include <QStyle>

namespace gvmgr {

// The number titles stand at indexes 2 to 5, the places FillNumberColumns fills, and they are the
// ones whose last value is true. Moving a title means moving the text that goes under it.
const ReportColumn kObjectReportColumns[CReportList::kColumns] = {
    {"Object Name", "object", 3, false},         {"User", "user", 1, false},
    {"Perm Quota", "permquota", 2, true},        {"OverDraft", "overdraft", 2, true},
    {"Current Used", "currentused", 2, true},    {"Highwater", "highwater", 2, true},
    {"Write Through", "writethrough", 1, false}, {"Enforce Quota", "enforcequota", 1, false},
};

int CompareObjectRows(const ObjectReportRow* a, const ObjectReportRow* b, long) {
  return CompareByOrder<ObjectReportRow, &ObjectRowLess>(a, b);
}

namespace {

// The expectedImages value of 1 has to agree with the single icon that MakeImages adds.
ReportListStyle ObjectStyle() {
  ReportListStyle style;
  style.section = "ReportObject";
  style.columns = kObjectReportColumns;
  style.order = ReportOrder::kObjectFirst;
  style.rightMarginInches = 0.5;
  style.expectedImages = 1;
  return style;
}

}  // namespace

CRepObjList::CRepObjList(ui::Document* document, QWidget* parent)
    : CReportListOf(document, parent, ObjectStyle(), &CompareObjectRows, &TextsOfObjectRow) {}

// One image: a quota object, shown on entry rows.
std::vector<QIcon> CRepObjList::MakeImages() const {
  std::vector<QIcon> images;
  // With no application style, or a style that has no folder icon, the list comes back empty and
  // no null icon is put in it.
  if (QStyle* style = QApplication::style()) {
    QIcon folder = style->standardIcon(QStyle::SP_DirClosedIcon);
    if (!folder.isNull()) images.push_back(folder);
  }
  return images;
}

}  // namespace gvmgr
