// The one map from a kernel status to the errno a program on a mounted
// volume sees: the quota-exceeded status is EDQUOT ("Disk quota exceeded"),
// the disk-full status ENOSPC ("No space left on device"), and the rest as
// cp, dd or rsync expect of a local disk. Safe across threads.
#pragma once

#include "nt/Status.h"

// 0 for a success or informational status; a positive errno otherwise
// (EIO for a status with no closer meaning).
int GvErrnoFromStatus(NTSTATUS status);
