// Which sanitizer a test program was built with, for GCC
// (__SANITIZE_ADDRESS__, __SANITIZE_THREAD__) and clang (__has_feature):
// the macros GVTEST_ASAN and GVTEST_TSAN are 1 or 0, and the constants below
// say the same to code that needs no preprocessor.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define GVTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GVTEST_ASAN 1
#endif
#endif
#ifndef GVTEST_ASAN
#define GVTEST_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define GVTEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GVTEST_TSAN 1
#endif
#endif
#ifndef GVTEST_TSAN
#define GVTEST_TSAN 0
#endif

namespace gvtest {

inline constexpr bool kAddressSanitizer = GVTEST_ASAN;
inline constexpr bool kThreadSanitizer = GVTEST_TSAN;

}  // namespace gvtest
