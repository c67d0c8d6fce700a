// Helpers the file-list reports and the duplicate report share: formatted
// text, column cuts at character boundaries, name order and totals lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "hc/ReportManager.h"

namespace hc::filelist {

std::string Format(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));
// s cut to at most uiWidth bytes, never inside a UTF-8 sequence.
std::string Column(const std::string& s, size_t uiWidth);
std::string_view ColumnView(std::string_view s, size_t uiWidth);
// "%10<Kb> | %-20s | %-32s | %s" as Format makes it, without printf.
std::string FourColumnLine(uint64_t ullKb, std::string_view svOwner, std::string_view svName,
                           std::string_view svDir);
// A comma-delimited line: the numbers, then each text as csv_field makes it.
std::string CsvLine(std::initializer_list<int64_t> numbers, std::initializer_list<const char*> texts);
// The file's name made safe for a report line.
std::string ShownName(const NT_ClientFileHeader& h);
// Names compared byte by byte (unsigned), a missing name as empty.
bool NameLess(const NT_ClientFileHeader& a, const NT_ClientFileHeader& b);
bool NamesEqual(const NT_ClientFileHeader& a, const NT_ClientFileHeader& b);
// "GRAND TOTALS: <n>-file[s] <kb>-Kb", and the same with " <w>-wasted".
std::string Totals(uint64_t ullFiles, uint64_t ullKb);
std::string TotalsWasted(uint64_t ullFiles, uint64_t ullKb, uint64_t ullWasted);

}  // namespace hc::filelist
