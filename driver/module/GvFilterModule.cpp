// The loadable filter: the machine loads GvFilter.so and calls its exported
// DriverEntry; everything else is the filter library linked in whole.
#include "Attach.h"

namespace {
// Keeps the entry referenced from the module itself.
[[maybe_unused]] __attribute__((used)) auto* const kEntry = &DriverEntry;
}  // namespace
