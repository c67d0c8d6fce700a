// The name helpers of the policy database: the index file's name from the
// data file's, and the case-insensitive comparison its searches use.
// Failures are recorded in the program's error state (gvsvc). Plain
// functions; safe across threads.
#pragma once

#include <cstdint>

namespace gv {

// Sets *out to a new text: file_name with the extension of its last path
// component replaced by extension ("x.dat" + ".idx" = "x.idx"). Without a
// "." in the extension the name keeps its "." ("x.dat" + "idx" = "x.idx");
// a name without one gets "." and the extension. Dots in folder names are
// never taken for an extension. The caller frees *out with std::free.
// Returns 0; on a missing argument or no memory *out is null, the error
// (-200, severity 3, "Insufficent Memory") is recorded and the error
// state's code is returned.
int32_t ReplaceExtension(char** out, const char* file_name, const char* extension);

// 0 when the texts are equal without regard to ASCII letter case, the rule
// of the policy database's case-insensitive indexes; else -1 or 1 by that
// rule's order. A null text is recorded as an error and compares unequal (1).
int32_t CompareNoCase(const char* a, const char* b);

}  // namespace gv
