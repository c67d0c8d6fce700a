/*
 * Prints record fields as text, a field's position in its layout and its name and value coming
 * from separate calls that together make one line.
 */
#include "hc/RecordPrint.h"

#include <iomanip>

namespace hc {

void PrintFieldPosition(std::ostream& os, const RecordLayout& r, const char* pcName) {
  uint32_t i = LayoutIndex(r, pcName);
  // An index of uiCount or more has no entry in pstFields, so nothing is printed for it.
  if (i >= r.uiCount) return;
  os << "   [" << r.pstFields[i].uiOffset << ":" << r.pstFields[i].uiWidth << "]";
}

void PrintNumberField(std::ostream& os, const char* pcName, uint64_t uiValue) {
  os << ' ' << std::left << std::setw(16) << pcName << std::right << " = " << uiValue << '\n';
}

void PrintTextField(std::ostream& os, const char* pcName, std::string_view svText) {
  os << ' ' << std::left << std::setw(16) << pcName << std::right << " = '" << svText << "' ("
     << svText.size() << ")" << '\n';
}

}  // namespace hc
