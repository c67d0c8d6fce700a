/*
 * Reads the system clock unless a time is pinned, which then answers every reading until nullopt
 * clears it.
 */
#include "nt/Clock.h"

#include <mutex>

namespace {
std::mutex gMutex;
std::optional<GvTime> gPinned;
}  // namespace

GvTime GvNow() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gPinned ? *gPinned : std::chrono::system_clock::now();
}

long long GvNowSeconds() {
  // Truncates toward zero: 1.9 s gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(GvNow().time_since_epoch()).count();
}

void GvSetClock(std::optional<GvTime> pinned) {
  std::lock_guard<std::mutex> lock(gMutex);
  gPinned = pinned;
}
