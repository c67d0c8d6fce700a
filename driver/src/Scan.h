// The usage scan: recounts the usage of a quota object from the files under
// its path.
#pragma once

#include "nt/Status.h"

#include "QuotaTable.h"

// Counts the usage of the object whose first node is given afresh and
// returns when the count is finished. Called without global_mutex. Returns
// the scan's status; STATUS_NOT_IMPLEMENTED until the scan exists.
NTSTATUS scan_filesystem(FILE_QUOTA* first);
