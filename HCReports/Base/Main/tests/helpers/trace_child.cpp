// A small engine-like program for the trace log tests: it makes the log's
// owner as the engine does when it loads, runs a few traced functions and
// writes debug lines, then prints "done". Source names and line numbers
// are fixed so the tests can compare whole lines.
//
// Usage: hcbase_trace_child [extra-exits] [long-debug] [service] [echo] [null-log]
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "hc/DebugTraceLog.h"

namespace {

using hc::DebugTraceLog;

void Inner() {
  DebugTraceLog clTrace("child.cpp", 20, "Child::Inner");
  DebugTraceLog::LogDebug(hc::GlobalTraceLog(), "child.cpp", 21, "Child::Inner", "inner %d", 2);
}

void Outer() {
  DebugTraceLog clTrace("child.cpp", 10, "Child::Outer");
  DebugTraceLog::LogDebug(hc::GlobalTraceLog(), "child.cpp", 11, "Child::Outer", "outer %s", "x");
  Inner();
}

void Throws() {
  DebugTraceLog clTrace("child.cpp", 30, "Child::Throws");
  throw std::runtime_error("leaves by exception");
}

}  // namespace

int main(int argc, char** argv) {
  bool bExtraExits = false;
  bool bLongDebug = false;
  bool bEcho = false;
  bool bNullLog = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "extra-exits") == 0) bExtraExits = true;
    if (std::strcmp(argv[i], "long-debug") == 0) bLongDebug = true;
    if (std::strcmp(argv[i], "service") == 0) DebugTraceLog::SetServiceProcess(1);
    if (std::strcmp(argv[i], "echo") == 0) bEcho = true;
    if (std::strcmp(argv[i], "null-log") == 0) bNullLog = true;
  }
  {
    DebugTraceLog clOwner("CLIMain.dtlog", 3, 1, bEcho ? 1 : 0);
    if (bNullLog) {
      int iLogged = DebugTraceLog::LogDebug(nullptr, "child.cpp", 5, "main", "lost");
      int iOpen = DebugTraceLog::IsOpen(nullptr);
      std::printf("null log: %d %d\n", iLogged, iOpen);
    }
    Outer();
    try {
      Throws();
    } catch (const std::exception&) {
    }
    if (bLongDebug) {
      std::string sLong(2000, 'L');
      DebugTraceLog::LogDebug(hc::GlobalTraceLog(), "child.cpp", 40, "main", "%s", sLong.c_str());
    }
    if (bExtraExits) {
      hc::GlobalTraceLog()->LogTrace("child.cpp", 50, "Child::Stray", 1);
      hc::GlobalTraceLog()->LogTrace("child.cpp", 51, "Child::Stray", 1);
    }
  }
  std::printf("done\n");
  return 0;
}
