/*
 * Resets, fills and prints a hot-file record built from an id, a fixed-width name and a nested
 * block of counters that itself holds a file id block. Constructing a KHOT_BUFFER offers its
 * layout to the trace log and then clears it, and clearing runs from the buffer through the data
 * block down to the file id.
 */
#include "hc/HotFileRecords.h"

#include <atomic>
#include <cstring>

#include "hc/DebugTraceLog.h"
#include "hc/RecordPrint.h"

namespace hc {
namespace {
// Shared by every KHOT_BUFFER constructed: LogLayoutOnce sets it to false on the first one, so
// later records skip the layout lines.
std::atomic<bool> gbLayoutPending{true};
}  // namespace

void KHOT_FID::Clear() {
  KHOT_T_FID_NUM = 0;
  KHOT_T_SEQ_NUM = 0;
  KHOT_T_RVN_NUM = 0;
  KHOT_T_NMX_NUM = 0;
}

// KHOT_T_RVN_NUM and KHOT_T_NMX_NUM keep their values. A second call swaps the other two back to
// host order.
void KHOT_FID::ConvertHostToNetworkByteOrder() {
  KHOT_T_FID_NUM = NetU16(KHOT_T_FID_NUM);
  KHOT_T_SEQ_NUM = NetU16(KHOT_T_SEQ_NUM);
}

void KHOT_DATA::Clear() {
  KHOT_T_TIME = 0;
  KHOT_T_READS = 0;
  KHOT_T_WRITES = 0;
  KHOT_T_OPENS = 0;
  KHOT_T_READERS = 0;
  KHOT_T_WRITERS = 0;
  KHOT_T_FID.Clear();
  KHOT_T_NODE = 0;
}

KHOT_BUFFER::KHOT_BUFFER() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KHOT_BUFFER::KHOT_BUFFER");
  LogLayoutOnce(gbLayoutPending, kKhotBufferLayout);
  Clear();
}

void KHOT_BUFFER::Clear() {
  KHOT_L_OID = 0;
  std::memset(KHOT_T_NAME, 0, sizeof KHOT_T_NAME);
  KHOT_R_DATA.Clear();
}

// At most 19 bytes of the text are kept and the rest of the field is zeroed; a null pointer
// empties the name.
void KHOT_BUFFER::SetName(const char* pcName) {
  CopyFixedText(KHOT_T_NAME, sizeof KHOT_T_NAME, pcName, 19);
}

std::ostream& operator<<(std::ostream& os, const KHOT_BUFFER& r) {
  const KHOT_DATA& d = r.KHOT_R_DATA;
  PrintNumberField(os, "KHOT_L_OID", r.KHOT_L_OID);
  PrintTextField(os, "KHOT_T_NAME", FieldText(r.KHOT_T_NAME));
  PrintNumberField(os, "KHOT_T_NODE", d.KHOT_T_NODE);
  PrintNumberField(os, "KHOT_T_TIME", d.KHOT_T_TIME);
  PrintNumberField(os, "KHOT_T_READS", d.KHOT_T_READS);
  PrintNumberField(os, "KHOT_T_WRITES", d.KHOT_T_WRITES);
  PrintNumberField(os, "KHOT_T_OPENS", d.KHOT_T_OPENS);
  PrintNumberField(os, "KHOT_T_READERS", d.KHOT_T_READERS);
  PrintNumberField(os, "KHOT_T_WRITERS", d.KHOT_T_WRITERS);
  PrintNumberField(os, "KHOT_T_FID_NUM", d.KHOT_T_FID.KHOT_T_FID_NUM);
  PrintNumberField(os, "KHOT_T_SEQ_NUM", d.KHOT_T_FID.KHOT_T_SEQ_NUM);
  PrintNumberField(os, "KHOT_T_RVN_NUM", d.KHOT_T_FID.KHOT_T_RVN_NUM);
  PrintNumberField(os, "KHOT_T_NMX_NUM", d.KHOT_T_FID.KHOT_T_NMX_NUM);
  return os;
}

}  // namespace hc
