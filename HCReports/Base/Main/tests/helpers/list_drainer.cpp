#include <cstdio>
#include <cstring>

#include "list_share.h"

namespace {

int gFreed = 0;

void FreeRecord(void** ppvData) {
  delete static_cast<SharedRecord*>(*ppvData);
  *ppvData = nullptr;
  ++gFreed;
}

}  // namespace

// Removes the records with odd keys while walking the list the way callers
// do. Removing a node leaves its predecessor current, or, when the removed
// node was the first, the new first node, which has not been seen yet.
extern "C" int DrainEverySecond(hc::list_mgr* pclList) {
  hc::list_mgr::set_element_destructor(pclList, FreeRecord);
  int iSeen = 0;
  bool bKeptOne = false;
  const char* pcRc = hc::list_mgr::first(pclList);
  while (pcRc == nullptr) {
    uint32_t uiKey = 0;
    void* pvData = nullptr;
    hc::list_mgr::currentkey(pclList, &uiKey, &pvData);
    auto* pclRecord = static_cast<SharedRecord*>(pvData);
    char acExpected[32];
    std::snprintf(acExpected, sizeof acExpected, "record %u", uiKey);
    if (pclRecord->id != uiKey || std::strcmp(pclRecord->text, acExpected) != 0) break;
    ++iSeen;
    if (uiKey % 2 == 1) {
      hc::list_mgr::remove(pclList);
      if (!bKeptOne) {
        pcRc = hc::list_mgr::current(pclList, &pvData);
        continue;
      }
    } else {
      bKeptOne = true;
    }
    pcRc = hc::list_mgr::next(pclList);
  }
  return iSeen;
}

extern "C" int DrainerFreedCount() { return gFreed; }

extern "C" const void* DrainerAppendAddress() {
  const char* (*pfAppend)(hc::list_mgr*, void*) = &hc::list_mgr::append;
  return reinterpret_cast<const void*>(pfAppend);
}
