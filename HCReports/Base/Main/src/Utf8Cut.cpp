#include "hc/Utf8Cut.h"

#include <cstring>

namespace hc {

size_t Utf8CutLength(const char* pcText, size_t szMaxBytes) {
  size_t szLength = strnlen(pcText, szMaxBytes + 1);
  if (szLength <= szMaxBytes) return szLength;
  size_t szCut = szMaxBytes;
  // The first byte left out must begin a character; step back over
  // continuation bytes (10xxxxxx) until it does. A character has at most
  // three of them; text that is not UTF-8 is cut at the limit.
  while (szCut > 0 && szMaxBytes - szCut < 3 &&
         (static_cast<unsigned char>(pcText[szCut]) & 0xC0) == 0x80) {
    --szCut;
  }
  if ((static_cast<unsigned char>(pcText[szCut]) & 0xC0) == 0x80) return szMaxBytes;
  return szCut;
}

size_t Utf8CopyCut(char* pcBuffer, size_t szBufferSize, const char* pcText) {
  size_t szKeep = Utf8CutLength(pcText, szBufferSize - 1);
  std::memmove(pcBuffer, pcText, szKeep);
  pcBuffer[szKeep] = '\0';
  return szKeep;
}

}  // namespace hc
