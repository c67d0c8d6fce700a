// The reply records a server module sends that are not NT file headers:
// the OpenVMS file header in its wire form (KOSK_INTERMEDIATE_HDR_STRUCTURE)
// and its client form (KOSK_CLIENTHDR_STRUCTURE) with their parts FC_STRUC
// and attr1, fragmentation statistics, generic thresholds, the top of a
// file tree, user headers, disk-quota headers and device information.
//
// The wire records are packed byte images whose integers travel
// big-endian; each Convert function swaps them in place. The client form
// is an in-memory record holding two pointers: it is never stored or sent,
// and on this platform its pointers are 8 bytes wide, so it is 88 bytes
// (the field order is kept). Not safe for concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/RecordLayout.h"

namespace hc {

#pragma pack(push, 1)

struct FC_STRUC {
  FC_STRUC();
  void Clear() { value1 = 0; value2 = 0; }

  uint32_t value1;
  uint32_t value2;
};

struct attr1 {
  attr1();
  void Clear() { value1 = 0; value2 = 0; value3 = 0; }
  void ConvertNetworkToHostByteOrder();

  uint32_t value1;
  uint32_t value2;
  uint16_t value3;
};

struct KOSK_INTERMEDIATE_HDR_STRUCTURE {
  KOSK_INTERMEDIATE_HDR_STRUCTURE();
  void Clear();
  // Converts the integers (not the name, the bytes H, I, J or FC_STRUC).
  void ConvertNetworkToHostByteOrder();
  // True for the record that ends a batch: file id and parent id both 0.
  bool EndsBatch() const { return file_id == 0 && parent_id == 0; }

  char file_name[87];
  uint16_t value_a;
  uint16_t value_b;
  uint32_t value_c;
  uint16_t value_d;
  uint16_t value_e;
  uint16_t value_f;
  uint16_t value_g;
  uint32_t file_id;
  uint32_t parent_id;
  uint8_t byte_h;
  uint8_t byte_i;
  FC_STRUC fc;
  uint8_t byte_j;
  attr1 attributes;
  uint32_t values_klmn[4];
};

struct KOSK_CLIENTHDR_STRUCTURE {
  KOSK_CLIENTHDR_STRUCTURE();
  ~KOSK_CLIENTHDR_STRUCTURE();
  KOSK_CLIENTHDR_STRUCTURE(const KOSK_CLIENTHDR_STRUCTURE&) = delete;
  KOSK_CLIENTHDR_STRUCTURE& operator=(const KOSK_CLIENTHDR_STRUCTURE&) = delete;

  // Frees the name copy, then zeroes every field.
  void Clear();
  // Element destructor of the result tree: given the address of a
  // structure pointer (allocated with new), frees the name copy and the
  // structure and sets the pointer to null. A null address records -100,
  // "prvAllocatedInstance is NULL; pointer invalid".
  static void Deallocate(void** prvAllocatedInstance);
  // Replaces the name copy with a heap copy of pcName (null or empty: none).
  // 0, or -104 (recorded) when the copy cannot be made.
  int32_t SetFileName(const char* pcName);

  char* file_name;  // owned; null when the name is empty
  uint16_t value_a;
  uint16_t value_b;
  uint32_t value_c;
  uint16_t value_d;
  uint8_t value_e_low;
  uint16_t value_f;
  uint16_t value_g;
  uint32_t values_klmn[4];
  uint32_t file_id;
  uint32_t parent_id;
  void* result_tree;  // the tree that holds the header; not owned
  uint8_t zero1;
  uint8_t zero2;
  FC_STRUC fc;
  char zero_text[13];
  attr1 attributes;
};

struct KOSK_FRAG_STATISTICS {
  KOSK_FRAG_STATISTICS();
  void Clear();
  // Converts the thirteen u32 values and the u16.
  void ConvertNetworkToHostByteOrder();

