/*
 * Sets up and clears server records and puts the numbers of KSRV_INFO into network byte order in
 * place, leaving its text and reserved arrays as they are.
 */
#include "hc/ServerRecords.h"

#include <atomic>
#include <cstring>

#include "hc/DebugTraceLog.h"

namespace hc {
namespace {
std::atomic<bool> gbLayoutPending{true};
}  // namespace

KSRV_BUFFER::KSRV_BUFFER() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KSRV_BUFFER::KSRV_BUFFER");
  LogLayoutOnce(gbLayoutPending, kKsrvBufferLogLayout);
  // Clear() does not cover the filler, so it is zeroed once, here.
  std::memset(_filler1, 0, sizeof _filler1);
  Clear();
}

void KSRV_BUFFER::Clear() {
  KSRV_L_OID = 0;
  KSRV_L_PARENT_ID = 0;
  KSRV_L_TIME = 0;
  std::memset(KSRV_T_NAME, 0, sizeof KSRV_T_NAME);
  std::memset(KSRV_R_DATA, 0, sizeof KSRV_R_DATA);
}

void KSRV_BUFFER::SetName(const char* pcName) {
  // The size passed leaves out the field's last byte, which Clear() sets to zero, so a name that
  // fills the rest still has a terminator.
  CopyFixedText(KSRV_T_NAME, sizeof KSRV_T_NAME - 1, pcName, 64);
}

void KSRV_INFO::Clear() {
  record_length = 0;
  release_level = 0;
  release_id_level = 0;
  std::memset(node_name, 0, sizeof node_name);
  reserved1 = 0;
  std::memset(reserved2, 0, sizeof reserved2);
  reserved3 = 0;
  reserved4 = 0;
  std::memset(reserved5, 0, sizeof reserved5);
  std::memset(object_spec, 0, sizeof object_spec);
  std::memset(os_text, 0, sizeof os_text);
  std::memset(cpu_text, 0, sizeof cpu_text);
}

void KSRV_INFO::ConvertHostToNetworkByteOrder() {
  record_length = NetU32(record_length);
  // The two release levels are 16-bit fields between 32-bit ones, so each needs the call of its
  // own width.
  release_level = NetU16(release_level);
  release_id_level = NetU16(release_id_level);
  reserved1 = NetU32(reserved1);
  reserved3 = NetU32(reserved3);
  reserved4 = NetU32(reserved4);
}

}  // namespace hc
