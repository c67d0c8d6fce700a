/*
 * Sets up, clears and byte-swaps the fixed-layout header records for files, accounts, quotas and
 * devices. Each constructor passes its layout to LogLayoutOnce() with a process-wide flag and then
 * clears the record. The conversions work in place, field by field at the field's own width, so a
 * record is to be converted once for each transfer. KOSK_CLIENTHDR_STRUCTURE differs from the rest
 * in owning heap memory, its file name, which Clear(), SetFileName() and the destructor release.
 */
#include "hc/ServerHeaderRecords.h"

#include <atomic>
#include <cstring>
#include <new>

#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"

namespace hc {
namespace {

// The seven OpenVMS header classes share one flag: only the first of them
// constructed in a process logs its size.
std::atomic<bool> gbKoskLayoutPending{true};
// These three classes have a flag each, so the first object of each one logs its layout, whatever
// the others have done.
std::atomic<bool> gbUafLayoutPending{true};
std::atomic<bool> gbQuotaLayoutPending{true};
std::atomic<bool> gbDviLayoutPending{true};

// The size line only.
RecordLayout SizeOnly(const RecordLayout& r) { return {r.pcName, r.uiSize, nullptr, 0}; }

// Swaps szCount u32 values stored back to back at pv (any alignment).
void SwapAll(void* pv, size_t szCount) {
  auto* puc = static_cast<uint8_t*>(pv);
  // Value i starts at byte 4 * i: with szCount 4 the last one covers bytes 12 to 15. The memory at
  // pv must hold 4 * szCount bytes.
  for (size_t i = 0; i < szCount; ++i) SwapU32At(puc + 4 * i);
}

}  // namespace

FC_STRUC::FC_STRUC() {
  LogLayoutOnce(gbKoskLayoutPending, kFcStrucLayout);
  Clear();
}

attr1::attr1() {
  LogLayoutOnce(gbKoskLayoutPending, kAttr1Layout);
  Clear();
}

// value3 is swapped as 16 bits, the other two as 32; a swap of the wrong width would move the
// value into the wrong bytes.
void attr1::ConvertNetworkToHostByteOrder() {
  value1 = NetU32(value1);
  value2 = NetU32(value2);
  value3 = NetU16(value3);
}

KOSK_INTERMEDIATE_HDR_STRUCTURE::KOSK_INTERMEDIATE_HDR_STRUCTURE() {
  LogLayoutOnce(gbKoskLayoutPending, SizeOnly(kKoskIntermediateLayout));
  Clear();
}

void KOSK_INTERMEDIATE_HDR_STRUCTURE::Clear() {
  std::memset(file_name, 0, sizeof file_name);
  value_a = value_b = 0;
  value_c = 0;
  value_d = value_e = value_f = value_g = 0;
  file_id = parent_id = 0;
  byte_h = byte_i = byte_j = 0;
  fc.Clear();
  attributes.Clear();
  std::memset(values_klmn, 0, sizeof values_klmn);
}

// The file name and the single bytes byte_h, byte_i and byte_j have no byte order and stay as they
// are. The four values_klmn go through SwapAll(), which needs no alignment.
void KOSK_INTERMEDIATE_HDR_STRUCTURE::ConvertNetworkToHostByteOrder() {
  value_a = NetU16(value_a);
  value_b = NetU16(value_b);
  value_c = NetU32(value_c);
  value_d = NetU16(value_d);
  value_e = NetU16(value_e);
  value_f = NetU16(value_f);
  value_g = NetU16(value_g);
  file_id = NetU32(file_id);
  parent_id = NetU32(parent_id);
  attributes.ConvertNetworkToHostByteOrder();
  SwapAll(values_klmn, 4);
}

// file_name must be null before the body runs, because Clear() deletes whatever it points to.
KOSK_CLIENTHDR_STRUCTURE::KOSK_CLIENTHDR_STRUCTURE() : file_name(nullptr) {
  LogLayoutOnce(gbKoskLayoutPending, SizeOnly(kKoskClientLayout));
  Clear();
}

KOSK_CLIENTHDR_STRUCTURE::~KOSK_CLIENTHDR_STRUCTURE() { delete[] file_name; }

// Frees the file name, which the record owns, and leaves the pointer null so that a second Clear()
// or the destructor deletes nothing twice. result_tree is only set to null; what it pointed to is
// not freed here.
void KOSK_CLIENTHDR_STRUCTURE::Clear() {
  delete[] file_name;
  file_name = nullptr;
  value_a = value_b = 0;
  value_c = 0;
  value_d = 0;
  value_e_low = 0;
  value_f = value_g = 0;
  std::memset(values_klmn, 0, sizeof values_klmn);
  file_id = parent_id = 0;
  result_tree = nullptr;
  zero1 = zero2 = 0;
  fc.Clear();
  std::memset(zero_text, 0, sizeof zero_text);
  attributes.Clear();
}

// Takes the address of the caller's pointer so that it can be set to null after the delete. A null
// address is reported as an error, while a null pointer at a valid address passes quietly, since
// deleting null does nothing. The instance must have been made with new as this very type.
void KOSK_CLIENTHDR_STRUCTURE::Deallocate(void** prvAllocatedInstance) {
  if (prvAllocatedInstance == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__,
                         "KOSK_CLIENTHDR_STRUCTURE::Deallocate", kErrNullPointer, kSevSevere, 0,
                         "prvAllocatedInstance is NULL; pointer invalid");
    return;
  }
  delete static_cast<KOSK_CLIENTHDR_STRUCTURE*>(*prvAllocatedInstance);
  *prvAllocatedInstance = nullptr;
}