  uint32_t values[13];
  uint16_t value14;
  char text1[13];
  char text2[64];
};

struct KOSK_GENERIC_THRESHOLDS {
  KOSK_GENERIC_THRESHOLDS();
  void Clear() { value = 0; }
  void ConvertNetworkToHostByteOrder() { value = NetU32(value); }

  uint32_t value;
};

struct KOSK_TOPOFTREE {
  KOSK_TOPOFTREE();
  void Clear();
  // Convert id, operating-system code and file-system code; the
  // path text stays.
  void ConvertHostToNetworkByteOrder();
  void ConvertNetworkToHostByteOrder() { ConvertHostToNetworkByteOrder(); }

  uint32_t id;
  uint32_t os_code;
  uint32_t fs_code;
  char file_spec[1024];
};

struct KCLI_UAF_HDR {
  KCLI_UAF_HDR();
  // Zeroes every field except the fillers.
  void Clear();
  void ConvertHostToNetworkByteOrder() { holder_uic = NetU32(holder_uic); }
  void ConvertNetworkToHostByteOrder() { holder_uic = NetU32(holder_uic); }

  char user[65];
  uint8_t _filler1[3];
  char account[9];
  uint8_t _filler2[3];
  char ownerstr[33];
  uint8_t _filler3[3];
  uint8_t priv[8];
  uint8_t dpriv[8];
  uint32_t holder_uic;
};

struct KCLI_DVI_QUOTA_HDR {
  KCLI_DVI_QUOTA_HDR();
  void Clear();
  void ConvertNetworkToHostByteOrder();

  uint32_t values[8];
};

struct KCLI_DVI_INFO_HDR {
  KCLI_DVI_INFO_HDR();
  // Zeroes the ten u32 fields; media_name keeps its contents.
  void Clear();
  void ConvertHostToNetworkByteOrder();
  void ConvertNetworkToHostByteOrder() { ConvertHostToNetworkByteOrder(); }

  uint32_t blk_size;
  uint32_t max_blks;
  uint32_t used_blks;
  uint32_t free_blks;
  uint32_t free_su_blks;
  uint32_t max_files;
  uint32_t free_files;
  uint32_t device_class;
  uint32_t device_type;
  uint32_t max_filename_length;
  char media_name[64];
};

#pragma pack(pop)

// Sizes only: the seven KOSK classes log just their size line.
inline constexpr RecordLayout kFcStrucLayout = {"FC_STRUC", 8, nullptr, 0};
inline constexpr RecordLayout kAttr1Layout = {"attr1", 10, nullptr, 0};
inline constexpr RecordLayout kKoskGenericLayout = {"KOSK_GENERIC_THRESHOLDS", 4, nullptr, 0};
static_assert(sizeof(FC_STRUC) == kFcStrucLayout.uiSize);
static_assert(sizeof(attr1) == kAttr1Layout.uiSize);
static_assert(sizeof(KOSK_GENERIC_THRESHOLDS) == kKoskGenericLayout.uiSize);

inline constexpr FieldLayout kKoskIntermediateFields[] = {
    {"file_name", 0, 87},   {"value_a", 87, 2},     {"value_b", 89, 2},   {"value_c", 91, 4},
    {"value_d", 95, 2},     {"value_e", 97, 2},     {"value_f", 99, 2},   {"value_g", 101, 2},
    {"file_id", 103, 4},    {"parent_id", 107, 4},  {"byte_h", 111, 1},   {"byte_i", 112, 1},
    {"fc", 113, 8},         {"byte_j", 121, 1},     {"attributes", 122, 10},
    {"values_klmn", 132, 16},
};
inline constexpr RecordLayout kKoskIntermediateLayout = {"KOSK_INTERMEDIATE_HDR_STRUCTURE", 148,
                                                         kKoskIntermediateFields, 16};
static_assert(sizeof(KOSK_INTERMEDIATE_HDR_STRUCTURE) == kKoskIntermediateLayout.uiSize);
static_assert(LayoutIsContiguous(kKoskIntermediateLayout));
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, file_name);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, value_a);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, value_b);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, value_c);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, value_d);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, value_e);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, value_f);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, value_g);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, file_id);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, parent_id);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, byte_h);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, byte_i);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, fc);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, byte_j);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, attributes);
HC_LAYOUT_FIELD(KOSK_INTERMEDIATE_HDR_STRUCTURE, kKoskIntermediateLayout, values_klmn);

