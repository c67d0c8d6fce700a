/*
 * Implements a lock that many threads may share or one may own exclusively, with nested
 * acquisition by the owner. The mutex guards only the counters and is not held between acquire and
 * release; blocked threads wait on a condition variable that a release signals. At most one of the
 * two counts is above zero at a time.
 */
#include "nt/Resource.h"

#include "nt/Status.h"

NTSTATUS ExInitializeResourceLite(ERESOURCE* resource) {
  std::lock_guard<std::mutex> lock(resource->mutex);
  resource->owner = std::thread::id();
  resource->exclusive_count = 0;
  resource->shared_count = 0;
  return STATUS_SUCCESS;
}

NTSTATUS ExDeleteResourceLite(ERESOURCE*) { return STATUS_SUCCESS; }

BOOLEAN ExAcquireResourceExclusiveLite(ERESOURCE* resource, BOOLEAN wait) {
  std::unique_lock<std::mutex> lock(resource->mutex);
  std::thread::id self = std::this_thread::get_id();
  // The owner takes the lock again without waiting, and each acquisition needs its own release.
  if (resource->exclusive_count > 0 && resource->owner == self) {
    ++resource->exclusive_count;
    return TRUE;
  }
  // A thread's own shared hold counts here too, so it must be released before asking for exclusive
  // access.
  auto free = [&] { return resource->exclusive_count == 0 && resource->shared_count == 0; };
  if (!free()) {
    if (!wait) return FALSE;
    resource->changed.wait(lock, free);
  }
  resource->owner = self;
  resource->exclusive_count = 1;
  return TRUE;
}

BOOLEAN ExAcquireResourceSharedLite(ERESOURCE* resource, BOOLEAN wait) {
  std::unique_lock<std::mutex> lock(resource->mutex);
  if (resource->exclusive_count > 0 && resource->owner == std::this_thread::get_id()) {
    // Counted as another exclusive level, not as a shared one. Exclusive followed by shared gives
    // a count of 2, and the second release frees the resource.
    ++resource->exclusive_count;  // the exclusive owner reads too
    return TRUE;
  }
  // Looks only at an exclusive owner, so new readers get in even while a thread waits for
  // exclusive access.
  auto free = [&] { return resource->exclusive_count == 0; };
  if (!free()) {
    if (!wait) return FALSE;
    resource->changed.wait(lock, free);
  }
  ++resource->shared_count;
  return TRUE;
}

void ExReleaseResourceLite(ERESOURCE* resource) {
  std::lock_guard<std::mutex> lock(resource->mutex);
  if (resource->exclusive_count > 0 && resource->owner == std::this_thread::get_id()) {
    if (--resource->exclusive_count == 0) resource->owner = std::thread::id();
  } else if (resource->shared_count > 0) {
    --resource->shared_count;
  }
  // Readers and writers wait on the same condition with different tests, so all are woken and each
  // checks its own.
  resource->changed.notify_all();
}

BOOLEAN ExIsResourceAcquiredExclusiveLite(ERESOURCE* resource) {
  std::lock_guard<std::mutex> lock(resource->mutex);
  return resource->exclusive_count > 0 && resource->owner == std::this_thread::get_id() ? TRUE : FALSE;
}
