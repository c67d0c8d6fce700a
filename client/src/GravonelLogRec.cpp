#include "gv/GravonelLogRec.h"

#include <cstring>

#include "FieldText.h"

namespace gv {

GravonelLogRec::GravonelLogRec() { Clear(); }

void GravonelLogRec::Clear() {
  std::memset(_acOwnerOfRecord, 0, sizeof _acOwnerOfRecord);
  std::memset(_acLastOwnerWhoModified, 0, sizeof _acLastOwnerWhoModified);
  _iCreationTime = 0;
  _iModifiedTime = 0;
  GravonelBaseDbRec::Clear();
}

int32_t GravonelLogRec::TerminateTexts() {
  bool open = GravonelBaseDbRec::TerminateTexts() != 0;
  open |= field::Terminate(_acOwnerOfRecord, sizeof _acOwnerOfRecord);
  open |= field::Terminate(_acLastOwnerWhoModified, sizeof _acLastOwnerWhoModified);
  return open ? 1 : 0;
}

void GravonelLogRec::FsclaimOfRecord(const char* text) {
  field::Set(_acOwnerOfRecord, sizeof _acOwnerOfRecord, text);
}

void GravonelLogRec::SetLastOwnerWhoModified(const char* text) {
  field::Set(_acLastOwnerWhoModified, sizeof _acLastOwnerWhoModified, text);
}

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
