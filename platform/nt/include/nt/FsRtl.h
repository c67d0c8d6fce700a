// The common header that a file system puts first in every open file's
// context (FILE_OBJECT::FsContext), so filters and the cache path read the
// file's sizes without asking the file system. The file system keeps the
// sizes current after every change it makes. Plain data: readers take the
// values as of the last completed request of the file.
#pragma once

#include "nt/Types.h"

struct ERESOURCE;

struct FSRTL_COMMON_FCB_HEADER {
  CSHORT NodeTypeCode;
  CSHORT NodeByteSize;
  UCHAR Flags;
  UCHAR IsFastIoPossible;
  UCHAR Flags2;
  UCHAR Reserved;
  ERESOURCE* Resource;           // main resource; null when the file system has none
  ERESOURCE* PagingIoResource;   // null when the file system has none
  LARGE_INTEGER AllocationSize;  // bytes the file occupies on the volume
  LARGE_INTEGER FileSize;        // end of file
  LARGE_INTEGER ValidDataLength;
};

// IsFastIoPossible: the file system does not offer fast I/O for this file.
constexpr UCHAR FastIoIsNotPossible = 0;

// Flags2 bit of this platform's own: the file system removed the file's name
// from the volume at the last cleanup of its handles (its deletion was
// pending and took place). Set before that cleanup completes, so a filter's
// completion of the cleanup knows the file is gone without asking for the
// name again; never cleared, as the file never comes back.
constexpr UCHAR GV_FCB_FLAG2_DELETED = 0x80;
