// (being built)
#include "hc/Reports.h"

namespace hc {

const char* CollectTrend(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::trend); }

}  // namespace hc
