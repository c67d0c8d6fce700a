// Internal: how the ISAM library records a failure in the engine's error
// record. Not installed.
#pragma once

#include "hc/ErrorState.h"

// Records code, severity and a printf message in the calling thread's error record
// with the caller's file, line and the given function name.
#define ISAM_FAIL(func, code, sev, ...)                                      \
  ::hc::ErrorState::SetError(::hc::GlobalErrorState(), __FILE__, __LINE__, \
                             func, code, sev, 0, __VA_ARGS__)
// The same, with the current errno and its text in the message.
#define ISAM_FAIL_ERRNO(func, code, sev, ...)                                \
  ::hc::ErrorState::SetError(::hc::GlobalErrorState(), __FILE__, __LINE__, \
                             func, code, sev, 1, __VA_ARGS__)
