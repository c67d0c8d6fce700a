// (being built)
#include "hc/Reports.h"

namespace hc {

const char* SummaryReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::summary); }
const char* AnalyzeReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::analyze); }
const char* FileTypeReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::filetype); }

}  // namespace hc
