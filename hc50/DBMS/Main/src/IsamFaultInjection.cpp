/*
 * Counts writes and makes a chosen one fail or end the process. Arming either mode disarms the
 * other and restarts the count at zero, so CrashAtWrite(3) lets two writes through and exits
 * before the third.
 */
#include "hc/IsamFaultInjection.h"

#include <cerrno>

#include <unistd.h>

namespace hc {

namespace {
int g_iCrashAt = 0;
int g_iFailAt = 0;
int g_iCount = 0;
int g_iFailError = EIO;
}  // namespace

void IsamFaultInjection::CrashAtWrite(int n) {
  g_iCrashAt = n > 0 ? n : 0;
  g_iFailAt = 0;
  g_iCount = 0;
}

void IsamFaultInjection::FailAtWrite(int n, int error) {
  g_iFailAt = n > 0 ? n : 0;
  g_iFailError = error;
  g_iCrashAt = 0;
  g_iCount = 0;
}

int IsamFaultInjection::Reset() {
  int n = g_iCount;
  g_iCrashAt = g_iFailAt = g_iCount = 0;
  return n;
}

int IsamFaultInjection::BeforeWrite() {
  ++g_iCount;
  if (g_iCrashAt != 0 && g_iCount == g_iCrashAt) _exit(kCrashExitStatus);
  if (g_iFailAt != 0 && g_iCount == g_iFailAt) {
    errno = g_iFailError;
    return -1;
  }
  return 0;
}

}  // namespace hc
