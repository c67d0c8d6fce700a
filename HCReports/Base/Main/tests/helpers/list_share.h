// What the two helper libraries of the shared-list test export. One fills a
// list it did not make with records it allocates; the other empties it and
// frees the records through its own element destructor.
#pragma once

#include <cstdint>

#include "hc/list_mgr.h"

// A record of the size of a state-change record.
struct SharedRecord {
  uint32_t id;
  char text[212];
};
static_assert(sizeof(SharedRecord) == 216);

extern "C" {
// hcbase_list_filler: appends n new records, ids 1..n as keys. Returns the
// number appended.
int FillList(hc::list_mgr* pclList, int n);
// hcbase_list_drainer: makes its destructor the list's element destructor,
// removes the records with odd keys, and returns how many records it saw,
// each checked against its key (the rest go with the list).
int DrainEverySecond(hc::list_mgr* pclList);
// hcbase_list_drainer: how many records its destructor freed.
int DrainerFreedCount();
// The address of list_mgr's append as each library sees it.
const void* FillerAppendAddress();
const void* DrainerAppendAddress();
}
