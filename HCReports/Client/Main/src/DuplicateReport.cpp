// (being built)
#include "hc/Reports.h"

namespace hc {

const char* DuplicatesReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::duplicates); }

}  // namespace hc
