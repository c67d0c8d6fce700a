// (being built)
#include "hc/Reports.h"

namespace hc {

const char* AgedReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::aged); }
const char* LastAccessReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::lastaccess); }
const char* NewFilesReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::newfiles); }
const char* LargeReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::large); }
const char* ZeroReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::zero); }
const char* AllReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::all); }
const char* NameReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::name); }

}  // namespace hc
