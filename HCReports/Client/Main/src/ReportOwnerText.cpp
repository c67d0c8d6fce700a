#include "ReportOwnerText.h"

#include <cstring>

#include "nt/Sid.h"

namespace hc {

std::string report_owner_text(report_formatter* pclFormatter, const NT_SecurityId& rclId,
                              const char* pcUnnamed) {
  if (rclId._uiLength == 0 || rclId._uiLength > KSID::kMaxLength) return pcUnnamed;
  std::string strName = pclFormatter->owner_name(rclId);
  if (strName != report_formatter::kUnmappedOwner && !strName.empty()) return strName;
  if (!GvValidSidBytes(rclId._aucSid, rclId._uiLength)) return pcUnnamed;
  if (auto uid = GvSidToUid(rclId._aucSid)) return std::to_string(*uid);
  if (auto gid = GvSidToGid(rclId._aucSid)) return std::to_string(*gid);
  return pcUnnamed;
}

}  // namespace hc
