// (being built)
#include "hc/Reports.h"

namespace hc {

const char* DirUsageReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::dirusage); }
const char* TreeReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::tree); }

}  // namespace hc
