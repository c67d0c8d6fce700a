// (being built)
#include "hc/Reports.h"

namespace hc {

const char* ProtectionReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::protection); }
const char* UndefinedOwnerReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::undefined_owner); }
const char* AclsReport(report_mgr_nt*, int32_t) { return ReportNotBuilt(report_kind::acls); }

}  // namespace hc
