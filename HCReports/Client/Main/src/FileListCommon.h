// Helpers the file-list reports and the duplicate report share: formatted
// text, column cuts at character boundaries, name order and totals lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hc/ReportManager.h"

namespace hc::filelist {

std::string Format(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));
// s cut to at most uiWidth bytes, never inside a UTF-8 sequence.
std::string Column(const std::string& s, size_t uiWidth);
// The file's name made safe for a report line.
std::string ShownName(const NT_ClientFileHeader& h);
// Names compared byte by byte (unsigned), a missing name as empty.
bool NameLess(const NT_ClientFileHeader& a, const NT_ClientFileHeader& b);
bool NamesEqual(const NT_ClientFileHeader& a, const NT_ClientFileHeader& b);
// "GRAND TOTALS: <n>-file[s] <kb>-Kb", and the same with " <w>-wasted".
std::string Totals(uint64_t ullFiles, uint64_t ullKb);
std::string TotalsWasted(uint64_t ullFiles, uint64_t ullKb, uint64_t ullWasted);

}  // namespace hc::filelist
