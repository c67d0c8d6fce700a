// The top-level request of each thread.
#include "nt/TopLevelIrp.h"

namespace {
thread_local IRP* top_level = nullptr;
}  // namespace

void IoSetTopLevelIrp(IRP* irp) { top_level = irp; }

IRP* IoGetTopLevelIrp() { return top_level; }
