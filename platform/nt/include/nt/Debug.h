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

// The machine's event log as the kernel side writes to it (a driver's
// error-log entries): the machine installs a writer that receives the
// source, the event type (1 error, 2 warning, 4 information) and the text;
// without one the event goes to DbgPrint. Safe across threads.
using GvKernelEventWriter = std::function<void(const char* source, int type, const std::string& text)>;

// Installs the writer (an empty function removes it). Returns the previous.
GvKernelEventWriter GvSetKernelEventWriter(GvKernelEventWriter writer);

// Writes one event.
void GvWriteKernelEvent(const char* source, int type, const std::string& text);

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
