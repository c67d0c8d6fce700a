// The one clock every time stamp of the system comes from. Tests may pin it:
// in this process with GvSetClock; a test program linked with the object
// library gvnt_clock_from_env takes $GRAVONEL_CLOCK (whole seconds since
// 1970-01-01 UTC) at its start. Programs users run read no such variable.
// Safe across threads.
#pragma once

#include <chrono>
#include <optional>

using GvTime = std::chrono::system_clock::time_point;

// The current time: the pinned time when one is set, else the system clock.
GvTime GvNow();

// Seconds since 1970-01-01 UTC of GvNow().
long long GvNowSeconds();

// Pins the clock of this process to a time, or releases it (nullopt).
void GvSetClock(std::optional<GvTime> pinned);