// The client form with this platform's 8-byte pointers.
inline constexpr FieldLayout kKoskClientFields[] = {
    {"file_name", 0, 8},      {"value_a", 8, 2},      {"value_b", 10, 2},
    {"value_c", 12, 4},       {"value_d", 16, 2},     {"value_e_low", 18, 1},
    {"value_f", 19, 2},       {"value_g", 21, 2},     {"values_klmn", 23, 16},
    {"file_id", 39, 4},       {"parent_id", 43, 4},   {"result_tree", 47, 8},
    {"zero1", 55, 1},         {"zero2", 56, 1},       {"fc", 57, 8},
    {"zero_text", 65, 13},    {"attributes", 78, 10},
};
inline constexpr RecordLayout kKoskClientLayout = {"KOSK_CLIENTHDR_STRUCTURE", 88,
                                                   kKoskClientFields, 17};
static_assert(sizeof(void*) == 8, "the client header table assumes 8-byte pointers");
static_assert(sizeof(KOSK_CLIENTHDR_STRUCTURE) == kKoskClientLayout.uiSize);
static_assert(LayoutIsContiguous(kKoskClientLayout));
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, file_name);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, value_a);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, value_b);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, value_c);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, value_d);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, value_e_low);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, value_f);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, value_g);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, values_klmn);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, file_id);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, parent_id);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, result_tree);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, zero1);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, zero2);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, fc);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, zero_text);
HC_LAYOUT_FIELD(KOSK_CLIENTHDR_STRUCTURE, kKoskClientLayout, attributes);

inline constexpr FieldLayout kKoskFragFields[] = {
    {"values", 0, 52}, {"value14", 52, 2}, {"text1", 54, 13}, {"text2", 67, 64}};
inline constexpr RecordLayout kKoskFragLayout = {"KOSK_FRAG_STATISTICS", 131, kKoskFragFields, 4};
static_assert(sizeof(KOSK_FRAG_STATISTICS) == kKoskFragLayout.uiSize);
static_assert(LayoutIsContiguous(kKoskFragLayout));
HC_LAYOUT_FIELD(KOSK_FRAG_STATISTICS, kKoskFragLayout, values);
HC_LAYOUT_FIELD(KOSK_FRAG_STATISTICS, kKoskFragLayout, value14);
HC_LAYOUT_FIELD(KOSK_FRAG_STATISTICS, kKoskFragLayout, text1);
HC_LAYOUT_FIELD(KOSK_FRAG_STATISTICS, kKoskFragLayout, text2);

inline constexpr FieldLayout kKoskTopFields[] = {
    {"id", 0, 4}, {"os_code", 4, 4}, {"fs_code", 8, 4}, {"file_spec", 12, 1024}};
inline constexpr RecordLayout kKoskTopLayout = {"KOSK_TOPOFTREE", 1036, kKoskTopFields, 4};
static_assert(sizeof(KOSK_TOPOFTREE) == kKoskTopLayout.uiSize);
static_assert(LayoutIsContiguous(kKoskTopLayout));
HC_LAYOUT_FIELD(KOSK_TOPOFTREE, kKoskTopLayout, id);
HC_LAYOUT_FIELD(KOSK_TOPOFTREE, kKoskTopLayout, os_code);
HC_LAYOUT_FIELD(KOSK_TOPOFTREE, kKoskTopLayout, fs_code);
HC_LAYOUT_FIELD(KOSK_TOPOFTREE, kKoskTopLayout, file_spec);

