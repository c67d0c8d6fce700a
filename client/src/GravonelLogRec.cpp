/*
 * Adds two owner texts and two times to the base quota record. Clearing, closing and byte-order
 * conversion handle these fields here and leave the rest to GravonelBaseDbRec. The text setters
 * refuse a text that does not fit before writing, so the earlier value survives.
 */
#include "gv/GravonelLogRec.h"

#include <cstring>

#include "FieldText.h"
#include "win32/Error.h"

namespace gv {

GravonelLogRec::GravonelLogRec() { Clear(); }

void GravonelLogRec::Clear() {
  std::memset(_acOwnerOfRecord, 0, sizeof _acOwnerOfRecord);
  std::memset(_acLastOwnerWhoModified, 0, sizeof _acLastOwnerWhoModified);
  _iCreationTime = 0;
  _iModifiedTime = 0;
  // The base call zeroes only the base class's own size, which is why the four fields above are
  // reset one by one.
  GravonelBaseDbRec::Clear();
}

int32_t GravonelLogRec::TerminateTexts() {
  bool open = GravonelBaseDbRec::TerminateTexts() != 0;
  open |= field::Terminate(_acOwnerOfRecord, sizeof _acOwnerOfRecord);
  open |= field::Terminate(_acLastOwnerWhoModified, sizeof _acLastOwnerWhoModified);
  return open ? 1 : 0;
}

// Sets _acOwnerOfRecord, the text that TerminateTexts closes and Clear empties.
uint32_t GravonelLogRec::FsclaimOfRecord(const char* text) {
  if (!field::Fits(text, sizeof _acOwnerOfRecord)) return ERROR_FILENAME_EXCED_RANGE;
  field::Set(_acOwnerOfRecord, sizeof _acOwnerOfRecord, text);
  return 0;
}

uint32_t GravonelLogRec::SetLastOwnerWhoModified(const char* text) {
  if (!field::Fits(text, sizeof _acLastOwnerWhoModified)) return ERROR_FILENAME_EXCED_RANGE;
  field::Set(_acLastOwnerWhoModified, sizeof _acLastOwnerWhoModified, text);
  return 0;
}

// The times are swapped as four-byte values, so their width must stay 32 bits; the base call then
// swaps the attributes.
void GravonelLogRec::ConvertHostToNetworkByteOrder() {
  hc::SwapU32At(&_iCreationTime);
  hc::SwapU32At(&_iModifiedTime);
  GravonelBaseDbRec::ConvertHostToNetworkByteOrder();
}

void GravonelLogRec::ConvertNetworkToHostByteOrder() {
  hc::SwapU32At(&_iCreationTime);
  hc::SwapU32At(&_iModifiedTime);
  GravonelBaseDbRec::ConvertNetworkToHostByteOrder();
}

}  // namespace gv
