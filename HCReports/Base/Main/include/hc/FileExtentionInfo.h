// FileExtentionInfo: one registered file extension with its description, as
// the server's file-type look-up returns it. 1,280 bytes.
//
// Packed byte image. Not safe for concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/RecordLayout.h"

namespace hc {

#pragma pack(push, 1)

struct FileExtentionInfo {
  FileExtentionInfo() { Clear(); }
  // Zeroes both texts; 0.
  int32_t Clear();

  char Extention[256];
  char Description[1024];
};

#pragma pack(pop)

inline constexpr FieldLayout kFileExtentionInfoFields[] = {{"Extention", 0, 256},
                                                           {"Description", 256, 1024}};
inline constexpr RecordLayout kFileExtentionInfoLayout = {"FileExtentionInfo", 1280,
                                                          kFileExtentionInfoFields, 2};
static_assert(sizeof(FileExtentionInfo) == kFileExtentionInfoLayout.uiSize);
static_assert(LayoutIsContiguous(kFileExtentionInfoLayout));
HC_LAYOUT_FIELD(FileExtentionInfo, kFileExtentionInfoLayout, Extention);
HC_LAYOUT_FIELD(FileExtentionInfo, kFileExtentionInfoLayout, Description);

}  // namespace hc
