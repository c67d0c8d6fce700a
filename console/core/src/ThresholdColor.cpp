#include "console/ThresholdColor.h"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace console {

unsigned UsedPercent(const gv::GravonelBaseDbRec& record) {
  uint64_t quota = record.GetPermQuota();
  if (quota == 0) return 0;
  // Wide enough that used * 100 never wraps.
  unsigned __int128 p = static_cast<unsigned __int128>(record.GetUsedQuota()) * 100 / quota;
  return p > 100 ? 100u : static_cast<unsigned>(p);
}

std::string PercentCaption(const gv::GravonelBaseDbRec& record) {
  uint64_t quota = record.GetPermQuota();
  unsigned __int128 p = quota == 0 ? 0 : static_cast<unsigned __int128>(record.GetUsedQuota()) * 100 / quota;
  // Past what a u64 holds (a limit of a few bytes under a huge usage): the
  // largest it holds.
  uint64_t shown = p > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(p);
  return std::to_string(shown) + " %";
}

uint32_t ThresholdColor(const gv::GravonelBaseDbRec& record, unsigned percent) {
  uint8_t t[5] = {record.GetThreshPercent1(), record.GetThreshPercent2(), record.GetThreshPercent3(),
                  record.GetThreshPercent4(), record.GetThreshPercent5()};
  std::sort(t, t + 5, std::greater<uint8_t>());
  for (int i = 0; i < 5; ++i) {
    if (t[i] == 0) break;
    if (t[i] <= percent) return i == 0 ? kColorRed : i < 3 ? kColorOrange : kColorGreen;
  }
  if (percent >= 90) return kColorRed;
  if (percent >= 60) return kColorOrange;
  return kColorGreen;
}

}  // namespace console
