/*
 * Draws uniformly distributed ids from one mutex-guarded generator shared by the process.
 */
#include "RecordIdSource.h"

#include <unistd.h>

#include <mutex>
#include <random>

namespace gv {

uint32_t DrawRecordId(uint32_t max_id) {
  static std::mutex mutex;
  static std::mt19937 generator;
  static pid_t seeded_for = 0;
  std::lock_guard<std::mutex> hold(mutex);
  pid_t pid = getpid();
  if (seeded_for != pid) {
    std::random_device device;
    generator.seed(device() ^ static_cast<uint32_t>(pid));
    seeded_for = pid;
  }
  // max_id must be at least 1, because the distribution requires a non-empty range.
  return std::uniform_int_distribution<uint32_t>(1, max_id)(generator);
}

}  // namespace gv
