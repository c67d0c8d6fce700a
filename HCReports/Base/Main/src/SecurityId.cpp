#include "hc/SecurityId.h"

#include <cstring>

#include "hc/DebugTraceLog.h"

namespace hc {

void KSID::Clear() {
  _uiLength = 0;
  std::memset(_aucSid, 0, sizeof _aucSid);
}

void KSID::ConvertHostToNetworkByteOrder() { _uiLength = NetU32(_uiLength); }

NT_SecurityId::NT_SecurityId() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_SecurityId::NT_SecurityId");
  Clear();
}

int32_t NT_SecurityId::Compare(const NT_SecurityId& rOther) const {
  if (_uiLength != rOther._uiLength) return 1;
  // A length beyond the field (a record read from outside) compares the
  // whole field, never past it.
  uint32_t uiCompare = _uiLength <= kMaxLength ? _uiLength : kMaxLength;
  return std::memcmp(_aucSid, rOther._aucSid, uiCompare) == 0 ? 0 : 1;
}

int32_t NT_SecurityId::Set(const void* pvSid, uint32_t uiLength) {
  if (uiLength > kMaxLength || (pvSid == nullptr && uiLength != 0)) return -1;
  Clear();
  if (uiLength > 0) std::memcpy(_aucSid, pvSid, uiLength);
  _uiLength = uiLength;
  return 0;
}

}  // namespace hc
