// Owner and group names as the directory and usage reports show them.
#pragma once

#include <string>

#include "hc/ReportFormatter.h"
#include "hc/SecurityId.h"

namespace hc {

// The account name of a security id through the formatter's look-up
// (report_formatter::owner_name). An id that names no account shows as its
// numeric user or group id when it stands for one (as ls and find show
// such owners), else as pcUnnamed; an empty id shows as pcUnnamed.
std::string report_owner_text(report_formatter* pclFormatter, const NT_SecurityId& rclId,
                              const char* pcUnnamed);

}  // namespace hc
