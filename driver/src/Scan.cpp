#include "Scan.h"

// The scan walks the volume through the filter's own file opens, which
// arrive with the file-tracking work; until then every scan reports that it
// cannot run, and callers treat it as a failed scan.
NTSTATUS scan_filesystem(FILE_QUOTA* /*first*/) { return STATUS_NOT_IMPLEMENTED; }
