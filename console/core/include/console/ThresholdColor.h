// The usage percentage of a quota entry and the colour its bar is drawn in,
// shared by the monitor grid, the quota page of the shell extension and the
// tools. Plain functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "gv/GravonelBaseDbRec.h"

namespace console {

// Colours as 0x00RRGGBB.
inline constexpr uint32_t kColorRed = 0xFF0000;
inline constexpr uint32_t kColorOrange = 0xFFC800;
inline constexpr uint32_t kColorGreen = 0x009600;

// used * 100 / permanent quota (without wrapping), capped at 100;
// 0 when the permanent quota is 0.
unsigned UsedPercent(const gv::GravonelBaseDbRec& record);

// The caption of an entry's bar: the whole percentage used, past 100 too
// (a quota with overdraft runs over its limit; the bar stays full), as
// "117 %"; "0 %" when the permanent quota is 0.
std::string PercentCaption(const gv::GravonelBaseDbRec& record);

// The colour of an entry at percent p: its five thresholds walked from the
// highest down, stopping at the first 0 (no colour) or at the first t <= p,
// which gives red for the first, orange for the second and third, green for
// the fourth and fifth. Without a colour: red from 90, orange from 60, else
// green.
uint32_t ThresholdColor(const gv::GravonelBaseDbRec& record, unsigned percent);

}  // namespace console
