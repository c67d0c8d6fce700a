/*
 * Fills a buffer from the system's random source, looping because getrandom may return fewer bytes
 * than asked or be interrupted by a signal.
 */
#include "nt/Random.h"

#include <sys/random.h>

#include <cerrno>

NTSTATUS BCryptGenRandom(void* algorithm, uint8_t* buffer, ULONG length, ULONG flags) {
  // A null buffer is accepted only with length 0, which succeeds without a system call.
  if (algorithm || flags != BCRYPT_USE_SYSTEM_PREFERRED_RNG || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  for (ULONG done = 0; done < length;) {
    ssize_t got = getrandom(buffer + done, length - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return STATUS_UNSUCCESSFUL;
    }
    done += static_cast<ULONG>(got);
  }
  return STATUS_SUCCESS;
}
