// What the engine fuzz targets share: a reply handler that reads every byte
// it is handed (so a reply pointing past its message is seen) and turns
// reply 19 into the request's error, as the reply dispatcher does.
#pragma once

#include <cstdint>
#include <string>

#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"

namespace enginefuzz {

inline const char* ReadWholeReply(uint16_t usCode, const char* pcData, uint16_t usLength, void* pv) {
  std::string copy(pcData, usLength);
  if (pv != nullptr) *static_cast<size_t*>(pv) += copy.size();
  if (usCode == hc::kReplyErrorText) return hc::SetStaticMessage(copy.c_str());
  return nullptr;
}

}  // namespace enginefuzz
