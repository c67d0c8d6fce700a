// The Usage by User window's view.
#include "RepUserList.h"

#include "MonitorView.h"

namespace gvmgr {

const ReportColumn kUserReportColumns[CReportList::kColumns] = {
    {"User", "user", 1, false},
    {"Object Name", "object", 3, false},
    {"Perm Quota", "permquota", 2, true},
    {"OverDraft", "overdraft", 2, true},
    {"Current Used", "currentused", 2, true},
    {"Highwater", "highwater", 2, true},
    {"Write Through", "writethrough", 1, false},
    {"Enforce Quota", "enforcequota", 1, false},
};

int CompareUserRows(const UserReportRow* a, const UserReportRow* b, long) {
  return CompareByOrder<UserReportRow, &UserRowLess>(a, b);
}

namespace {

ReportListStyle UserStyle() {
  ReportListStyle style;
  style.section = "ReportUser";
  style.columns = kUserReportColumns;
  style.order = ReportOrder::kOwnerFirst;
  style.rightMarginInches = 1.0;
  style.expectedImages = 0;  // eight images, their count not checked
  return style;
}

}  // namespace

CRepUserList::CRepUserList(ui::Document* document, QWidget* parent)
    : CReportListOf(document, parent, UserStyle(), &CompareUserRows, &TextsOfUserRow) {}

// General entry, local group, local group not enforced, user, user not
// enforced, global group, global group not enforced, entry the server made.
std::vector<QIcon> CRepUserList::MakeImages() const {
  std::vector<QIcon> images;
  for (OwnerIcon icon : {OwnerIcon::kDefault, OwnerIcon::kGroup, OwnerIcon::kGroupX, OwnerIcon::kUser,
                         OwnerIcon::kUserX, OwnerIcon::kGlobalGroup, OwnerIcon::kGlobalGroupX, OwnerIcon::kRename})
    images.emplace_back(OwnerIconPixmap(icon));
  return images;
}

}  // namespace gvmgr
