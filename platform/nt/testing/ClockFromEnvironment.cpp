// Linked only into test programs (never into a program users run): when
// GRAVONEL_CLOCK holds whole seconds since 1970-01-01 UTC, the clock of the
// process is pinned to that time before main runs, so a test can pin the
// clock of a program it starts.
#include <cstdlib>

#include "nt/Clock.h"

namespace {

const bool pinned = [] {
  const char* env = std::getenv("GRAVONEL_CLOCK");
  if (env == nullptr || *env == '\0') return false;
  char* end = nullptr;
  long long seconds = std::strtoll(env, &end, 10);
  if (end == nullptr || *end != '\0') return false;
  GvSetClock(GvTime(std::chrono::seconds(seconds)));
  return true;
}();

}  // namespace
