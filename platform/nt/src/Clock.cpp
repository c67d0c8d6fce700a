#include "nt/Clock.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {
std::mutex gMutex;
std::optional<GvTime> gPinned;
bool gEnvRead = false;
}  // namespace

GvTime GvNow() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gEnvRead) {
    gEnvRead = true;
    if (const char* env = std::getenv("GRAVONEL_CLOCK"); env && *env) {
      char* end = nullptr;
      long long secs = std::strtoll(env, &end, 10);
      if (end && *end == '\0') gPinned = GvTime(std::chrono::seconds(secs));
    }
  }
  return gPinned ? *gPinned : std::chrono::system_clock::now();
}

long long GvNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(GvNow().time_since_epoch()).count();
}

void GvSetClock(std::optional<GvTime> pinned) {
  std::lock_guard<std::mutex> lock(gMutex);
  gEnvRead = true;
  gPinned = pinned;
}
