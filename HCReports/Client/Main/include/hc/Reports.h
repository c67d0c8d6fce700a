// The report generators that report_mgr_nt dispatches to by default, one
// per report kind. Each takes the manager and the pass (0, or 1 for a
// per-owner pass) and returns null or an error text; see
// report_mgr_nt::register_generator.
#pragma once

#include <cstdint>

#include "hc/ReportManager.h"

namespace hc {

// File lists (FileListReports.cpp) and the duplicate report
// (DuplicateReport.cpp).
const char* AgedReport(report_mgr_nt* pclManager, int32_t iPass);
const char* LastAccessReport(report_mgr_nt* pclManager, int32_t iPass);
const char* NewFilesReport(report_mgr_nt* pclManager, int32_t iPass);
const char* LargeReport(report_mgr_nt* pclManager, int32_t iPass);
const char* ZeroReport(report_mgr_nt* pclManager, int32_t iPass);
const char* AllReport(report_mgr_nt* pclManager, int32_t iPass);
const char* NameReport(report_mgr_nt* pclManager, int32_t iPass);
const char* DuplicatesReport(report_mgr_nt* pclManager, int32_t iPass);

// Directory usage and tree (DirectoryReports.cpp), usage by user and by
// account (UsageReports.cpp), trend collection (TrendCollection.cpp).
const char* DirUsageReport(report_mgr_nt* pclManager, int32_t iPass);
const char* TreeReport(report_mgr_nt* pclManager, int32_t iPass);
const char* UserUsageReport(report_mgr_nt* pclManager, int32_t iPass);
const char* AccountUsageReport(report_mgr_nt* pclManager, int32_t iPass);
const char* CollectTrend(report_mgr_nt* pclManager, int32_t iPass);

// Protection, undefined owner and ACL reports (ProtectionReports.cpp);
// summary, analyze and file types (SummaryReports.cpp).
const char* ProtectionReport(report_mgr_nt* pclManager, int32_t iPass);
const char* UndefinedOwnerReport(report_mgr_nt* pclManager, int32_t iPass);
const char* AclsReport(report_mgr_nt* pclManager, int32_t iPass);
const char* SummaryReport(report_mgr_nt* pclManager, int32_t iPass);
const char* AnalyzeReport(report_mgr_nt* pclManager, int32_t iPass);
const char* FileTypeReport(report_mgr_nt* pclManager, int32_t iPass);

// The text of a kind whose generator is not in this build.
const char* ReportNotBuilt(report_kind eKind);

}  // namespace hc
