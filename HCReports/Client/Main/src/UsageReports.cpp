// (being built)
#include "hc/Reports.h"

namespace hc {

const char* UserUsageReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::userusage); }
const char* AccountUsageReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::account_usage); }

}  // namespace hc
