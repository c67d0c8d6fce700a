/*
 * Stores, empties, closes and prints one action of a quota record: its texts, policy flags, quota
 * adjustment and the mail record held inside. The text setters test the length before they write,
 * so a refused text returns ERROR_FILENAME_EXCED_RANGE and leaves the old one in place. Clear and
 * TerminateTexts also run on the held mail record, so a caller need not visit it separately.
 */
#include "gv/GravonelActionRec.h"

#include <cstring>

#include "FieldText.h"
#include "gv/NumberText.h"
#include "win32/Error.h"

namespace gv {

GravonelActionRec::GravonelActionRec() { Clear(); }

void GravonelActionRec::Clear() {
  std::memset(_acMessage, 0, sizeof _acMessage);
  std::memset(_acPolicyToExecute, 0, sizeof _acPolicyToExecute);
  std::memset(_acServerName, 0, sizeof _acServerName);
  _ulAdjustQuota = 0;
  _uiPolicyFlags = 0;
  _clMailInfo.Clear();
}

int32_t GravonelActionRec::TerminateTexts() {
  bool open = field::Terminate(_acMessage, sizeof _acMessage);
  open |= field::Terminate(_acPolicyToExecute, sizeof _acPolicyToExecute);
  open |= field::Terminate(_acServerName, sizeof _acServerName);
  // The |= evaluates its right side even when open is already true, so an early open field does
  // not keep the later ones from being closed.
  open |= _clMailInfo.TerminateTexts() != 0;
  return open ? 1 : 0;
}

uint32_t GravonelActionRec::SetMessage(const char* text) {
  if (!field::Fits(text, sizeof _acMessage)) return ERROR_FILENAME_EXCED_RANGE;
  field::Put(_acMessage, sizeof _acMessage, text);
  return 0;
}

uint32_t GravonelActionRec::SetPolicyToExecute(const char* text) {
  if (!field::Fits(text, sizeof _acPolicyToExecute)) return ERROR_FILENAME_EXCED_RANGE;
  field::Set(_acPolicyToExecute, sizeof _acPolicyToExecute, text);
  return 0;
}

uint32_t GravonelActionRec::SetServerName(const char* text) {
  if (!field::Fits(text, sizeof _acServerName)) return ERROR_FILENAME_EXCED_RANGE;
  field::Put(_acServerName, sizeof _acServerName, text);
  return 0;
}

char* GravonelActionRec::GetAdjustQuotaW(char* buffer) const { return FormatU64(_ulAdjustQuota, buffer); }

// Null, text that does not start with a number, and a value past 64 bits all store 0, because
// ParseU64 answers 0 for them.
void GravonelActionRec::SetAdjustQuotaW(const char* text) { _ulAdjustQuota = ParseU64(text); }

// The longest result, "Send To Event Log, Informational Error", is 38 characters, so buffer needs
// at least 39 bytes. Without eSendToEventLog the text stays empty, whatever severity is set.
char* GravonelActionRec::GetFlags(char* buffer) const {
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  if (!IsPolicyFlagSet(eSendToEventLog)) return buffer;
  // Severe wins over warning when both bits are set, and informational is what remains when
  // neither is.
  const char* kind = IsPolicyFlagSet(eSevereError)    ? ", Severe Error"
                     : IsPolicyFlagSet(eWarningError) ? ", Warning Error"
                                                      : ", Informational Error";
  std::strcpy(buffer, "Send To Event Log");
  std::strcat(buffer, kind);
  return buffer;
}

void GravonelActionRec::ConvertHostToNetworkByteOrder() { hc::SwapU32At(&_uiPolicyFlags); }

void GravonelActionRec::ConvertNetworkToHostByteOrder() { hc::SwapU32At(&_uiPolicyFlags); }

}  // namespace gv
