// The calling thread's top-level request: a file system reads it to tell
// whether it was entered from the top of a request or from inside another
// component's work (the cache path, a section creation). Per thread.
#pragma once

#include "nt/Io.h"

// Marks the file system's own work when no request is at the top.
inline IRP* const FSRTL_FSP_TOP_LEVEL_IRP = reinterpret_cast<IRP*>(1);

// Sets (null clears) and reads the calling thread's top-level request.
void IoSetTopLevelIrp(IRP* irp);
IRP* IoGetTopLevelIrp();