inline constexpr FieldLayout kUafFields[] = {
    {"user", 0, 65},     {"_filler1", 65, 3},  {"account", 68, 9}, {"_filler2", 77, 3},
    {"ownerstr", 80, 33}, {"_filler3", 113, 3}, {"priv", 116, 8},   {"dpriv", 124, 8},
    {"holder_uic", 132, 4},
};
inline constexpr RecordLayout kUafLayout = {"KCLI_UAF_HDR", 136, kUafFields, 9};
static_assert(sizeof(KCLI_UAF_HDR) == kUafLayout.uiSize);
static_assert(LayoutIsContiguous(kUafLayout));
HC_LAYOUT_FIELD(KCLI_UAF_HDR, kUafLayout, user);
HC_LAYOUT_FIELD(KCLI_UAF_HDR, kUafLayout, _filler1);
HC_LAYOUT_FIELD(KCLI_UAF_HDR, kUafLayout, account);
HC_LAYOUT_FIELD(KCLI_UAF_HDR, kUafLayout, _filler2);
HC_LAYOUT_FIELD(KCLI_UAF_HDR, kUafLayout, ownerstr);
HC_LAYOUT_FIELD(KCLI_UAF_HDR, kUafLayout, _filler3);
HC_LAYOUT_FIELD(KCLI_UAF_HDR, kUafLayout, priv);
HC_LAYOUT_FIELD(KCLI_UAF_HDR, kUafLayout, dpriv);
HC_LAYOUT_FIELD(KCLI_UAF_HDR, kUafLayout, holder_uic);

inline constexpr RecordLayout kQuotaHdrLayout = {"KCLI_DVI_QUOTA_HDR", 32, nullptr, 0};
static_assert(sizeof(KCLI_DVI_QUOTA_HDR) == kQuotaHdrLayout.uiSize);

inline constexpr FieldLayout kDviInfoFields[] = {
    {"blk_size", 0, 4},       {"max_blks", 4, 4},      {"used_blks", 8, 4},
    {"free_blks", 12, 4},     {"free_su_blks", 16, 4}, {"max_files", 20, 4},
    {"free_files", 24, 4},    {"device_class", 28, 4}, {"device_type", 32, 4},
    {"max_filename_length", 36, 4}, {"media_name", 40, 64},
};
inline constexpr RecordLayout kDviInfoLayout = {"KCLI_DVI_INFO_HDR", 104, kDviInfoFields, 11};
static_assert(sizeof(KCLI_DVI_INFO_HDR) == kDviInfoLayout.uiSize);
static_assert(LayoutIsContiguous(kDviInfoLayout));
HC_LAYOUT_FIELD(KCLI_DVI_INFO_HDR, kDviInfoLayout, blk_size);
HC_LAYOUT_FIELD(KCLI_DVI_INFO_HDR, kDviInfoLayout, max_blks);
HC_LAYOUT_FIELD(KCLI_DVI_INFO_HDR, kDviInfoLayout, used_blks);
HC_LAYOUT_FIELD(KCLI_DVI_INFO_HDR, kDviInfoLayout, free_blks);
HC_LAYOUT_FIELD(KCLI_DVI_INFO_HDR, kDviInfoLayout, free_su_blks);
HC_LAYOUT_FIELD(KCLI_DVI_INFO_HDR, kDviInfoLayout, max_files);
HC_LAYOUT_FIELD(KCLI_DVI_INFO_HDR, kDviInfoLayout, free_files);
HC_LAYOUT_FIELD(KCLI_DVI_INFO_HDR, kDviInfoLayout, device_class);
HC_LAYOUT_FIELD(KCLI_DVI_INFO_HDR, kDviInfoLayout, device_type);
HC_LAYOUT_FIELD(KCLI_DVI_INFO_HDR, kDviInfoLayout, max_filename_length);
HC_LAYOUT_FIELD(KCLI_DVI_INFO_HDR, kDviInfoLayout, media_name);

}  // namespace hc
