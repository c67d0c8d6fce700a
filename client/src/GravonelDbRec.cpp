/*
 * Joins a record id and a fixed array of actions to the log record it derives from, and prints the
 * result. Clear, TerminateTexts and the byte-order conversions do their part here and then or
 * first call GravonelLogRec, which in turn calls GravonelBaseDbRec. The two conversions perform
 * the same swaps, so running one twice brings back the starting order.
 */
#include "gv/GravonelDbRec.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace gv {

GravonelDbRec::GravonelDbRec() {
  // The reserved tail travels and is stored with the record: it starts zero
  // rather than with whatever the memory held.
  std::memset(_aucReservedTail, 0, sizeof _aucReservedTail);
  Clear();
}

// The reserved tail is not touched here, so a record that is cleared for reuse keeps the tail it
// had; only the constructor zeroes it.
void GravonelDbRec::Clear() {
  _uiRecordId = 0;
  for (GravonelActionRec& action : _aclActions) action.Clear();
  GravonelLogRec::Clear();
}

int32_t GravonelDbRec::TerminateTexts() {
  bool open = GravonelLogRec::TerminateTexts() != 0;
  for (GravonelActionRec& action : _aclActions) open |= action.TerminateTexts() != 0;
  return open ? 1 : 0;
}

// An index outside 0 to kActionCount - 1 gives null, so a loop may run until null comes back.
GravonelActionRec* GravonelDbRec::GetAction(int index) {
  return index >= 0 && size_t(index) < kActionCount ? &_aclActions[index] : nullptr;
}

const GravonelActionRec* GravonelDbRec::GetAction(int index) const {
  return index >= 0 && size_t(index) < kActionCount ? &_aclActions[index] : nullptr;
}

// Not const, because GetFileOwner may wipe the owner field. The precision in "%.*s" stops the read
// at the field's width even if a name has no terminator.
void GravonelDbRec::Print() {
  std::printf("ObjectName: %.*s\n", int(kObjectNameSize), GetObjectName());
  std::printf("File Owner: %.*s\n", int(kFileOwnerSize), GetFileOwner());
  std::printf("PermQuota: %" PRIu64 ", Overdraft: %" PRIu64 ",  Used: %" PRIu64 ",  High Water: %" PRIu64 "\n",
              GetPermQuota(), GetOverDraft(), GetUsedQuota(), GetHighWaterMark());
  std::printf("Thresholds: %d, %d, %d, %d, %d\n", GetThreshPercent1(), GetThreshPercent2(), GetThreshPercent3(),
              GetThreshPercent4(), GetThreshPercent5());
  std::printf(IsAttributeSet(eCompleteIORegardlessOfQuota) ? "Over quota I/O may continue until the file is closed\n"
                                                           : "Over quota I/Os are failed immediately\n");
  std::printf(IsAttributeSet(eDoNotEnforceQuota) ? "Quota is not enforced\n" : "Quota is enforced\n");
}

void GravonelDbRec::ConvertHostToNetworkByteOrder() {
  hc::SwapU32At(&_uiRecordId);
  GravonelLogRec::ConvertHostToNetworkByteOrder();
}

void GravonelDbRec::ConvertNetworkToHostByteOrder() {
  hc::SwapU32At(&_uiRecordId);
  GravonelLogRec::ConvertNetworkToHostByteOrder();
}

}  // namespace gv
