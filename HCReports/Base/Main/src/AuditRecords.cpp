/*
 * Zeroes an audit buffer on construction and on demand; the constructor also hands LogLayoutOnce a
 * flag shared by all buffers, which Clear leaves alone.
 */
#include "hc/AuditRecords.h"

#include <atomic>
#include <cstring>

#include "hc/DebugTraceLog.h"

namespace hc {
namespace {
std::atomic<bool> gbLayoutPending{true};
}  // namespace

KAUD_BUFFER::KAUD_BUFFER() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KAUD_BUFFER::KAUD_BUFFER");
  LogLayoutOnce(gbLayoutPending, kKaudBufferLayout);
  Clear();
}

void KAUD_BUFFER::Clear() {
  KAUD_HEADER.Clear();
  std::memset(KAUD_T_POLICY, 0, sizeof KAUD_T_POLICY);
  std::memset(KAUD_T_MESSAGE, 0, sizeof KAUD_T_MESSAGE);
}

}  // namespace hc
