// Kernel debug output. DbgPrint formats a line as printf does and writes it
// to stderr when $GRAVONEL_DEBUG is set (to anything but "" or "0"); a hook
// installed by a test receives every line whether or not the variable is set.
// Safe across threads: each line is written whole.
#pragma once

#include <functional>
#include <string>

#include "nt/Types.h"

// Formats and emits one debug line. Returns 0 (STATUS_SUCCESS) always.
ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Receives each formatted line (as DbgPrint was given it, no newline added).
using GvDebugHook = std::function<void(const std::string& line)>;

// Installs a hook (an empty function removes it). Returns the previous hook.
GvDebugHook GvSetDebugHook(GvDebugHook hook);

// Debug output that the filter keeps in debug builds only:
// KdPrint(("GvFilter: %s\n", text)) with the double parentheses as ever.
#ifdef NDEBUG
#define KdPrint(args) ((void)0)
#else
#define KdPrint(args) DbgPrint args
#endif

// Checks a condition the code relies on; in debug builds a false condition
// prints the expression and its place and aborts. No effect with NDEBUG.
#ifdef NDEBUG
#define ASSERT(expr) ((void)0)
#else
#define ASSERT(expr) ((expr) ? (void)0 : GvAssertFailed(#expr, __FILE__, __LINE__))
#endif

[[noreturn]] void GvAssertFailed(const char* expression, const char* file, int line);
