// Field lines of the engine's record printers: "   [offset:width]" followed
// by " <name padded to 16> = <value>", a quoted text with its length, or a
// filler's name. Stateless; safe across threads.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "hc/RecordLayout.h"

namespace hc {

// Writes "   [offset:width]" for the field named pcName of the table.
void PrintFieldPosition(std::ostream& os, const RecordLayout& r, const char* pcName);
// " <name padded to 16> = <value>" and a line end.
void PrintNumberField(std::ostream& os, const char* pcName, uint64_t uiValue);
// " <name padded to 16> = '<text>' (<length>)" and a line end.
void PrintTextField(std::ostream& os, const char* pcName, std::string_view svText);

}  // namespace hc
