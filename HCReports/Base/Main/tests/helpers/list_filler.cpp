/*
 * Fills a caller's list with heap records keyed 1 to n and stops at the first append that fails. A
 * refused record is deleted here, while the appended ones belong to the list.
 */
#include <cstdio>

#include "list_share.h"

extern "C" int FillList(hc::list_mgr* pclList, int n) {
  int iAppended = 0;
  for (int i = 1; i <= n; ++i) {
    auto* pclRecord = new SharedRecord{};
    pclRecord->id = static_cast<uint32_t>(i);
    std::snprintf(pclRecord->text, sizeof pclRecord->text, "record %d", i);
    if (hc::list_mgr::append_key(pclList, pclRecord->id, pclRecord) != nullptr) {
      delete pclRecord;
      break;
    }
    ++iAppended;
  }
  return iAppended;
}

extern "C" const void* FillerAppendAddress() {
  const char* (*pfAppend)(hc::list_mgr*, void*) = &hc::list_mgr::append;
  return reinterpret_cast<const void*>(pfAppend);
}