// Replaces the name with a copy of pcName. The old name is freed first, so pcName must not point
// into it, and a failed allocation leaves no name at all. Null or empty text just removes the name
// and returns 0.
int32_t KOSK_CLIENTHDR_STRUCTURE::SetFileName(const char* pcName) {
  delete[] file_name;
  file_name = nullptr;
  if (pcName == nullptr || *pcName == '\0') return 0;
  // Counts the terminator, which the memcpy below copies along: "ABC" needs 4 bytes.
  size_t n = std::strlen(pcName) + 1;
  file_name = new (std::nothrow) char[n];
  if (file_name == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__,
                         "KOSK_CLIENTHDR_STRUCTURE::SetFileName", kErrAllocation, kSevSevere, 0,
                         "allocating %zu byte%s for file_name", n, n == 1 ? "" : "s");
    return kErrAllocation;
  }
  std::memcpy(file_name, pcName, n);
  return 0;
}

KOSK_FRAG_STATISTICS::KOSK_FRAG_STATISTICS() {
  LogLayoutOnce(gbKoskLayoutPending, SizeOnly(kKoskFragLayout));
  Clear();
}

void KOSK_FRAG_STATISTICS::Clear() {
  std::memset(values, 0, sizeof values);
  value14 = 0;
  std::memset(text1, 0, sizeof text1);
  std::memset(text2, 0, sizeof text2);
}

void KOSK_FRAG_STATISTICS::ConvertNetworkToHostByteOrder() {
  SwapAll(values, 13);
  // value14 is a 16-bit field, so it cannot go through SwapAll() with the 13 values before it.
  value14 = NetU16(value14);
}

KOSK_GENERIC_THRESHOLDS::KOSK_GENERIC_THRESHOLDS() {
  LogLayoutOnce(gbKoskLayoutPending, kKoskGenericLayout);
  Clear();
}

KOSK_TOPOFTREE::KOSK_TOPOFTREE() {
  LogLayoutOnce(gbKoskLayoutPending, SizeOnly(kKoskTopLayout));
  Clear();
}

void KOSK_TOPOFTREE::Clear() {
  id = os_code = fs_code = 0;
  std::memset(file_spec, 0, sizeof file_spec);
}

// Only the three numbers change; file_spec is text and is sent as it stands.
void KOSK_TOPOFTREE::ConvertHostToNetworkByteOrder() {
  id = NetU32(id);
  os_code = NetU32(os_code);
  fs_code = NetU32(fs_code);
}

KCLI_UAF_HDR::KCLI_UAF_HDR() {
  LogLayoutOnce(gbUafLayoutPending, kUafLayout);
  // The fillers are zeroed here because Clear() leaves them alone; otherwise they would hold
  // whatever was in memory before.
  std::memset(_filler1, 0, sizeof _filler1);
  std::memset(_filler2, 0, sizeof _filler2);
  std::memset(_filler3, 0, sizeof _filler3);
  Clear();
}

void KCLI_UAF_HDR::Clear() {
  std::memset(user, 0, sizeof user);
  std::memset(account, 0, sizeof account);
  std::memset(ownerstr, 0, sizeof ownerstr);
  std::memset(priv, 0, sizeof priv);
  std::memset(dpriv, 0, sizeof dpriv);
  holder_uic = 0;
}

KCLI_DVI_QUOTA_HDR::KCLI_DVI_QUOTA_HDR() {
  LogLayoutOnce(gbQuotaLayoutPending, kQuotaHdrLayout);
  Clear();
}

void KCLI_DVI_QUOTA_HDR::Clear() { std::memset(values, 0, sizeof values); }

void KCLI_DVI_QUOTA_HDR::ConvertNetworkToHostByteOrder() { SwapAll(values, 8); }

KCLI_DVI_INFO_HDR::KCLI_DVI_INFO_HDR() {
  LogLayoutOnce(gbDviLayoutPending, kDviInfoLayout);
  // Clear() resets the numbers only, so the name gets its first value here.
  std::memset(media_name, 0, sizeof media_name);
  Clear();
}

void KCLI_DVI_INFO_HDR::Clear() {
  blk_size = max_blks = used_blks = free_blks = free_su_blks = 0;
  max_files = free_files = device_class = device_type = max_filename_length = 0;
}

void KCLI_DVI_INFO_HDR::ConvertHostToNetworkByteOrder() {
  blk_size = NetU32(blk_size);
  max_blks = NetU32(max_blks);
  used_blks = NetU32(used_blks);
  free_blks = NetU32(free_blks);
  free_su_blks = NetU32(free_su_blks);
  max_files = NetU32(max_files);
  free_files = NetU32(free_files);
  device_class = NetU32(device_class);
  device_type = NetU32(device_type);
  max_filename_length = NetU32(max_filename_length);
}

}  // namespace hc
