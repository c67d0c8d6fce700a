// Executive resources (ERESOURCE): reader/writer locks a file system keeps
// per open file (FSRTL_COMMON_FCB_HEADER::Resource), taken shared to read a
// file and exclusive to change it. The exclusive owner may take the resource
// again, exclusive or shared (each acquisition is released once); a shared
// owner never upgrades. Safe across threads.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "nt/Status.h"
#include "nt/Types.h"

struct ERESOURCE {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id owner;   // exclusive owner, or none
  ULONG exclusive_count = 0;  // acquisitions by the exclusive owner (both kinds)
  ULONG shared_count = 0;     // acquisitions by shared owners
};

// Makes `resource` ready (unowned). STATUS_SUCCESS.
NTSTATUS ExInitializeResourceLite(ERESOURCE* resource);
// Frees what initialisation took. The resource must be unowned.
NTSTATUS ExDeleteResourceLite(ERESOURCE* resource);

// Take the resource exclusive / shared. With wait FALSE they return FALSE at
// once instead of waiting; TRUE when taken.
BOOLEAN ExAcquireResourceExclusiveLite(ERESOURCE* resource, BOOLEAN wait);
BOOLEAN ExAcquireResourceSharedLite(ERESOURCE* resource, BOOLEAN wait);

// Releases one acquisition by the calling thread.
void ExReleaseResourceLite(ERESOURCE* resource);

// Whether the calling thread holds the resource exclusive.
BOOLEAN ExIsResourceAcquiredExclusiveLite(ERESOURCE* resource);
